#pragma once
// Protocol-independent pieces of a reply on the wire: reason phrases, the
// date header and the HTTP/1 reply head.

#include "http/message.h"

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace http {

// The standard reason phrase of a status code; "Unknown" for one without.
std::string_view reason_phrase(int status);

// IMF-fixdate, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
std::string imf_fixdate(std::chrono::system_clock::time_point when);

// ASCII lower case, as header names go on the wire.
std::string to_lower(std::string_view text);

// "HTTP/1.1 <status> <reason>", the application's headers with lower-case
// names, then content-length and date, and the blank line.
std::string h1_reply_head(const Reply& reply, std::chrono::system_clock::time_point now);

}  // namespace http
