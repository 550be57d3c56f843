/*
 * Plays a peer from memory: reads copy out successive chunks of the input, writes append to one
 * buffer, and a read that finds the input used up suspends until end_input or close sets its flag
 * and wakes it.
 */
#include "fuzz/input_stream.h"

#include <asio/this_coro.hpp>

#include <algorithm>
#include <cstring>

namespace fuzz {

asio::awaitable<std::size_t> InputStream::read_some(std::span<char> buffer) {
    if (offset_ == input_.size() && !ended_ && !closed_) {
        const asio::any_io_executor executor = co_await asio::this_coro::executor;
        co_await end_.wait(executor);
    }
    // A read woken by end_input returns 0 through the second test, since it waited with offset_
    // already at the end.
    if (closed_ || offset_ == input_.size() || buffer.empty()) co_return 0;
    const std::size_t n = std::min({buffer.size(), chunk_, input_.size() - offset_});
    std::memcpy(buffer.data(), input_.data() + offset_, n);
    offset_ += n;
    co_return n;
}

asio::awaitable<bool> InputStream::write_all(std::span<const char> bytes) {
    if (closed_) co_return false;
    output_.append(bytes.data(), bytes.size());
    co_return true;
}

void InputStream::close() noexcept {
    closed_ = true;
    end_.wake();
}

void InputStream::end_input() noexcept {
    ended_ = true;
    end_.wake();
}

std::size_t chunk_for(std::size_t input_size) { return 1 + input_size % 512; }

}  // namespace fuzz
