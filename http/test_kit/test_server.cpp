#include "http/test_kit/test_server.h"

#include "http/server.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>

#include <stdexcept>
#include <system_error>

namespace http::test_kit {

TestServer::TestServer(Application application, int threads) : acceptor_(accept_io_) {
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
    const std::error_code ec = open_listener(acceptor_, endpoint, 128);
    if (ec) throw std::system_error(ec, "open_listener");
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(accept_io_, accept_loop(acceptor_, pool_.get_executor(), std::move(application)), asio::detached);
    threads_.emplace_back([this] { accept_io_.run(); });
    auto work = asio::make_work_guard(pool_);
    for (int i = 0; i < threads; ++i) {
        threads_.emplace_back([this, work] { pool_.run(); });
    }
}

TestServer::~TestServer() {
    accept_io_.stop();
    pool_.stop();
    for (std::thread& t : threads_) t.join();
}

}  // namespace http::test_kit
