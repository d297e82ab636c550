// What a watch over an import's late copies makes of the messages that
// arrive in its mailbox: which go, which stay, and what it still waits for.
#include "import/late_copies.hpp"
#include "import/mailbox_import.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace lw::mailbox_import {
namespace {

using Copies = LateCopyWatch::Copies;
using Arrived = std::vector<std::pair<uint32_t, std::string>>;

// Going by the cases, the three numbers of Copies are how many copies the mailbox may hold, how
// many it holds and how many are still out. An arrival under a watched key takes one off the
// third; it is removed if the second has already reached the first, and otherwise stays.
TEST(LateCopyWatch, ACopyPastWhatTheMailboxMayHoldGoesAndTheWatchEndsWhenNothingIsOut) {
    struct Case {
        const char* what;
        std::map<std::string, Copies> keys;
        Arrived arrived;
        std::vector<uint32_t> removed;
        std::map<std::string, Copies> left;
    };
    // With {2, 2, 2} arrival 8 is one too many, so it goes, and {2, 2, 1} stays watched for the
    // other copy. With {1, 0, 1} there is room, so it stays, and the key is dropped because
    // nothing is out any more.
    const Case cases[] = {
        {"a late copy of a message held as often as it may be", {{"ia", {1, 1, 1}}}, {{8, "ia"}}, {8}, {}},
        {"the only copy, the import's own upload having failed", {{"ia", {1, 0, 1}}}, {{8, "ia"}}, {}, {}},
        {"a message nobody watches", {{"ia", {1, 1, 1}}}, {{8, "ib"}}, {}, {{"ia", {1, 1, 1}}}},
        {"sent twice, one landed", {{"ia", {2, 2, 2}}}, {{8, "ia"}}, {8}, {{"ia", {2, 2, 1}}}},
        {"a second copy once nothing is out is left alone", {{"ia", {1, 1, 1}}}, {{8, "ia"}, {9, "ia"}}, {8}, {}},
        {"several watched messages", {{"ia", {1, 1, 1}}, {"db", {1, 1, 1}}, {"ic", {2, 1, 1}}},
         {{7, "db"}, {8, "ic"}, {9, "ia"}}, {7, 9}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LateCopyWatch watch;
        watch.mailbox = "INBOX";
        watch.seen_up_to = 5;
        watch.keys = c.keys;
        EXPECT_EQ(take_arrivals(watch, c.arrived), c.removed);
        EXPECT_EQ(watch.keys, c.left);
        // The mark moves past messages that matched no key as well. Each case lists its arrivals
        // in ascending order, so the last is the highest.
        EXPECT_EQ(watch.seen_up_to, c.arrived.back().first);
    }
}

TEST(LateCopyWatch, KeysOfMessagesByIdAndByDigestAreToldApart) {
    const std::string by_id = key_digest(message_key_of_id("<a@example.test>"));
    const std::string by_digest = key_digest(message_key_of_digest("00ff"));
    EXPECT_TRUE(by_id.starts_with('i')) << by_id;
    EXPECT_TRUE(by_digest.starts_with('d')) << by_digest;
    // One letter for the kind of key, then 32 characters.
    EXPECT_EQ(by_id.size(), 33u);
    EXPECT_NE(by_id, key_digest(message_key_of_id("<b@example.test>")));
    EXPECT_EQ(by_id, key_digest(message_key_of_id("<a@example.test>")));
}

}  // namespace
}  // namespace lw::mailbox_import
