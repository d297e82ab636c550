// The query language of the index: words looked for in default fields and
// joined by OR, `field:value` for one field (named in any letter case; a
// `word:` that names no field is text), "quoted phrases", + and - for
// required and excluded parts, AND, OR and NOT, and parentheses. A value is
// cut into words as the index cuts texts; several words of one value must
// follow each other, as in a phrase.
#pragma once

#include "base/error.hpp"
#include "search/engine.hpp"

#include <xapian.h>

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace lw::search {

// The fields a search looks in when it names none.
inline constexpr std::array<Field, 6> kDefaultFields = {Field::Subject, Field::Body, Field::From,
                                                        Field::To,      Field::Cc,   Field::Attachments};

// What one search text may hold, so that no text can exhaust the stack,
// the memory or the time of a search: its length in bytes, how deep its
// parentheses nest, and how many terms it looks for (a word is one term in
// each field it is looked for in, so a word of the six default fields is
// six). The index's matcher takes time that grows with the square of the
// terms: 1,024 took 25 ms, 6,144 a second.
inline constexpr std::size_t kMaxQueryBytes = 64 * 1024;
inline constexpr std::size_t kMaxNesting = 64;
inline constexpr std::size_t kMaxQueryTerms = 1024;

// The query of `text` over `defaults`; nothing when the text holds no word
// to look for; an error naming what cannot be read (an unclosed quotation
// mark or parenthesis, a value that does not suit its
// field, an operator with nothing to join) or what is past the bounds above.
Result<std::optional<Xapian::Query>> parse_query(std::string_view text, std::span<const Field> defaults);

// Why `text` is past the bounds above, or nothing when it is within them
// (whether or not the rest of it can be read).
std::optional<std::string> past_bounds(std::string_view text);

// The field of a schema name ("subject", in any letter case), if there is one.
std::optional<Field> field_named(std::string_view name);

}  // namespace lw::search
