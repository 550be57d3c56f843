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

http::Application control_router(const BlockingExecutors& blocking) {
    // What any route reads: the layer keeps no other field of a request.
    std::vector<std::string> fields_read(ForeignRequestFields.begin(), ForeignRequestFields.end());
    fields_read.emplace_back(StartParamsField);
    http::Application application(
        make_router(RouteHandlers{handle_ping, handle_start, handle_stop, handle_logs, blocking}),
        std::move(fields_read));
    application.budget = std::make_shared<http::MemoryBudget>(ClientMemoryBudget);
    return application;
}

asio::awaitable<void> serve(BlockingExecutors blocking) { co_await serve_at(control_endpoint(), std::move(blocking)); }

asio::awaitable<void> serve_at(asio::ip::tcp::endpoint endpoint, BlockingExecutors blocking) {
    http::Application router = control_router(blocking);
    asio::ip::tcp::acceptor acceptor(co_await asio::this_coro::executor);
    if (auto error = http::open_listener(acceptor, endpoint, ListenBacklog)) {
        fatal(bind_failure_report(endpoint, error));
    }
    co_await http::accept_loop(acceptor, std::move(router));
}

}  // namespace service::hub::control
