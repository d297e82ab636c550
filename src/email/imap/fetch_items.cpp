/*
 * Joins the flag item list and a CHANGEDSINCE modifier holding the given modseq.
 */
#include "email/imap/fetch_items.hpp"

#include <fmt/format.h>

namespace lw::email::imap::fetch_items {

std::string flags_changed_since(uint64_t modseq) { return fmt::format("{} (CHANGEDSINCE {})", kFlags, modseq); }

}  // namespace lw::email::imap::fetch_items
