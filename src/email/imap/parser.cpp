/*
 * Turns the bytes of an IMAP connection into typed Response values in two stages. Bytes enter one
 * buffer through feed, or through prepare and commit; next finds where a response ends by
 * following line ends and literal lengths, and hands that complete range to parse_response. There
 * a Reader descends through the grammar and throws ParseError on what it cannot read, which
 * becomes a Malformed record while framing carries on behind it. Going over a size limit instead
 * sets failed_, which lasts until reset. While views into the buffer are held, it is replaced
 * rather than shifted.
 */
#include "email/imap/parser.hpp"

#include "base/ascii.hpp"

#include <algorithm>
#include <cstring>

namespace lw::email::imap {
namespace {

// Thrown inside one response's parse only; parse_response turns it into Malformed.
struct ParseError {
    std::string what;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The cast matters where char is signed: a byte such as 0xC3 would otherwise be negative, compare
// below 0x20 and pass for a control character.
bool is_control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

// Ends a bare token: anything that delimits in the grammar.
bool ends_token(char c) {
    // ']' is not a delimiter here, so token can read names that contain brackets; accept_nil adds
    // it to its own test. '"' and '{' are, so an atom ends where a string would begin.
    return c == ' ' || c == '(' || c == ')' || c == '\r' || c == '\n' || c == '"' || c == '{';
}

// A recursive-descent reader over one complete response.
class Reader {
public:
    // Nothing is copied: `bytes`, `limits` and `holder` must outlive the reader, and the views
    // from token, word and literal_bytes point into `bytes`. A null `holder` makes fetch_item copy
    // section data instead of leaving it in place.
    Reader(std::string_view bytes, const Limits& limits, const std::shared_ptr<const void>* holder = nullptr)
        : p_(bytes.data()), end_(bytes.data() + bytes.size()), start_(bytes.data()), limits_(limits),
          holder_(holder) {}

    // Being noreturn, it lets functions such as string end on a call to it without a return value.
    // The offset counts from the first byte given to this reader.
    [[noreturn]] void fail(std::string_view what) const {
        throw ParseError{fmt::format("{} at byte {}", what, offset())};
    }
    size_t offset() const { return size_t(p_ - start_); }

    bool at_end() const { return p_ >= end_; }
    // The '\0' at the end looks the same as a NUL byte in the input; peek_is and at_end tell the
    // two apart.
    char peek() const { return p_ < end_ ? *p_ : '\0'; }
    bool peek_is(char c) const { return p_ < end_ && *p_ == c; }

    void expect(char c) {
        if (!peek_is(c)) fail(fmt::format("expected '{}'", c));
        ++p_;
    }
    bool accept(char c) {
        if (!peek_is(c)) return false;
        ++p_;
        return true;
    }
    // One or more spaces; servers are not always exact about the count.
    void sp() {
        if (!peek_is(' ')) fail("expected a space");
        while (peek_is(' ')) ++p_;
    }
    void skip_spaces() {
        while (peek_is(' ')) ++p_;
    }
    // The response's end: an optional CR and the final LF.
    bool at_line_end() const {
        // Looks ahead without moving p_. The LF has to be the very last byte: the line break that
        // introduces a literal has more bytes behind it, so it is not mistaken for the end of the
        // response.
        const char* q = p_;
        while (q < end_ && *q == ' ') ++q;
        if (q < end_ && *q == '\r') ++q;
        return q < end_ && *q == '\n' && q + 1 == end_;
    }
    void expect_line_end() {
        if (!at_line_end()) fail("expected the end of the response");
        p_ = end_;
    }

    // A bare token: atom characters, also '[' ']' '\' '*' '%'. Control
    // characters never belong in one; 8-bit bytes are let through for the
    // unquoted mailbox names of lax servers.
    std::string_view token() {
        const char* s = p_;
        while (p_ < end_ && !ends_token(*p_)) {
            if (is_control(*p_)) fail("control character in an atom");
            ++p_;
        }
        // An empty token must fail. The list loops call this until they meet ')', and a return
        // that had not moved p_ would leave them going round for ever.
        if (p_ == s) fail("expected an atom");
        return {s, size_t(p_ - s)};
    }
    // A response, status or item name: printable ASCII, stopping before '['.
    std::string_view word() {
        const char* s = p_;
        while (p_ < end_ && !ends_token(*p_) && *p_ != '[' && *p_ != ']' && *p_ != '<') {
            if (is_control(*p_) || static_cast<unsigned char>(*p_) >= 0x80) fail("not an IMAP name");
            ++p_;
        }
        if (p_ == s) fail("expected an atom");
        return {s, size_t(p_ - s)};
    }

    uint64_t number64() {
        if (!is_digit(peek())) fail("expected a number");
        uint64_t value = 0;
        while (p_ < end_ && is_digit(*p_)) {
            unsigned digit = unsigned(*p_ - '0');
            // Tests before multiplying, so the sum never wraps. For 18446744073709551615 the last
            // step has value 1844674407370955161 and digit 5, and the bound is that same number,
            // so it passes; with a final 6 the bound drops by one and the read fails.
            if (value > (UINT64_MAX - digit) / 10) fail("number out of range");
            value = value * 10 + digit;
            ++p_;
        }
        return value;
    }
    uint32_t number32() {
        uint64_t value = number64();
        if (value > UINT32_MAX) fail("number out of range");
        return uint32_t(value);
    }

