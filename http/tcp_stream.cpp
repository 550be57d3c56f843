#include "http/tcp_stream.h"

#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <array>

namespace http {

TcpStream::TcpStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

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

asio::awaitable<bool> TcpStream::write_gathered(std::span<const std::span<const char>> parts) {
    // One WSASend takes a few dozen buffers at a time; the parts go in
    // groups of that size, from a buffer list on the stack.
    constexpr std::size_t Group = 32;
    std::array<asio::const_buffer, Group> buffers;
    while (!parts.empty()) {
        const std::size_t n = std::min(parts.size(), Group);
        for (std::size_t i = 0; i < n; ++i) buffers[i] = asio::buffer(parts[i].data(), parts[i].size());
        std::error_code ec;
        co_await asio::async_write(socket_, std::span<const asio::const_buffer>(buffers.data(), n),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return false;
        parts = parts.subspan(n);
    }
    co_return true;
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
