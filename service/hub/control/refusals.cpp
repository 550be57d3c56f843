#include "service/hub/control/refusals.h"

#include "service/hub/fatal.h"

#include <utility>

namespace service::hub::control {

namespace {

using Kind = RouteRefusal::Kind;

int own_status(Kind kind) {
    switch (kind) {
    case Kind::MethodMismatch: return 405;
    case Kind::ContentTypeRefused: return 415;
    case Kind::BodyTooLarge: return 413;
    case Kind::BodyUnreadable:
    case Kind::BodyUndecodable: return 400;
    case Kind::ForeignRequest: return 403;
    case Kind::PathMismatch:
    case Kind::Combined: break;
    }
    return 0;
}

std::string body_text(const RouteRefusal& refusal) {
    switch (refusal.kind) {
    case Kind::MethodMismatch: return "HTTP method not allowed";
    case Kind::ContentTypeRefused: return "The request's content-type is not supported";
    case Kind::BodyTooLarge: return "Request body is too large: the limit is " + refusal.detail + " bytes";
    case Kind::BodyUnreadable: return "Request body read error: " + refusal.detail;
    case Kind::BodyUndecodable: return "Request body deserialize error: " + refusal.detail;
    case Kind::ForeignRequest: return "Request refused: the " + refusal.detail + " header does not name this server";
    case Kind::PathMismatch:
    case Kind::Combined: break;
    }
    return {};
}

}  // namespace

RouteRefusal make_refusal(Kind kind, std::string detail) { return RouteRefusal{kind, std::move(detail), {}}; }

RouteRefusal combine_refusals(RouteRefusal newer, RouteRefusal older) {
    if (newer.kind == Kind::PathMismatch) return older;
    if (older.kind == Kind::PathMismatch) return newer;
    RouteRefusal combined{Kind::Combined, {}, {}};
    combined.parts.push_back(std::move(newer));
    combined.parts.push_back(std::move(older));
    return combined;
}

const RouteRefusal& select_refusal(const RouteRefusal& refusal) {
    if (refusal.kind != Kind::Combined || refusal.parts.size() != 2) return refusal;
    const RouteRefusal& newer = select_refusal(refusal.parts[0]);
    const RouteRefusal& older = select_refusal(refusal.parts[1]);
    if (newer.kind == Kind::ForeignRequest) return newer;
    if (older.kind == Kind::ForeignRequest) return older;
    const int n = own_status(newer.kind);
    const int o = own_status(older.kind);
    if (o == 405) return newer;
    if (n == 405) return older;
    if (n < o) return older;
    return newer;
}

int refusal_status(const RouteRefusal& refusal) { return own_status(select_refusal(refusal).kind); }

http::Reply refusal_reply(const RouteRefusal& refusal) {
    const RouteRefusal& selected = select_refusal(refusal);
    const int status = own_status(selected.kind);
    if (status == 0) fatal("route refusal without a reply: no route refused the request on its method");
    return http::Reply{status, {{"content-type", "text/plain; charset=utf-8"}}, body_text(selected), {}};
}

}  // namespace service::hub::control
