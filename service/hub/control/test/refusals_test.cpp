/*
 * Checks how the refusals of several routes become the one reply a client gets. combine_refusals()
 * joins a newer refusal with what came before, gather() repeats that join in route order, and
 * refusal_reply() picks the winner from the nested result and renders it. The ranking is: a
 * foreign request first, then anything but a method mismatch, then the higher status, then the
 * newer route.
 */
#include "service/hub/control/refusals.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace control = service::hub::control;

namespace {

using control::RouteRefusal;
using Kind = RouteRefusal::Kind;

RouteRefusal refusal(Kind kind, std::string detail = {}) { return control::make_refusal(kind, std::move(detail)); }

// Folds the refusals of the routes in the order they were tried, as the
// router does: each newer one is combined with what was gathered before.
RouteRefusal gather(std::vector<RouteRefusal> in_route_order) {
    // The list must not be empty: front() on an empty vector is undefined. A list of one comes
    // back unchanged.
    RouteRefusal gathered = in_route_order.front();
    // The newer refusal is the first argument; swapping the two would hand ties to the older
    // route.
    for (std::size_t i = 1; i < in_route_order.size(); ++i)
        gathered = control::combine_refusals(in_route_order[i], gathered);
    return gathered;
}

std::string reply_text(const RouteRefusal& r) {
    const http::Reply reply = control::refusal_reply(r);
    return std::to_string(reply.status) + " " + reply.body;
}

TEST(CombineRefusals, PathMismatchGivesWayToTheOther) {
    const auto method = refusal(Kind::MethodMismatch);
    EXPECT_EQ(control::combine_refusals(refusal(Kind::PathMismatch), method).kind, Kind::MethodMismatch);
    EXPECT_EQ(control::combine_refusals(method, refusal(Kind::PathMismatch)).kind, Kind::MethodMismatch);
    EXPECT_EQ(control::combine_refusals(refusal(Kind::PathMismatch), refusal(Kind::PathMismatch)).kind,
              Kind::PathMismatch);
    // Two refusals that both matter become Combined even when their kinds are equal, so the kind
    // no longer names the winner. The later tests compare the rendered reply instead.
    EXPECT_EQ(control::combine_refusals(method, method).kind, Kind::Combined);
}

TEST(SelectRefusal, PrefersAnythingOverMethodThenHigherStatusThenNewer) {
    struct Case {
        RouteRefusal older, newer;
        std::string expected;
    };
    // The first two pairs show 400 beating 405 in either order although 405 is higher; the next
    // two show 415 beating 400 by status, again in either order.
    const std::vector<Case> cases = {
        {refusal(Kind::MethodMismatch), refusal(Kind::BodyUndecodable, "x"), "400 Request body deserialize error: x"},
        {refusal(Kind::BodyUndecodable, "x"), refusal(Kind::MethodMismatch), "400 Request body deserialize error: x"},
        {refusal(Kind::ContentTypeRefused), refusal(Kind::BodyUnreadable, "r"),
         "415 The request's content-type is not supported"},
        {refusal(Kind::BodyUnreadable, "r"), refusal(Kind::ContentTypeRefused),
         "415 The request's content-type is not supported"},
        // A tie goes to the newer (later) route.
        {refusal(Kind::BodyUnreadable, "old"), refusal(Kind::BodyUndecodable, "new"),
         "400 Request body deserialize error: new"},
        {refusal(Kind::MethodMismatch), refusal(Kind::MethodMismatch), "405 HTTP method not allowed"},
    };
    for (const auto& c : cases) {
        // Case lists the older refusal first, while combine_refusals takes the newer one first.
        EXPECT_EQ(reply_text(control::combine_refusals(c.newer, c.older)), c.expected);
    }
}

TEST(SelectRefusal, SelectsWithinNestedCombinationsFirst) {
    // ping 405, start 415, stop 405, logs 405: start's refusal is buried two
    // combinations deep and still wins.
    const auto post_start = gather({refusal(Kind::MethodMismatch), refusal(Kind::ContentTypeRefused),
                                    refusal(Kind::PathMismatch), refusal(Kind::MethodMismatch)});
    // The fold goes 405, then (415, 405), is left as it is by the path mismatch, and ends as (405,
    // (415, 405)). The inner pair yields 415, which then beats the outer 405.
    EXPECT_EQ(reply_text(post_start), "415 The request's content-type is not supported");
    EXPECT_EQ(control::refusal_status(post_start), 415);

    const auto too_large = gather({refusal(Kind::MethodMismatch), refusal(Kind::BodyTooLarge, "1048576"),
                                   refusal(Kind::PathMismatch), refusal(Kind::MethodMismatch)});
    EXPECT_EQ(reply_text(too_large), "413 Request body is too large: the limit is 1048576 bytes");

    const auto get_unknown = gather({refusal(Kind::PathMismatch), refusal(Kind::MethodMismatch),
                                     refusal(Kind::MethodMismatch), refusal(Kind::PathMismatch)});
    // The leading path mismatch was replaced and the trailing one dropped, so two method
    // mismatches are left.
    EXPECT_EQ(reply_text(get_unknown), "405 HTTP method not allowed");
}

TEST(SelectRefusal, AForeignRequestOutranksEveryOther) {
    const std::string refused = "403 Request refused: the Origin header does not name this server";
    for (Kind other : {Kind::MethodMismatch, Kind::ContentTypeRefused, Kind::BodyTooLarge, Kind::BodyUnreadable,
                       Kind::BodyUndecodable}) {
        // 403 is lower than 405, 413 and 415, so status order alone would lose here. Trying both
        // argument orders shows that being newer does not matter either.
        EXPECT_EQ(reply_text(control::combine_refusals(refusal(Kind::ForeignRequest, "Origin"), refusal(other, "x"))),
                  refused);
        EXPECT_EQ(reply_text(control::combine_refusals(refusal(other, "x"), refusal(Kind::ForeignRequest, "Origin"))),
                  refused);
    }
    const auto nested = gather({refusal(Kind::MethodMismatch), refusal(Kind::ForeignRequest, "Origin"),
                                refusal(Kind::ContentTypeRefused), refusal(Kind::BodyTooLarge, "1")});
    EXPECT_EQ(reply_text(nested), refused);
}

TEST(RefusalReply, IsPlainTextWithTheKindsBody) {
    const http::Reply reply = control::refusal_reply(refusal(Kind::BodyUnreadable, "connection lost"));
    EXPECT_EQ(reply.status, 400);
    ASSERT_EQ(reply.headers.size(), 1u);
    EXPECT_EQ(reply.headers[0].name, "content-type");
    EXPECT_EQ(reply.headers[0].value, "text/plain; charset=utf-8");
    EXPECT_EQ(reply.body, "Request body read error: connection lost");
}

}  // namespace
