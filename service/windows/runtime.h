#pragma once
// The service's asynchronous runtime: the body is driven on the calling
// thread, the tasks it spawns (connections, handlers) on one worker thread
// per logical processor.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <functional>

namespace service {

using Body = std::function<asio::awaitable<void>(asio::any_io_executor connection_executor)>;

// Builds the runtime, runs `body` on this thread until it finishes, then shuts
// the runtime down, dropping pending tasks. A runtime that cannot be built is
// given up silently; a worker thread that cannot be started is fatal.
void run_on_runtime(const Body& body) noexcept;

}  // namespace service
