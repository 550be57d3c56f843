#pragma once
// Requests made by web pages, refused before any route sees them. A browser
// lets any page send requests to 127.0.0.1 (a form post, a no-cors fetch),
// and lets a page read the replies once its own host name resolves to
// 127.0.0.1 (DNS rebinding). Such a request shows it: its Origin names the
// page, or its Host (HTTP/2: :authority) names a host other than this
// listener. Local programs that speak for themselves send neither.

#include "http/application.h"
#include "http/message.h"
#include "service/hub/control/refusals.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace service::hub::control {

// Whether a Host or :authority value names the listener on `port`:
// "127.0.0.1" or "localhost" (ASCII case-insensitive), bare or followed by
// ":" and that port in decimal. A port is never accepted when `port` is 0.
bool names_this_listener(std::string_view authority, std::uint16_t port);

// Whether an Origin value is the listener's own: "http://127.0.0.1:<port>"
// or "http://localhost:<port>", scheme and host ASCII case-insensitive.
// Anything else is a page of another origin, "null" (a sandboxed or local
// page) included.
bool is_own_origin(std::string_view origin, std::uint16_t port);

// The request header fields foreign_request_refusal reads, for the
// listener on `port`, as the HTTP layer is to keep them: of each, the first
// occurrence its test rejects, else the first. However often a request
// repeats them, it holds two values, and the refusal is the same.
std::vector<http::FieldRule> foreign_request_fields(std::uint16_t port);

// The refusal of a request to the listener on `port` whose :authority, any
// Host field or any Origin field fails the tests above, checked in that
// order; nothing for a request that passes them all or carries none of them
// (HTTP/1.0 without Host).
std::optional<RouteRefusal> foreign_request_refusal(const http::Request& request, std::uint16_t port);

}  // namespace service::hub::control