    bool accept_nil() {
        // NIL counts only as a whole word: NILS is left alone for the caller to read as an atom.
        // The length is tested first, so p_[3] is read only when a fourth byte exists.
        if (end_ - p_ >= 3 && ascii::iequals(std::string_view(p_, 3), "NIL") &&
            (end_ - p_ == 3 || ends_token(p_[3]) || p_[3] == ']')) {
            p_ += 3;
            return true;
        }
        return false;
    }

    std::string quoted() {
        expect('"');
        std::string out;
        // `run` marks the start of the stretch not yet copied, so plain text is appended in one
        // piece. For "a\"b" the escape flushes a, the quote is pushed by itself, and the run
        // starts again at b, so an escaped quote never reaches the test for the closing one.
        const char* run = p_;
        while (true) {
            if (p_ >= end_) fail("unterminated quoted string");
            char c = *p_;
            if (c == '"') break;
            if (c == '\r' || c == '\n') fail("line break inside a quoted string");
            if (c == '\\') {
                out.append(run, p_);
                ++p_;
                if (p_ >= end_ || *p_ == '\r' || *p_ == '\n') fail("unterminated quoted string");
                out.push_back(*p_);
                ++p_;
                run = p_;
                continue;
            }
            ++p_;
        }
        out.append(run, p_);
        ++p_;  // closing quote
        return out;
    }

    // A literal's bytes where they lie in the response.
    std::string_view literal_bytes() {
        // The '~' marks a binary literal and the '+' one sent without waiting; both are optional
        // and change nothing about how the bytes are read.
        accept('~');
        expect('{');
        uint64_t length = number64();
        accept('+');
        expect('}');
        accept('\r');
        expect('\n');
        // Compared as a count of remaining bytes before p_ moves, so a huge length cannot carry
        // the pointer past the buffer.
        if (length > uint64_t(end_ - p_)) fail("literal runs past the response");
        std::string_view out(p_, size_t(length));
        p_ += length;
        return out;
    }
    std::string literal() { return std::string(literal_bytes()); }

    // A '~' counts only with '{' right behind it, so an unquoted mailbox name such as ~work still
    // reaches token through astring.
    bool at_string() const { return peek_is('"') || peek_is('{') || (peek_is('~') && p_ + 1 < end_ && p_[1] == '{'); }

    std::string string() {
        if (peek_is('"')) return quoted();
        if (at_string()) return literal();
        fail("expected a string");
    }
    std::optional<std::string> nstring() {
        if (accept_nil()) return std::nullopt;
        return string();
    }
    // A string, or an atom where servers are lax.
    std::string astring() {
        if (at_string()) return string();
        return std::string(token());
    }
    // A string or NIL where the grammar wants a string; NIL reads as empty.
    std::string string_or_nil() {
        // NIL has to be tried before token, which would return it as three letters of text. A
        // quoted "NIL" starts with '"' and so stays an ordinary string.
        if (accept_nil()) return {};
        if (at_string()) return string();
        return std::string(token());
    }

    std::vector<std::string> atom_list() {
        expect('(');
        std::vector<std::string> out;
        skip_spaces();
        while (!accept(')')) {
            if (at_end()) fail("unterminated list");
            out.emplace_back(at_string() ? string() : std::string(token()));
            skip_spaces();
        }
        return out;
    }

    // Steps over one value of any shape: for data this layer does not read.
    void skip_value(int depth = 0) {
        // Each level of brackets is one more call on the stack, and the server chooses the
        // nesting, so the depth is bounded here before going further down.
        if (depth > limits_.max_depth) fail("lists nested too deeply");
        if (accept('(')) {
            skip_spaces();
            while (!accept(')')) {
                if (at_end()) fail("unterminated list");
                skip_value(depth + 1);
                skip_spaces();
            }
            return;
        }
        if (at_string()) {
            (void)string();
            return;
        }
        (void)token();
    }

    // "[NAME args]" at the start of a status text; nothing when there is none.
    std::optional<ResponseCode> response_code() {
        if (!peek_is('[')) return std::nullopt;
        const char* open = p_;
        // The code ends at the first ']' outside a quoted string.
        const char* q = p_ + 1;
        bool in_quote = false;
        // Stops at a line break, so the search stays on this line. A backslash inside quotes takes
        // the next byte with it, which keeps \" from closing the string early and exposing a ']'
        // that belongs to it.
        for (; q < end_ && *q != '\r' && *q != '\n'; ++q) {
            if (in_quote && *q == '\\' && q + 1 < end_) {
                ++q;
                continue;
            }
            if (*q == '"') in_quote = !in_quote;
            if (!in_quote && *q == ']') break;
        }
        if (q >= end_ || *q != ']') return std::nullopt;  // no closing bracket: plain text
        ResponseCode code;
        // `raw` leaves out both brackets. read_code_data takes the name and arguments from it
        // rather than from p_, which already stands after the code.
        code.raw.assign(open + 1, q);
        p_ = q + 1;
        skip_spaces();
        read_code_data(code);
        return code;
    }

    // The rest of the line.
    std::string text() {
        const char* s = p_;
        while (p_ < end_ && *p_ != '\r' && *p_ != '\n') ++p_;
        std::string out(s, p_);
        expect_line_end();
        return out;
    }

    // "[code] text", with a code also accepted after the first word of the
    // text ("NO LOGIN [AUTHENTICATIONFAILED] failed").
    void resp_text(std::optional<ResponseCode>& code, std::string& text_out) {
        skip_spaces();
        code = response_code();
        if (!code) {
            const char* s = p_;
            const char* q = p_;
            while (q < end_ && *q != ' ' && *q != '\r' && *q != '\n' && *q != '[') ++q;
            // For "LOGIN [AUTHENTICATIONFAILED] failed", q stops at the space after LOGIN and
            // finds '[' next. The code is read from there and marked `in_text`, then p_ goes back
            // to s, so `text_out` is the whole phrase with the brackets still in it. Without a
            // closing bracket, `code` stays empty and the text is unchanged.
            if (q > s && q + 1 < end_ && *q == ' ' && q[1] == '[') {
                p_ = q + 1;
                auto late = response_code();
                if (late) late->in_text = true;
                code = std::move(late);
                p_ = s;  // keep the whole text as sent
            }
        }
        text_out = text();
    }

