#include "http/tcp_stream.h"

#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <array>

namespace http {

namespace {

std::uint16_t local_port_of(const asio::ip::tcp::socket& socket) {
    std::error_code ec;
    const asio::ip::tcp::endpoint local = socket.local_endpoint(ec);
    return ec ? 0 : local.port();
}

}  // namespace

// Read once: every request on the connection is told the port.
TcpStream::TcpStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)), local_port_(local_port_of(socket_)) {}

asio::awaitable<std::size_t> TcpStream::read_some(std::span<char> buffer) {
    std::error_code ec;
    const std::size_t n = co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                           asio::redirect_error(asio::use_awaitable, ec));
    co_return ec ? 0 : n;
}

asio::awaitable<bool> TcpStream::write_all(std::span<const char> bytes) {
    std::error_code ec;
    co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
}

void TcpStream::close() noexcept {
    std::error_code ignored;
    socket_.close(ignored);
}

asio::awaitable<void> TcpStream::close_after_reply() {
    constexpr std::size_t kMaxDrained = 1024 * 1024;
    std::error_code ec;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    std::array<char, 8192> scratch;
    std::size_t drained = 0;
    if (peer_done_) {
        // A peer that asked to close must send no more requests; one that
        // does all the same (wrk takes a reply without a connection header
        // for keep-alive) writes the next one after reading the reply. What
        // has arrived is read at once, so that closing sends no reset, and
        // the peer's own close is not waited for.
        std::size_t ready = 0;
        while (!ec && (ready = socket_.available(ec)) > 0 && drained < kMaxDrained) {
            drained += socket_.receive(asio::buffer(scratch.data(), std::min(ready, scratch.size())), 0, ec);
        }
        close();
        co_return;
    }
    while (!ec && socket_.is_open() && drained < kMaxDrained) {
        drained +=
            co_await socket_.async_read_some(asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
    }
    close();
}

}  // namespace http
