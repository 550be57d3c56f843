#pragma once
// The listening side: a loopback-only IPv4 listener whose sockets children
// do not inherit, the accept loop, and one task per connection speaking
// HTTP/1.x or, after the connection preface, HTTP/2.

#include "http/message.h"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <system_error>
#include <vector>

namespace http {

// Opens a listening IPv4 TCP socket on `endpoint` without any address-reuse
// option, listens with `backlog` and hands it to `acceptor` (non-blocking,
// registered with the I/O driver). Returns the failing step's error.
std::error_code open_listener(asio::ip::tcp::acceptor& acceptor, const asio::ip::tcp::endpoint& endpoint, int backlog);

// Accepts one connection into `socket` (which must be closed). On Windows
// the new socket, like the listener, is not inheritable.
asio::awaitable<std::error_code> accept_connection(asio::ip::tcp::acceptor& acceptor, asio::ip::tcp::socket& socket);

// Accepts forever. Refused, aborted and reset connections are skipped at
// once; any other failure waits one second before the next accept. Each
// accepted socket gets TCP_NODELAY and its own task running serve_connection.
asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor& acceptor, Handler handler);
// The same, with the connections' sockets and tasks on `connection_executor`
// (e.g. a multi-threaded runtime) while the loop itself runs elsewhere.
asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor& acceptor, asio::any_io_executor connection_executor,
                                  Handler handler);
// The same, each connection on the next of `connection_executors` in turn
// (e.g. one single-threaded runtime per processor, so that a connection's
// work never crosses threads); with none, the acceptor's own.
asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor& acceptor,
                                  std::vector<asio::any_io_executor> connection_executors, Handler handler);

// Serves one connection: HTTP/2 when it opens with the 24-byte connection
// preface, otherwise HTTP/1.x. Never throws.
asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket, Handler handler);

}  // namespace http