    std::vector<EnvelopeAddress> address_list() {
        std::vector<EnvelopeAddress> out;
        // NIL and an empty list both give an empty vector, so callers cannot tell them apart.
        // Inside an address the four fields are known by position alone, and a NIL must still be
        // present for each missing one.
        if (accept_nil()) return out;
        expect('(');
        skip_spaces();
        while (!accept(')')) {
            if (at_end()) fail("unterminated address list");
            expect('(');
            EnvelopeAddress a;
            skip_spaces();
            a.name = nstring();
            sp();
            a.route = nstring();
            sp();
            a.mailbox = nstring();
            sp();
            a.host = nstring();
            skip_spaces();
            expect(')');
            out.push_back(std::move(a));
            skip_spaces();
        }
        return out;
    }

    // Steps over a string or NIL, keeping nothing.
    void skip_nstring() {
        if (accept_nil()) return;
        // Follows the same rules as nstring, escapes and line breaks included, so a skipped field
        // fails where a kept one would. Only the building of a string is saved.
        if (!peek_is('"')) {
            if (!at_string()) fail("expected a string");
            (void)literal_bytes();
            return;
        }
        ++p_;
        while (true) {
            if (p_ >= end_) fail("unterminated quoted string");
            const char c = *p_;
            if (c == '"') break;
            if (c == '\r' || c == '\n') fail("line break inside a quoted string");
            // Steps onto the escaped byte; the increment below then passes it, so it is never
            // tested as a closing quote.
            if (c == '\\') {
                ++p_;
                if (p_ >= end_ || *p_ == '\r' || *p_ == '\n') fail("unterminated quoted string");
            }
            ++p_;
        }
        ++p_;  // closing quote
    }

    // An address list read as address_list reads it, keeping nothing: for
    // the lists of an envelope that nothing uses.
    void skip_address_list() {
        if (accept_nil()) return;
        expect('(');
        skip_spaces();
        while (!accept(')')) {
            if (at_end()) fail("unterminated address list");
            expect('(');
            skip_spaces();
            skip_nstring();
            for (int field = 0; field < 3; ++field) {
                sp();
                skip_nstring();
            }
            skip_spaces();
            expect(')');
            skip_spaces();
        }
    }

    // Sender, reply-to and bcc are read over: a header record takes from, to
    // and cc only.
    Envelope envelope() {
        // The ten fields carry no names, so their order is all that tells them apart. The lists
        // nobody keeps must still be stepped over exactly, or the following fields would land in
        // the wrong members. One missing field fails the whole response.
        Envelope e;
        expect('(');
        skip_spaces();
        e.date = nstring();
        sp();
        e.subject = nstring();
        sp();
        e.from = address_list();
        sp();
        skip_address_list();  // sender
        sp();
        skip_address_list();  // reply-to
        sp();
        e.to = address_list();
        sp();
        e.cc = address_list();
        sp();
        skip_address_list();  // bcc
        sp();
        e.in_reply_to = nstring();
        sp();
        e.message_id = nstring();
        skip_spaces();
        expect(')');
        return e;
    }

    Params params() {
        // Pairs stay in the order sent, duplicates included, and the names keep their case, so a
        // lookup has to ignore case itself.
        Params out;
        if (accept_nil()) return out;
        expect('(');
        skip_spaces();
        while (!accept(')')) {
            if (at_end()) fail("unterminated parameter list");
            std::string name = string_or_nil();
            sp();
            std::string value = string_or_nil();
            out.emplace_back(std::move(name), std::move(value));
            skip_spaces();
        }
        return out;
    }

    std::optional<Disposition> disposition() {
        if (accept_nil()) return std::nullopt;
        expect('(');
        skip_spaces();
        Disposition d;
        d.type = ascii::upper(string_or_nil());
        skip_spaces();
        // The parameters may be left out: ("attachment") gives the type ATTACHMENT and an empty
        // list.
        if (!peek_is(')')) d.params = params();
        skip_spaces();
        expect(')');
        return d;
    }

    std::vector<std::string> language() {
        // NIL, a single string and a list all end up as a vector, so one reader of the record
        // serves the three forms.
        if (accept_nil()) return {};
        if (peek_is('(')) {
            std::vector<std::string> out;
            expect('(');
            skip_spaces();
            while (!accept(')')) {
                if (at_end()) fail("unterminated language list");
                out.push_back(string_or_nil());
                skip_spaces();
            }
            return out;
        }
        return {string()};
    }

    // True when another extension field follows (a space before anything but ')').
    bool more_fields() {
        // p_ moves only when the answer is true, and then stands on the first byte of the next
        // field. On false the spaces are still there for the caller to skip.
        const char* q = p_;
        while (q < end_ && *q == ' ') ++q;
        if (q == p_ || q >= end_ || *q == ')') return false;
        p_ = q;
        return true;
    }

    // md5 (single parts only), disposition, language, location, extensions.
    void body_extensions(BodyStructure& b, bool single) {
        // The fields are optional but ordered, so the first one missing means the rest are missing
        // too. A multipart has no md5; reading one there would take the disposition for it and
        // shift everything after.
        if (single) {
            if (!more_fields()) return;
            b.md5 = nstring();
        }
        if (!more_fields()) return;
        b.disposition = disposition();
        if (!more_fields()) return;
        b.language = language();
        if (!more_fields()) return;
        b.location = nstring();
        while (more_fields()) skip_value(1);
    }

