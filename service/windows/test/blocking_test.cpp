// Work that blocks, dispatched by the router onto the executors that the
// service gives it: starts that sit in reads which really block hold their
// threads, and a stop must be answered all the same.

#include "service/windows/blocking.h"

#include "http/server.h"
#include "http/test/test_app.h"
#include "service/hub/control/router.h"
#include "service/hub/control/serve.h"
#include "service/hub/control/text_reply.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include "win/handle.h"
#else
#include <unistd.h>
#endif

namespace control = service::hub::control;

namespace {

using http::test::Journal;
using http::test::RawClient;

// A pipe whose one-byte read blocks in the kernel until the test writes,
// as the read of a file on a slow volume does.
class SlowRead {
public:
    SlowRead() {
#ifdef _WIN32
        HANDLE r = nullptr, w = nullptr;
        if (CreatePipe(&r, &w, nullptr, 0)) read_end_.reset(r), write_end_.reset(w);
#else
        int fds[2];
        if (pipe(fds) == 0) read_end_ = fds[0], write_end_ = fds[1];
#endif
    }
    SlowRead(const SlowRead&) = delete;
    SlowRead& operator=(const SlowRead&) = delete;
    ~SlowRead() {
#ifndef _WIN32
        if (read_end_ >= 0) close(read_end_);
        if (write_end_ >= 0) close(write_end_);
#endif
    }

    bool opened() const {
#ifdef _WIN32
        return static_cast<bool>(read_end_) && static_cast<bool>(write_end_);
#else
        return read_end_ >= 0 && write_end_ >= 0;
#endif
    }

    // Blocks until release(); true when the byte came.
    bool read() {
        char byte = 0;
#ifdef _WIN32
        DWORD got = 0;
        return ReadFile(read_end_.get(), &byte, 1, &got, nullptr) && got == 1;
#else
        return ::read(read_end_, &byte, 1) == 1;
#endif
    }

    void release() {
        const char byte = 'x';
#ifdef _WIN32
        DWORD written = 0;
        WriteFile(write_end_.get(), &byte, 1, &written, nullptr);
#else
        (void)::write(write_end_, &byte, 1);
#endif
    }

private:
#ifdef _WIN32
    win::OwnedHandle read_end_;
    win::OwnedHandle write_end_;
#else
    int read_end_ = -1;
    int write_end_ = -1;
#endif
};

// The router on a listener of its own, with the service's executors for
// the handlers that block, served by two threads.
class BlockingRoutes : public testing::Test {
protected:
    // More starts than the queue has threads: the rest wait in the queue.
    static constexpr int Starts = 8;

    void SetUp() override {
        for (auto& read : reads) ASSERT_TRUE(read.opened());
        control::RouteHandlers handlers{
            [] { return control::text_reply("ping"); },
            [this](const control::StartParams& params, const http::RequestLife&) {
                const int mine = next_read++;
                journal.record("reading " + std::to_string(mine) + " " + params.path);
                return control::text_reply(reads[mine].read() ? "read" : "read failed");
            },
            [this] {
                journal.record("stopping");
                return control::text_reply("stopped");
            },
            [] { return control::text_reply("logs"); },
            {service::windows::start_queue_executor(), service::windows::stop_queue_executor()},
        };
        const asio::ip::tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
        ASSERT_FALSE(http::open_listener(acceptor, endpoint, 128));
        port = acceptor.local_endpoint().port();
        // Each request's life is kept by its target, for the test to mark
        // its client gone as the HTTP layer would.
        http::Handler router = control::make_router(std::move(handlers), port);
        http::Handler keeping_lives = [this, router](const http::Request& request, http::RequestBody& body) {
            {
                const std::lock_guard lock(lives_mutex);
                lives.emplace(request.target, request.life);
            }
            return router(request, body);
        };
        asio::co_spawn(io, http::accept_loop(acceptor, std::move(keeping_lives)), asio::detached);
        for (auto& thread : threads) thread = std::thread([this] { io.run(); });
    }

    void TearDown() override {
        for (auto& read : reads) read.release();
        // Every task handed over has ended before the context it completes into goes.
        service::windows::wait_for_blocking_work();
        io.stop();
        for (auto& thread : threads) {
            if (thread.joinable()) thread.join();
        }
    }

    // A start of the program "C:\\<name>.exe" to the target /start?<name>.
    std::unique_ptr<RawClient> start(const std::string& name) {
        return post("/start?" + name, R"({"path":"C:\\)" + name + R"(.exe","arg":""})");
    }

