/*
 * Starts a listener, its accept thread and the pool threads in the constructor, and winds them
 * down in the destructor: accepting first, then the pool, then the joins.
 */
#include "http/test_kit/test_server.h"

#include "http/server.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>

#include <chrono>
#include <stdexcept>
#include <system_error>

namespace http::test_kit {

// The lambda may move from a reference to the parameter because the other constructor calls it
// once, before it returns.
TestServer::TestServer(Application application, int threads)
    : TestServer([&application](std::uint16_t) { return std::move(application); }, threads) {}

TestServer::TestServer(const std::function<Application(std::uint16_t port)>& application_for_port, int threads)
    : acceptor_(accept_io_) {
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
    const std::error_code ec = open_listener(acceptor_, endpoint, 128);
    if (ec) throw std::system_error(ec, "open_listener");
    // Port 0 let the system choose a free port, so the real one is read back.
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(accept_io_, accept_loop(acceptor_, pool_.get_executor(), application_for_port(port_)),
                   asio::detached);
    threads_.emplace_back([this] { accept_io_.run(); });
    // Without this guard, run would return at once in a pool that has no connection yet.
    pool_work_.emplace(pool_.get_executor());
    pool_threads_running_ = threads;
    for (int i = 0; i < threads; ++i) {
        threads_.emplace_back([this] {
            pool_.run();
            const std::lock_guard lock(pool_mutex_);
            --pool_threads_running_;
            pool_changed_.notify_all();
        });
    }
}

TestServer::~TestServer() {
    accept_io_.stop();
    // From here each pool thread leaves run once no connection work is left.
    pool_work_.reset();
    {
        std::unique_lock lock(pool_mutex_);
        if (!pool_changed_.wait_for(lock, std::chrono::seconds(5), [this] { return pool_threads_running_ == 0; })) {
            pool_.stop();
        }
    }
    for (std::thread& t : threads_) t.join();
}

}  // namespace http::test_kit
