#pragma once
// Test doubles for routing without sockets: a request body that hands back a
// prepared outcome and counts its reads, and a runner for coroutines.

#include "http/message.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

namespace http::test_kit {

class FakeBody : public RequestBody {
public:
    explicit FakeBody(BodyResult result) : result_(std::move(result)) {}

    asio::awaitable<BodyResult> read_all(std::size_t limit) override {
        ++reads;
        last_limit = limit;
        co_return result_;
    }

    int reads = 0;
    std::size_t last_limit = 0;

private:
    BodyResult result_;
};

// Runs a coroutine to its end on a private io_context. One that has not
// ended within a few seconds (it waits for something that never comes)
// fails the test with an exception.
template <class T>
T run(asio::awaitable<T> task) {
    asio::io_context io;
    std::optional<T> result;
    std::exception_ptr failure;
    bool done = false;
    asio::co_spawn(io, std::move(task), [&](const std::exception_ptr& e, T value) {
        done = true;
        failure = e;
        if (!e) result = std::move(value);
    });
    io.run_for(std::chrono::seconds(10));
    if (!done) throw std::runtime_error("the coroutine did not end");
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
}

}  // namespace http::test_kit
