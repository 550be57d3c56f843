#pragma once
// The reply shape of every handler: status 200, one Content-Type
// "text/plain; charset=utf-8", the text as the body.

#include "http/message.h"

#include <string>

namespace service::hub::control {

inline http::Reply text_reply(std::string text) {
    // Built in place: a braced header list would be copied, string by string.
    http::Reply reply;
    reply.headers.push_back(http::Header{"content-type", "text/plain; charset=utf-8"});
    reply.body = std::move(text);
    return reply;
}

}  // namespace service::hub::control
