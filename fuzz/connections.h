#pragma once
// One input served on several connections at once, on one context and one
// application (so one budget): each connection but the last reads the input
// in chunks of its own size; the last is a client that sends it all at once
// and reads nothing until its input has ended, so the server's writes to it
// wait meanwhile (the test kit's ScriptedStream with its writes held). The
// context runs until nothing is left to do (every handler has answered,
// every reply that can be written is written), then every connection's input
// ends, the held writes go through, and it runs until nothing is left
// again: a connection task that has not finished by then waits for what
// never comes.

#include "fuzz/input_stream.h"
#include "http/application.h"
#include "http/test_kit/scripted_stream.h"

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

// Connections that serve one input at once, each cut into reads of its own
// sizes, on one context and one budget.
inline constexpr int FuzzConnections = 3;

// How the listener would serve an accepted connection.
using ServeConnection = asio::awaitable<void> (*)(http::ByteStream&, const http::Application&);

struct Connections {
    asio::io_context io;  // before the streams: their signals are objects of this context
    std::vector<std::unique_ptr<InputStream>> streams;
    std::unique_ptr<http::test_kit::ScriptedStream> unread;  // the client that reads only at the end
    int finished = 0;  // connection tasks that ended, by a return or an exception

    // What the server sent on each connection.
    std::vector<const std::string*> outputs() const;
};

// Serves `input` on FuzzConnections new connections of `into`; `size` picks
// each connection's read size (chunk_for).
void serve_input(Connections& into, std::string_view input, std::size_t size, const http::Application& application,
                 ServeConnection serve);

}  // namespace fuzz
