// A command on its way to the wire. Every argument from outside is quoted or
// sent as a literal, never pasted in: a value holding CR, LF or NUL is
// refused, so no argument can end the command early or start another.
#pragma once

#include "base/error.hpp"

#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lw::email::imap {

// The IMAP quoted string of `value` (backslash and double quote escaped),
// or an error when it holds CR, LF or NUL.
Result<std::string> quote(std::string_view value);

// True for a sequence set: numbers, '*', ranges with ':' joined by ','.
bool is_sequence_set(std::string_view set);

// How many numbers a sequence set names, an element with '*' counting as
// no end (UINT64_MAX); 0 for what is not a sequence set.
uint64_t messages_named(std::string_view set);

class Command {
public:
    // A piece of command text, then optionally a literal that follows it.
    struct Piece {
        std::string text;
        std::optional<std::string_view> literal;
    };

    // `name` is the command's words ("UID FETCH"); they also name it in errors.
    explicit Command(std::string_view name);
    Command(Command&&) = default;
    Command& operator=(Command&&) = default;
    Command(const Command&) = delete;  // pieces point into owned_
    Command& operator=(const Command&) = delete;

    // A string argument: quoted when it is 7-bit text, a literal otherwise.
    Command& string(std::string_view value);
    // A sequence set; anything else is refused.
    Command& sequence_set(std::string_view set);
    // Fixed command text from the program (item lists, criteria, flags). It
    // must not hold CR, LF or NUL.
    Command& raw(std::string_view text);
    // Bytes sent as a literal (APPEND). They are not copied: they must stay
    // alive until the command has been sent. NUL cannot be carried.
    Command& literal(std::string_view data);

    const std::string& name() const { return name_; }
    // The first refusal, if any argument was refused.
    const std::optional<Error>& refused() const { return refused_; }
    const std::vector<Piece>& pieces() const { return pieces_; }

private:
    void refuse(Error error);
    void space();

    std::string name_;
    std::vector<Piece> pieces_;
    std::list<std::string> owned_;  // 8-bit strings turned into literals; nodes never move
    std::optional<Error> refused_;
};

}  // namespace lw::email::imap
