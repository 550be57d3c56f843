// Requests made by web pages: what the router accepts and refuses on Host,
// :authority and Origin, and that such a refusal comes before every route.

#include "service/hub/control/foreign_request.h"

#include "http/application.h"
#include "http/test_kit/fake_body.h"
#include "service/hub/control/router.h"
#include "service/hub/control/text_reply.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace control = service::hub::control;

namespace {

using http::test_kit::FakeBody;
using http::test_kit::run;

// The expected texts have the form outcome() builds: status, one space, then the whole body. They
// are compared for equality, so a change of a single character in a refusal's wording fails the
// rows that expect it.
const std::string Host = "403 Request refused: the Host header does not name this server";
const std::string Authority = "403 Request refused: the :authority header does not name this server";
const std::string Origin = "403 Request refused: the Origin header does not name this server";
const std::string Served = "200 ping";

// One row of the table: a GET /ping described by its fields, the port the router is built for, and
// the verdict.
struct Case {
    const char* reason;
    // Order and repeats matter here: several rows send the same field more than once to check that
    // one bad value among good ones decides.
    std::vector<http::Header> headers;
    // Empty means the request carried no :authority at all, which is accepted, as is a missing
    // Host.
    std::optional<std::string> authority;
    std::uint16_t port;
    std::string expected;  // status and body
};

// Sends one request through a router built for this call alone, and flattens the reply into a
// string such as "200 ping". The caller keeps the body, so it can look afterwards at how often it
// was read.
std::string outcome(const http::Request& request, std::uint16_t port, const control::RouteHandlers& handlers,
                    FakeBody& body) {
    // The router is a temporary that lives until the end of this full expression, so run() has
    // finished with it before it is destroyed. Keep the call and run() in one statement.
    const http::Reply reply = run(control::make_router(handlers, port)(request, body));
    EXPECT_EQ(reply.headers.size(), 1u);
    // EXPECT_EQ does not end the function, so a reply without headers would otherwise be indexed
    // out of range.
    if (!reply.headers.empty()) {
        EXPECT_EQ(reply.headers[0].value, "text/plain; charset=utf-8");
    }
    return std::to_string(reply.status) + " " + reply.body;
}

// The fields of a request as the HTTP layer keeps them for the routes, by
// the rules foreign_request_fields gives it.
std::vector<http::Header> as_kept(const std::vector<http::Header>& sent, std::uint16_t port) {
    // The rules depend on the port, so they must be made for the same port as the router that
    // later judges the kept fields.
    const std::vector<http::FieldRule> rules = control::foreign_request_fields(port);
    std::vector<http::Header> kept;
    for (const http::Header& h : sent) {
        for (const http::FieldRule& rule : rules) {
            // Both calls see what has been kept so far, so the fields have to be offered in the
            // order sent. A field whose name matches no rule is dropped. Names are compared
            // exactly, which is why the tables write them in lower case.
            if (rule.name == h.name && http::wants_field(kept, rule, h.name)) http::keep_field(kept, rule, h.name, h.value);
        }
    }
    return kept;
}

// Judges each row twice, first with the fields as sent and then as as_kept() reduces them, and
// expects the same reply both times.
TEST(ForeignRequest, TableOfHostAuthorityAndOrigin) {
    const Case cases[] = {
        {"HTTP/1.0 without Host", {}, {}, 47890, Served},
        {"Host 127.0.0.1", {{"host", "127.0.0.1"}}, {}, 47890, Served},
        {"Host with the listener's port", {{"host", "127.0.0.1:47890"}}, {}, 47890, Served},
        {"Host localhost in mixed case", {{"host", "LocalHost"}}, {}, 47890, Served},
        {"Host localhost with the port", {{"host", "localhost:47890"}}, {}, 47890, Served},
        {"a test server's own port", {{"host", "127.0.0.1:50123"}}, {}, 50123, Served},
        {"another port", {{"host", "127.0.0.1:47891"}}, {}, 47890, Host},
        {"the service's port on a test server", {{"host", "localhost:47890"}}, {}, 50123, Host},
        {"a port when the listener's is unknown", {{"host", "127.0.0.1:0"}}, {}, 0, Host},
        {"a foreign name", {{"host", "evil.test"}}, {}, 47890, Host},
        {"a rebound name with the port", {{"host", "rebind.test:47890"}}, {}, 47890, Host},
        {"another loopback address", {{"host", "127.0.0.2:47890"}}, {}, 47890, Host},
        {"127.1, the same address spelt short", {{"host", "127.1:47890"}}, {}, 47890, Host},
        {"IPv6 loopback", {{"host", "[::1]:47890"}}, {}, 47890, Host},
        {"localhost with a final dot", {{"host", "localhost."}}, {}, 47890, Host},
        {"a name that starts like localhost", {{"host", "localhost.evil.test"}}, {}, 47890, Host},
        {"an empty port", {{"host", "127.0.0.1:"}}, {}, 47890, Host},
        {"a port with a leading zero", {{"host", "127.0.0.1:047890"}}, {}, 47890, Host},
        {"an empty Host", {{"host", ""}}, {}, 47890, Host},
        {":authority with the port", {}, "127.0.0.1:47890", 47890, Served},
        {":authority localhost", {}, "localhost", 47890, Served},
        {"a foreign :authority", {}, "evil.test:47890", 47890, Authority},
        {"HTTP/2 host without :authority", {{"host", "evil.test"}}, {}, 47890, Host},
        {"HTTP/2 host that disagrees with :authority", {{"host", "evil.test"}}, "127.0.0.1", 47890, Host},
        {"the listener's own origin", {{"host", "127.0.0.1"}, {"origin", "http://127.0.0.1:47890"}}, {}, 47890, Served},
        {"its localhost origin, upper case", {{"origin", "HTTP://LOCALHOST:47890"}}, {}, 47890, Served},
        {"a test server's own origin", {{"origin", "http://localhost:50123"}}, {}, 50123, Served},
        {"a page of another origin",
         {{"host", "127.0.0.1:47890"}, {"origin", "http://evil.test:8000"}},
         {},
         47890,
         Origin},
        {"an opaque origin", {{"origin", "null"}}, {}, 47890, Origin},
        {"an origin without the port", {{"origin", "http://127.0.0.1"}}, {}, 47890, Origin},
        {"an origin with another port", {{"origin", "http://127.0.0.1:8000"}}, {}, 47890, Origin},
        {"an https origin", {{"origin", "https://127.0.0.1:47890"}}, {}, 47890, Origin},
        {"an origin with a path", {{"origin", "http://127.0.0.1:47890/"}}, {}, 47890, Origin},
        {"an empty origin", {{"origin", ""}}, {}, 47890, Origin},
        {"a second Origin of another page",
         {{"origin", "http://127.0.0.1:47890"}, {"origin", "null"}},
         {},
         47890,
         Origin},
        {"a rebound page: Host is named first",
         {{"origin", "http://rebind.test:47890"}, {"host", "rebind.test:47890"}},
         {},
         47890,
         Host},
        {":authority is named before Origin", {{"origin", "null"}}, "evil.test", 47890, Authority},
        {"HTTP/2 hosts where a later one names another server",
         {{"host", "127.0.0.1"}, {"host", "localhost:47890"}, {"host", "evil.test"}, {"host", "127.0.0.1"}},
         {},
         47890,
         Host},
        {"HTTP/2 hosts that all name this listener", {{"host", "127.0.0.1"}, {"host", "LOCALHOST"}}, {}, 47890, Served},
        {"many own origins, then another page's, then own again",
         {{"origin", "http://127.0.0.1:47890"},
          {"origin", "http://localhost:47890"},
          {"origin", "http://evil.test"},
          {"origin", "http://127.0.0.1:47890"}},
         {},
         47890,
         Origin},
    };
    // Only the ping handler is set, as each row asks for GET /ping; its text is the "ping" in
    // Served.
    const control::RouteHandlers handlers{[] { return control::text_reply("ping"); }, {}, {}, {}, {}};
    for (const Case& c : cases) {
        // Names the row in each failure below, including those reported inside outcome().
        SCOPED_TRACE(c.reason);
        http::Request request{"GET", "/ping", c.headers};
        request.authority = c.authority;
        FakeBody body{http::BodyResult{std::string()}};
        EXPECT_EQ(outcome(request, c.port, handlers, body), c.expected);
        // As the HTTP layer keeps the fields: at most one value each, and
        // the same verdict.
        request.headers = as_kept(c.headers, c.port);
        // One Host and one Origin at the most; :authority is held apart from the headers and does
        // not count.
        EXPECT_LE(request.headers.size(), 2u);
        EXPECT_EQ(outcome(request, c.port, handlers, body), c.expected);
    }
}

// Sends requests that would each end differently at the routes, all with another page's Origin,
// and expects the same Origin refusal for each, with no body read and no handler run.
TEST(ForeignRequest, OutranksEveryRouteRefusalAndRunsNoHandler) {
    struct Attempt {
        // Tells what the request is, with the status in brackets that its route would give if the
        // Origin did not decide first.
        const char* reason;
        std::string method, target, content_type, body;
    };
    const Attempt attempts[] = {
        {"a valid start", "POST", "/start", "application/json", R"({"path":"a","arg":"b"})"},
        {"a start refused on its content-type (415)", "POST", "/start", "text/plain", R"({"path":"a","arg":"b"})"},
        {"a start whose body does not decode (400)", "POST", "/start", "application/json", "{"},
        {"stop", "POST", "/stop", "", ""},
        {"a route's name with the other method (405)", "GET", "/start", "", ""},
        {"no route at all (405)", "DELETE", "/", "", ""},
    };
    // Shared by the handlers, which capture it by reference, and never reset between attempts.
    int ran = 0;
    const control::RouteHandlers counting{
        [&] { return ++ran, control::text_reply("ping"); },
        [&](const control::StartParams&, const http::RequestLife&) { return ++ran, control::text_reply("start"); },
        [&] { return ++ran, control::text_reply("stop"); },
        [&] { return ++ran, control::text_reply("logs"); },
        {},
    };
    for (const Attempt& a : attempts) {
        SCOPED_TRACE(a.reason);
        // The Host is a good one on purpose: a wrong Host is named before the Origin and would
        // hide what is tested here.
        http::Request request{a.method, a.target, {{"host", "127.0.0.1:47890"}, {"origin", "http://evil.test:8000"}}};
        // An empty content_type in the table means that the header is absent, not that it is sent
        // with an empty value.
        if (!a.content_type.empty()) request.headers.push_back({"content-type", a.content_type});
        // Made anew for each attempt, so that reads counts this request alone.
        FakeBody body{http::BodyResult{a.body}};
        EXPECT_EQ(outcome(request, 47890, counting, body), Origin);
        // The refusal must not wait for the body. The start whose body is "{" shows why it
        // matters: reading and decoding that first would lead to a 400 instead.
        EXPECT_EQ(body.reads, 0);
    }
    // Checked once after the loop, so it covers all the attempts together.
    EXPECT_EQ(ran, 0);
}

}  // namespace
