#pragma once
// A ByteStream over bytes held in memory, for driving a connection's protocol
// code without sockets: reads hand out the input in chunks of a fixed size
// (so that one input also exercises requests split across reads), writes
// collect everything the server sends. At the end of the input a read first
// lets the other ready tasks run for a while, as a peer that waits for its
// replies before it closes would: HTTP/2 handlers run as tasks of their own,
// and their replies are dropped once the input has ended.

#include "http/byte_stream.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace http::test_kit {

class MemoryStream final : public ByteStream {
public:
    MemoryStream(std::string_view input, std::size_t chunk, int end_yields = 0)
        : input_(input), chunk_(chunk == 0 ? 1 : chunk), end_yields_(end_yields) {}

    asio::awaitable<std::size_t> read_some(std::span<char> buffer) override;
    asio::awaitable<bool> write_all(std::span<const char> bytes) override;
    void close() noexcept override { closed_ = true; }

    const std::string& output() const { return output_; }

private:
    std::string_view input_;
    std::size_t chunk_;
    int end_yields_;
    std::size_t offset_ = 0;
    std::string output_;
    bool closed_ = false;
};

// A chunk size in 1..512 that follows the input's length, so that the
// fuzzer's mutations try many different splits of similar inputs.
std::size_t chunk_for(std::size_t input_size);

}  // namespace http::test_kit
