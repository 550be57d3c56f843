#pragma once
// A real listener on 127.0.0.1 with an ephemeral port, serving a handler as
// the service serves its routes: the accept loop on a thread of its own, the
// connections on a pool of threads.

#include "http/application.h"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <thread>
#include <vector>

namespace http::test_kit {

class TestServer {
public:
    explicit TestServer(Application application, int threads = 4);
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;
    std::uint16_t port() const { return port_; }

private:
    // The pool outlives the accept loop, whose last socket belongs to it.
    asio::io_context pool_;
    asio::io_context accept_io_;
    asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::vector<std::thread> threads_;
};

}  // namespace http::test_kit
