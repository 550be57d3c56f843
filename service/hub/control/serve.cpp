#include "service/hub/control/serve.h"

#include "http/server.h"
#include "service/hub/control/foreign_request.h"
#include "service/hub/control/handlers.h"
#include "service/hub/control/start_params.h"
#include "service/hub/control/text_reply.h"
#include "service/hub/fatal.h"
#include "service/hub/process/allowed_digest.h"
#ifdef _WIN32
#include "win/error_text.h"
#endif

#include <asio/this_coro.hpp>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace service::hub::control {
namespace {

http::Reply handle_ping() { return text_reply(std::string(process::AllowedDigest)); }

asio::ip::tcp::endpoint control_endpoint() { return {asio::ip::address_v4::loopback(), ControlPort}; }

std::string system_text(const std::error_code& error) {
#ifdef _WIN32
    return win::system_error_text(static_cast<DWORD>(error.value()));
#else
    return error.message() + " (os error " + std::to_string(error.value()) + ")";
#endif
}

std::string bind_failure_report(const asio::ip::tcp::endpoint& endpoint, const std::error_code& error) {
    return "error binding to " + endpoint.address().to_string() + ":" + std::to_string(endpoint.port()) +
           ": error creating server listener: " + system_text(error);
}

}  // namespace

std::string bind_failure_report(const std::error_code& error) { return bind_failure_report(control_endpoint(), error); }

http::Application control_application(RouteHandlers handlers, std::uint16_t port, std::size_t budget) {
    // What any route reads: the layer keeps no other field of a request.
    std::vector<http::FieldRule> fields_read = foreign_request_fields(port);
    fields_read.push_back(http::FieldRule{std::string(StartParamsField), http::FieldRule::Keep::First});
    http::Application application(make_router(std::move(handlers), port), std::move(fields_read));
    application.budget = std::make_shared<http::MemoryBudget>(budget);
    return application;
}

http::Application control_router(const BlockingExecutors& blocking, std::uint16_t port) {
    return control_application(RouteHandlers{handle_ping, handle_start, handle_stop, handle_logs, blocking}, port);
}

asio::awaitable<void> serve(BlockingExecutors blocking) { co_await serve_at(control_endpoint(), std::move(blocking)); }

asio::awaitable<void> serve_at(asio::ip::tcp::endpoint endpoint, BlockingExecutors blocking) {
    asio::ip::tcp::acceptor acceptor(co_await asio::this_coro::executor);
    if (auto error = http::open_listener(acceptor, endpoint, ListenBacklog)) {
        fatal(bind_failure_report(endpoint, error));
    }
    // The port the listener was bound to: the one a request's Host and
    // Origin must name (the endpoint's own when it asked for port 0).
    std::error_code error;
    const std::uint16_t port = acceptor.local_endpoint(error).port();
    if (error) fatal(bind_failure_report(endpoint, error));
    co_await http::accept_loop(acceptor, control_router(blocking, port));
}

}  // namespace service::hub::control