    // The rest of a multipart after its parts: the subtype (already read
    // when given), the parameters, the extensions and the closing bracket.
    BodyStructure multipart_end(BodyStructure b, std::string subtype) {
        // `b` arrives with its parts already in place, or with none for an empty multipart; only
        // what stands behind the parts is filled in here.
        b.type = "MULTIPART";
        b.subtype = ascii::upper(subtype);
        if (more_fields()) {
            b.params = params();
            body_extensions(b, false);
        }
        skip_spaces();
        expect(')');
        return b;
    }

    BodyStructure body(int depth) {
        // Counts nested multiparts and enclosed messages alike, as both recurse through this
        // method, so neither kind of nesting can use up the stack.
        if (depth > limits_.max_depth) fail("body structure nested too deeply");
        BodyStructure b;
        expect('(');
        skip_spaces();
        // A second bracket straight after the first can only open a child part; a single part
        // starts with its type as a string.
        if (peek_is('(')) {
            // A multipart: its parts, with or without spaces between them.
            while (peek_is('(')) {
                b.parts.push_back(body(depth + 1));
                skip_spaces();
            }
            return multipart_end(std::move(b), string_or_nil());
        }
        std::string first = string_or_nil();
        {
            // A multipart with no parts at all, as some servers give an
            // empty one: the subtype comes first, then the parameter list
            // (or nothing), where a single part has its subtype.
            const char* q = p_;
            while (q < end_ && *q == ' ') ++q;
            // In ("MIXED" ("BOUNDARY" "x")) the string MIXED is followed by '(', so it is the
            // subtype of a multipart without parts. In ("TEXT" "PLAIN" ...) another string
            // follows, and reading goes on as a single part.
            if (q < end_ && (*q == '(' || *q == ')')) return multipart_end(std::move(b), std::move(first));
        }
        // Seven fields follow in fixed order and all are required. ("TEXT" "PLAIN" ("CHARSET"
        // "UTF-8") NIL NIL "7BIT" 1152 23) gives size 1152, and because the type is TEXT, the 23
        // behind it becomes `lines`.
        b.type = ascii::upper(first);
        sp();
        b.subtype = ascii::upper(string_or_nil());
        sp();
        b.params = params();
        sp();
        b.id = nstring();
        sp();
        b.description = nstring();
        sp();
        b.encoding = string_or_nil();
        sp();
        b.size = number64();
        // An enclosed message puts its envelope and its own structure between the size and the
        // line count, so they have to be read in that order. more_fields comes before peek_is
        // because it moves p_ past the spaces.
        if (b.type == "MESSAGE" && (b.subtype == "RFC822" || b.subtype == "GLOBAL") && more_fields() && peek_is('(')) {
            b.envelope = envelope();
            // Some servers leave out the space before the inner structure.
            skip_spaces();
            b.parts.push_back(body(depth + 1));
            if (more_fields()) b.lines = number64();
        } else if (b.type == "TEXT") {
            if (more_fields() && is_digit(peek())) b.lines = number64();
        }
        body_extensions(b, true);
        skip_spaces();
        expect(')');
        return b;
    }

    // "[section]" after BODY or BINARY, with its text kept as sent.
    std::string section() {
        expect('[');
        const char* s = p_;
        // Header field names in a section may be quoted, and a ']' within the quotes is part of
        // the name.
        bool in_quote = false;
        while (true) {
            if (p_ >= end_ || *p_ == '\r' || *p_ == '\n') fail("unterminated section");
            if (in_quote && *p_ == '\\') {
                p_ += 2;
                continue;
            }
            if (*p_ == '"') in_quote = !in_quote;
            if (!in_quote && *p_ == ']') break;
            ++p_;
        }
        std::string out(s, p_);
        ++p_;
        return out;
    }

    void fetch_item(Fetch& f) {
        // An item sent twice overwrites the earlier value, except body sections, which are all
        // kept in the order they came. The name stops before '[', so BODY[TEXT] and BODY both
        // arrive as BODY and the next byte decides between section data and a structure.
        std::string_view name = word();
        auto is = [&](std::string_view n) { return ascii::iequals(name, n); };
        if (is("BODY") || is("BINARY")) {
            if (peek_is('[')) {
                BodySection s;
                s.binary = is("BINARY");
                s.section = section();
                if (accept('<')) {
                    s.origin = number32();
                    expect('>');
                }
                sp();
                // Only literals can stay in the buffer, as their bytes are the data itself. A
                // quoted string may contain escapes that have to be removed, and NIL has no bytes,
                // so both go through nstring. Copying *holder_ is what keeps the buffer alive for
                // this section.
                if (holder_ != nullptr && at_string() && !peek_is('"'))
                    s.held = HeldBytes{*holder_, literal_bytes()};
                else
                    s.data = nstring();
                f.sections.push_back(std::move(s));
            } else {
                sp();
                f.body_structure = body(0);
            }
            return;
        }
        // Handled before the common sp(), because here the section stands directly after the name
        // with no space between.
        if (is("BINARY.SIZE") && peek_is('[')) {
            (void)section();
            sp();
            skip_value();
            return;
        }
        sp();
        if (is("UID")) {
            f.uid = number32();
        } else if (is("FLAGS")) {
            f.flags = atom_list();
        } else if (is("INTERNALDATE")) {
            f.internal_date = nstring();
        } else if (is("RFC822.SIZE")) {
            f.rfc822_size = number64();
        } else if (is("ENVELOPE")) {
            f.envelope = envelope();
        } else if (is("BODYSTRUCTURE")) {
            f.body_structure = body(0);
        } else if (is("MODSEQ")) {
            // The value comes in brackets of its own, as in MODSEQ (917), unlike the other
            // numbers.
            expect('(');
            skip_spaces();
            f.modseq = number64();
            skip_spaces();
            expect(')');
        } else if (is("RFC822")) {
            f.rfc822 = nstring();
        } else if (is("RFC822.HEADER")) {
            f.rfc822_header = nstring();
        } else if (is("RFC822.TEXT")) {
            f.rfc822_text = nstring();
        } else {
            skip_value();  // items of extensions this layer does not read
        }
    }

