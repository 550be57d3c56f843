#pragma once
// A ByteStream over one fuzz input, for driving a connection's protocol code
// without sockets: reads hand out the input in chunks of a fixed size (so
// that one input also exercises requests split across reads), writes collect
// everything the server sends. At the end of the input a read waits, as a
// peer that has sent everything and waits for its replies would, until the
// harness ends the input: the context then runs until nothing is left to
// do, however many steps the handlers and the writer take, and no read
// spins meanwhile.

#include "http/byte_stream.h"
#include "http/wake_signal.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace fuzz {

class InputStream final : public http::ByteStream {
public:
    InputStream(std::string_view input, std::size_t chunk) : input_(input), chunk_(chunk == 0 ? 1 : chunk) {}

    asio::awaitable<std::size_t> read_some(std::span<char> buffer) override;
    asio::awaitable<bool> write_all(std::span<const char> bytes) override;
    void close() noexcept override;

    // The peer closes: a read waiting at the end of the input, and every
    // later one, returns 0. Called outside the context's run, once it has
    // nothing left to do.
    void end_input() noexcept;

    const std::string& output() const { return output_; }

private:
    std::string_view input_;
    std::size_t chunk_;
    std::size_t offset_ = 0;
    std::string output_;
    bool ended_ = false;
    bool closed_ = false;
    http::WakeSignal end_;
};

// A chunk size in 1..512 that follows the input's length, so that the
// fuzzer's mutations try many different splits of similar inputs.
std::size_t chunk_for(std::size_t input_size);

}  // namespace fuzz
