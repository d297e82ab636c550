// Header values of outgoing messages: encoded words, display names, address
// lists, Message-ID domains, and the checks that keep outside text from
// adding header lines of its own.
#pragma once

#include "base/error.hpp"
#include "email/types.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace lw::email::smtp {

inline constexpr std::string_view kMailer = "Larkwhistle 1.0.1";
// The Message-ID domain of senders whose address has no usable one.
inline constexpr std::string_view kLocalDomain = "larkwhistle.local";

// The longest line a header may have (RFC 5322: 998 characters without CR
// LF), and the length the folding below aims for.
inline constexpr size_t kMaxLine = 998;
inline constexpr size_t kFoldAt = 78;

// The value unchanged when it is printable ASCII (0x20-0x7E), otherwise
// "=?UTF-8?B?...?=" words of at most 75 characters (RFC 2047), each holding
// whole characters, joined by a fold (CR LF and a space). Readers drop the
// white space between encoded words, so the text reads back unchanged.
std::string encode_header_if_needed(std::string_view value);

// The same words for any value, ASCII or not.
std::string encoded_words(std::string_view value);

// A display name made safe for a header: encoded words, a quoted string
// (specials present) or the name as it is. A name too long for one line
// is encoded, so that it can be folded.
std::string header_display_name(std::string_view name);

// "Name: value\r\n" for unstructured text such as a subject. Printable
// ASCII is folded before a space wherever the line would pass 78
// characters; a value that needs encoding, or that holds a word no line
// could take, becomes encoded words.
std::string unstructured_header(std::string_view name, std::string_view value);

// "Name: a, b, c\r\n" with the texts of format_address_list, folded after
// a comma wherever the line would pass 78 characters.
std::string address_header(std::string_view name, const std::vector<std::string>& texts);

// "Name: <a> <b>\r\n" for a list of message ids in angle brackets
// (References), folded before an id wherever the line would pass 78
// characters.
std::string id_list_header(std::string_view name, const std::vector<std::string>& ids);

// The message ids a reply's References keep of a long thread, as clients
// do: the first (the thread's start) and the latest ones, at most
// kKeptReferences in all.
inline constexpr size_t kKeptReferences = 20;
std::vector<std::string> kept_references(std::vector<std::string> ids);

// What makes an address unusable in a header or an SMTP command: a control
// character (CR and LF above all), or a space, comma or angle bracket, which
// would end the address early or add another one.
enum class MailboxFault { None, Control, Special };
MailboxFault mailbox_fault(std::string_view address);

// Refuses an address with a fault: `what` names it in the error, as in
// "The address \"a b@x\" contains a space, a comma or an angle bracket".
Result<void> refuse_bad_mailbox(std::string_view what, std::string_view address);

// One header-ready text per address: the bare address, or "name <address>".
// Fails when an address has a fault (see mailbox_fault); display names are
// quoted or encoded, so any text may stand there.
Result<std::vector<std::string>> format_address_list(const std::vector<types::Address>& addresses);

// The domain part for Message-IDs: the trimmed text after the last "@" when
// it has a dot and no white space, `kLocalDomain` otherwise.
std::string message_id_domain(std::string_view address);

// Refuses text bound for a header line that holds a control character
// (CR and LF above all): `what` names the value in the error.
Result<void> refuse_controls(std::string_view what, std::string_view value);

// The inside of a quoted MIME parameter (name="...", filename="..."): an
// encoded word for non-ASCII or control characters, else the text with "\"
// and '"' escaped.
std::string quoted_parameter(std::string_view value);

}  // namespace lw::email::smtp
