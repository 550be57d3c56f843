// The order in which a PriorityMutex lets its waiters have it: every
// lock_first() that waits when the holder lets go goes before every lock()
// that waits, however long that one has waited.

#include "base/priority_mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

constexpr auto Deadline = 20s;

// The lockers of one case, each on a thread of its own, and the order in
// which they had the mutex. Shared with the threads, so that a thread that
// never gets the mutex (the fault a case looks for) can be left behind
// without outliving what it writes to.
struct Lockers {
    PriorityMutex mutex;
    std::mutex order_mutex;
    std::condition_variable changed;
    std::vector<std::string> order;
    std::vector<std::thread> threads;

    void record(std::string who) {
        const std::lock_guard lock(order_mutex);
        order.push_back(std::move(who));
        changed.notify_all();
    }
};

// Leaves behind, at the end of a case, the threads that have not been
// joined: those of a case that failed on the way.
struct LeaveBehind {
    explicit LeaveBehind(std::shared_ptr<Lockers> of) : lockers(std::move(of)) {}
    LeaveBehind(const LeaveBehind&) = delete;
    LeaveBehind& operator=(const LeaveBehind&) = delete;
    ~LeaveBehind() {
        for (std::thread& thread : lockers->threads) {
            if (thread.joinable()) thread.detach();
        }
    }
    std::shared_ptr<Lockers> lockers;
};

void start_locker(const std::shared_ptr<Lockers>& lockers, bool first, unsigned i) {
    lockers->threads.emplace_back([lockers, first, i] {
        if (first) {
            lockers->mutex.lock_first();
        } else {
            lockers->mutex.lock();
        }
        lockers->record((first ? "first " : "second ") + std::to_string(i));
        lockers->mutex.unlock();
    });
}

// Waits until `wanted` holds, within the deadline.
template <class Condition>
bool eventually(Condition wanted) {
    const auto end = std::chrono::steady_clock::now() + Deadline;
    while (!wanted()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

struct WaitCase {
    const char* why;
    unsigned first;   // lockers that call lock_first(), after the others wait
    unsigned second;  // lockers that call lock(), the first to wait
};

void PrintTo(const WaitCase& c, std::ostream* out) { *out << c.why; }

class PriorityMutexOrder : public testing::TestWithParam<WaitCase> {};

TEST_P(PriorityMutexOrder, EveryFirstKindWaiterGoesBeforeEverySecondKindWaiter) {
    const WaitCase c = GetParam();
    auto lockers = std::make_shared<Lockers>();
    const LeaveBehind guard(lockers);
    lockers->mutex.lock();
    // The second kind waits first, so that it has waited longer.
    for (unsigned i = 0; i < c.second; ++i) start_locker(lockers, false, i);
    ASSERT_TRUE(eventually([&] { return lockers->mutex.waiting() == c.second; }));
    for (unsigned i = 0; i < c.first; ++i) start_locker(lockers, true, i);
    ASSERT_TRUE(eventually([&] { return lockers->mutex.waiting_first() == c.first; }));
    lockers->mutex.unlock();

    bool all_had_it = false;
    {
        std::unique_lock lock(lockers->order_mutex);
        all_had_it = lockers->changed.wait_for(lock, Deadline, [&] { return lockers->order.size() == c.first + c.second; });
    }
    ASSERT_TRUE(all_had_it) << "not every locker had the mutex";
    for (std::thread& thread : lockers->threads) thread.join();
    for (unsigned i = 0; i < c.first; ++i) {
        EXPECT_TRUE(lockers->order[i].starts_with("first ")) << "turn " << i << " went to " << lockers->order[i];
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PriorityMutexOrder,
    testing::Values(WaitCase{"one first-kind locker ahead of those that waited longer", 1, 3},
                    WaitCase{"several first-kind lockers, all ahead of the others", 3, 3},
                    WaitCase{"only first-kind lockers", 2, 0},
                    WaitCase{"only second-kind lockers: each has it in turn", 0, 3}),
    [](const testing::TestParamInfo<WaitCase>& tested) { return "Case" + std::to_string(tested.index); });

// A first-kind locker that comes while others hold and wait takes nothing
// from the holder: it waits like anyone else until the holder lets go.
TEST(PriorityMutex, LockFirstWaitsForTheHolder) {
    auto lockers = std::make_shared<Lockers>();
    const LeaveBehind guard(lockers);
    lockers->mutex.lock();
    start_locker(lockers, true, 0);
    ASSERT_TRUE(eventually([&] { return lockers->mutex.waiting_first() == 1; }));
    std::this_thread::sleep_for(50ms);
    {
        const std::lock_guard lock(lockers->order_mutex);
        EXPECT_TRUE(lockers->order.empty()) << "lock_first() went past the holder";
    }
    lockers->mutex.unlock();
    {
        std::unique_lock lock(lockers->order_mutex);
        ASSERT_TRUE(lockers->changed.wait_for(lock, Deadline, [&] { return lockers->order.size() == 1; }));
    }
    lockers->threads.front().join();
}

// A place in line keeps every lock() out, also while nobody holds the
// mutex, and lets lock_first() in; once it goes, a lock() has its turn.
TEST(PriorityMutex, APlaceInLineKeepsSecondKindLockersOutUntilItGoes) {
    auto lockers = std::make_shared<Lockers>();
    const LeaveBehind guard(lockers);
    auto in_line = std::make_unique<PriorityMutex::FirstInLine>(lockers->mutex);
    lockers->mutex.lock_first();
    start_locker(lockers, false, 0);
    ASSERT_TRUE(eventually([&] { return lockers->mutex.waiting() == 1; }));
    lockers->mutex.unlock();
    start_locker(lockers, true, 0);
    {
        std::unique_lock lock(lockers->order_mutex);
        ASSERT_TRUE(lockers->changed.wait_for(lock, Deadline, [&] { return !lockers->order.empty(); }));
        EXPECT_EQ(lockers->order.front(), "first 0");
    }
    // Free now, and kept from the lock() that waits while the place is held.
    std::this_thread::sleep_for(50ms);
    {
        const std::lock_guard lock(lockers->order_mutex);
        EXPECT_EQ(lockers->order.size(), 1u) << "a lock() went past the place in line";
    }
    in_line.reset();
    {
        std::unique_lock lock(lockers->order_mutex);
        ASSERT_TRUE(lockers->changed.wait_for(lock, Deadline, [&] { return lockers->order.size() == 2; }));
    }
    for (std::thread& thread : lockers->threads) thread.join();
}

}  // namespace
}  // namespace base
