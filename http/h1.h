#pragma once
// HTTP/1.0 and HTTP/1.1 over one byte stream: requests strictly one after
// another (pipelined ones too), each answered before the next is parsed.
//
// Fuzzing entry: give serve_http1 a ByteStream whose read_some hands out the
// input and whose write_all collects the replies, and any Handler.
//
// Of the request header fields, only those the application reads are kept,
// as each field's rule says (Application::fields_read); every field counts
// toward the limits below.

#include "http/application.h"
#include "http/byte_stream.h"

#include <asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <string_view>

namespace http {

// Limits of a request head; beyond them the layer answers by itself.
inline constexpr std::size_t MaxTargetBytes = 65'534;  // longer: 414
inline constexpr std::size_t MaxHeadBytes = 417'792;   // more: 431
inline constexpr std::size_t MaxHeaderFields = 100;    // more: 431

// Serves requests until the peer closes, asks to close, or the protocol
// fails. `already_read` holds bytes taken from the stream before the call.
asio::awaitable<void> serve_http1(ByteStream& stream, Application application, std::string_view already_read);

// The listener's way in: the same on the caller's executor, which must be the
// connection's own strand (the seat's posts reach it there), with the
// connection's seat in the budget, marked idle between requests while no
// byte of the next one has been taken.
asio::awaitable<void> serve_http1_on_strand(ByteStream& stream, Application application, std::string_view already_read,
                                            std::shared_ptr<BudgetSeat> seat);

}  // namespace http
