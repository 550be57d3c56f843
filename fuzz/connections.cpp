#include "fuzz/connections.h"

#include "service/windows/blocking.h"

#include <asio/co_spawn.hpp>

#include <exception>

namespace fuzz {
namespace {

// Runs the context until nothing is ready and no blocking work (a start on
// the queue's threads, a stop on its own) is left to complete into it. poll,
// not run: a read waiting at the end of its input is outstanding work, and
// run would wait for it forever.
void run_until_idle(asio::io_context& io) {
    do {
        while (io.poll() != 0) {}
        service::windows::wait_for_blocking_work();
    } while (io.poll() != 0);
}

}  // namespace

void serve_input(Connections& into, std::string_view input, std::size_t size, const http::Application& application,
                 ServeConnection serve) {
    // An exception that leaves a connection's task only ends the connection
    // (the listener catches it), so it counts as finished.
    const auto finished = [&into](const std::exception_ptr&) { ++into.finished; };
    for (int i = 0; i + 1 < FuzzConnections; ++i) {
        auto& stream = *into.streams.emplace_back(
            std::make_unique<InputStream>(input, chunk_for(size + 97 * static_cast<std::size_t>(i))));
        asio::co_spawn(into.io, serve(stream, application), finished);
    }
    into.unread = std::make_unique<http::test_kit::ScriptedStream>(into.io.get_executor());
    into.unread->hold_writes();
    into.unread->push(input);
    asio::co_spawn(into.io, serve(*into.unread, application), finished);
    run_until_idle(into.io);
    for (const auto& stream : into.streams) stream->end_input();
    into.unread->finish();
    into.unread->let_writes_through();
    run_until_idle(into.io);
}

std::vector<const std::string*> Connections::outputs() const {
    std::vector<const std::string*> all;
    for (const auto& stream : streams) all.push_back(&stream->output());
    if (unread) all.push_back(&unread->output());
    return all;
}

}  // namespace fuzz
