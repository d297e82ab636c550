// The query language of the index: words looked for in default fields and
// joined by OR, `field:value` for one field, "quoted phrases", + and - for
// required and excluded parts, AND, OR and NOT, and parentheses. A value is
// cut into words as the index cuts texts; several words of one value must
// follow each other, as in a phrase.
#pragma once

#include "base/error.hpp"
#include "search/engine.hpp"

#include <xapian.h>

#include <array>
#include <optional>
#include <span>
#include <string_view>

namespace lw::search {

// The fields a search looks in when it names none.
inline constexpr std::array<Field, 6> kDefaultFields = {Field::Subject, Field::Body, Field::From,
                                                        Field::To,      Field::Cc,   Field::Attachments};

// The query of `text` over `defaults`; nothing when the text holds no word
// to look for; an error naming what cannot be read (an unknown field, an
// unclosed quotation mark or parenthesis, a value that does not suit its
// field, an operator with nothing to join).
Result<std::optional<Xapian::Query>> parse_query(std::string_view text, std::span<const Field> defaults);

// The field of a schema name ("subject"), if there is one.
std::optional<Field> field_named(std::string_view name);

}  // namespace lw::search
