#include "service/hub/control/router.h"

#include "service/hub/control/foreign_request.h"
#include "service/hub/fatal.h"

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include <optional>
#include <utility>
#include <vector>

namespace service::hub::control {

namespace {

// Runs `work` on `executor`, resuming the caller on its own executor once it
// is done; inline when there is no executor.
asio::awaitable<http::Reply> run_on(const asio::any_io_executor& executor, std::function<http::Reply()> work) {
    if (!executor) co_return work();
    // Named, not a temporary of the co_await expression: GCC 12 can destroy
    // such temporaries twice when the coroutine resumes.
    auto task = [](std::function<http::Reply()> owned) -> asio::awaitable<http::Reply> { co_return owned(); };
    asio::awaitable<http::Reply> awaited = task(std::move(work));
    co_return co_await asio::co_spawn(executor, std::move(awaited), asio::use_awaitable);
}

// The handler reference stays valid: it lives in the route table, which the
// routing coroutine keeps alive.
asio::awaitable<RouteOutcome> serve_blocking(const std::function<http::Reply()>& handler,
                                             const asio::any_io_executor& executor) {
    http::Reply reply = co_await run_on(executor, handler);
    co_return reply;
}

asio::awaitable<RouteOutcome> serve_start(
    const std::function<http::Reply(StartParams, const http::RequestLife&)>& handler,
    const asio::any_io_executor& executor, const http::Request& request, http::RequestBody& body) {
    auto decoded = co_await decode_start_params(request, body);
    if (auto* refusal = std::get_if<RouteRefusal>(&decoded)) co_return std::move(*refusal);
    // The body's text is freed by now; its bytes stay charged to the
    // request until its reply is sent, and cover the decoded texts, which
    // are never longer than the JSON they came from. So a start waiting in
    // the queue holds no byte that the budget does not count.
    std::function<http::Reply()> work = [&handler, life = request.life,
                                         params = std::get<StartParams>(std::move(decoded))]() mutable {
        // Nobody waits for the reply of a start whose client has gone while
        // it was queued: it is dropped before it begins, and the empty
        // reply goes nowhere.
        if (life.gone()) return http::Reply{};
        return handler(std::move(params), life);
    };
    http::Reply reply = co_await run_on(executor, std::move(work));
    co_return reply;
}

// A handler without a filter: inline when it does not block, else on `executor`.
RouteAction plain(std::function<http::Reply()> handler, asio::any_io_executor executor = {}) {
    if (!executor) return RouteAnswer(std::move(handler));
    return RouteServe([handler = std::move(handler), executor = std::move(executor)](
                          const http::Request&, http::RequestBody&) { return serve_blocking(handler, executor); });
}

// The refusals of every route, kept from the one pass in table order,
// combined into the reply's.
RouteRefusal combined(std::vector<RouteRefusal> refusals) {
    if (refusals.empty()) fatal("route table is empty");
    RouteRefusal gathered = std::move(refusals.front());
    for (std::size_t i = 1; i < refusals.size(); ++i) {
        gathered = combine_refusals(std::move(refusals[i]), std::move(gathered));
    }
    return gathered;
}

}  // namespace

Route make_route(std::string method, std::string segment, RouteAction action) {
    if (segment.empty() || segment.find('/') != std::string::npos)
        fatal("route segment must be non-empty and hold no \"/\": \"" + segment + "\"");
    return Route{std::move(method), std::move(segment), std::move(action)};
}

RouteTable make_route_table(RouteHandlers handlers) {
    RouteServe start = [handler = std::move(handlers.start), executor = handlers.blocking.start](
                           const http::Request& request, http::RequestBody& body) {
        return serve_start(handler, executor, request, body);
    };
    RouteTable table;
    table.push_back(make_route("GET", "ping", plain(std::move(handlers.ping))));
    table.push_back(make_route("POST", "start", std::move(start)));
    table.push_back(make_route("POST", "stop", plain(std::move(handlers.stop), handlers.blocking.stop)));
    table.push_back(make_route("GET", "logs", plain(std::move(handlers.logs))));
    return table;
}

std::string_view request_path(std::string_view target) {
    if (const auto scheme = target.find("://"); !target.starts_with('/') && scheme != std::string_view::npos) {
        const auto path_start = target.find('/', scheme + 3);
        target = path_start == std::string_view::npos ? std::string_view{} : target.substr(path_start);
    }
    return target.substr(0, target.find('?'));
}

std::string_view first_segment(std::string_view path) {
    if (path.starts_with('/')) path.remove_prefix(1);
    return path.substr(0, path.find('/'));
}

std::optional<RouteRefusal> match_route(const Route& route, std::string_view method, std::string_view path) {
    if (method != route.method) return make_refusal(RouteRefusal::Kind::MethodMismatch);
    if (first_segment(path) != route.segment) return make_refusal(RouteRefusal::Kind::PathMismatch);
    return std::nullopt;
}

asio::awaitable<http::Reply> route_request(std::shared_ptr<const RouteTable> table, std::uint16_t port,
                                           const http::Request& request, http::RequestBody& body) {
    // Before any route: a web page's request gets no handler and no decoding.
    if (auto foreign = foreign_request_refusal(request, port)) co_return refusal_reply(*foreign);
    const std::string_view path = request_path(request.target);
    // Each route is matched once; its refusal, of the match or of its
    // filter, is kept for the reply should no route accept.
    std::vector<RouteRefusal> refusals;
    refusals.reserve(table->size());
    for (const Route& route : *table) {
        if (auto mismatch = match_route(route, request.method, path)) {
            refusals.push_back(std::move(*mismatch));
            continue;
        }
        if (const auto* answer = std::get_if<RouteAnswer>(&route.action)) co_return (*answer)();
        RouteOutcome outcome = co_await std::get<RouteServe>(route.action)(request, body);
        if (auto* reply = std::get_if<http::Reply>(&outcome)) co_return std::move(*reply);
        refusals.push_back(std::get<RouteRefusal>(std::move(outcome)));
    }
    co_return refusal_reply(combined(std::move(refusals)));
}

http::Handler make_router(RouteHandlers handlers, std::uint16_t port) {
    auto table = std::make_shared<const RouteTable>(make_route_table(std::move(handlers)));
    return [table, port](const http::Request& request, http::RequestBody& body) {
        return route_request(table, port, request, body);
    };
}

}  // namespace service::hub::control