    Fetch fetch(uint32_t sequence) {
        Fetch f;
        f.sequence = sequence;
        expect('(');
        skip_spaces();
        while (!accept(')')) {
            if (at_end()) fail("unterminated FETCH data");
            fetch_item(f);
            skip_spaces();
        }
        // The closing bracket must be the last thing on the line; anything behind it makes the
        // response malformed, even if all the items were read.
        expect_line_end();
        return f;
    }

    Response untagged() {
        // What the number means depends on the name after it: a message's sequence number for
        // FETCH and EXPUNGE, a total for EXISTS and RECENT. For an unknown name it is put at the
        // front of `raw`, so that it is not lost.
        if (is_digit(peek())) {
            uint32_t number = number32();
            sp();
            std::string_view name = word();
            if (ascii::iequals(name, "FETCH")) {
                sp();
                return fetch(number);
            }
            if (ascii::iequals(name, "EXISTS")) {
                expect_line_end();
                return Exists{number};
            }
            if (ascii::iequals(name, "RECENT")) {
                expect_line_end();
                return Recent{number};
            }
            if (ascii::iequals(name, "EXPUNGE")) {
                expect_line_end();
                return Expunge{number};
            }
            Other other{ascii::upper(name), std::to_string(number)};
            other.raw += ' ';
            other.raw += rest();
            return other;
        }
        std::string_view name = word();
        if (auto status = status_of(name)) {
            Condition c;
            c.status = *status;
            resp_text(c.code, c.text);
            return c;
        }
        if (ascii::iequals(name, "CAPABILITY")) {
            Capabilities caps;
            while (!at_line_end()) {
                sp();
                if (at_line_end()) break;
                caps.names.emplace_back(token());
            }
            expect_line_end();
            return caps;
        }
        if (ascii::iequals(name, "LIST") || ascii::iequals(name, "LSUB")) {
            ListEntry entry;
            entry.lsub = ascii::iequals(name, "LSUB");
            sp();
            entry.attributes = atom_list();
            sp();
            if (!accept_nil()) entry.delimiter = string();
            sp();
            entry.name = astring();
            while (more_fields()) skip_value();  // LIST-EXTENDED data
            expect_line_end();
            return entry;
        }
        if (ascii::iequals(name, "STATUS")) {
            MailboxStatusData s;
            sp();
            s.mailbox = astring();
            sp();
            expect('(');
            skip_spaces();
            while (!accept(')')) {
                if (at_end()) fail("unterminated STATUS data");
                std::string_view item = word();
                sp();
                uint64_t value = number64();
                // The value is read before the item is recognised, since an unknown item has to be
                // consumed too. The 32-bit check applies only to the items stored in 32 bits;
                // HIGHESTMODSEQ keeps the full 64, and unknown ones are dropped.
                auto narrow = [&](std::optional<uint32_t>& slot) {
                    if (value > UINT32_MAX) fail("number out of range");
                    slot = uint32_t(value);
                };
                if (ascii::iequals(item, "MESSAGES")) narrow(s.messages);
                else if (ascii::iequals(item, "RECENT")) narrow(s.recent);
                else if (ascii::iequals(item, "UIDNEXT")) narrow(s.uid_next);
                else if (ascii::iequals(item, "UIDVALIDITY")) narrow(s.uid_validity);
                else if (ascii::iequals(item, "UNSEEN")) narrow(s.unseen);
                else if (ascii::iequals(item, "HIGHESTMODSEQ")) s.highest_modseq = value;
                skip_spaces();
            }
            expect_line_end();
            return s;
        }
        if (ascii::iequals(name, "SEARCH") || ascii::iequals(name, "SORT")) {
            // A search without matches has no numbers at all and gives an empty record, not an
            // error. SORT shares the record, and there the order of `numbers` is the answer, so it
            // must not be rearranged.
            SearchResult r;
            while (!at_line_end()) {
                sp();
                if (at_line_end()) break;
                if (accept('(')) {
                    skip_spaces();
                    if (!ascii::iequals(word(), "MODSEQ")) fail("unknown SEARCH data");
                    sp();
                    r.modseq = number64();
                    skip_spaces();
                    expect(')');
                    continue;
                }
                r.numbers.push_back(number32());
            }
            expect_line_end();
            return r;
        }
        if (ascii::iequals(name, "FLAGS")) {
            sp();
            FlagsList flags{atom_list()};
            expect_line_end();
            return flags;
        }
        if (ascii::iequals(name, "ENABLED")) {
            Enabled e;
            while (!at_line_end()) {
                sp();
                if (at_line_end()) break;
                e.names.emplace_back(token());
            }
            expect_line_end();
            return e;
        }
        Other other{ascii::upper(name), {}};
        skip_spaces();
        other.raw = rest();
        return other;
    }

