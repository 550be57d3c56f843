#pragma once
// The reply shape of every handler: status 200, one Content-Type
// "text/plain; charset=utf-8", the text as the body.

#include "http/message.h"

#include <string>

namespace hub {

inline http::Reply text_reply(std::string text) {
    return http::Reply{200, {{"content-type", "text/plain; charset=utf-8"}}, std::move(text)};
}

}  // namespace hub
