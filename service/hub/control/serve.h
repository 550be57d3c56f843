#pragma once
// The serve operation of the control interface: the route table, the
// listener on 127.0.0.1:47890, and the accept loop that runs for the rest of
// the process's life.

#include "http/application.h"
#include "service/hub/control/router.h"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>

namespace service::hub::control {

inline constexpr unsigned short ControlPort = 47890;
inline constexpr int ListenBacklog = 128;
// What the service holds for all its clients together beyond each
// connection's own buffers (http/memory_budget.h): request bodies being
// collected, kept header fields, reply bytes that are not shared.
inline constexpr std::size_t ClientMemoryBudget = 64 * 1024 * 1024;

// The four routes with the service's handlers, as the HTTP layer's
// application for the listener bound to `port`, with the request header
// fields they read and a budget of ClientMemoryBudget for all its
// connections; `start` and `stop` run on their executors in `blocking`.
http::Application control_router(const BlockingExecutors& blocking, std::uint16_t port);
// The same over any handlers (a fuzzer's stand-ins), with a budget of
// `budget` bytes.
http::Application control_application(RouteHandlers handlers, std::uint16_t port,
                                      std::size_t budget = ClientMemoryBudget);

// Binds the listener (a failure is fatal, after its report on standard error)
// and accepts connections, which are served on the caller's executor, with
// the handlers that block on `blocking`.
asio::awaitable<void> serve(BlockingExecutors blocking);
// The same on another endpoint (the benchmark's port).
asio::awaitable<void> serve_at(asio::ip::tcp::endpoint endpoint, BlockingExecutors blocking);

// "error binding to 127.0.0.1:47890: error creating server listener: <system text>"
std::string bind_failure_report(const std::error_code& error);

}  // namespace service::hub::control
