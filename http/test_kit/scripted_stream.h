#pragma once
// A ByteStream whose input the test hands over piece by piece while the
// server runs, on one executor: a read waits until there is input (or its
// end), and always completes through a post, as a socket's read would, so
// that the reads of several connections are in flight at once. Its writes
// can be held, as a socket's are when the client does not read: a write
// then waits until the test lets writes through. It shows whether the
// server is reading or writing, and what it wrote.

#include "http/byte_stream.h"
#include "http/wake_signal.h"

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace http::test_kit {

class ScriptedStream final : public ByteStream {
public:
    explicit ScriptedStream(asio::any_io_executor executor) : executor_(std::move(executor)) {}

    asio::awaitable<std::size_t> read_some(std::span<char> buffer) override;
    asio::awaitable<bool> write_all(std::span<const char> bytes) override;
    void close() noexcept override;

    // More input, or its end; a waiting read goes on.
    void push(std::string_view bytes);
    void finish();

    // From now on a write waits (a client that does not read); until the
    // test lets writes through again, and the waiting one goes on.
    void hold_writes() { writes_held_ = true; }
    void let_writes_through();
    // Whether a write waits now.
    bool writing() const { return writing_; }

    // Reads the server has begun, and whether one waits for input now.
    std::size_t reads() const { return reads_; }
    bool reading() const { return reading_; }
    // Input bytes the server has taken, and not.
    std::size_t taken() const { return taken_; }
    std::size_t unread() const { return input_.size(); }
    const std::string& output() const { return output_; }
    bool closed() const { return closed_; }

private:
    asio::any_io_executor executor_;
    std::string input_;
    std::string output_;
    WakeSignal more_;
    WakeSignal written_;
    std::size_t reads_ = 0;
    std::size_t taken_ = 0;
    bool reading_ = false;
    bool writes_held_ = false;
    bool writing_ = false;
    bool ended_ = false;
    bool closed_ = false;
};

// Runs the ready handlers of `io` until none is left, within a bound on
// their number, calling `after_each` after every one; false if they never
// stop.
bool settle(asio::io_context& io, const std::function<void()>& after_each = nullptr);

}  // namespace http::test_kit
