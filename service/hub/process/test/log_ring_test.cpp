#include "service/hub/process/log_ring.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace hub {
namespace {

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

TEST(LogRing, KeepsTheNewestHundredWithoutReallocating) {
    LogRing ring;
    const auto* storage = ring.entries.data();
    for (int i = 1; i <= 100; ++i) push_log(ring, std::to_string(i));
    EXPECT_EQ(read_logs(ring), joined(1, 100));
    push_log(ring, "101");
    EXPECT_EQ(read_logs(ring), joined(2, 101));
    for (int i = 102; i <= 350; ++i) push_log(ring, std::to_string(i));
    EXPECT_EQ(read_logs(ring), joined(251, 350));
    EXPECT_EQ(ring.entries.size(), LogRingCapacity);
    EXPECT_EQ(ring.entries.data(), storage);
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
    const std::string text = read_logs(ring);
    for (int w = 0; w < 4; ++w) {
        for (int i = 0; i < 25; ++i) {
            EXPECT_NE(text.find(std::to_string(w * 100 + i) + "\n"), std::string::npos);
        }
    }
    EXPECT_EQ(ring.entries.size(), 100u);
}

}  // namespace
}  // namespace hub
