// The mark a request carries for work on other threads: the layer sets it
// when the client resets the stream, when the connection ends, and when the
// budget ends the request to make room, on either protocol.

#include "http/test/test_app.h"

#include "http/memory_budget.h"

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace http::test {
namespace {

// Small enough that a body which fills it fits the client's first window, so
// the client sends it all without waiting for the server.
constexpr std::size_t Limit = 32 * 1024;
constexpr std::chrono::seconds Deadline{20};

// The mark of the request to /hold, of which the handler keeps a copy.
struct Marks {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<RequestLife> first;
    std::atomic<bool> body_in{false};  // its handler has the whole body and waits

    void keep(const RequestLife& life) {
        std::lock_guard lock(mutex);
        if (!first) first = life;
        changed.notify_all();
    }
    RequestLife wait_for_first() {
        std::unique_lock lock(mutex);
        if (!changed.wait_for(lock, Deadline, [this] { return first.has_value(); })) ADD_FAILURE() << "no request";
        return first.value_or(RequestLife{});
    }
};

bool becomes_true(const std::function<bool()>& holds, std::chrono::seconds within = Deadline) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (!holds() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return holds();
}

bool becomes_gone(const RequestLife& life) {
    return becomes_true([&life] { return life.gone(); });
}

// The handler reads the body; for /hold, once the body is in, it waits, on a
// thread of its own as work that blocks must, until the request is marked
// gone (or a deadline).
Application marking_app(Marks& marks, asio::thread_pool& blocking, std::size_t connections) {
    Handler handler = [&marks, &blocking](const Request& request, RequestBody& body) -> asio::awaitable<Reply> {
        const bool hold = request.target == "/hold";
        if (hold) marks.keep(request.life);
        const BodyResult result = co_await body.read_all(1024 * 1024);
        if (hold && std::holds_alternative<std::string>(result)) {
            marks.body_in = true;
            auto wait = [](RequestLife life) -> asio::awaitable<void> {
                // Longer than the test waits for the mark: the end of the
                // handler would set it too.
                (void)becomes_true([&life] { return life.gone(); }, 2 * Deadline);
                co_return;
            };
            // Named, not a temporary of the co_await expression (GCC 12).
            asio::awaitable<void> waiting = wait(request.life);
            co_await asio::co_spawn(blocking, std::move(waiting), asio::use_awaitable);
        }
        co_return Reply{};
    };
    Application app(std::move(handler), std::vector<std::string>{});
    app.budget = budget_with_seats(Limit, connections);
    return app;
}

enum class End { ClientResets, ConnectionCloses, EndedForRoom };

struct Case {
    const char* name;
    bool http2;
    End end;
};

class RequestLifeMark : public ::testing::TestWithParam<Case> {};

// A second client, connected before the budget filled, whose POST finds no
// room and ends the request that holds the budget.
struct Poster {
    Poster(std::uint16_t port, bool http2) {
        if (http2) {
            h2.emplace(port);
        } else {
            h1.emplace(port);
        }
    }
    void post_needing_room() {
        if (h2) {
            BodySource hello{"hello"};
            const auto id = h2->submit("POST", "/x", {}, &hello);
            ASSERT_TRUE(h2->finish(id));
        } else {
            h1->send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello");
            ASSERT_TRUE(h1->read_response());
        }
    }
    std::optional<H2Client> h2;
    std::optional<RawClient> h1;
};

TEST_P(RequestLifeMark, IsSetWhenTheRequestCanNoLongerBeAnswered) {
    const Case c = GetParam();
    Marks marks;
    asio::thread_pool blocking(1);
    const std::size_t connections = c.end == End::EndedForRoom ? 2 : 1;
    Application app = marking_app(marks, blocking, connections);
    const std::shared_ptr<MemoryBudget> budget = app.budget;
    TestServer server{app};
    // The waits end before the server does, so that none resumes a
    // handler on a context that is gone.
    struct JoinFirst {
        asio::thread_pool& pool;
        ~JoinFirst() { pool.join(); }
    } join_first{blocking};

    // A body larger than the budget holds it: in full when the budget is to
    // end the request while its handler waits, else in part, being read.
    const bool in_full = c.end == End::EndedForRoom;
    const std::string body_bytes(60'000, 'b');
    std::optional<H2Client> h2;
    std::optional<RawClient> h1;
    BodySource body{body_bytes, 0, /*hold_open=*/!in_full};
    std::int32_t id = 0;
    std::optional<Poster> poster;
    if (c.end == End::EndedForRoom) {
        poster.emplace(server.port(), c.http2);
        ASSERT_TRUE(budget_reaches(*budget, ConnectionStateCost));
    }
    if (c.http2) {
        h2.emplace(server.port());
        id = h2->submit("POST", "/hold", {}, &body);
        ASSERT_TRUE(h2->flush());
    } else {
        h1.emplace(server.port());
        const std::size_t length = in_full ? body_bytes.size() : 1'000'000;
        h1->send("POST /hold HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n" +
                 body_bytes);
    }
    ASSERT_TRUE(becomes_true([&] { return budget->used() >= budget->limit(); })) << budget->used();
    const RequestLife life = marks.wait_for_first();
    EXPECT_FALSE(life.gone());

    switch (c.end) {
    case End::ClientResets:
        h2->reset(id);
        ASSERT_TRUE(h2->flush());
        break;
    case End::ConnectionCloses:
        h2.reset();
        h1.reset();
        break;
    case End::EndedForRoom:
        ASSERT_TRUE(becomes_true([&] { return marks.body_in.load(); }));
        poster->post_needing_room();
        break;
    }
    EXPECT_TRUE(becomes_gone(life));
}

INSTANTIATE_TEST_SUITE_P(Cases, RequestLifeMark,
                         ::testing::Values(Case{"Http2StreamReset", true, End::ClientResets},
                                           Case{"Http2ConnectionClosed", true, End::ConnectionCloses},
                                           Case{"Http2EndedForRoom", true, End::EndedForRoom},
                                           Case{"Http1ConnectionClosed", false, End::ConnectionCloses},
                                           Case{"Http1EndedForRoom", false, End::EndedForRoom}),
                         [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace http::test
