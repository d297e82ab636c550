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

ConfigLock open_config(const fs::path& folder) { return ConfigLock(std::move(ConfigManager::open(folder).value())); }

TEST(TrainSpam, CountsDistinctTokensAndMessages) {
    test::TempDir dir;
    ConfigLock config = open_config(dir.path());
    EXPECT_EQ(train_spam_model(config, "WIN $100 now!!! win win", true).value(), 1u);
    EXPECT_EQ(train_spam_model(config, "WIN $100 now!!! win win", true).value(), 2u);
    EXPECT_EQ(train_spam_model(config, "an ox is", false).value(), 3u);

    auto model = ConfigManager::open(dir.path()).value().config.spam_model;
    EXPECT_EQ(model.spam_counts, (std::map<std::string, uint32_t>{{"win", 2}, {"$100", 2}, {"now!!!", 2}}));
    EXPECT_TRUE(model.ham_counts.empty()) << "no token of three bytes or more";
    EXPECT_EQ(model.spam_messages, 2u);
    EXPECT_EQ(model.ham_messages, 1u);
}

TEST(TrainSpam, ConcurrentTrainingsLoseNothing) {
    test::TempDir dir;
    ConfigLock config = open_config(dir.path());
    std::vector<std::thread> trainers;
    for (int i = 0; i < 8; ++i)
        trainers.emplace_back([&, i] { ASSERT_TRUE(train_spam_model(config, "lottery prize", i % 2 == 0).ok()); });
    for (auto& t : trainers) t.join();
    auto model = ConfigManager::open(dir.path()).value().config.spam_model;
    EXPECT_EQ(model.spam_counts.at("lottery"), 4u);
    EXPECT_EQ(model.ham_counts.at("prize"), 4u);
    EXPECT_EQ(model.spam_messages + model.ham_messages, 8u);
}

TEST(TrainSpam, FailedSaveIsReportedAndKeptInMemory) {
    test::TempDir dir;
    ConfigLock config = open_config(dir / "config");
    // A file where the configuration folder should be: config.toml cannot be written.
    test::write_file(dir / "config", "not a folder");
    auto result = train_spam_model(config, "lottery", true);
    EXPECT_FALSE(result.ok());
    EXPECT_EQ(config.lock().value()->config.spam_model.spam_messages, 1u);
}

TEST(TrainSpam, PoisonedLock) {
    test::TempDir dir;
    ConfigLock config = open_config(dir.path());
    try {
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