    // The life of the request sent to `target`, once the router has it.
    http::RequestLife life_of(const std::string& target) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            {
                const std::lock_guard lock(lives_mutex);
                if (auto found = lives.find(target); found != lives.end()) return found->second;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ADD_FAILURE() << "no request to " << target;
        return {};
    }

    bool journal_names(const std::string& text) {
        const std::lock_guard lock(journal.mutex);
        for (const std::string& entry : journal.entries) {
            if (entry.find(text) != std::string::npos) return true;
        }
        return false;
    }

    std::unique_ptr<RawClient> post(const std::string& path, const std::string& body) {
        auto client = std::make_unique<RawClient>(port);
        client->send("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                     "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        return client;
    }

    Journal journal;
    SlowRead reads[Starts];
    std::atomic<int> next_read{0};
    std::mutex lives_mutex;
    std::map<std::string, http::RequestLife> lives;
    asio::io_context io{2};
    asio::ip::tcp::acceptor acceptor{io};
    std::uint16_t port = 0;
    std::thread threads[2];
};

TEST_F(BlockingRoutes, StopIsAnsweredWhileStartsWaitInReads) {
    std::vector<std::unique_ptr<RawClient>> starts;
    starts.reserve(Starts);
    for (int i = 0; i < Starts; ++i) starts.push_back(post("/start", R"({"path":"C:\\slow.exe","arg":""})"));
    // The queue's threads are each inside a read; the other starts wait.
    for (unsigned i = 0; i < service::windows::QueueThreads; ++i)
        ASSERT_FALSE(journal.wait_for("reading " + std::to_string(i) + " ").empty());

    const auto stopper = post("/stop", "");
    const std::optional<http::test::Response> stopped = stopper->read_response();
    ASSERT_TRUE(stopped.has_value()) << "no reply to stop while the starts read";
    EXPECT_EQ(stopped->body, "stopped");

    // The starts were still reading: their replies come once the bytes do.
    for (auto& read : reads) read.release();
    for (auto& start : starts) {
        const std::optional<http::test::Response> reply = start->read_response();
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->body, "read");
    }
}

TEST_F(BlockingRoutes, APileOfStartsHoldsNoThreadButTheQueues) {
    std::vector<std::unique_ptr<RawClient>> starts;
    starts.reserve(Starts);
    for (int i = 0; i < Starts; ++i) starts.push_back(start(std::to_string(i)));
    for (unsigned i = 0; i < service::windows::QueueThreads; ++i)
        ASSERT_FALSE(journal.wait_for("reading " + std::to_string(i) + " ").empty());
    for (int i = 0; i < Starts; ++i) (void)life_of("/start?" + std::to_string(i));
    // The pile holds no thread beyond the queue's own, and the next start
    // begins only once a thread is free.
    EXPECT_EQ(service::windows::queue_threads_running(service::windows::BlockingQueue::Starts), service::windows::QueueThreads);
    ASSERT_TRUE(post("/stop", "")->read_response().has_value()) << "no reply to stop while the pile waits";
    EXPECT_FALSE(journal_names("reading " + std::to_string(service::windows::QueueThreads)));

    reads[0].release();
    ASSERT_FALSE(journal.wait_for("reading " + std::to_string(service::windows::QueueThreads)).empty());
    for (auto& read : reads) read.release();
    for (auto& client : starts) {
        const std::optional<http::test::Response> reply = client->read_response();
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->body, "read");
    }
    // Once the queue is empty its threads end.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (service::windows::queue_threads_running(service::windows::BlockingQueue::Starts) != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(service::windows::queue_threads_running(service::windows::BlockingQueue::Starts), 0u);
}

// The queue on its own: work handed to it from one thread is taken in the
// order it came. One thread stays held throughout, so that the other runs
// the work one piece after another, in the order it takes it.
TEST(StartQueue, RunsItsWorkInTheOrderItCame) {
    constexpr unsigned Held = service::windows::QueueThreads;
    static_assert(Held == 2);
    constexpr unsigned Work = 12;
    SlowRead holds[Held];
    Journal journal;
    const service::windows::BlockingExecutor queue(service::windows::BlockingQueue::Starts);
    for (unsigned i = 0; i < Held; ++i) {
        ASSERT_TRUE(holds[i].opened());
        queue.execute([&journal, &hold = holds[i], i] {
            journal.record("held " + std::to_string(i));
            (void)hold.read();
        });
    }
    for (unsigned i = 0; i < Held; ++i) ASSERT_FALSE(journal.wait_for("held " + std::to_string(i)).empty());
    for (unsigned i = 0; i < Work; ++i) queue.execute([&journal, i] { journal.record("ran " + std::to_string(i)); });
    EXPECT_EQ(service::windows::queue_threads_running(service::windows::BlockingQueue::Starts), Held);
    holds[1].release();
    ASSERT_FALSE(journal.wait_for("ran " + std::to_string(Work - 1)).empty());
    holds[0].release();
    service::windows::wait_for_blocking_work();
    const std::lock_guard lock(journal.mutex);
    std::vector<std::string> ran;
    for (const std::string& entry : journal.entries) {
        if (entry.starts_with("ran ")) ran.push_back(entry);
    }
    ASSERT_EQ(ran.size(), Work);
    for (unsigned i = 0; i < Work; ++i) EXPECT_EQ(ran[i], "ran " + std::to_string(i));
}

