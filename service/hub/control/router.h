#pragma once
// The route table of the control interface and the routing of one request:
// a request made by a web page is refused first; then each route tests the
// method, then the first path segment, then (for `start`) decodes the body;
// the refusals of all routes combine into the reply when none accepts.

#include "http/message.h"
#include "service/hub/control/refusals.h"
#include "service/hub/control/start_params.h"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace service::hub::control {

// Where the handlers that block run, away from the connection's thread.
// `start` may block for as long as a file takes to hash, `stop` for as long
// as a child takes to end. The service's `start` and `stop` executors are
// two queues, each with a fixed number of threads: a `stop` never waits for
// a thread behind starts, and then waits only for the launch under way and
// the stops before it. An empty executor runs its handler inline.
struct BlockingExecutors {
    asio::any_io_executor start;
    asio::any_io_executor stop;
};

// The handlers are synchronous. `ping` and `logs` return at once and run on
// the connection's thread; `start` and `stop` run on their executors in
// `blocking`, and the connection's thread serves other requests meanwhile.
// A start whose client has gone by the time its executor runs it is dropped
// there, without its handler; one that runs is given the request's life, to
// give up on its own once its client goes.
struct RouteHandlers {
    std::function<http::Reply()> ping;
    std::function<http::Reply(StartParams, const http::RequestLife&)> start;
    std::function<http::Reply()> stop;
    std::function<http::Reply()> logs;
    BlockingExecutors blocking;
};

using RouteOutcome = std::variant<http::Reply, RouteRefusal>;

// What a route does once its method and path match. A route with nothing
// more to test and a handler that returns at once answers inline, without a
// coroutine of its own; one that decodes the body or moves to another
// executor serves as a coroutine that may still refuse.
using RouteAnswer = std::function<http::Reply()>;
using RouteServe = std::function<asio::awaitable<RouteOutcome>(const http::Request&, http::RequestBody&)>;
using RouteAction = std::variant<RouteAnswer, RouteServe>;

struct Route {
    std::string method;   // matched exactly: HEAD is not GET
    std::string segment;  // the first path segment, matched byte for byte
    RouteAction action;
};

using RouteTable = std::vector<Route>;

// A segment that is empty or holds "/" could never match one segment: that
// is a programming error, and fatal.
Route make_route(std::string method, std::string segment, RouteAction action);

// ping GET, start POST, stop POST, logs GET, in this order.
RouteTable make_route_table(RouteHandlers handlers);

// The path of a request target without its query (origin form "/a?b", or
// absolute form "http://host/a?b").
std::string_view request_path(std::string_view target);

// The text after one leading "/" up to the next "/" or the end.
std::string_view first_segment(std::string_view path);

// The method test, then the path test: the refusal, or nothing when both pass.
std::optional<RouteRefusal> match_route(const Route& route, std::string_view method, std::string_view path);

// Refuses a request made by a web page (foreign_request.h) to the listener
// on `port` before any route; otherwise tries the routes in order: the first
// that accepts replies, else the combined refusal does. The table is shared
// so that it outlives the call.
asio::awaitable<http::Reply> route_request(std::shared_ptr<const RouteTable> table, std::uint16_t port,
                                           const http::Request& request, http::RequestBody& body);

// The table built from the handlers, as the HTTP layer's handler for the
// listener bound to `port` (0: none, so no host with a port is its own).
http::Handler make_router(RouteHandlers handlers, std::uint16_t port);

}  // namespace service::hub::control
