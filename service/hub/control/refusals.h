#pragma once
// Why a route turned a request away, how the refusals of all routes combine
// into one, and the reply that the combination yields.

#include "http/message.h"

#include <string>
#include <vector>

namespace service::hub::control {

struct RouteRefusal {
    enum class Kind {
        PathMismatch,        // method matched, first path segment did not; never a reply
        MethodMismatch,      // 405
        ContentTypeRefused,  // 415
        BodyTooLarge,        // 413
        BodyUnreadable,      // 400
        BodyUndecodable,     // 400
        ForeignRequest,      // 403, outranks every other refusal
        Combined,            // two refusals that carry a reply
    };
    Kind kind = Kind::PathMismatch;
    // BodyUnreadable: the transport's description of the failure;
    // BodyUndecodable: the decoder's message with its position;
    // BodyTooLarge: the limit in bytes, in decimal;
    // ForeignRequest: the header that does not name this server.
    std::string detail;
    // Combined only: the newer refusal, then the older one.
    std::vector<RouteRefusal> parts;
};

RouteRefusal make_refusal(RouteRefusal::Kind kind, std::string detail = {});

// Joins the refusal of the route just tried (newer) to the one gathered from
// the routes before it (older). A path mismatch carries no reply and gives
// way to the other refusal.
RouteRefusal combine_refusals(RouteRefusal newer, RouteRefusal older);

// The refusal whose reply is sent: a combination selects among its parts
// recursively, preferring a foreign request's refusal, then anything over a
// 405, then the higher status, the newer on a tie.
const RouteRefusal& select_refusal(const RouteRefusal& refusal);

// The status of the selected refusal; 0 for a path mismatch.
int refusal_status(const RouteRefusal& refusal);

// Status, one content-type "text/plain; charset=utf-8" and the body text of
// the selected refusal. A lone path mismatch has no reply: the route table
// guarantees that some route refuses on its method, so one is fatal.
http::Reply refusal_reply(const RouteRefusal& refusal);

}  // namespace service::hub::control