TEST_F(BlockingRoutes, StartsWhoseClientsWentWhileQueuedNeverRun) {
    std::vector<std::unique_ptr<RawClient>> starts;
    // Two hold the queue's threads; the next three are marked gone while
    // they wait, as a reset stream, a closed connection or an end for room
    // marks them; the last is still wanted.
    static_assert(service::windows::QueueThreads == 2);
    for (const char* held : {"held0", "held1"}) starts.push_back(start(held));
    ASSERT_FALSE(journal.wait_for("reading 1").empty());
    for (const char* name : {"reset", "closed", "ended", "wanted"}) {
        starts.push_back(start(name));
        (void)life_of(std::string("/start?") + name);
    }
    for (const char* gone : {"reset", "closed", "ended"}) life_of(std::string("/start?") + gone).mark_gone();

    for (auto& read : reads) read.release();
    for (auto& client : starts) ASSERT_TRUE(client->read_response().has_value());
    EXPECT_TRUE(journal_names("wanted.exe"));
    for (const char* gone : {"reset", "closed", "ended"}) EXPECT_FALSE(journal_names(gone)) << gone << " ran";
}

// Each start's request life by its index, as the router saw it: to wait
// until the layer has taken in the client's resets.
class StartLives {
public:
    // Makes `app` keep the life of every request it routes.
    void keep(http::Application& app) {
        app.handler = [this, route = app.handler](const http::Request& request, http::RequestBody& body) {
            {
                const std::lock_guard lock(mutex_);
                lives_.emplace(request.target, request.life);
            }
            return route(request, body);
        };
    }
    bool seen(int i) const {
        const std::lock_guard lock(mutex_);
        return lives_.contains(target(i));
    }
    // Whether every one of `starts` was marked gone within 20 s.
    bool wait_until_gone(const std::vector<int>& starts) const {
        const auto all_gone = [&] {
            const std::lock_guard lock(mutex_);
            return std::all_of(starts.begin(), starts.end(), [&](int i) {
                const auto life = lives_.find(target(i));
                return life != lives_.end() && life->second.gone();
            });
        };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!all_gone() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return all_gone();
    }

private:
    static std::string target(int i) { return "/start?" + std::to_string(i); }

    mutable std::mutex mutex_;
    std::map<std::string, http::RequestLife> lives_;
};

// Many starts that block on one HTTP/2 connection, through the control
// interface's own application and the service's queue, a quarter of the
// queued ones reset by the client: no reset start runs, every other does.
TEST(QueuedStarts, StartsResetWhileQueuedNeverRun) {
    constexpr int Streams = 48;
    constexpr std::size_t Padding = 1024;
    Journal journal;
    http::test::Gate gate;
    control::RouteHandlers handlers{
        [] { return control::text_reply("ping"); },
        [&](const control::StartParams& params, const http::RequestLife&) {
            journal.record("ran " + params.arg.substr(0, params.arg.find('-')));
            gate.wait();
            return control::text_reply("");
        },
        [] { return control::text_reply(""); },
        [] { return control::text_reply(""); },
        {service::windows::start_queue_executor(), service::windows::stop_queue_executor()},
    };
    StartLives lives;
    http::test::TestServer server([&](std::uint16_t port) {
        http::Application app = control::control_application(handlers, port);
        lives.keep(app);
        return app;
    });
    http::test::H2Client client(server.port());
    client.authority = "127.0.0.1";
    std::vector<http::test::BodySource> bodies(Streams);
    std::vector<std::int32_t> ids;
    for (int i = 0; i < Streams; ++i) {
        bodies[i].data =
            R"({"path":"C:\\p.exe","arg":")" + std::to_string(i) + "-" + std::string(Padding, 'x') + R"("})";
        ids.push_back(
            client.submit("POST", "/start?" + std::to_string(i), {{"content-type", "application/json"}}, &bodies[i]));
    }
    const auto ran = [&](int i) {
        const std::lock_guard lock(journal.mutex);
        return std::find(journal.entries.begin(), journal.entries.end(), "ran " + std::to_string(i)) !=
               journal.entries.end();
    };
    ASSERT_TRUE(client.run_until([&] {
        return std::all_of(bodies.begin(), bodies.end(), [](const auto& b) { return b.sent == b.data.size(); });
    }));
    {
        // Both of the queue's threads hold a start: none of the others can
        // begin before the gate opens.
        std::unique_lock lock(journal.mutex);
        ASSERT_TRUE(journal.changed.wait_for(lock, std::chrono::seconds(20),
                                             [&] { return journal.entries.size() == service::windows::QueueThreads; }));
    }

    // A quarter of the starts that have not begun are reset by the client.
    std::vector<int> reset;
    for (int i = 0; i < Streams; ++i) {
        if (i % 4 == 3 && !client.result(ids[i]).closed && !ran(i)) reset.push_back(i);
    }
    for (int i : reset) client.reset(ids[i]);
    ASSERT_TRUE(client.flush());
    ASSERT_TRUE(lives.wait_until_gone(reset)) << "the layer did not take the resets in";
    gate.open();
    ASSERT_TRUE(client.run_until([&] {
        return std::all_of(ids.begin(), ids.end(), [&](std::int32_t id) { return client.result(id).closed; });
    }));
    service::windows::wait_for_blocking_work();

    ASSERT_FALSE(reset.empty());
    for (int i = 0; i < Streams; ++i) {
        const bool was_reset = std::find(reset.begin(), reset.end(), i) != reset.end();
        EXPECT_EQ(ran(i), !was_reset) << "start " << i << (was_reset ? ", reset" : "");
    }
}

