// A stop waits for the one launch under way, never for the starts that
// wait at the child slot behind it. A test executable of its own: its
// launches pass a turnstile that the test opens one launch at a time.

#include "service/hub/process/allowed_digest.h"
#include "service/hub/process/program.h"
#include "service/hub/process/test/child_run.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace service::hub::process {
namespace {

using namespace std::chrono_literals;
using namespace test;

// Every launch waits here, once its program is adoptable and before the
// start lets the slot go, until the test lets it through: the launch under
// way, held as long as the test wants. A launch let through by nobody goes
// on after the deadline, so that a failing test ends.
struct Turnstile {
    std::mutex mutex;
    std::condition_variable changed;
    unsigned arrived = 0;
    unsigned let_through = 0;

    void pass() {
        std::unique_lock lock(mutex);
        const unsigned mine = ++arrived;
        changed.notify_all();
        changed.wait_for(lock, 30s, [&] { return let_through >= mine; });
    }
    void let_one_through() {
        const std::lock_guard lock(mutex);
        ++let_through;
        changed.notify_all();
    }
    void let_all_through() {
        const std::lock_guard lock(mutex);
        let_through = 1000;
        changed.notify_all();
    }
    void reset() {
        const std::lock_guard lock(mutex);
        arrived = 0;
        let_through = 0;
    }
    unsigned launches_arrived() {
        const std::lock_guard lock(mutex);
        return arrived;
    }
};

Turnstile turnstile;

void hold_launch(LaunchStep step) {
    if (step == LaunchStep::Adoptable) turnstile.pass();
}

// One launch held at the turnstile, two more starts verified and waiting
// for the slot behind it; then a stop, which the test lets wait for the
// slot too before it lets the launch go.
class StopFirst : public testing::Test {
protected:
    void SetUp() override {
        if (sha256_of_file(demo_child_path()) != std::optional<std::string>(AllowedDigest)) {
            GTEST_SKIP() << "the build allows another program than the demo child";
        }
        use_test_home(hold_launch);
        turnstile.reset();
        starts.push_back(start());
        ASSERT_TRUE(eventually([] { return turnstile.launches_arrived() == 1; })) << "the first launch never came";
        starts.push_back(start());
        starts.push_back(start());
        ASSERT_TRUE(eventually([] { return ChildSlotInspection::waiting() == 2; }))
            << "the starts do not wait at the slot";
    }

    // Lets the launch under way go once `stop` waits for the slot. The stop
    // must be answered before the next launch begins: had a waiting start
    // gone first, its launch would stand at the turnstile and the stop
    // behind it.
    void expect_answered_before_the_next_launch(std::future<void> stop) {
        stopped = std::move(stop);
        ASSERT_TRUE(eventually([] { return ChildSlotInspection::waiting_first() == 1; })) << "the stop does not wait";
        turnstile.let_one_through();
        ASSERT_TRUE(eventually([&] {
            return stopped.wait_for(0s) == std::future_status::ready || turnstile.launches_arrived() > 1;
        })) << "neither the stop nor another launch went on";
        EXPECT_EQ(stopped.wait_for(0s), std::future_status::ready) << "the stop waited behind a start";
        EXPECT_EQ(turnstile.launches_arrived(), 1u) << "a start had the slot before the stop was answered";
    }

    // Every start launches in its turn, and the last program is stopped.
    void TearDown() override {
        turnstile.let_all_through();
        for (auto& started : starts) {
            ASSERT_EQ(started.wait_for(60s), std::future_status::ready);
            EXPECT_EQ(started.get(), std::nullopt);
        }
        if (stopped.valid()) {
            ASSERT_EQ(stopped.wait_for(60s), std::future_status::ready);
        }
        stop_program();
        EXPECT_EQ(live_children(), 0);
    }

    std::future<base::Status<std::string>> start() const {
        return std::async(std::launch::async, [demo = demo] { return start_program(demo, "sleep:600000"); });
    }

    const std::string demo = narrow(demo_child_path());
    std::vector<std::future<base::Status<std::string>>> starts;
    std::future<void> stopped;
};

TEST_F(StopFirst, AStopWaitsForTheLaunchUnderWayOnlyWhileStartsWaitAtTheSlot) {
    expect_answered_before_the_next_launch(std::async(std::launch::async, stop_program));
}

// Stops run one after another, as the service's stop queue runs them: while
// the queue holds its place, no start has the slot in the moment between
// two of them, so the second waits for no launch either.
TEST_F(StopFirst, NoStartComesBetweenTwoQueuedStops) {
    expect_answered_before_the_next_launch(std::async(std::launch::async, [] {
        const StopsQueued queued;
        stop_program();
        // The moment in which the queue's thread takes its next stop, long
        // enough for a waiting start to have the slot if it may.
        std::this_thread::sleep_for(100ms);
        stop_program();
    }));
}

}  // namespace
}  // namespace service::hub::process
