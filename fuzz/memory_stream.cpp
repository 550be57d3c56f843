/*
 * Plays a connection's transport from memory: reads copy out successive chunks and return 0 at the
 * end of the input without waiting, writes collect until close.
 */
#include "fuzz/memory_stream.h"

#include <algorithm>
#include <cstring>

namespace fuzz {

asio::awaitable<std::size_t> MemoryStream::read_some(std::span<char> buffer) {
    if (closed_ || offset_ == input_.size() || buffer.empty()) co_return 0;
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

// An input of 1000 bytes gives 1 + 488 = 489.
std::size_t chunk_for(std::size_t input_size) { return 1 + input_size % 512; }

}  // namespace fuzz
