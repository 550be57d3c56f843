#pragma once
// The control interface's real route table and body filter, with handlers
// that stand in for the Windows-only ones: each answers at once with a text
// reply, as the real ones do, without touching processes or files. `start`
// and `stop` run where the service runs them: on the start queue's threads
// and on a thread of their own.

#include "http/message.h"
#include "service/hub/control/router.h"
#include "service/hub/control/serve.h"
#include "service/windows/blocking.h"

#include <cstddef>
#include <memory>
#include <string>

namespace fuzz {

inline http::Reply text_reply(std::string body) {
    return http::Reply{200, {{"content-type", "text/plain; charset=utf-8"}}, std::move(body), {}};
}

// The logs reply as the real handler sends it: the entries as shared texts
// behind an empty body of its own.
inline http::Reply shared_logs_reply() {
    http::Reply reply{200, {{"content-type", "text/plain"}}, "", {}};
    for (const char* piece : {"line 1\n", "\n", "line 2\n"}) {
        reply.shared_body.push_back(std::make_shared<const std::string>(piece));
    }
    return reply;
}

// The control interface's application as the service builds it (its routes,
// the fields they read as the layer keeps them) over these handlers, with a
// budget small enough that a few connections fill it.
inline constexpr std::size_t FuzzBudget = 48 * 1024;

inline http::Application control_application() {
    service::hub::control::RouteHandlers handlers;
    handlers.ping = [] { return text_reply(std::string(64, '0')); };
    handlers.start = [](service::hub::control::StartParams params, const http::RequestLife&) {
        return text_reply(params.path + "\n" + params.arg);
    };
    handlers.stop = [] { return text_reply(""); };
    handlers.logs = shared_logs_reply;
    // The service's own executors: starts and stops each wait in their queue
    // and run on its threads.
    handlers.blocking = {service::windows::start_queue_executor(), service::windows::stop_queue_executor()};
    return service::hub::control::control_application(std::move(handlers), service::hub::control::ControlPort,
                                                      FuzzBudget);
}

}  // namespace fuzz
