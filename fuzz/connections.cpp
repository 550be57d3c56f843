#include "fuzz/connections.h"

#include <asio/co_spawn.hpp>

#include <exception>

namespace fuzz {

void serve_input(Connections& into, std::string_view input, std::size_t size, const http::Application& application,
                 ServeConnection serve) {
    for (int i = 0; i < FuzzConnections; ++i) {
        auto& stream = *into.streams.emplace_back(
            std::make_unique<InputStream>(input, chunk_for(size + 97 * static_cast<std::size_t>(i))));
        // An exception that leaves a connection's task only ends the
        // connection (the listener catches it), so it counts as finished.
        asio::co_spawn(into.io, serve(stream, application), [&into](const std::exception_ptr&) { ++into.finished; });
    }
    // poll, not run: a read waiting at the end of its input is outstanding
    // work, and run would wait for it forever.
    while (into.io.poll() != 0) {}
    for (const auto& stream : into.streams) stream->end_input();
    while (into.io.poll() != 0) {}
}

}  // namespace fuzz