    // Everything up to the final line end, literals included, as sent.
    std::string rest() {
        const char* s = p_;
        const char* e = end_;
        // Takes off one line end from the back instead of stopping at the first line break as text
        // does, because a literal in between may contain line breaks of its own.
        if (e > s && e[-1] == '\n') --e;
        if (e > s && e[-1] == '\r') --e;
        p_ = end_;
        return std::string(s, e);
    }

    // Nothing means the word is no status: untagged then goes on to the data responses, while
    // response treats it as a failure.
    static std::optional<Status> status_of(std::string_view name) {
        if (ascii::iequals(name, "OK")) return Status::Ok;
        if (ascii::iequals(name, "NO")) return Status::No;
        if (ascii::iequals(name, "BAD")) return Status::Bad;
        if (ascii::iequals(name, "PREAUTH")) return Status::PreAuth;
        if (ascii::iequals(name, "BYE")) return Status::Bye;
        return std::nullopt;
    }

    Response response(std::string& tag) {
        if (accept('+')) {
            // "+ text", or a bare "+" from lax servers.
            Continuation c;
            skip_spaces();
            c.text = text();
            return c;
        }
        if (accept('*')) {
            sp();
            return untagged();
        }
        // Stored in the caller's variable before anything later can throw, so parse_response can
        // still say which command an unreadable completion belongs to.
        tag = std::string(token());
        sp();
        auto status = status_of(word());
        // PREAUTH and BYE are valid only in untagged responses, where status_of accepts them.
        if (!status || *status == Status::PreAuth || *status == Status::Bye) fail("unknown completion status");
        Tagged t;
        t.tag = tag;
        t.status = *status;
        resp_text(t.code, t.text);
        return t;
    }

private:
    void read_code_data(ResponseCode& code);

