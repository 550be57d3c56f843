#pragma once
// HTTP/2 by prior knowledge over one byte stream, on an nghttp2 server
// session. The session and the handlers of its streams share one strand:
// each stream's handler is a task of its own there, so a handler that awaits
// (its body, work on another executor) holds up no other stream.
//
// Fuzzing entry: await serve_http2 with a ByteStream whose read_some hands
// out the input (the preface first) and whose write_all collects the output;
// the bytes go straight into the server's nghttp2 session.

#include "http/application.h"
#include "http/byte_stream.h"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <string_view>

namespace http {

// SETTINGS_MAX_HEADER_LIST_SIZE, and the size past which a request stream is
// reset. Of the fields, only those the application reads are kept, as each
// field's rule says.
inline constexpr std::uint32_t MaxHeaderListSize = 16'777'216;

// Serves HTTP/2 until the peer goes away or the session fails. `already_read`
// holds bytes taken from the stream before the call (the preface among them).
// The session and the handlers run on a strand of the caller's executor.
asio::awaitable<void> serve_http2(ByteStream& stream, Application application, std::string_view already_read);

}  // namespace http
