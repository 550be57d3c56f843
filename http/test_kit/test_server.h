#pragma once
// A real listener on 127.0.0.1 with an ephemeral port, serving a handler as
// the service serves its routes: the accept loop on a thread of its own, the
// connections on a pool of threads.

#include "http/application.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace http::test_kit {

class TestServer {
public:
    explicit TestServer(Application application, int threads = 4);
    // The application made once the listener is bound, for its port.
    explicit TestServer(const std::function<Application(std::uint16_t port)>& application_for_port, int threads = 4);
    // Stops accepting, then lets the connections end by themselves (their
    // clients, made after the server, are gone by now) for a few seconds
    // before it stops the pool: frames that an io_context destroys in its
    // own order can wake one another after they are gone, and a test whose
    // rule failed would take the whole binary down with it.
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;
    std::uint16_t port() const { return port_; }

private:
    // The pool outlives the accept loop, whose last socket belongs to it.
    asio::io_context pool_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> pool_work_;
    std::mutex pool_mutex_;
    std::condition_variable pool_changed_;
    int pool_threads_running_ = 0;
    asio::io_context accept_io_;
    asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::vector<std::thread> threads_;
};

}  // namespace http::test_kit