    const char* p_;
    const char* end_;
    const char* start_;
    const Limits& limits_;
    const std::shared_ptr<const void>* holder_;
};

void Reader::read_code_data(ResponseCode& code) {
    // The typed parts are read from the raw text; a server's odd code data
    // leaves them empty rather than failing the response.
    std::string_view raw = code.raw;
    size_t cut = raw.find(' ');
    code.name = ascii::upper(raw.substr(0, cut));
    std::string_view args = cut == std::string_view::npos ? std::string_view() : raw.substr(cut + 1);
    // The LF gives at_line_end something to find; without it the CAPABILITY loop would run to the
    // end and fail. For "UIDNEXT 4392" the name is UIDNEXT, the line is "4392\n", and `number`
    // becomes 4392.
    std::string line = std::string(args) + "\n";
    Reader r(line, limits_);
    try {
        const std::string& n = code.name;
        if (n == "UIDVALIDITY" || n == "UIDNEXT" || n == "UNSEEN" || n == "HIGHESTMODSEQ") {
            code.number = r.number64();
        } else if (n == "CAPABILITY") {
            r.skip_spaces();
            while (!r.at_line_end()) {
                code.list.emplace_back(r.token());
                r.skip_spaces();
            }
        } else if (n == "PERMANENTFLAGS" || n == "BADCHARSET") {
            // Without a list the code keeps its name and `list` stays empty.
            if (r.peek_is('(')) code.list = r.atom_list();
        } else if (n == "APPENDUID") {
            AppendUid a;
            a.uid_validity = r.number32();
            r.sp();
            // A UID set such as 304,319:320 is one token, since neither ',' nor ':' ends one. It
            // is kept as text and not expanded.
            a.uids = std::string(r.token());
            code.append_uid = std::move(a);
        } else if (n == "COPYUID") {
            CopyUid c;
            c.uid_validity = r.number32();
            r.sp();
            c.source_uids = std::string(r.token());
            r.sp();
            c.target_uids = std::string(r.token());
            code.copy_uid = std::move(c);
        }
    } catch (const ParseError&) {
        // A failure may come after some of the data was stored, so all of it is cleared: callers
        // see either complete data or none. `name` and `raw` stay.
        code.number.reset();
        code.list.clear();
        code.append_uid.reset();
        code.copy_uid.reset();
    }
}

// The length of the literal a line announces at its end ("{N}", "{N+}",
// "~{N}"), or nothing when it announces none.
std::optional<uint64_t> literal_at_line_end(std::string_view line) {
    // Works from the back: for "BODY[] {310}\r" it strips the CR and the bracket, counts three
    // digits, and finds '{' before them, giving 310. With {12a} no digit stands before the
    // bracket, so the line announces nothing.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.back() != '}') return std::nullopt;
    line.remove_suffix(1);
    if (!line.empty() && line.back() == '+') line.remove_suffix(1);
    size_t digits = 0;
    while (digits < line.size() && is_digit(line[line.size() - 1 - digits])) ++digits;
    if (digits == 0 || digits == line.size() || line[line.size() - 1 - digits] != '{') return std::nullopt;
    if (digits > 19) return UINT64_MAX;  // certainly over any limit
    // At most 19 digits get here, and the largest such number is below 2^64, so this loop needs no
    // overflow check.
    uint64_t value = 0;
    for (char c : line.substr(line.size() - digits)) value = value * 10 + unsigned(c - '0');
    return value;
}

// The UID of a FETCH response that could not be read, when its first line
// names one ("* 12 FETCH (UID 40 ..."): what a caller reports the loss under.
std::optional<uint32_t> uid_of_unreadable_fetch(std::string_view bytes) {
    std::string_view line = bytes.substr(0, bytes.find('\n'));
    size_t i = 2;
    while (i < line.size() && is_digit(line[i])) ++i;
    // For "* 12 FETCH (UID 40" i starts behind "* " and stops at 4, and the eight characters from
    // there must be " FETCH (". The i == 2 test has to come first: on a line shorter than two
    // bytes, substr would throw std::out_of_range.
    if (i == 2 || line.substr(i, 8).size() < 8 || !ascii::iequals(line.substr(i, 8), " FETCH (")) return std::nullopt;
    for (size_t at = line.find("UID ", i); at != std::string_view::npos; at = line.find("UID ", at + 4)) {
        // The match must begin an item, so the end of a longer word that happens to finish in UID
        // is passed over and the search goes on.
        if (at > 0 && line[at - 1] != '(' && line[at - 1] != ' ') continue;
        uint64_t value = 0;
        size_t j = at + 4, digits = 0;
        while (j < line.size() && is_digit(line[j]) && digits < 10) value = value * 10 + unsigned(line[j++] - '0'), ++digits;
        if (digits > 0 && value <= UINT32_MAX) return uint32_t(value);
    }
    return std::nullopt;
}

}  // namespace

// `bytes` must be one complete response with its final LF. When `holder` is given, it has to own
// the memory behind `bytes`, because the section views returned rely on it alone.
Response parse_response(std::string_view bytes, const Limits& limits, const std::shared_ptr<const void>* holder) {
    Reader reader(bytes, limits, holder);
    std::string tag;
    try {
        return reader.response(tag);
    } catch (const ParseError& e) {
        // The tag is still empty if the failure came in an untagged response, a continuation or
        // the tag itself; the first byte tells the first two apart, and an unreadable tag stays
        // empty.
        if (tag.empty() && !bytes.empty()) tag = bytes[0] == '+' ? "+" : bytes[0] == '*' ? "*" : "";
        Malformed m{tag, Error::format("Malformed IMAP response: {}", e.what), std::nullopt};
        if (tag == "*") m.fetch_uid = uid_of_unreadable_fetch(bytes);
        return m;
    }
}

Parser::Parser(Limits limits) : limits_(limits) {}

namespace {

// The smallest buffer read into. While views of its responses are held, a
// full buffer is left as it is and reading goes on in another: only the
// bytes of a response not yet complete move over, so a large one leaves
// little behind to copy.
constexpr size_t kMinBuffer = 4u << 20;
// Spare buffers kept for reuse.
constexpr size_t kMaxSpare = 8;

}  // namespace

void Parser::compact() {
    // Move the unread tail to the front once the consumed head is large or
    // everything was consumed; all offsets shift together.
    if (begin_ == 0) return;
    // Moving costs a copy, so a small consumed head is left alone. With a capacity of 65536 and
    // unread bytes waiting, a begin_ of 20000 stays put, as its double is under the capacity,
    // while 40000 triggers the move.
    if (begin_ < used_ && begin_ < (1u << 20) && begin_ * 2 < capacity()) return;
    std::memmove(data(), data() + begin_, used_ - begin_);
    used_ -= begin_;
    line_start_ -= begin_;
    scan_ -= begin_;
    // Outside a literal this offset is left over from an earlier one and may lie below begin_,
    // where the subtraction would wrap.
    if (in_literal_) literal_end_ -= begin_;
    begin_ = 0;
}

void Parser::move_to_new_buffer(size_t size) {
    std::shared_ptr<Chunk> fresh;
    // The buffer given up last that nothing holds: buffers are let go in
    // about the order they were filled, so the last one free is the one
    // whose bytes were written out most recently, the likeliest to be
    // still in the processor's cache when the socket's bytes are copied in.
    for (auto it = spare_.rbegin(); it != spare_.rend(); ++it) {
        // A count of one means only spare_ still refers to the buffer, so no view can see its
        // bytes being overwritten.
        if (it->use_count() == 1 && (*it)->size >= size) {
            fresh = std::move(*it);
            // A reverse iterator's base() is one element further on, so it is advanced once to
            // make erase hit the element just moved from.
            spare_.erase(std::next(it).base());
            break;
        }
    }
    if (!fresh) {
        // The spare buffers nothing holds any more but that are too small go.
        std::erase_if(spare_, [](const std::shared_ptr<Chunk>& c) { return c.use_count() == 1; });
        fresh = std::make_shared<Chunk>();
        fresh->bytes.reset(new char[size]);
        fresh->size = size;
    }
    // The unread bytes must be copied while buf_ is still the old buffer. The consumed part stays
    // behind, and views into it remain valid there.
    const size_t keep = used_ - begin_;
    if (keep > 0) std::memcpy(fresh->bytes.get(), data() + begin_, keep);
    used_ -= begin_;
    line_start_ -= begin_;
    scan_ -= begin_;
    if (in_literal_) literal_end_ -= begin_;
    begin_ = 0;
    // A held buffer is set aside for reuse once its views are gone. With the spare list full it is
    // only let go here, and the last view frees it.
    if (buffer_held() && spare_.size() < kMaxSpare) spare_.push_back(std::move(buf_));
    buf_ = std::move(fresh);
}

std::span<char> Parser::prepare(size_t n) {
    // Views rule out compacting, as it would move bytes under them. Space behind used_ may still
    // be filled, because no returned response reaches that far.
    const bool held = buffer_held();
    if (!held) compact();
    if (capacity() - used_ >= n) return {data() + used_, n};
    const size_t keep = used_ - begin_;
    // Doubling keeps repeated growth cheap when everything must be copied along. A held buffer is
    // swapped for one of the same capacity if that suffices: at 4 MiB with 1000 unread bytes and n
    // of 65536, only those 1000 bytes move.
    size_t size = std::max(keep + n, held ? capacity() : capacity() * 2);
    // Room for the rest of a literal being read, so that it moves no more.
    if (in_literal_) size = std::max(size, literal_end_ - begin_ + n);
    if (hold_ || held) size = std::max(size, kMinBuffer);
    move_to_new_buffer(size);
    return {data() + used_, n};
}

// Makes bytes written into the span from prepare visible to next. The count is cut to the room
// left, so used_ cannot pass the capacity.
void Parser::commit(size_t n) { used_ += std::min(n, capacity() - used_); }

void Parser::feed(std::string_view bytes) {
    // The span is good only until the next prepare or reset, either of which may put another
    // buffer in place, so it is filled and committed at once.
    auto room = prepare(bytes.size());
    std::memcpy(room.data(), bytes.data(), bytes.size());
    commit(bytes.size());
}

void Parser::reset() {
    // Views of what was returned may still point into the buffer.
    if (buffer_held()) {
        if (spare_.size() < kMaxSpare) spare_.push_back(std::move(buf_));
        buf_.reset();
    }
    // The offsets are positions in one shared stream and must start again together. The limits and
    // hold_ are settings and stay as they are.
    used_ = begin_ = line_start_ = scan_ = literal_end_ = 0;
    in_literal_ = false;
    failed_.reset();
}

Result<std::optional<Response>> Parser::next() {
    // An error is final because the start of the next response can no longer be found. An empty
    // optional only means that more bytes are needed; the offsets keep the progress made, so the
    // next call resumes there.
    if (failed_) return *failed_;
    while (true) {
        if (in_literal_) {
            // A literal is passed over by its length and never searched, so line breaks inside it
            // cannot end the response.
            if (used_ < literal_end_) return std::optional<Response>();
            in_literal_ = false;
            line_start_ = scan_ = literal_end_;
        }
        const char* base = data();
        const void* lf = scan_ < used_ ? std::memchr(base + scan_, '\n', used_ - scan_) : nullptr;
        if (lf == nullptr) {
            // Everything so far has been searched, so the next call looks at new bytes only,
            // however small the pieces in which a line arrives.
            scan_ = used_;
            // Checked on the unfinished line too; otherwise a server that never sends an LF could
            // make the buffer grow without end.
            if (used_ - line_start_ > limits_.max_line) {
                failed_ = Error::format("IMAP response line longer than {} bytes", limits_.max_line);
                return *failed_;
            }
            return std::optional<Response>();
        }
        size_t at = size_t(static_cast<const char*>(lf) - base);
        if (at - line_start_ > limits_.max_line) {
            failed_ = Error::format("IMAP response line longer than {} bytes", limits_.max_line);
            return *failed_;
        }
        auto literal = literal_at_line_end(std::string_view(base + line_start_, at - line_start_));
        if (literal) {
            // Comes before the sum below, which a huge announced length could wrap, such as the
            // UINT64_MAX returned for more than 19 digits.
            if (*literal > limits_.max_literal) {
                failed_ = Error::format("IMAP literal of {} bytes is over the limit of {} bytes", *literal,
                                        limits_.max_literal);
                return *failed_;
            }
            // The sum counts from the start of the response, so earlier literals and lines are
            // included: many literals that are each within max_literal still meet this limit
            // together.
            if (at + 1 - begin_ + *literal > limits_.max_response) {
                failed_ = Error::format("IMAP response longer than {} bytes", limits_.max_response);
                return *failed_;
            }
            in_literal_ = true;
            // For "* 1 FETCH (BODY[] {5}\r\nhello)\r\n" the LF is at 22, so the literal ends at
            // 28. The next line starts there, its LF is at 30, and the response is bytes 0 to 30.
            literal_end_ = at + 1 + size_t(*literal);
            continue;
        }
        size_t end = at + 1;
        Response response;
        if (hold_) {
            // Each held section copies this pointer. The local one is gone after the block, so a
            // response without held sections leaves the buffer free for compacting.
            std::shared_ptr<const void> holder = buf_;
            response = parse_response(std::string_view(base + begin_, end - begin_), limits_, &holder);
        } else {
            response = parse_response(std::string_view(base + begin_, end - begin_), limits_);
        }
        // Moves past the response even when it came back as Malformed, which is what lets the one
        // behind it parse normally.
        begin_ = line_start_ = scan_ = end;
        return std::optional<Response>(std::move(response));
    }
}

std::optional<std::string> personal_namespace_prefix(std::string_view text) {
    size_t i = 0;
    auto skip = [&] {
        while (i < text.size() && text[i] == ' ') ++i;
    };
    skip();
    // NIL gives an empty prefix, which is a valid answer, while nothing at all is returned for
    // text that cannot be read. i never exceeds the size, so substr does not throw.
    if (ascii::iequals(text.substr(i, 3), "NIL")) return std::string();
    // Two brackets stand before the first prefix, one for the list and one for its first entry:
    // (("INBOX." ".")) NIL NIL gives INBOX. and the rest is not looked at.
    for (int open = 0; open < 2; ++open) {
        if (i >= text.size() || text[i] != '(') return std::nullopt;
        ++i;
        skip();
    }
    if (i >= text.size() || text[i] != '"') return std::nullopt;
    std::string prefix;
    for (++i; i < text.size() && text[i] != '"'; ++i) {
        // An escaped character is taken as it stands, so \" adds a quote to the prefix instead of
        // ending it.
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        prefix += text[i];
    }
    // The loop ran out of text before a closing quote, so a cut-off prefix is not returned as if
    // it were whole.
    if (i >= text.size()) return std::nullopt;
    return prefix;
}

}  // namespace lw::email::imap
