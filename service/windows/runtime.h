#pragma once
// The service's asynchronous runtime: the body is driven on the calling
// thread, the connections it accepts on one worker thread per logical
// processor, and work that blocks its thread (hashing a file, launching a
// child, waiting for one to end) on a pool of its own, so that it never
// holds up the workers. Nothing in it needs Windows: the benchmark serves on
// it on other platforms too.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <functional>
#include <vector>

namespace service {

// `connection_executors`: one per worker thread, each run by that thread alone.
using Body = std::function<asio::awaitable<void>(std::vector<asio::any_io_executor> connection_executors,
                                                 asio::any_io_executor blocking_executor)>;

// Threads of the pool for blocking work. Starts and stops queue behind the
// child slot's lock, so more would not make them faster; fewer would let a
// few slow targets hold up the rest for the length of a hash.
inline constexpr unsigned BlockingThreads = 8;

// Builds the runtime, runs `body` on this thread until it finishes, then shuts
// the runtime down, dropping pending tasks. A runtime that cannot be built is
// given up silently; a thread that cannot be started is fatal.
void run_on_runtime(const Body& body) noexcept;

}  // namespace service
