#pragma once
// The control interface's real route table and body filter, with handlers
// that stand in for the Windows-only ones: each answers at once with a text
// reply, as the real ones do, without touching processes or files.

#include "http/message.h"
#include "service/hub/control/router.h"
#include "service/hub/control/serve.h"

#include <string>

namespace fuzz {

inline http::Reply text_reply(std::string body) {
    return http::Reply{200, {{"content-type", "text/plain; charset=utf-8"}}, std::move(body)};
}

inline http::Handler control_handler() {
    service::hub::control::RouteHandlers handlers;
    handlers.ping = [] { return text_reply(std::string(64, '0')); };
    handlers.start = [](service::hub::control::StartParams params) {
        return text_reply(params.path + "\n" + params.arg);
    };
    handlers.stop = [] { return text_reply(""); };
    handlers.logs = [] { return text_reply("line 1\nline 2\n"); };
    return service::hub::control::make_router(std::move(handlers), service::hub::control::ControlPort);
}

}  // namespace fuzz
