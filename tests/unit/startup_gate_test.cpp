// Calls that pages make while the application state is still being built
// wait and are answered in their order once it is; names outside the table
// are left to the shell at once.
#include "headless_app.hpp"
#include "lib/startup.hpp"

#include <gtest/gtest.h>

#include <future>

namespace lw::test {
namespace {

class Recorded final : public Reply {
public:
    void resolve(Json value) override { settle(value.dump()); }
    void reject(std::string text) override { settle("error: " + text); }
    std::future<std::string> answer() { return promise_.get_future(); }
    bool answered() const { return answered_; }

private:
    void settle(std::string text) {
        if (answered_.exchange(true)) return;
        promise_.set_value(std::move(text));
    }
    std::atomic<bool> answered_{false};
    std::promise<std::string> promise_;
};

TEST(StartupGate, HoldsCallsUntilOpenThenAnswersThemInOrderAndLaterOnesAtOnce) {
    HeadlessApp app;
    std::mutex mutex;
    std::vector<int> ran;
    ipc::CommandTable table;
    table.add("record", [&](const ipc::Call& call) -> runtime::Task<Result<Json>> {
        int n = call.args().at("n").get<int>();
        {
            std::lock_guard lock(mutex);
            ran.push_back(n);
        }
        co_return Json(n);
    });
    StartupGate gate(table);

    auto call = [&](std::string command, int n) {
        auto reply = std::make_shared<Recorded>();
        bool taken = gate.dispatch(app, Invocation{std::move(command), Json{{"n", n}}, "main", reply});
        return std::pair{taken, reply};
    };

    std::vector<std::shared_ptr<Recorded>> early;
    for (int n = 0; n < 5; ++n) {
        auto [taken, reply] = call("record", n);
        ASSERT_TRUE(taken);
        early.push_back(reply);
    }
    // Not in the table: refused now, whether the gate is open or not.
    EXPECT_FALSE(call("missing", 9).first);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (const auto& reply : early) EXPECT_FALSE(reply->answered());
    {
        std::lock_guard lock(mutex);
        EXPECT_TRUE(ran.empty());
    }

    gate.open(app);
    for (int n = 0; n < 5; ++n) EXPECT_EQ(early[n]->answer().get(), std::to_string(n));
    auto [taken, late] = call("record", 5);
    ASSERT_TRUE(taken);
    EXPECT_EQ(late->answer().get(), "5");
    EXPECT_FALSE(call("missing", 9).first);
    std::lock_guard lock(mutex);
    // Tasks run on the runtime's threads; the held calls were all started
    // before the late one, which therefore ran last.
    ASSERT_EQ(ran.size(), 6u);
    EXPECT_EQ(ran.back(), 5);
}

}  // namespace
}  // namespace lw::test
