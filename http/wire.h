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

// The date header's value for `now`. Its text changes once a second while
// replies come far more often, so each thread formats it at most once a
// second; the view stays valid until the thread's next call.
std::string_view reply_date(std::chrono::system_clock::time_point now);

// "HTTP/1.1 <status> <reason>", the application's headers with lower-case
// names, then content-length and date, and the blank line.
std::string h1_reply_head(const Reply& reply, std::chrono::system_clock::time_point now);
// The same head appended to `out`, with `date` as the date header's value:
// a connection builds each reply in one buffer of its own, with no
// temporary strings. With `closing`, "connection: close" follows the date:
// the reply to a request that asked to close says that the connection ends
// with it (RFC 9112 section 9.6), so that the client sends nothing more.
void append_h1_reply_head(std::string& out, const Reply& reply, std::string_view date, bool closing = false);

}  // namespace http
