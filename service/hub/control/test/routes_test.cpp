/*
 * Sends requests with fake bodies through the whole router and checks which route answers, or
 * which refusal is left when none does. The handlers reply with their own names, so the reply text
 * shows where a request went, and FakeBody counts reads, which shows whether a route touched the
 * body. RouteCase rows feed the parameterized test; the plain tests cover refused bodies, the
 * order of the table and the path helpers.
 */
#include "service/hub/control/router.h"

#include "http/test_kit/fake_body.h"
#include "service/hub/control/text_reply.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace control = service::hub::control;

namespace {

using http::test_kit::FakeBody;
using http::test_kit::run;

// Handlers that name themselves in their reply; start also echoes its params.
control::RouteHandlers naming_handlers() {
    return control::RouteHandlers{
        [] { return control::text_reply("ping"); },
        [](const control::StartParams& p, const http::RequestLife&) {
            return control::text_reply("start " + p.path + "|" + p.arg);
        },
        [] { return control::text_reply("stop"); },
        [] { return control::text_reply("logs"); },
        {},
    };
}

struct RouteCase {
    std::string method;
    std::string target;
    std::string expected;  // status and body
    int reads = 0;         // how often the body was read
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// RouteCase; without it a failing row would be printed as raw bytes.
void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.method << ' ' << c.target; }

class Routing : public testing::TestWithParam<RouteCase> {};

TEST_P(Routing, PicksTheRouteOrTheRefusal) {
    const http::Handler router = control::make_router(naming_handlers(), 0);
    // Each row is sent with an accepted content type and a decodable body, so a 405 can come from
    // nothing but the method and path tests.
    const http::Request request{GetParam().method, GetParam().target, {{"content-type", "application/json"}}};
    FakeBody body{http::BodyResult{std::string(R"({"path":"a","arg":"b"})")}};
    const http::Reply reply = run(router(request, body));
    EXPECT_EQ(std::to_string(reply.status) + " " + reply.body, GetParam().expected);
    EXPECT_EQ(body.reads, GetParam().reads);
    ASSERT_EQ(reply.headers.size(), 1u);
    EXPECT_EQ(reply.headers[0].value, "text/plain; charset=utf-8");
}

const std::string MethodNotAllowed = "405 HTTP method not allowed";

INSTANTIATE_TEST_SUITE_P(
    Accepted, Routing,
    testing::Values(RouteCase{"GET", "/ping", "200 ping"}, RouteCase{"GET", "/ping/", "200 ping"},
                    RouteCase{"GET", "/ping/anything/else", "200 ping"}, RouteCase{"GET", "/ping?x=1", "200 ping"},
                    RouteCase{"GET", "http://127.0.0.1:47890/ping?x=1", "200 ping"},
                    RouteCase{"POST", "/start", "200 start a|b", 1},
                    RouteCase{"POST", "/start/extra", "200 start a|b", 1},
                    // The body of stop is never read.
                    RouteCase{"POST", "/stop", "200 stop"}, RouteCase{"POST", "/stop/x?y", "200 stop"},
                    RouteCase{"GET", "/logs", "200 logs"}, RouteCase{"GET", "/logs?n=5", "200 logs"}));

// Matching is exact: case counts in method and segment, %70 is not decoded, and HEAD does not
// stand in for GET. An unknown path gives 405, not 404: for GET /status, ping and logs refuse the
// path, start and stop refuse the method, and path mismatches give way.
INSTANTIATE_TEST_SUITE_P(
    Refused, Routing,
    testing::Values(RouteCase{"GET", "/Ping", MethodNotAllowed}, RouteCase{"GET", "/PING", MethodNotAllowed},
                    RouteCase{"GET", "/pingx", MethodNotAllowed}, RouteCase{"GET", "//ping", MethodNotAllowed},
                    RouteCase{"GET", "/", MethodNotAllowed}, RouteCase{"GET", "", MethodNotAllowed},
                    RouteCase{"GET", "/status", MethodNotAllowed}, RouteCase{"POST", "/status", MethodNotAllowed},
                    RouteCase{"GET", "/%70ing", MethodNotAllowed},
                    RouteCase{"GET", "http://127.0.0.1:47890", MethodNotAllowed},
                    RouteCase{"HEAD", "/ping", MethodNotAllowed}, RouteCase{"HEAD", "/logs", MethodNotAllowed},
                    RouteCase{"POST", "/ping", MethodNotAllowed}, RouteCase{"DELETE", "/ping", MethodNotAllowed},
                    RouteCase{"get", "/ping", MethodNotAllowed}, RouteCase{"OPTIONS", "*", MethodNotAllowed},
                    // The method test comes first: GET /start never reads its body.
                    RouteCase{"GET", "/start", MethodNotAllowed}, RouteCase{"GET", "/stop", MethodNotAllowed},
                    RouteCase{"POST", "/logs", MethodNotAllowed}));

TEST(Routing, BodyRefusalsOutrankTheOtherRoutes405) {
    const http::Handler router = control::make_router(naming_handlers(), 0);
    const http::Request plain{"POST", "/start", {{"content-type", "text/plain"}}};
    FakeBody valid{http::BodyResult{std::string(R"({"path":"a","arg":"b"})")}};
    const http::Reply refused = run(router(plain, valid));
    EXPECT_EQ(refused.status, 415);
    EXPECT_EQ(valid.reads, 0);

    // A request without a content-type header is accepted, so this one gets as far as decoding.
    // The resulting 400 must win although ping and logs refuse the method with 405.
    const http::Request json{"POST", "/start", {}};
    FakeBody broken{http::BodyResult{std::string("{}")}};
    const http::Reply undecodable = run(router(json, broken));
    EXPECT_EQ(std::to_string(undecodable.status) + " " + undecodable.body,
              "400 Request body deserialize error: missing field `path` at line 1 column 2");
}

// The order decides more than lookup: refusals are gathered in it, and a tie goes to the later
// route.
TEST(Routing, RouteTableIsInOrder) {
    const control::RouteTable table = control::make_route_table(naming_handlers());
    std::vector<std::string> seen;
    for (const auto& route : table) seen.push_back(route.method + " " + route.segment);
    // The extra parentheses keep the macro from splitting the braced list at its commas.
    EXPECT_EQ(seen, (std::vector<std::string>{"GET ping", "POST start", "POST stop", "GET logs"}));
}

TEST(RequestPath, DropsQueryAndAuthority) {
    EXPECT_EQ(control::request_path("/a/b?c=/d"), "/a/b");
    EXPECT_EQ(control::request_path("http://h:1/a?x"), "/a");
    EXPECT_EQ(control::request_path("http://h:1?x"), "");
    EXPECT_EQ(control::first_segment("/a/b"), "a");
    // One leading slash is removed, so the second one ends an empty segment. That is why the
    // router refuses //ping instead of treating it as /ping.
    EXPECT_EQ(control::first_segment("//a"), "");
    EXPECT_EQ(control::first_segment("a"), "a");
}

#if GTEST_HAS_DEATH_TEST
TEST(RouteTableDeathTest, SegmentMustBeOneNonEmptySegment) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The empty pattern matches any output, so the death itself is what is checked. A segment with
    // a slash could never equal what first_segment returns, and an empty one would match the path
    // "/".
    EXPECT_DEATH(control::make_route("GET", "a/b", {}), "");
    EXPECT_DEATH(control::make_route("GET", "", {}), "");
}
#endif

}  // namespace
