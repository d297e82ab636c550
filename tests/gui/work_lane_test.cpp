// The lanes that carry work to the GUI thread, on a loop of the test's own:
// order, the answer after a quiet moment ahead of a frame, and a flood that
// lets frames through.
#include "shell/work_lane.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace lw::shell {
namespace {

// GTK's redraw, the priority a frame is drawn at.
constexpr int kRedraw = G_PRIORITY_HIGH_IDLE + 20;
constexpr WorkLane::Priorities kAnswers{.prompt = G_PRIORITY_DEFAULT, .backlog = G_PRIORITY_HIGH_IDLE + 30};

struct Loop {
    GMainContext* context = g_main_context_new();
    ~Loop() { g_main_context_unref(context); }
    // A frame asked for now: noted in `log` when the loop gets to it.
    void frame(std::vector<std::string>& log) {
        GSource* source = g_idle_source_new();
        g_source_set_priority(source, kRedraw);
        g_source_set_callback(
            source,
            [](gpointer data) {
                static_cast<std::vector<std::string>*>(data)->push_back("frame");
                return G_SOURCE_REMOVE;
            },
            &log, nullptr);
        g_source_attach(source, context);
        g_source_unref(source);
    }
    void drain() {
        while (g_main_context_iteration(context, FALSE)) {
        }
    }
};

TEST(WorkLane, AnAnswerAfterAQuietMomentRunsBeforeAFrameAskedForEarlier) {
    Loop loop;
    WorkLane lane(kAnswers, loop.context);
    std::vector<std::string> log;
    loop.frame(log);
    ASSERT_TRUE(lane.post([&] { log.push_back("answer"); }));
    loop.drain();
    EXPECT_EQ(log, (std::vector<std::string>{"answer", "frame"}));
}

TEST(WorkLane, AFloodLetsAFrameThroughAndKeepsItsOrder) {
    Loop loop;
    WorkLane lane(kAnswers, loop.context);
    std::vector<std::string> log;
    constexpr int kCount = 40;  // 1 ms each: ten slices' worth
    for (int i = 0; i < kCount; i++)
        lane.post([&log, i] {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            log.push_back(std::to_string(i));
        });
    loop.frame(log);
    loop.drain();
    ASSERT_EQ(log.size(), size_t(kCount + 1));
    auto frame = std::find(log.begin(), log.end(), "frame");
    // Within the first slices, not after the whole flood.
    EXPECT_LT(frame - log.begin(), kCount / 2);
    log.erase(frame);
    for (int i = 0; i < kCount; i++) EXPECT_EQ(log[size_t(i)], std::to_string(i));
}

TEST(WorkLane, AfterAFloodTheNextAnswerIsPromptAgain) {
    Loop loop;
    WorkLane lane(kAnswers, loop.context);
    std::vector<std::string> log;
    for (int i = 0; i < 20; i++) lane.post([] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
    loop.drain();
    loop.frame(log);
    lane.post([&] { log.push_back("answer"); });
    loop.drain();
    EXPECT_EQ(log, (std::vector<std::string>{"answer", "frame"}));
}

TEST(WorkLane, WorkPostedFromOtherThreadsAllRunsAndAStoppedLaneRefusesMore) {
    Loop loop;
    WorkLane lane(kAnswers, loop.context);
    std::atomic<int> ran = 0;
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; t++)
        posters.emplace_back([&] {
            for (int i = 0; i < 250; i++) EXPECT_TRUE(lane.post([&] { ran++; }));
        });
    for (auto& p : posters) p.join();
    lane.stop();
    EXPECT_FALSE(lane.post([&] { ran++; }));
    loop.drain();
    EXPECT_EQ(ran, 1000);
}

}  // namespace
}  // namespace lw::shell
