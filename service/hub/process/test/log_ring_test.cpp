#include "service/hub/process/log_ring.h"

#include "service/hub/process/test/log_entries.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

// ThreadSanitizer's runtime defines operator new itself, so a program built
// with it cannot count allocations by replacing it.
#if defined(__SANITIZE_THREAD__)
#define KESTOVA_COUNTS_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KESTOVA_COUNTS_ALLOCATIONS 0
#endif
#endif
#ifndef KESTOVA_COUNTS_ALLOCATIONS
#define KESTOVA_COUNTS_ALLOCATIONS 1
#endif

// Every allocation of this test program through operator new, counted, so
// that a test can see an operation that allocates without looking inside it.
namespace {
constexpr bool CountsAllocations = KESTOVA_COUNTS_ALLOCATIONS != 0;
std::atomic<long> allocations{0};
}  // namespace

#if KESTOVA_COUNTS_ALLOCATIONS
void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
    throw std::bad_alloc();
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t /*size*/) noexcept { std::free(block); }
#endif

namespace service::hub::process {
namespace {

// Allocations made by `action`, on any thread, while it runs.
template <typename Action>
long allocations_during(Action action) {
    const long before = allocations.load();
    action();
    return allocations.load() - before;
}

// Runs `action` and, where allocations are counted, checks that it made
// exactly `expected`.
template <typename Action>
void expect_allocations(long expected, Action action) {
    const long made = allocations_during(action);
    if (CountsAllocations) {
        EXPECT_EQ(made, expected);
    }
}

TEST(LogRing, EmptyRingReadsEmpty) {
    LogRing ring;
    EXPECT_EQ(read_logs(ring), "");
    EXPECT_EQ(read_logs(ring), "");
}

TEST(LogRing, JoinsEntriesWithOneLineFeedBetweenNeighbours) {
    LogRing ring;
    push_log(ring, "a");
    EXPECT_EQ(read_logs(ring), "a\n");
    push_log(ring, "b");
    push_log(ring, "");
    push_log(ring, "c");
    EXPECT_EQ(read_logs(ring), "a\n\nb\n\n\n\nc\n");
    EXPECT_EQ(read_logs(ring), "a\n\nb\n\n\n\nc\n");  // reading changes nothing
}

std::string joined(int first, int last) {
    std::string text;
    for (int i = first; i <= last; ++i) text += (i == first ? "" : "\n") + std::to_string(i) + "\n";
    return text;
}

// Entries short enough for the string's own buffer: pushing one allocates
// its shared entry and nothing but what the ring itself would allocate.
long push_numbers(LogRing& ring, int first, int last) {
    for (int i = first; i <= last; ++i) push_log(ring, std::to_string(i));
    return last - first + 1;
}

TEST(LogRing, KeepsTheNewestHundredWithoutReallocating) {
    // The storage for every entry is reserved when the ring is made: filling
    // it, and evicting from it once full, allocates only the entries.
    LogRing ring;
    expect_allocations(100, [&] { push_numbers(ring, 1, 100); });
    EXPECT_EQ(read_logs(ring), joined(1, 100));
    expect_allocations(1, [&] { push_numbers(ring, 101, 101); });
    EXPECT_EQ(read_logs(ring), joined(2, 101));
    expect_allocations(249, [&] { push_numbers(ring, 102, 350); });
    EXPECT_EQ(read_logs(ring), joined(251, 350));
}

TEST(LogRing, SnapshotKeepsTheTextOfItsMomentWhileTheRingMovesOn) {
    // A reader that is slow to take its reply holds a snapshot while the
    // ring evicts every entry in it and reuses the slots: it must still
    // read the entries of its own moment, and they must be the ring's own
    // (shared, not copied), living on only as long as it holds them.
    LogRing ring;
    push_numbers(ring, 1, 150);
    std::vector<LogEntry> snapshot = snapshot_logs(ring);
    ASSERT_EQ(snapshot.size(), LogRingCapacity);
    EXPECT_EQ(snapshot.front().use_count(), 2);  // the ring's and the snapshot's
    std::weak_ptr<const std::string> first = snapshot.front();
    push_numbers(ring, 151, 400);
    EXPECT_EQ(join_logs(snapshot), joined(51, 150));
    EXPECT_EQ(read_logs(ring), joined(301, 400));
    EXPECT_EQ(snapshot.front().use_count(), 1);  // evicted: the snapshot holds it alone
    snapshot.clear();
    EXPECT_TRUE(first.expired());
}

TEST(LogRing, AllocationCounterSeesAPushThatAllocates) {
    // The counter sees an allocation that a push makes: the entry below is
    // too long for the string's own buffer once its line feed is added.
    if (!CountsAllocations) GTEST_SKIP() << "allocations are not counted under ThreadSanitizer";
    LogRing ring;
    std::string text(1000, 'x');
    text.shrink_to_fit();
    EXPECT_GT(allocations_during([&] { push_log(ring, std::move(text)); }), 0);
}

TEST(LogRing, ConcurrentWritersLoseNothingWithinCapacity) {
    LogRing ring;
    std::vector<std::thread> writers;
    writers.reserve(4);
    for (int w = 0; w < 4; ++w) {
        writers.emplace_back([&ring, w] {
            for (int i = 0; i < 25; ++i) push_log(ring, std::to_string(w * 100 + i));
        });
    }
    for (auto& t : writers) t.join();
    std::vector<std::string> entries = test::entries_of(read_logs(ring));
    std::vector<std::string> expected;
    for (int w = 0; w < 4; ++w) {
        for (int i = 0; i < 25; ++i) expected.push_back(std::to_string(w * 100 + i));
    }
    std::sort(entries.begin(), entries.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entries, expected);
}

}  // namespace
}  // namespace service::hub::process
