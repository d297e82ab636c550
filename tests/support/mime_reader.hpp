// Reads a message back with GMime, so tests can check that what the builder
// writes is what a real MIME parser sees.
#pragma once

#include "email/types.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lw::test {

struct ParsedPart {
    std::string content_type;  // "type/subtype"
    std::optional<std::string> file_name;
    std::optional<std::string> content_id;
    std::string data;  // transfer encoding undone; text parts converted to UTF-8
};

struct ParsedMessage {
    std::vector<email::types::Address> from, to, cc, bcc, reply_to;
    std::optional<std::string> subject;
    std::optional<std::string> message_id;
    std::string top_type;          // "multipart/mixed"
    std::vector<ParsedPart> leaves;  // every leaf part, depth first, forwarded messages included
    // The decoded value of the first header with this name at the top.
    std::optional<std::string> header(std::string_view name) const;
    const ParsedPart* first(std::string_view content_type) const;

    std::vector<std::pair<std::string, std::string>> headers;
};

std::optional<ParsedMessage> parse_with_gmime(std::string_view bytes);

}  // namespace lw::test
