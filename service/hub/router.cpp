#include "service/hub/router.h"

#include "service/hub/fatal.h"
#include "service/hub/foreign_request.h"

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include <utility>

namespace hub {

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

// The handler references stay valid: they live in the route table, which
// the routing coroutine keeps alive.
asio::awaitable<RouteOutcome> serve_plain(const std::function<http::Reply()>& handler,
                                          const asio::any_io_executor& executor) {
    if (!executor) co_return handler();
    http::Reply reply = co_await run_on(executor, handler);
    co_return reply;
}

asio::awaitable<RouteOutcome> serve_start(const std::function<http::Reply(StartParams)>& handler,
                                          const asio::any_io_executor& executor, const http::Request& request,
                                          http::RequestBody& body) {
    auto decoded = co_await decode_start_params(request, body);
    if (auto* refusal = std::get_if<RouteRefusal>(&decoded)) co_return std::move(*refusal);
    std::function<http::Reply()> work = [&handler, params = std::get<StartParams>(std::move(decoded))]() mutable {
        return handler(std::move(params));
    };
    http::Reply reply = co_await run_on(executor, std::move(work));
    co_return reply;
}

RouteServe plain(std::function<http::Reply()> handler, asio::any_io_executor executor = {}) {
    return [handler = std::move(handler), executor = std::move(executor)](const http::Request&, http::RequestBody&) {
        return serve_plain(handler, executor);
    };
}

}  // namespace

Route make_route(std::string method, std::string segment, RouteServe serve) {
    if (segment.empty() || segment.find('/') != std::string::npos)
        fatal("route segment must be non-empty and hold no \"/\": \"" + segment + "\"");
    return Route{std::move(method), std::move(segment), std::move(serve)};
}

RouteTable make_route_table(RouteHandlers handlers) {
    RouteServe start = [handler = std::move(handlers.start), executor = handlers.blocking](
                           const http::Request& request, http::RequestBody& body) {
        return serve_start(handler, executor, request, body);
    };
    RouteTable table;
    table.push_back(make_route("GET", "ping", plain(std::move(handlers.ping))));
    table.push_back(make_route("POST", "start", std::move(start)));
    table.push_back(make_route("POST", "stop", plain(std::move(handlers.stop), handlers.blocking)));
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

asio::awaitable<http::Reply> route_request(std::shared_ptr<const RouteTable> table, const http::Request& request,
                                           http::RequestBody& body) {
    // Before any route: a web page's request gets no handler and no decoding.
    if (auto foreign = foreign_request_refusal(request)) co_return refusal_reply(*foreign);
    const std::string_view path = request_path(request.target);
    std::optional<RouteRefusal> gathered;
    for (const Route& route : *table) {
        std::optional<RouteRefusal> refusal = match_route(route, request.method, path);
        if (!refusal) {
            RouteOutcome outcome = co_await route.serve(request, body);
            if (auto* reply = std::get_if<http::Reply>(&outcome)) co_return std::move(*reply);
            refusal = std::get<RouteRefusal>(std::move(outcome));
        }
        gathered = gathered ? combine_refusals(std::move(*refusal), std::move(*gathered)) : std::move(*refusal);
    }
    if (!gathered) fatal("route table is empty");
    co_return refusal_reply(*gathered);
}

http::Handler make_router(RouteHandlers handlers) {
    auto table = std::make_shared<const RouteTable>(make_route_table(std::move(handlers)));
    return [table](const http::Request& request, http::RequestBody& body) {
        return route_request(table, request, body);
    };
}

}  // namespace hub