// Calls `sample` every millisecond on a thread of its own while it lives.
class Sampling {
public:
    explicit Sampling(std::function<void()> sample)
        : thread_([this, sample = std::move(sample)] {
              while (!done_.load()) {
                  sample();
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }
          }) {}
    Sampling(const Sampling&) = delete;
    Sampling& operator=(const Sampling&) = delete;
    ~Sampling() {
        done_.store(true);
        thread_.join();
    }

private:
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// Starts that block, on one HTTP/2 connection whose bodies hold more than
// the budget: the server ends some of them to make room (or refuses their
// streams), the client resets some of those that wait in the queue. What
// the budget counts never passes its limit and the one allowance of the
// connection's read in flight, and no start that was ended or reset before
// its turn ever runs.
TEST(QueuedStarts, BlockingStartsEndedForRoomOrResetStayWithinTheBudgetAndNeverRun) {
    constexpr int Streams = 48;
    constexpr std::size_t Padding = 4 * 1024;
    // The connection's seat is charged to the budget too: 64 KiB are left
    // for the bodies.
    constexpr std::size_t Budget = 64 * 1024 + http::ConnectionStateCost;
    Journal journal;
    http::test::Gate gate;
    std::shared_ptr<http::MemoryBudget> budget;
    std::atomic<std::size_t> peak{0};
    const auto sample = [&] {
        if (!budget) return;
        const std::size_t used = budget->used();
        std::size_t seen = peak.load();
        while (used > seen && !peak.compare_exchange_weak(seen, used)) {
        }
    };
    control::RouteHandlers handlers{
        [] { return control::text_reply("ping"); },
        [&](const control::StartParams& params, const http::RequestLife&) {
            journal.record("ran " + params.arg.substr(0, params.arg.find('-')));
            sample();
            gate.wait();
            sample();
            return control::text_reply("");
        },
        [] { return control::text_reply(""); },
        [] { return control::text_reply(""); },
        {service::windows::start_queue_executor(), service::windows::stop_queue_executor()},
    };
    StartLives lives;
    http::test::TestServer server([&](std::uint16_t port) {
        http::Application app = control::control_application(handlers, port, Budget);
        budget = app.budget;
        lives.keep(app);
        return app;
    });
    const Sampling sampling(sample);

    http::test::H2Client client(server.port());
    client.authority = "127.0.0.1";
    std::vector<http::test::BodySource> bodies(Streams);
    std::vector<std::int32_t> ids;
    for (int i = 0; i < Streams; ++i) {
        bodies[i].data =
            R"({"path":"C:\\p.exe","arg":")" + std::to_string(i) + "-" + std::string(Padding, 'x') + R"("})";
        ids.push_back(
            client.submit("POST", "/start?" + std::to_string(i), {{"content-type", "application/json"}}, &bodies[i]));
        // One after another, so that each new stream finds the budget as
        // the ones before it left it.
        ASSERT_TRUE(client.run_until([&] { return bodies[i].sent == bodies[i].data.size() || client.result(ids[i]).closed; }));
    }
    const auto ran = [&](int i) {
        const std::lock_guard lock(journal.mutex);
        return std::find(journal.entries.begin(), journal.entries.end(), "ran " + std::to_string(i)) !=
               journal.entries.end();
    };
    // Every stream has been refused, ended, or has reached the router.
    ASSERT_TRUE(client.run_until([&] {
        for (int i = 0; i < Streams; ++i) {
            if (!client.result(ids[i]).closed && !lives.seen(i)) return false;
        }
        return true;
    })) << "the server took in neither the streams nor their end";
    {
        std::unique_lock lock(journal.mutex);
        ASSERT_TRUE(journal.changed.wait_for(lock, std::chrono::seconds(20),
                                             [&] { return journal.entries.size() >= service::windows::QueueThreads; }));
    }
    std::vector<bool> ended_before(Streams);
    int ended_by_server = 0;
    for (int i = 0; i < Streams; ++i) {
        ended_before[i] = client.result(ids[i]).closed;
        if (ended_before[i]) ++ended_by_server;
    }
    // Every other start still waiting is reset by the client.
    std::vector<int> reset;
    for (int i = 0; i < Streams; ++i) {
        if (i % 2 == 1 && !ended_before[i] && !ran(i)) reset.push_back(i);
    }
    for (int i : reset) {
        client.reset(ids[i]);
        ended_before[i] = true;
    }
    ASSERT_TRUE(client.flush());
    ASSERT_TRUE(lives.wait_until_gone(reset)) << "the layer did not take the resets in";
    std::vector<bool> ran_before(Streams);
    for (int i = 0; i < Streams; ++i) ran_before[i] = ran(i);

    gate.open();
    ASSERT_TRUE(client.run_until([&] {
        return std::all_of(ids.begin(), ids.end(), [&](std::int32_t id) { return client.result(id).closed; });
    }));
    service::windows::wait_for_blocking_work();

    EXPECT_GT(ended_by_server, 0) << "the budget ended no stream: the case makes no room";
    ASSERT_FALSE(reset.empty());
    // Past the limit by what the connection's read in flight brings, and by
    // the first window's worth of a stream admitted while there was room.
    EXPECT_LE(peak.load(), Budget + 2 * http::BudgetAllowance);
    for (int i = 0; i < Streams; ++i) {
        if (ended_before[i]) {
            EXPECT_EQ(ran(i), ran_before[i]) << "start " << i << " ran after its stream was ended";
        } else {
            EXPECT_TRUE(ran(i)) << "start " << i << " was wanted and never ran";
        }
    }
}

// A pile of stops while the slot is held: the stand-in for the stop's wait
// behind a launch under way blocks each stop that runs. However many stops
// come, they hold no more threads than the stop queue has, and each is
// answered once the slot is free.
TEST(StopQueue, APileOfStopsHoldsOneThread) {
    constexpr int Stops = 40;
    http::test::Gate slot_held;
    std::mutex counts_mutex;
    int running = 0;
    int most_running = 0;
    int answered = 0;
    const auto counts = [&] {
        const std::lock_guard lock(counts_mutex);
        return std::pair(running, most_running);
    };
    control::RouteHandlers handlers{
        [] { return control::text_reply("ping"); },
        [](const control::StartParams&, const http::RequestLife&) { return control::text_reply(""); },
        [&] {
            {
                const std::lock_guard lock(counts_mutex);
                most_running = std::max(most_running, ++running);
            }
            slot_held.wait();
            const std::lock_guard lock(counts_mutex);
            --running;
            ++answered;
            return control::text_reply("stopped");
        },
        [] { return control::text_reply(""); },
        {service::windows::start_queue_executor(), service::windows::stop_queue_executor()},
    };
    http::test::TestServer server([&](std::uint16_t port) { return control::control_application(handlers, port); });
    std::vector<std::unique_ptr<RawClient>> stops;
    for (int i = 0; i < Stops; ++i) {
        stops.push_back(std::make_unique<RawClient>(server.port()));
        stops.back()->send("POST /stop HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n");
    }
    // Every stop has reached its executor: one runs, the others wait for it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (service::windows::queued_work(service::windows::BlockingQueue::Stops) + counts().first != Stops &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(counts().second, 1) << "stops ran side by side, each on a thread";
    EXPECT_EQ(service::windows::queue_threads_running(service::windows::BlockingQueue::Stops),
              service::windows::StopQueueThreads);

    slot_held.open();
    for (auto& stop : stops) {
        const std::optional<http::test::Response> reply = stop->read_response();
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->body, "stopped");
    }
    service::windows::wait_for_blocking_work();
}

}  // namespace
