// The IMAP response reader: a pure, incremental parser. Bytes go in as they
// arrive (in pieces of any size); complete responses come out as typed
// records. It owns no socket and no timer, so byte tables and the fuzzer can
// drive it directly; the client session owns the I/O.
//
// Framing is done as bytes arrive: a response is complete at the end of a
// line that does not announce a literal ("{N}" at its end). Lines may end in
// CRLF or a bare LF. Only a complete response is parsed, in one pass.
#pragma once

#include "base/error.hpp"
#include "email/imap/objects.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lw::email::imap {

struct Limits {
    // Bytes of one line between literals. A SEARCH of a million UIDs is ~8 MB.
    size_t max_line = 16u << 20;
    // Bytes of one literal: the largest message this layer will fetch.
    size_t max_literal = 512u << 20;
    // Bytes of one whole response, literals included.
    size_t max_response = 1024u << 20;
    // Nesting of parenthesised lists (BODYSTRUCTURE, unknown data).
    int max_depth = 64;
};

class Parser {
public:
    explicit Parser(Limits limits = {});

    // Appends received bytes.
    void feed(std::string_view bytes);
    // Room for at least `n` more bytes at the end of the buffer, to read into
    // directly; `commit` then says how many were written.
    std::span<char> prepare(size_t n);
    void commit(size_t n);

    // The next complete response, or nothing when more bytes are needed. A
    // response that is framed but unreadable comes out as `Malformed` and the
    // stream goes on. An error means the stream itself can no longer be read
    // (a line or literal over its limit); it is final.
    Result<std::optional<Response>> next();

    // Forgets everything buffered: after STARTTLS nothing read before the
    // handshake may be used.
    void reset();
    // Bytes received but not yet returned as responses.
    size_t buffered() const { return used_ - begin_; }
    // Bytes that must still arrive before the literal being read ends (0
    // outside a literal): no response can come out before they have.
    size_t literal_left() const { return in_literal_ && used_ < literal_end_ ? literal_end_ - used_ : 0; }

    // While on, the data of BODY[...] sections sent as literals comes out
    // in the section's `held`, a view into the buffer the bytes were read
    // into, instead of a copy in `data`. A held buffer is never written
    // again: reading goes on in another one, and the held one is reused
    // once no view of it is left.
    void hold_sections(bool on) { hold_ = on; }

private:
    struct Chunk {
        std::unique_ptr<char[]> bytes;
        size_t size = 0;
    };

    void compact();
    char* data() const { return buf_ ? buf_->bytes.get() : nullptr; }
    size_t capacity() const { return buf_ ? buf_->size : 0; }
    bool buffer_held() const { return buf_ && buf_.use_count() > 1; }
    // Moves the unreturned bytes to a buffer of at least `size` bytes.
    void move_to_new_buffer(size_t size);

    Limits limits_;
    std::shared_ptr<Chunk> buf_;
    // Buffers read into before, kept for reuse once nothing holds them.
    std::vector<std::shared_ptr<Chunk>> spare_;
    bool hold_ = false;
    size_t used_ = 0;         // bytes of buf_ holding data
    size_t begin_ = 0;        // start of the response being framed
    size_t line_start_ = 0;   // start of its current line
    size_t scan_ = 0;         // how far the current line was searched for LF
    size_t literal_end_ = 0;  // while inside a literal: where it ends
    bool in_literal_ = false;
    std::optional<Error> failed_;
};

// Parses one complete response (as framed above, ending with its line end).
// Exposed for tests and benchmarks. With `holder`, the data of BODY[...]
// sections sent as literals come out as views of `bytes` held by `holder`.
Response parse_response(std::string_view bytes, const Limits& limits = {},
                        const std::shared_ptr<const void>* holder = nullptr);

// The prefix of the first personal namespace in the text of a NAMESPACE
// response after its name ("((\"INBOX.\" \".\")) NIL NIL" gives "INBOX."); empty
// when the server names none (NIL); nothing when the text does not read.
std::optional<std::string> personal_namespace_prefix(std::string_view text);

}  // namespace lw::email::imap
