// Work that blocks, dispatched by the router onto the executors that the
// service gives it: starts that sit in reads which really block hold their
// threads, and a stop must be answered all the same.

#include "service/windows/blocking.h"

#include "http/server.h"
#include "http/test/test_app.h"
#include "service/hub/control/router.h"
#include "service/hub/control/text_reply.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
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
    // As many starts as the old fixed pool had threads: enough to take
    // every one of them.
    static constexpr int Starts = 8;

    void SetUp() override {
        for (auto& read : reads) ASSERT_TRUE(read.opened());
        control::RouteHandlers handlers{
            [] { return control::text_reply("ping"); },
            [this](const control::StartParams&) {
                const int mine = next_read++;
                journal.record("reading " + std::to_string(mine));
                return control::text_reply(reads[mine].read() ? "read" : "read failed");
            },
            [this] {
                journal.record("stopping");
                return control::text_reply("stopped");
            },
            [] { return control::text_reply("logs"); },
            {service::windows::pooled_blocking_executor(), service::windows::own_thread_executor()},
        };
        const asio::ip::tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
        ASSERT_FALSE(http::open_listener(acceptor, endpoint, 128));
        port = acceptor.local_endpoint().port();
        asio::co_spawn(io, http::accept_loop(acceptor, control::make_router(std::move(handlers), port)),
                       asio::detached);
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

    std::unique_ptr<RawClient> post(const std::string& path, const std::string& body) {
        auto client = std::make_unique<RawClient>(port);
        client->send("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                     "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        return client;
    }

    Journal journal;
    SlowRead reads[Starts];
    std::atomic<int> next_read{0};
    asio::io_context io{2};
    asio::ip::tcp::acceptor acceptor{io};
    std::uint16_t port = 0;
    std::thread threads[2];
};

TEST_F(BlockingRoutes, StopIsAnsweredWhileStartsWaitInReads) {
    std::vector<std::unique_ptr<RawClient>> starts;
    starts.reserve(Starts);
    for (int i = 0; i < Starts; ++i) starts.push_back(post("/start", R"({"path":"C:\\slow.exe","arg":""})"));
    // Every start is inside its read, each holding a thread.
    for (int i = 0; i < Starts; ++i)
        ASSERT_EQ(journal.wait_for("reading " + std::to_string(i)), "reading " + std::to_string(i));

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

}  // namespace
