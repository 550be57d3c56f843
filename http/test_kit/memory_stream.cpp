/*
 * Serves reads from a fixed input, which is only viewed and must outlive the stream, and gathers
 * writes until it is closed.
 */
#include "http/test_kit/memory_stream.h"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>

namespace http::test_kit {

asio::awaitable<std::size_t> MemoryStream::read_some(std::span<char> buffer) {
    if (offset_ == input_.size()) {
        auto executor = co_await asio::this_coro::executor;
        // Each post lets handlers that are already queued run first; close cuts the wait short.
        for (int i = 0; i < end_yields_ && !closed_; ++i) co_await asio::post(executor, asio::use_awaitable);
    }
    if (closed_ || offset_ == input_.size() || buffer.empty()) co_return 0;
    // Ten bytes in chunks of 4 come out as 4, 4 and 2.
    const std::size_t n = std::min({buffer.size(), chunk_, input_.size() - offset_});
    std::memcpy(buffer.data(), input_.data() + offset_, n);
    offset_ += n;
    co_return n;
}

asio::awaitable<bool> MemoryStream::write_all(std::span<const char> bytes) {
    if (closed_) co_return false;
    output_.append(bytes.data(), bytes.size());
    co_return true;
}

// An input of 512 bytes gives 1, one of 1023 gives 512.
std::size_t chunk_for(std::size_t input_size) { return 1 + input_size % 512; }

}  // namespace http::test_kit
