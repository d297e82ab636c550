// Many generated messages through an mbox file, read back byte for byte
// and counted by another mbox reader (python3's mailbox module).
#include "mbox.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>

namespace lw::mbox {
namespace {

// A message made of the lines that stress quoting and framing.
std::string generate(std::mt19937& random, int n) {
    static const char* kLines[] = {
        "From someone at the start\n", ">From a quoted line\n", ">>From deeper\n", ">>>From\n", "From:header-like\n",
        "from lower case\n", " From indented\n", "plain text line\n", "\n", "From \n", "trailing cr\r\n",
        "From crlf line\r\n", ">\n", "From",
    };
    std::uniform_int_distribution<int> count(0, 12), pick(0, std::size(kLines) - 1), coin(0, 3);
    std::string raw = n % 50 == 0 ? "" : fmt::format("Subject: message {}\r\n\r\n", n);
    if (n % 50 != 0) {
        for (int i = count(random); i > 0; --i) raw += kLines[pick(random)];
    }
    // Some end without a line feed.
    if (!raw.empty() && coin(random) == 0) raw += "no final line feed";
    return raw;
}

TEST(MboxBulk, TenThousandMessagesRoundTripAndCountElsewhere) {
    test::TempDir dir;
    auto file = dir / "mailboxes" / "INBOX.mbox";
    std::mt19937 random(20260105);
    constexpr int kMessages = 10000;
    std::vector<std::string> raws;
    for (int n = 0; n < kMessages; ++n) raws.push_back(generate(random, n));

    std::vector<Location> locations;
    const auto date = time::from_unix_seconds(1767603787);
    for (size_t start = 0; start < raws.size();) {
        // Single appends now and then, batches of up to 500 otherwise.
        size_t size = start % 7 == 0 ? 1 : std::min<size_t>(500, raws.size() - start);
        std::vector<NewMessage> batch;
        for (size_t i = start; i < start + size; ++i) batch.push_back({i % 3 ? "a@example.com" : " ", date, raws[i]});
        auto stored = append_messages_at(file, batch);
        ASSERT_TRUE(stored.ok()) << stored.error().full();
        locations.insert(locations.end(), stored->begin(), stored->end());
        start += size;
    }
    ASSERT_EQ(locations.size(), raws.size());
    for (size_t i = 0; i < raws.size(); ++i) {
        auto back = read_message_at(file, locations[i]);
        ASSERT_TRUE(back.ok()) << i << ": " << back.error().full();
        ASSERT_EQ(*back, raws[i]) << i;
    }

    std::string command =
        "python3 -c 'import mailbox, sys; print(len(mailbox.mbox(sys.argv[1], create=False)))' '" + file.string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char out[64] = {};
    size_t n = std::fread(out, 1, sizeof out - 1, pipe);
    ASSERT_EQ(::pclose(pipe), 0);
    EXPECT_EQ(std::string(out, n), fmt::format("{}\n", kMessages));
}

}  // namespace
}  // namespace lw::mbox
