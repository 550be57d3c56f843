#pragma once
// The byte transport under one connection. Sessions speak to this interface,
// not to a socket, so that a test or a fuzzer can drive the protocol code
// with bytes in memory.

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <span>

namespace http {

class ByteStream {
public:
    virtual ~ByteStream() = default;
    // Some bytes into `buffer` (never empty); 0 at the end of the stream or
    // when the transport failed.
    virtual asio::awaitable<std::size_t> read_some(std::span<char> buffer) = 0;
    // All of `bytes`; false when the transport failed.
    virtual asio::awaitable<bool> write_all(std::span<const char> bytes) = 0;
    // All of `parts`, one after the other, as if joined first; false when
    // the transport failed. A transport that can send from several buffers
    // at once says so by overriding this.
    virtual asio::awaitable<bool> write_gathered(std::span<const std::span<const char>> parts) {
        for (const std::span<const char> part : parts) {
            if (!co_await write_all(part)) co_return false;
        }
        co_return true;
    }
    // Ends the transport: pending reads and writes finish with a failure.
    virtual void close() noexcept = 0;
    // Told before the end when the peer asked to close and every byte it
    // sent has been taken: nothing more is to come from it.
    virtual void peer_done() noexcept {}
};

}  // namespace http
