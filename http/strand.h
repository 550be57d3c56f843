#pragma once
// The strand a connection is served on: its parser or session, its handlers,
// and every post that reaches it from another connection's thread.

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

namespace http {

// Over an io_context's own executor (the usual case) the strand is small
// enough to live inside an any_io_executor: copying it allocates nothing.
inline asio::any_io_executor connection_strand(const asio::any_io_executor& outer) {
    if (const auto* io = outer.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
    return asio::make_strand(outer);
}

}  // namespace http
