/*
 * Checks how the spam model learns from messages and how it is saved with the configuration. Each
 * test opens a configuration in a folder of its own, trains through the shared lock, and mostly
 * opens the folder a second time to see what was written. The tests cover counting, the two size
 * limits, training from several threads, a save that fails and a lock left behind by an exception.
 */
#include "commands/guard.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace lw::commands::guard {
namespace {

using storage::config::ConfigManager;
namespace fs = std::filesystem;

// Hands the opened manager over to the lock, the form in which training takes it.
ConfigLock open_config(const fs::path& folder) { return ConfigLock(std::move(ConfigManager::open(folder).value())); }

TEST(TrainSpam, CountsDistinctTokensAndMessages) {
    test::TempDir dir;
    ConfigLock config = open_config(dir.path());
    // "win" occurs three times in two spellings but adds 1 to its count, so after the second
    // training it stands at 2. The return value counts messages of both kinds.
    EXPECT_EQ(train_spam_model(config, "WIN $100 now!!! win win", true).value(), 1u);
    EXPECT_EQ(train_spam_model(config, "WIN $100 now!!! win win", true).value(), 2u);
    // No word here reaches three bytes, yet the message still counts as one of the wanted kind.
    EXPECT_EQ(train_spam_model(config, "an ox is", false).value(), 3u);

    auto model = ConfigManager::open(dir.path()).value().config.spam_model;
    EXPECT_EQ(model.spam_counts, (std::map<std::string, uint32_t>{{"win", 2}, {"$100", 2}, {"now!!!", 2}}));
    EXPECT_TRUE(model.ham_counts.empty()) << "no token of three bytes or more";
    EXPECT_EQ(model.spam_messages, 2u);
    EXPECT_EQ(model.ham_messages, 1u);
}

TEST(TrainSpam, AHugeMessageKeepsTheModelAndConfigSmall) {
    test::TempDir dir;
    ConfigLock config = open_config(dir.path());
    // 10 MB of words no two alike, as a sender could write them.
    std::string text;
    text.reserve(10u << 20);
    // Numbering from zero makes each word's place in the text known: "word0" is the first token,
    // and the word numbered kMaxTokensPerMessage is the first one past the limit.
    for (size_t i = 0; text.size() < (10u << 20); ++i) text += fmt::format("word{} ", i);
    ASSERT_TRUE(train_spam_model(config, text, true).ok());
    auto model = ConfigManager::open(dir.path()).value().config.spam_model;
    EXPECT_EQ(model.spam_counts.size(), kMaxTokensPerMessage);
    EXPECT_TRUE(model.spam_counts.contains("word0")) << "the first tokens of the message are the ones learned";
    EXPECT_FALSE(model.spam_counts.contains(fmt::format("word{}", kMaxTokensPerMessage)));
    // The saved file must depend on the token limit and not on the size of the message, here 10
    // MiB against less than 64 KiB.
    EXPECT_LT(fs::file_size(dir / "config.toml"), 64u * 1024);
}

TEST(TrainSpam, AFullModelDropsItsRarestTokens) {
    test::TempDir dir;
    ConfigLock config = open_config(dir.path());
    // Each message: "common" plus words of its own; the model fills up.
    const size_t messages = kMaxModelTokens / (kMaxTokensPerMessage - 1) + 2;
    for (size_t m = 0; m < messages; ++m) {
        std::string text = "common";
        if (m % 2 == 0) text += " often";
        // Leaves room for "common" and "often": an even message has exactly kMaxTokensPerMessage
        // tokens and an odd one has one less, so the limit per message cuts nothing and only the
        // limit of the model is tested.
        for (size_t i = 0; i + 2 < kMaxTokensPerMessage; ++i) text += fmt::format(" m{}w{}", m, i);
        ASSERT_TRUE(train_spam_model(config, text, true).ok());
    }
    auto model = ConfigManager::open(dir.path()).value().config.spam_model;
    EXPECT_EQ(model.spam_counts.size(), kMaxModelTokens);
    // The words of one message have a count of 1, so they are the ones to go. "common" must keep
    // its full count through every trimming.
    EXPECT_EQ(model.spam_counts.at("common"), messages);
    // Even numbers from 0 carry "often", so the half is rounded up: five messages would give
    // three.
    EXPECT_EQ(model.spam_counts.at("often"), (messages + 1) / 2);
    EXPECT_EQ(model.spam_messages, messages);
}

TEST(TrainSpam, ConcurrentTrainingsLoseNothing) {
    test::TempDir dir;
    ConfigLock config = open_config(dir.path());
    std::vector<std::thread> trainers;
    for (int i = 0; i < 8; ++i)
        trainers.emplace_back([&, i] { ASSERT_TRUE(train_spam_model(config, "lottery prize", i % 2 == 0).ok()); });
    // All threads must have finished before the folder is read again, or a late training would be
    // missing from the counts.
    for (auto& t : trainers) t.join();
    auto model = ConfigManager::open(dir.path()).value().config.spam_model;
    // Four of the eight threads train spam and four the other kind, with the same text. A lost
    // update would leave one of these sums short.
    EXPECT_EQ(model.spam_counts.at("lottery"), 4u);
    EXPECT_EQ(model.ham_counts.at("prize"), 4u);
    EXPECT_EQ(model.spam_messages + model.ham_messages, 8u);
}

TEST(TrainSpam, FailedSaveIsReportedAndKeptInMemory) {
    test::TempDir dir;
    ConfigLock config = open_config(dir / "config");
    // A file where the configuration folder should be: config.toml cannot be written.
    test::write_file(dir / "config", "not a folder");
    // The configuration was opened before the file took the folder's place, so the failure comes
    // from the save and not from opening.
    auto result = train_spam_model(config, "lottery", true);
    EXPECT_FALSE(result.ok());
    // Read through the same lock, since nothing could be saved: the message learned stays in
    // memory although the call reported an error.
    EXPECT_EQ(config.lock().value()->config.spam_model.spam_messages, 1u);
}

TEST(TrainSpam, PoisonedLock) {
    test::TempDir dir;
    ConfigLock config = open_config(dir.path());
    try {
        // The exception leaves the block while this guard is still held, and that is what marks
        // the lock as poisoned. Later use must give an error, not throw.
        auto locked = config.lock();
        throw std::runtime_error("fault");
    } catch (const std::runtime_error&) {
    }
    auto result = train_spam_model(config, "lottery", true);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().full(), "poisoned lock: another task failed inside");
}

}  // namespace
}  // namespace lw::commands::guard
