#pragma once
// The decoded body of a `start` request, and the body filter that yields it:
// Content-Type test, whole-body read, JSON decoding.

#include "http/message.h"
#include "json/reader.h"
#include "service/hub/control/refusals.h"

#include <asio/awaitable.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

namespace service::hub::control {

struct StartParams {
    std::string path;  // the executable to verify and launch
    std::string arg;   // its one argument, passed unsplit
};

// The body is held in memory in full before decoding; anything larger is
// refused without being read to its end.
inline constexpr std::size_t MaxStartBody = 1'048'576;

// True when a Content-Type value names JSON: application/json in any ASCII
// case, parameters ignored; false for anything that is not printable ASCII
// (or tab), does not parse, or names another type.
bool is_json_content_type(std::string_view value);

// JSON decoding of a whole body: an object with string members `path` and
// `arg` (others ignored), or an array of exactly those two strings.
json::Result<StartParams> parse_start_params(std::string_view body);

// The request header field decode_start_params reads.
inline constexpr std::string_view StartParamsField = "content-type";

// The body filter of the `start` route. The Content-Type is tested before
// the body is read, so a refused request never gets "100 Continue".
asio::awaitable<std::variant<StartParams, RouteRefusal>> decode_start_params(const http::Request& request,
                                                                             http::RequestBody& body);

}  // namespace service::hub::control
