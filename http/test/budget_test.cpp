// The memory budget under real request flows: back-pressure that stops and
// resumes an upload, and a new request that ends the connection holding the
// most.

#include "http/test/test_app.h"

#include "http/h1.h"
#include "http/memory_budget.h"
#include "http/test_kit/memory_stream.h"
#include "http/test_kit/scripted_stream.h"

#include <nghttp2/nghttp2.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <new>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace http::test {
namespace {

using test_kit::MemoryStream;

constexpr std::size_t Limit = 64 * 1024;

// Bytes whose order shows: a byte lost, doubled or moved changes the text.
std::string numbered_body(std::size_t size) {
    std::string body;
    body.reserve(size);
    for (std::size_t i = 0; body.size() < size; ++i) body += std::to_string(i) + ",";
    body.resize(size);
    return body;
}

std::string upload(const std::string& body) {
    return "POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(MemoryBudget, FullBudgetStopsAnUploadAndRoomResumesItIntact) {
    // Another holder fills the budget just as the upload's body begins. The
    // upload is read up to the connection's allowance and then no further:
    // the server holds no more and the handler waits. Once the other holder
    // gives its bytes back, the upload goes on and the handler gets every
    // byte, in order.
    Journal journal;
    Gate gate;
    auto budget = std::make_shared<MemoryBudget>(Limit);
    BudgetShare other_share(budget);
    BudgetAccount other(other_share);
    Handler read = test_handler(journal, gate).handler;
    Application app([&other, read](const Request& request, RequestBody& body) {
        other.charge(Held::Body, BudgetAllowance + Limit);  // the allowance first, then the budget
        return read(request, body);
    });
    app.budget = budget;

    const std::string body = numbered_body(300'000);
    const std::string input = upload(body);
    MemoryStream stream(input, 4096);
    asio::io_context io;
    asio::co_spawn(io, serve_http1(stream, app, ""), asio::detached);

    // Until nothing can go on: the upload waits for room. (The spawned task
    // keeps the context busy, so run() would never return.)
    while (io.poll() > 0) {}
    EXPECT_TRUE(journal.entries.empty());
    EXPECT_EQ(stream.output(), "");
    // The budget sees what the connection holds beyond its allowance: at
    // most the one read it counted before posting it.
    const std::size_t held = budget->used() - Limit;
    EXPECT_GT(held, 0u);
    EXPECT_LE(held, BudgetAllowance);

    other.credit(Held::Body, other.held());
    // To the end of the input, which ends the connection; a connection left
    // waiting shows as an incomplete reply, not as a hang.
    ASSERT_TRUE(test_kit::settle(io));
    EXPECT_TRUE(stream.output().ends_with("\r\n\r\nbody:" + body));
    EXPECT_EQ(budget->used(), 0u);  // the request's bytes came back with its end
    gate.open();
}

TEST(MemoryBudget, NewRequestThatFindsNoRoomEndsTheLargestHolderAndIsServed) {
    // A client holds the whole budget with a body it never finishes. A GET
    // needs no room and ends no one; a POST with a body larger than its
    // connection's allowance finds no room, so the holder's connection is
    // closed without a reply, and the POST is served. (Without the room it
    // makes, the POST would wait behind the holder for good.) The three
    // connections are open before the budget fills: a connection that came
    // later would find no room for its seat.
    Journal journal;
    Gate gate;
    Application app = test_handler(journal, gate);
    auto budget = budget_with_seats(Limit, 3);
    app.budget = budget;
    TestServer server{app};

    RawClient holder(server.port());
    RawClient ping(server.port());
    RawClient poster(server.port());
    ASSERT_TRUE(budget_reaches(*budget, 3 * ConnectionStateCost));
    const std::string partial = numbered_body(2 * Limit);
    holder.send("POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n" + partial);
    ASSERT_TRUE(budget_reaches(*budget, budget->limit()));

    ping.send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
    const auto pong = ping.read_response();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->body, "GET /ping");

    const std::string beyond_allowance = numbered_body(2 * BudgetAllowance);
    poster.send(upload(beyond_allowance));
    const auto posted = poster.read_response();
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->body, "body:" + beyond_allowance);
    EXPECT_EQ(holder.read_to_end(), "");  // closed, with no reply
    gate.open();
}

