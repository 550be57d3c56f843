// What a client opens is priced: each connection holds a seat in the budget
// from its accept until its state is freed, each HTTP/2 stream a fixed
// price until its record is freed; a new connection that finds the budget
// full ends the oldest idle connections, never a busy one, and is refused
// when none is left. Against the test kit's server, over real sockets.

#include "http/test/test_app.h"

#include "http/h2.h"
#include "http/memory_budget.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace http::test {
namespace {

// Waits, within a deadline, until `holds` does.
bool becomes_true(const std::function<bool()>& holds) {
    const auto until = std::chrono::steady_clock::now() + test_kit::ReadLimit;
    while (!holds() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return holds();
}

std::size_t blocked(Journal& journal) {
    std::lock_guard lock(journal.mutex);
    return static_cast<std::size_t>(std::count(journal.entries.begin(), journal.entries.end(), "blocked"));
}

constexpr const char* Ping = "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n";

TEST(ConnectionPrice, AConnectionAndItsStreamsHoldTheirPricesUntilTheirStateIsFreed) {
    // An HTTP/2 connection with ten streams whose handlers block: the
    // connection's seat and the streams' prices (beyond the allowance) are
    // charged. The client resets the streams, then closes the connection:
    // the handlers still hold the records and the session, so nothing comes
    // back. Once the handlers return, all of it does.
    constexpr std::size_t Streams = 10;
    Journal journal;
    Gate gate;
    Application app = test_handler(journal, gate);
    auto budget = budget_with_seats(1024 * 1024, 1);
    app.budget = budget;
    TestServer server{app};

    auto client = std::make_unique<H2Client>(server.port());
    const auto ping = client->submit("GET", "/ping");
    ASSERT_TRUE(client->finish(ping));
    EXPECT_EQ(budget->used(), ConnectionStateCost);  // the stream's price was within the allowance

    std::vector<std::int32_t> ids;
    for (std::size_t i = 0; i < Streams; ++i) ids.push_back(client->submit("GET", "/block"));
    ASSERT_TRUE(client->flush());
    ASSERT_TRUE(becomes_true([&] { return blocked(journal) == Streams; }));
    const std::size_t charged = ConnectionStateCost + Streams * StreamStateCost - BudgetAllowance;
    ASSERT_TRUE(budget_reaches(*budget, charged)) << budget->used();

    for (const std::int32_t id : ids) client->reset(id);
    // Its reply comes after the resets have been taken.
    const auto after = client->submit("GET", "/ping");
    ASSERT_TRUE(client->finish(after));
    EXPECT_GE(budget->used(), charged);
    client.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_GE(budget->used(), charged);

    gate.open();
    EXPECT_TRUE(becomes_true([&] { return budget->used() == 0; })) << budget->used();
}

TEST(ConnectionPrice, ANewConnectionEndsTheOldestIdleOnesIsServedAndIsRefusedWhenNoneIsLeft) {
    // Three connections fill a budget of three seats: an idle HTTP/1 one
    // (the oldest), one whose request blocks, an idle HTTP/2 one. A new
    // connection's ping ends the oldest idle connection and is answered;
    // the next ends the HTTP/2 one. Once every connection is busy, a new
    // one is closed without an answer, and the busy one is never ended.
    Journal journal;
    Gate gate;
    Application app = test_handler(journal, gate);
    auto budget = budget_with_seats(0, 3);
    app.budget = budget;
    TestServer server{app};

    RawClient oldest(server.port());
    oldest.send(Ping);
    ASSERT_TRUE(oldest.read_response());
    RawClient busy(server.port());
    busy.send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(becomes_true([&] { return blocked(journal) == 1; }));
    H2Client newer(server.port());
    ASSERT_TRUE(newer.finish(newer.submit("GET", "/ping")));
    ASSERT_EQ(budget->used(), budget->limit());

    RawClient first(server.port());
    first.send(Ping);
    const auto pong = first.read_response();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->body, "GET /ping");
    EXPECT_TRUE(oldest.closed_by_server());

    H2Client second(server.port());
    const auto id = second.submit("GET", "/ping");
    ASSERT_TRUE(second.finish(id));
    EXPECT_EQ(second.result(id).body, "GET /ping");
    EXPECT_TRUE(newer.closed_by_server());

    // Every connection busy now.
    first.send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n");
    second.submit("GET", "/block");
    ASSERT_TRUE(second.flush());
    ASSERT_TRUE(becomes_true([&] { return blocked(journal) == 3; }));
    RawClient refused(server.port());
    refused.send(Ping);
    EXPECT_TRUE(refused.closed_by_server());

    gate.open();
    const auto unblocked = busy.read_response();
    ASSERT_TRUE(unblocked);
    EXPECT_EQ(unblocked->body, "unblocked");
}

}  // namespace
}  // namespace http::test
