// The client stream identifiers an HTTP/2 connection has seen: which HEADERS
// name a stream that was opened, and which one that was skipped.

#include "http/h2_stream_ids.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace http {
namespace {

constexpr std::int32_t Largest = 0x7fffffff;

struct UseCase {
    const char* reason;
    std::vector<std::int32_t> opened;  // each accepted, in order
    std::int32_t then;
    bool accepted;
};

TEST(ClientStreamIds, TableOfIdentifiers) {
    const UseCase cases[] = {
        {"the first stream", {}, 1, true},
        {"a first stream that skips some", {}, 7, true},
        {"below a first stream that skipped", {7}, 3, false},
        {"counting up by two", {1, 3, 5}, 7, true},
        {"trailers on an open lower stream", {1, 3}, 1, true},
        {"a skipped one below the highest", {1, 7}, 5, false},
        {"the edge of a skip: the one before it", {1, 7}, 1, true},
        {"the edge of a skip: its first", {1, 7}, 3, false},
        {"in the earlier of two skips", {1, 5, 9}, 3, false},
        {"between two skips", {1, 5, 9}, 5, true},
        {"the largest identifier", {1}, Largest, true},
        {"below the largest, skipped", {1, Largest}, Largest - 2, false},
        {"below the largest, opened", {Largest - 2, Largest}, Largest - 2, true},
    };
    for (const UseCase& c : cases) {
        SCOPED_TRACE(c.reason);
        ClientStreamIds ids;
        for (const std::int32_t id : c.opened) ASSERT_TRUE(ids.use(id));
        EXPECT_EQ(ids.use(c.then), c.accepted);
    }
}

TEST(ClientStreamIds, KeepsOnlyTheMostRecentSkips) {
    // Every other identifier skipped: the oldest skips are forgotten, so a
    // HEADERS on one of them is taken for a stream closed long ago.
    ClientStreamIds ids;
    std::int32_t id = 1;
    ASSERT_TRUE(ids.use(id));
    for (std::size_t i = 0; i < ClientStreamIds::MaxSkips + 1; ++i) ASSERT_TRUE(ids.use(id += 4));
    EXPECT_EQ(ids.skipped.size(), ClientStreamIds::MaxSkips);
    EXPECT_TRUE(ids.use(3));       // the first skip, forgotten
    EXPECT_FALSE(ids.use(7));      // the second, still known
    EXPECT_FALSE(ids.use(id - 2));  // the last
}

}  // namespace
}  // namespace http