TEST(MemoryBudget, NewHttp2RequestThatFindsNoRoomResetsTheLargestStreamAndIsServed) {
    // The same on HTTP/2: the stream holding the budget is reset (CANCEL)
    // and its handler finds its body failed. The new stream, on another
    // connection, is refused (REFUSED_STREAM) while those bytes are on their
    // way back, and served when the client sends it again.
    Journal journal;
    Gate gate;
    Application app = test_handler(journal, gate);
    auto budget = budget_with_seats(Limit / 2, 2);
    app.budget = budget;
    TestServer server{app};

    H2Client holder(server.port());
    H2Client poster(server.port());
    ASSERT_TRUE(budget_reaches(*budget, 2 * ConnectionStateCost));
    BodySource partial{numbered_body(Limit), 0, /*hold_open=*/true};
    const auto held = holder.submit("POST", "/read", {}, &partial);
    ASSERT_TRUE(holder.run_until([&] { return budget->used() >= budget->limit(); }));

    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::vector<BodySource> hellos;
    hellos.reserve(1000);
    std::int32_t posted = 0;
    do {
        BodySource& hello = hellos.emplace_back(BodySource{"hello"});
        posted = poster.submit("POST", "/read", {}, &hello);
        ASSERT_TRUE(poster.finish(posted));
    } while (poster.result(posted).error_code == NGHTTP2_REFUSED_STREAM && hellos.size() < hellos.capacity() &&
             std::chrono::steady_clock::now() < until);
    EXPECT_EQ(poster.result(posted).body, "body:hello");
    ASSERT_TRUE(holder.finish(held));
    EXPECT_EQ(holder.result(held).error_code, static_cast<std::uint32_t>(NGHTTP2_CANCEL));
    EXPECT_EQ(journal.wait_for("failed:"), "failed:stream reset to make room");
    gate.open();
}


// A connection as the budget sees it: its share, a request's account, and a
// waiter whose wakes and give-ups are counted here instead of posted.
struct Holder {
    explicit Holder(const std::shared_ptr<MemoryBudget>& budget)
        : share(budget), account(share, count_end, this), waiter(share, count_wake, count_give_up, this) {}

    static void count_end(void* self) { ++static_cast<Holder*>(self)->ends; }
    static void count_wake(void* self) {
        auto& h = *static_cast<Holder*>(self);
        if (h.wakes_fail) throw std::bad_alloc();
        ++h.wakes;
    }
    static void count_give_up(void* self) {
        auto& h = *static_cast<Holder*>(self);
        if (h.give_ups_fail) throw std::bad_alloc();
        ++h.give_ups;
    }
    // Holds `n` bytes beyond the connection's allowance.
    void hold_beyond(std::size_t n) { account.charge(Held::Body, account.held() == 0 ? BudgetAllowance + n : n); }

    BudgetShare share;
    BudgetAccount account;
    BudgetWaiter waiter;
    int ends = 0, wakes = 0, give_ups = 0;
    bool wakes_fail = false, give_ups_fail = false;
};

TEST(MemoryBudget, BytesOfARequestAskedToEndAreRoomOnlyOnceGivenBack) {
    // A request asked to end may hold its bytes long after (its handler at
    // work, its reset behind a client that does not read): they are room to
    // come, not room, and the requests that come meanwhile find none.
    auto budget = std::make_shared<MemoryBudget>(Limit);
    Holder holder(budget), fresh(budget), later(budget);
    holder.hold_beyond(2 * Limit);
    EXPECT_EQ(fresh.account.make_room(Limit / 8), BudgetAccount::Room::Coming);
    EXPECT_EQ(holder.ends, 1);
    EXPECT_FALSE(budget->has_room());
    EXPECT_EQ(later.account.make_room(Limit / 8), BudgetAccount::Room::Coming);
    EXPECT_EQ(holder.ends, 1);  // asked once; what it holds still covers both
    EXPECT_TRUE(later.waiter.wait_for_room());
    holder.account.credit(Held::Body, holder.account.held());
    EXPECT_EQ(later.wakes, 1);
    EXPECT_EQ(later.account.make_room(Limit / 8), BudgetAccount::Room::Now);
}

