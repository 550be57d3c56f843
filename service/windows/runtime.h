#pragma once
// The service's asynchronous runtime: one io_context, which on Windows is one
// I/O completion port, run by one thread per logical processor, the calling
// thread among them. Any of them takes whatever completes next: an accepted
// connection is served on the thread that the port handed the accept to,
// with no hand-off to another thread. Work that blocks its thread runs
// outside the runtime (blocking.h). Nothing in it needs Windows: the
// benchmark serves on it on other platforms too.

#include <asio/awaitable.hpp>

#include <functional>

namespace service::windows {

// Runs on the runtime; its executor is the runtime's (asio::this_coro::executor).
using Body = std::function<asio::awaitable<void>()>;

// Threads that run the runtime, the calling one included.
unsigned runtime_threads();

// Builds the runtime, runs `body` on it until the body finishes, then shuts
// the runtime down, dropping pending tasks. A runtime that cannot be built is
// given up silently; a thread that cannot be started is fatal.
void run_on_runtime(const Body& body) noexcept;

}  // namespace service::windows
