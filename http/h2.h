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

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace http {

// SETTINGS_MAX_HEADER_LIST_SIZE, and the size past which a request stream is
// reset. Of the fields, only those the application reads are kept, as each
// field's rule says.
inline constexpr std::uint32_t MaxHeaderListSize = 16'777'216;

// The price of an open request stream, charged to its request's account
// (through the connection's allowance, like its other bytes) from when
// nghttp2 opens it until its record is destroyed: the record and its
// shared_ptr block, nghttp2's own stream, the handler's task and frames, the
// reply's header block as nghttp2 copies it. Measured as what the process
// holds in malloc's blocks per headers-only `POST /start` stream whose
// handler waits for the body (bench/state_cost.cpp on the host: 5.1 KiB,
// of which some 100 bytes are kept fields, counted besides), beside the
// resident memory per stream of such streams under Wine (bench/memory.sh
// `headers-only-streams`: about 5.4 KiB).
inline constexpr std::size_t StreamStateCost = 5 * 1024;

// Serves HTTP/2 until the peer goes away or the session fails. `already_read`
// holds bytes taken from the stream before the call (the preface among them).
// The session and the handlers run on a strand of the caller's executor.
asio::awaitable<void> serve_http2(ByteStream& stream, Application application, std::string_view already_read);

// The listener's way in: the same on the caller's executor, which must be the
// connection's own strand (the seat's posts reach it there), with the
// connection's seat in the budget, marked idle while no stream is open and
// nothing is queued to send. The session's state holds the seat until it is
// freed.
asio::awaitable<void> serve_http2_on_strand(ByteStream& stream, Application application, std::string_view already_read,
                                            std::shared_ptr<BudgetSeat> seat);

}  // namespace http
