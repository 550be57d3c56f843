#pragma once
// ByteStream over an accepted TCP socket.

#include "http/byte_stream.h"

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

namespace http {

class TcpStream final : public ByteStream {
public:
    explicit TcpStream(asio::ip::tcp::socket socket);

    asio::awaitable<std::size_t> read_some(std::span<char> buffer) override;
    asio::awaitable<bool> write_all(std::span<const char> bytes) override;
    asio::awaitable<bool> write_gathered(std::span<const std::span<const char>> parts) override;
    void close() noexcept override;
    void peer_done() noexcept override { peer_done_ = true; }

    // Ends the connection so that the peer still receives the last reply:
    // closing a socket with unread input makes TCP send a reset, which can
    // destroy a reply the peer has not read yet. So the sending side is shut
    // first and input is drained until the peer closes (or for a bounded
    // amount of bytes). A peer that is done has nothing unread left here:
    // its socket is simply closed, which sends the FIN.
    asio::awaitable<void> close_after_reply();

private:
    asio::ip::tcp::socket socket_;
    bool peer_done_ = false;
};

}  // namespace http
