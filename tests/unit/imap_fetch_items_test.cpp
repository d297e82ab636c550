// The FETCH item lists: the two header lists differ only by BODYSTRUCTURE,
// both ask for the same header fields, and nothing sets \Seen.
#include "email/imap/fetch_items.hpp"

#include <gtest/gtest.h>

#include <string>

namespace lw::email::imap::fetch_items {
namespace {

TEST(FetchItems, HeaderListsAgree) {
    std::string with(kHeaders);
    std::string without(kHeadersWithoutStructure);
    const std::string structure = "BODYSTRUCTURE ";
    size_t at = with.find(structure);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(with.erase(at, structure.size()), without);
    EXPECT_NE(without.find("BODY.PEEK[HEADER.FIELDS (" + std::string(kHeaderFields) + ")]"), std::string::npos);
}

TEST(FetchItems, BodiesArePeeksAndFlagsAskNothingMore) {
    for (std::string_view items : {kHeaders, kHeadersWithoutStructure, kWholeMessage, kRawHeaders}) {
        std::string text(items);
        for (size_t at = text.find("BODY"); at != std::string::npos; at = text.find("BODY", at + 1))
            EXPECT_TRUE(text.compare(at, 9, "BODY.PEEK") == 0 || text.compare(at, 13, "BODYSTRUCTURE") == 0) << text;
    }
    EXPECT_EQ(flags_changed_since(42), "(UID FLAGS) (CHANGEDSINCE 42)");
    EXPECT_EQ(flags_changed_since(UINT64_MAX), "(UID FLAGS) (CHANGEDSINCE 18446744073709551615)");
}

}  // namespace
}  // namespace lw::email::imap::fetch_items
