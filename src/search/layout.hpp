// How the index lays the schema's fields out in Xapian: a term prefix per
// field and the value slot of the date column. Only the search module
// includes this; everything else goes through SearchEngine.
#pragma once

#include "search/engine.hpp"

#include <string>
#include <string_view>

namespace lw::search::layout {

inline constexpr unsigned kDateTsSlot = 0;

std::string_view prefix(Field field);
// A whole value as one term; one too long for Xapian keeps its start and
// ends in a digest of the whole value, so equal values still meet.
std::string keyword_term(Field field, std::string_view value);
std::string bool_term(Field field, bool value);
// The exact term of an instant in the date column.
std::string date_ts_term(std::int64_t seconds);

}  // namespace lw::search::layout
