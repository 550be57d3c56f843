#include "service/hub/router.h"

#include "service/hub/fatal.h"
#include "service/hub/foreign_request.h"

#include <utility>

namespace hub {

namespace {

// The handler reference stays valid: it lives in the route table, which the
// routing coroutine keeps alive.
asio::awaitable<RouteOutcome> serve_plain(const std::function<http::Reply()>& handler) {
    co_return handler();
}

asio::awaitable<RouteOutcome> serve_start(const std::function<http::Reply(StartParams)>& handler,
                                          const http::Request& request, http::RequestBody& body) {
    auto decoded = co_await decode_start_params(request, body);
    if (auto* refusal = std::get_if<RouteRefusal>(&decoded)) co_return std::move(*refusal);
    co_return handler(std::get<StartParams>(std::move(decoded)));
}

RouteServe plain(std::function<http::Reply()> handler) {
    return [handler = std::move(handler)](const http::Request&, http::RequestBody&) { return serve_plain(handler); };
}

}  // namespace

Route make_route(std::string method, std::string segment, RouteServe serve) {
    if (segment.empty() || segment.find('/') != std::string::npos)
        fatal("route segment must be non-empty and hold no \"/\": \"" + segment + "\"");
    return Route{std::move(method), std::move(segment), std::move(serve)};
}

RouteTable make_route_table(RouteHandlers handlers) {
    RouteServe start = [handler = std::move(handlers.start)](const http::Request& request, http::RequestBody& body) {
        return serve_start(handler, request, body);
    };
    RouteTable table;
    table.push_back(make_route("GET", "ping", plain(std::move(handlers.ping))));
    table.push_back(make_route("POST", "start", std::move(start)));
    table.push_back(make_route("POST", "stop", plain(std::move(handlers.stop))));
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
