// kestova_bench_server <port> [threads]: the control interface's router with
// fixed handlers, served on 127.0.0.1:<port> by the HTTP layer the service
// uses. `ping` answers a fixed 64-character text (the size of the digest the
// service answers) and does no work, so its figures are those of the
// listener, the HTTP/1 and HTTP/2 sessions and the routing. On Windows
// `start`, `stop` and `logs` are the service's own handlers (verification,
// launch, capture into the log ring), so that start latency and memory can
// be measured without the service control manager; elsewhere they answer an
// empty text.
//
// Like the service's runtime, connections run on one worker thread per
// logical processor unless `threads` says otherwise.

#include "http/server.h"
#include "service/hub/router.h"
#include "service/hub/text_reply.h"
#ifdef _WIN32
#include "service/hub/handlers.h"
#endif

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* PingText = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

http::Handler fixed_router() {
#ifdef _WIN32
    return hub::make_router(
        hub::RouteHandlers{[] { return hub::text_reply(PingText); }, hub::handle_start, hub::handle_stop,
                           hub::handle_logs, {}});
#else
    return hub::make_router(hub::RouteHandlers{
        [] { return hub::text_reply(PingText); },
        [](hub::StartParams) { return hub::text_reply(""); },
        [] { return hub::text_reply(""); },
        [] { return hub::text_reply(""); },
        {},
    });
#endif
}

asio::awaitable<void> accept_forever(asio::ip::tcp::acceptor& acceptor, http::Handler handler) {
    for (;;) {
        asio::ip::tcp::socket socket(acceptor.get_executor());
        if (co_await http::accept_connection(acceptor, socket)) continue;
        std::error_code ignored;
        socket.set_option(asio::ip::tcp::no_delay(true), ignored);
        asio::co_spawn(acceptor.get_executor(), http::serve_connection(std::move(socket), handler), asio::detached);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: kestova_bench_server <port> [threads]\n");
        return 2;
    }
    const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
    const unsigned threads = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2]))
                                      : std::max(1u, std::thread::hardware_concurrency());
    asio::io_context io(static_cast<int>(threads));
    asio::ip::tcp::acceptor acceptor(io);
    if (auto error = http::open_listener(acceptor, {asio::ip::address_v4::loopback(), port}, 1024)) {
        std::fprintf(stderr, "cannot listen on 127.0.0.1:%u: %s\n", port, error.message().c_str());
        return 1;
    }
    asio::co_spawn(io, accept_forever(acceptor, fixed_router()), asio::detached);
    std::vector<std::thread> workers;
    for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&io] { io.run(); });
    io.run();
    for (auto& worker : workers) worker.join();
}
