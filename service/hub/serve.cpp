#include "service/hub/serve.h"

#include "http/server.h"
#include "service/hub/allowed_digest.h"
#include "service/hub/fatal.h"
#include "service/hub/handlers.h"
#include "service/hub/router.h"
#include "service/hub/text_reply.h"
#include "win/error_text.h"

#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>

namespace hub {
namespace {

http::Reply handle_ping() {
    return text_reply(std::string(AllowedDigest));
}

asio::ip::tcp::endpoint control_endpoint() {
    return {asio::ip::address_v4::loopback(), ControlPort};
}

}  // namespace

std::string bind_failure_report(const std::error_code& error) {
    const auto endpoint = control_endpoint();
    return "error binding to " + endpoint.address().to_string() + ":" + std::to_string(endpoint.port()) +
           ": error creating server listener: " + win::system_error_text(static_cast<DWORD>(error.value()));
}

http::Handler control_router(asio::any_io_executor blocking) {
    return make_router(RouteHandlers{handle_ping, handle_start, handle_stop, handle_logs, std::move(blocking)});
}

asio::awaitable<void> serve(std::vector<asio::any_io_executor> connection_executors,
                            asio::any_io_executor blocking_executor) {
    http::Handler router = control_router(std::move(blocking_executor));
    asio::ip::tcp::acceptor acceptor(co_await asio::this_coro::executor);
    if (auto error = http::open_listener(acceptor, control_endpoint(), ListenBacklog)) {
        fatal(bind_failure_report(error));
    }
    co_await http::accept_loop(acceptor, std::move(connection_executors), std::move(router));
}

}  // namespace hub
