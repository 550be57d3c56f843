#pragma once
// Test doubles for routing without sockets: a request body that hands back a
// prepared outcome and counts its reads, and a runner for coroutines.

#include "http/message.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <cstddef>
#include <exception>
#include <optional>
#include <utility>

namespace hub::test {

class FakeBody : public http::RequestBody {
public:
    explicit FakeBody(http::BodyResult result) : result_(std::move(result)) {}

    asio::awaitable<http::BodyResult> read_all(std::size_t limit) override {
        ++reads;
        last_limit = limit;
        co_return result_;
    }

    int reads = 0;
    std::size_t last_limit = 0;

private:
    http::BodyResult result_;
};

// Runs a coroutine to its end on a private io_context.
template <class T>
T run(asio::awaitable<T> task) {
    asio::io_context io;
    std::optional<T> result;
    std::exception_ptr failure;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
        failure = e;
        if (!e) result = std::move(value);
    });
    io.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
}

}  // namespace hub::test
