#pragma once
// The listening side: a loopback-only IPv4 listener whose sockets children
// do not inherit, the accept loop, and one task per connection speaking
// HTTP/1.x or, after the connection preface, HTTP/2.

#include "http/application.h"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <system_error>

namespace http {

// Opens a listening IPv4 TCP socket on `endpoint` without any address-reuse
// option, listens with `backlog` and hands it to `acceptor` (non-blocking,
// registered with the I/O driver). Returns the failing step's error.
std::error_code open_listener(asio::ip::tcp::acceptor& acceptor, const asio::ip::tcp::endpoint& endpoint, int backlog);

// Accepts one connection into `socket` (which must be closed). On Windows
// the new socket, like the listener, is not inheritable.
asio::awaitable<std::error_code> accept_connection(asio::ip::tcp::acceptor& acceptor, asio::ip::tcp::socket& socket);

// Accepts forever on the acceptor's executor, where the connections are
// served too, each on a strand of its own: the task that took a connection
// serves it, on whichever thread the accept completed, and another task
// accepts meanwhile. On Windows
// several accepts stay posted, so that connections arriving together wait
// for no re-arm. Refused, aborted and reset connections are skipped at once;
// any other failure waits one second before the next accept. Each accepted
// socket gets TCP_NODELAY.
asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor& acceptor, Application application);
// The same, with the connections' sockets and tasks on `connection_executor`
// while the loop itself runs elsewhere (a test's pool of threads).
asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor& acceptor, asio::any_io_executor connection_executor,
                                  Application application);

// Serves one connection: HTTP/2 when it opens with the 24-byte connection
// preface, otherwise HTTP/1.x. It runs on the caller's executor, which must
// be a strand of the connection's own. Before it reads a byte it takes its
// seat in the application's budget (BudgetSeat): when the budget has no room
// for it, the oldest idle connections are asked to end and it waits for
// their state to be freed; with none to end, it is closed unread. Never
// throws.
asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket, Application application);

}  // namespace http
