#pragma once
// HTTP/2 by prior knowledge over one byte stream, on an nghttp2 server
// session. The session lives on one strand; each stream's handler runs as
// its own task off that strand, so a handler that blocks its thread holds up
// neither the other streams nor other connections.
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
// The session runs on a strand of the caller's executor; handlers run on the
// caller's executor itself.
asio::awaitable<void> serve_http2(ByteStream& stream, Handler handler, std::string_view already_read);

}  // namespace http
