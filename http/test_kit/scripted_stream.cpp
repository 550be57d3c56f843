/*
 * Suspends the server's reads and writes until the test allows them to go on. The test's calls
 * change a buffer or flag first and then wake the waiting coroutine, which checks its condition
 * again in a loop. settle runs the server between such steps, until only waiting work remains.
 */
#include "http/test_kit/scripted_stream.h"

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>

namespace http::test_kit {

asio::awaitable<std::size_t> ScriptedStream::read_some(std::span<char> buffer) {
    ++reads_;
    // Set before the post, so reading() also holds while a read with input at hand is still on its
    // way.
    reading_ = true;
    co_await asio::post(executor_, asio::use_awaitable);
    while (input_.empty() && !ended_ && !closed_) co_await more_.wait(executor_);
    reading_ = false;
    // Input pushed before finish is still handed out; after close the rest is dropped.
    if (closed_ || input_.empty()) co_return 0;
    const std::size_t n = std::min(buffer.size(), input_.size());
    std::memcpy(buffer.data(), input_.data(), n);
    input_.erase(0, n);
    taken_ += n;
    co_return n;
}

asio::awaitable<bool> ScriptedStream::write_all(std::span<const char> bytes) {
    writing_ = true;
    while (writes_held_ && !closed_) co_await written_.wait(executor_);
    writing_ = false;
    // A held write that close releases fails, and its bytes never reach output_.
    if (closed_) co_return false;
    output_.append(bytes.data(), bytes.size());
    co_return true;
}

void ScriptedStream::close() noexcept {
    closed_ = true;
    more_.wake();
    written_.wake();
}

void ScriptedStream::let_writes_through() {
    writes_held_ = false;
    written_.wake();
}

void ScriptedStream::push(std::string_view bytes) {
    input_.append(bytes);
    more_.wake();
}

void ScriptedStream::finish() {
    ended_ = true;
    more_.wake();
}

bool settle(asio::io_context& io, const std::function<void()>& after_each) {
    // Many more than any test's exchange needs; a server that keeps posting
    // work to itself fails here instead of hanging.
    constexpr int MaxHandlers = 1'000'000;
    io.restart();
    for (int i = 0; i < MaxHandlers; ++i) {
        // poll_one runs at most one ready handler and does not wait, so 0 means that nothing can
        // go on without a new event.
        if (io.poll_one() == 0) return true;
        if (after_each) after_each();
    }
    return false;
}

}  // namespace http::test_kit