TEST(MemoryBudget, WithinItsAllowanceARequestCostsTheBudgetNothing) {
    auto budget = std::make_shared<MemoryBudget>(Limit);
    Holder h(budget);
    h.account.charge(Held::Fields, BudgetAllowance);
    EXPECT_EQ(budget->used(), 0u);
    EXPECT_FALSE(h.share.beyond_allowance());
    h.account.charge(Held::Reply, 100);
    EXPECT_EQ(budget->used(), 100u);
    EXPECT_EQ(h.account.held(Held::Fields), BudgetAllowance);
    EXPECT_EQ(h.account.held(Held::Reply), 100u);
    // What lies beyond goes back first.
    h.account.credit(Held::Fields, 100);
    EXPECT_EQ(budget->used(), 0u);
    EXPECT_FALSE(h.share.beyond_allowance());
}

TEST(MemoryBudget, TheWaiterThatComesToHoldTheMostAfterMakeRoomGoesOn) {
    // Three connections over a full budget: the largest goes on, the two
    // others wait. A new request makes room by ending the largest; of the
    // two that wait, the one that now holds the most is woken at once,
    // before any byte has come back.
    auto budget = std::make_shared<MemoryBudget>(Limit);
    Holder largest(budget), middle(budget), smallest(budget), fresh(budget);
    largest.hold_beyond(Limit);
    middle.hold_beyond(Limit / 2);
    smallest.hold_beyond(Limit / 4);
    EXPECT_FALSE(largest.waiter.wait());
    EXPECT_TRUE(middle.waiter.wait());
    EXPECT_TRUE(smallest.waiter.wait());

    EXPECT_EQ(fresh.account.make_room(Limit / 8), BudgetAccount::Room::Coming);
    EXPECT_EQ(largest.ends, 1);
    EXPECT_EQ(middle.wakes, 1);
    EXPECT_EQ(smallest.wakes, 0);
    EXPECT_TRUE(largest.account.ended());
    EXPECT_FALSE(middle.account.ended());
}

TEST(MemoryBudget, AWakeThatFailsOnTheReleasePathEndsThatConnectionOnly) {
    // Bytes come back (a destructor among the callers) while one waiter's
    // wake fails for want of memory: that connection is given up, the other
    // waiter is woken, and nothing unwinds into the one that gave back.
    auto budget = std::make_shared<MemoryBudget>(Limit);
    Holder failing(budget), other(budget);
    auto holder = std::make_unique<Holder>(budget);
    holder->hold_beyond(2 * Limit);
    failing.hold_beyond(Limit / 2);
    other.hold_beyond(Limit / 4);
    ASSERT_TRUE(failing.waiter.wait());
    ASSERT_TRUE(other.waiter.wait());
    failing.wakes_fail = true;
    holder.reset();  // noexcept: a throw here would end the program
    EXPECT_EQ(failing.give_ups, 1);
    EXPECT_FALSE(failing.waiter.waiting());
    EXPECT_EQ(other.wakes, 1);
}

TEST(MemoryBudget, AWaiterThatCannotBeToldStaysWaitingForTheNextChange) {
    auto budget = std::make_shared<MemoryBudget>(Limit);
    Holder full(budget), waiting(budget);
    full.hold_beyond(2 * Limit);
    waiting.hold_beyond(Limit / 2);
    ASSERT_TRUE(waiting.waiter.wait());
    waiting.wakes_fail = waiting.give_ups_fail = true;
    full.account.credit(Held::Body, full.account.held());
    EXPECT_TRUE(waiting.waiter.waiting());
    waiting.wakes_fail = waiting.give_ups_fail = false;
    waiting.account.charge(Held::Body, 1);  // any later change of the budget tells it
    EXPECT_EQ(waiting.wakes, 1);
    EXPECT_FALSE(waiting.waiter.waiting());
}

TEST(MemoryBudget, AWaiterWhoseShareFallsBackWithinItsAllowanceIsWoken) {
    // A connection waits, holding beyond its allowance, while another keeps
    // the budget full. Its own reply drains back within the allowance: it
    // may take more now whatever the budget holds, so it is woken.
    auto budget = std::make_shared<MemoryBudget>(Limit);
    Holder full(budget), waiting(budget);
    full.hold_beyond(2 * Limit);
    waiting.hold_beyond(Limit / 2);
    ASSERT_TRUE(waiting.waiter.wait());
    waiting.account.credit(Held::Body, Limit / 2);
    EXPECT_EQ(waiting.wakes, 1);
    EXPECT_FALSE(waiting.waiter.waiting());
    EXPECT_FALSE(waiting.waiter.wait());
}

