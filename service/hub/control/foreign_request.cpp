#include "service/hub/control/foreign_request.h"

#include "text/ascii.h"

#include <string>

namespace service::hub::control {

namespace {

bool is_loopback_name(std::string_view host) {
    return text::ascii_iequals(host, "127.0.0.1") || text::ascii_iequals(host, "localhost");
}

RouteRefusal refused_on(std::string header) {
    return make_refusal(RouteRefusal::Kind::ForeignRequest, std::move(header));
}

}  // namespace

bool names_this_listener(std::string_view authority, std::uint16_t port) {
    const auto colon = authority.find(':');
    if (colon != std::string_view::npos) {
        if (port == 0 || authority.substr(colon + 1) != std::to_string(port)) return false;
    }
    return is_loopback_name(authority.substr(0, colon));
}

// Read in place, with nothing built to compare against: the HTTP layer asks
// once for each occurrence of the field, and HPACK lets a few bytes repeat
// it thousands of times in one request.
bool is_own_origin(std::string_view origin, std::uint16_t port) {
    constexpr std::string_view Scheme = "http://";
    if (port == 0 || !text::ascii_iequals(origin.substr(0, Scheme.size()), Scheme)) return false;
    const std::string_view authority = origin.substr(Scheme.size());
    const auto colon = authority.find(':');
    return colon != std::string_view::npos && is_loopback_name(authority.substr(0, colon)) &&
           authority.substr(colon + 1) == std::to_string(port);
}

std::vector<http::FieldRule> foreign_request_fields(std::uint16_t port) {
    using Keep = http::FieldRule::Keep;
    return {
        {"host", Keep::FirstRejected, [port](std::string_view value) { return names_this_listener(value, port); }},
        {"origin", Keep::FirstRejected, [port](std::string_view value) { return is_own_origin(value, port); }},
    };
}

std::optional<RouteRefusal> foreign_request_refusal(const http::Request& request, std::uint16_t port) {
    if (request.authority && !names_this_listener(*request.authority, port)) return refused_on(":authority");
    // HTTP/2 may carry a host field beside :authority: both must agree.
    for (const http::Header& h : request.headers) {
        if (h.name == "host" && !names_this_listener(h.value, port)) return refused_on("Host");
    }
    for (const http::Header& h : request.headers) {
        if (h.name == "origin" && !is_own_origin(h.value, port)) return refused_on("Origin");
    }
    return std::nullopt;
}

}  // namespace service::hub::control
