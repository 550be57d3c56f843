#pragma once
// HTTP/2 by prior knowledge over one byte stream, on an nghttp2 server
// session. The session and the handlers of its streams share one strand:
// each stream's handler is a task of its own there, so a handler that awaits
// (its body, work on another executor) holds up no other stream.
//
// Fuzzing entry: await serve_http2 with a ByteStream whose read_some hands
// out the input (the preface first) and whose write_all collects the output;
// the bytes go straight into the server's nghttp2 session.

#include "http/byte_stream.h"
#include "http/message.h"

#include <asio/awaitable.hpp>

#include <string_view>

namespace http {

// Serves HTTP/2 until the peer goes away or the session fails. `already_read`
// holds bytes taken from the stream before the call (the preface among them).
// The session and the handlers run on a strand of the caller's executor.
asio::awaitable<void> serve_http2(ByteStream& stream, Handler handler, std::string_view already_read);

}  // namespace http