// A connection's seat as the budget sees it, whose ends and admits are
// counted here instead of posted.
struct Seated {
    explicit Seated(const std::shared_ptr<MemoryBudget>& budget, bool idle = true)
        : seat(budget, count_end, count_admit, this) {
        if (idle) seat.idle();
    }
    static void count_end(void* self) {
        auto& s = *static_cast<Seated*>(self);
        if (s.ends_fail) throw std::bad_alloc();
        ++s.ends;
    }
    static void count_admit(void* self) {
        auto& s = *static_cast<Seated*>(self);
        if (s.admits_fail) throw std::bad_alloc();
        ++s.admits;
    }

    bool ends_fail = false, admits_fail = false;
    int ends = 0, admits = 0;
    BudgetSeat seat;
};

TEST(MemoryBudgetSeats, ANewConnectionEndsTheOldestIdleOnesAndNeverABusyOne) {
    // Three connections fill the budget: the oldest idle, a busy one, a
    // newer idle one. Each new connection ends the oldest idle connection
    // left and waits for its room; once none is left, the next is refused
    // and ends nobody. A connection asked to end cannot begin a request.
    auto budget = std::make_shared<MemoryBudget>(3 * ConnectionStateCost);
    Seated oldest(budget), busy(budget, /*idle=*/false), newer(budget);
    EXPECT_EQ(oldest.seat.admission(), BudgetAccount::Room::Now);
    EXPECT_EQ(newer.seat.admission(), BudgetAccount::Room::Now);

    Seated first(budget, false);
    EXPECT_EQ(first.seat.admission(), BudgetAccount::Room::Coming);
    EXPECT_EQ(oldest.ends, 1);
    EXPECT_EQ(busy.ends + newer.ends, 0);
    EXPECT_FALSE(oldest.seat.busy());

    Seated second(budget, false);
    EXPECT_EQ(second.seat.admission(), BudgetAccount::Room::Coming);
    EXPECT_EQ(newer.ends, 1);
    EXPECT_EQ(busy.ends, 0);

    Seated third(budget, false);
    EXPECT_EQ(third.seat.admission(), BudgetAccount::Room::None);
    EXPECT_EQ(oldest.ends + busy.ends + newer.ends, 2);
    EXPECT_TRUE(busy.seat.busy());
}

TEST(MemoryBudgetSeats, AnEndedConnectionsPriceIsRoomOnlyOnceFreed) {
    // The idle connection asked to end holds its price until its state is
    // freed: meanwhile the budget has no room, a request that needs some
    // finds it only coming, and the new connection waits. Freed, its price
    // comes back, and the new connection is told once.
    auto budget = std::make_shared<MemoryBudget>(2 * ConnectionStateCost);
    auto idle = std::make_unique<Seated>(budget);
    Seated other(budget, false);
    Holder request(budget);
    Seated fresh(budget, false);
    ASSERT_EQ(fresh.seat.admission(), BudgetAccount::Room::Coming);
    ASSERT_EQ(idle->ends, 1);
    EXPECT_EQ(budget->used(), 3 * ConnectionStateCost);
    EXPECT_FALSE(budget->has_room());
    EXPECT_EQ(request.account.make_room(1), BudgetAccount::Room::Coming);
    EXPECT_EQ(fresh.admits, 0);

    idle.reset();
    EXPECT_EQ(fresh.admits, 1);
    EXPECT_EQ(budget->used(), 2 * ConnectionStateCost);
    EXPECT_EQ(other.ends + fresh.ends, 0);
}

TEST(MemoryBudgetSeats, ANewConnectionThatCannotBeToldItsRoomCameIsEnded) {
    // Telling a waiting connection allocates (a post). When that fails as
    // the room comes back, the connection is ended instead, and nothing
    // unwinds into the one that freed its state.
    auto budget = std::make_shared<MemoryBudget>(ConnectionStateCost);
    auto idle = std::make_unique<Seated>(budget);
    Seated fresh(budget, false);
    ASSERT_EQ(fresh.seat.admission(), BudgetAccount::Room::Coming);
    fresh.admits_fail = true;
    idle.reset();  // noexcept: a throw here would end the program
    EXPECT_EQ(fresh.admits, 0);
    EXPECT_EQ(fresh.ends, 1);
}

}  // namespace
}  // namespace http::test
