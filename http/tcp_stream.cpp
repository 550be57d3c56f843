#include "http/tcp_stream.h"

#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <array>

namespace http {

TcpStream::TcpStream(asio::ip::tcp::socket socket, std::uint16_t local_port)
    : socket_(std::move(socket)), local_port_(local_port) {}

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
    if (peer_done_) {
        // The peer asked to close, was told so in the reply, and every byte
        // it sent has been read: there is nothing to drain, and no reason to
        // wait for its own close.
        close();
        co_return;
    }
    constexpr std::size_t MaxDrained = 1024 * 1024;
    std::error_code ec;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    std::array<char, 8192> scratch;
    std::size_t drained = 0;
    while (!ec && socket_.is_open() && drained < MaxDrained) {
        drained +=
            co_await socket_.async_read_some(asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
    }
    close();
}

}  // namespace http
