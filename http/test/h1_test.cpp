// HTTP/1 over real loopback sockets, as raw bytes, so that framing, header
// case and connection close are visible.

#include "http/h1.h"

#include "http/test/test_app.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace http::test {
namespace {

// Each test starts its own server on a loopback port, writes raw request bytes through a client
// and checks the reply bytes or what the handler recorded. The helpers build request text, and the
// table test sends one malformed or well-formed request per connection, then checks whether that
// connection survives. The later tests cover what needs several steps on a connection: pipelining,
// bodies left unread, interim replies and blocked handlers. The journal and gate are shared with
// the handler: a test waits on the journal until a handler reaches a known point, and opens the
// gate to let a blocked one go on.
class Http1 : public ::testing::Test {
protected:
    Journal journal;
    Gate gate;
    // Declared last because its handler is given the journal and the gate: members are destroyed
    // in reverse order, so the server goes first.
    TestServer server{test_handler(journal, gate)};

    // This body runs before any member is destroyed, so a handler still held at the gate after a
    // failed assertion is released while the server, gate and journal exist.
    ~Http1() override { gate.open(); }
};

// One request and the reply it must get. The expected body also gives the expected content-length,
// so a refusal with an empty body must still announce 0.
struct Case {
    const char* reason;
    std::string request;
    std::string status_line;
    std::string body;
    bool closed;
};

// The empty line is added here, so `extra` normally consists of whole field lines, each with its
// own CR LF. Some table rows break that on purpose: an `extra` of a lone CR puts a bare CR right
// before the empty line.
std::string get(const std::string& target, const std::string& extra = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n";
}

// A POST head up to its Host field, then `rest` (more fields, the empty line, the body).
std::string post(const std::string& target, const std::string& rest) {
    // Nothing is appended after `rest`, so a caller may stop in the middle of a field and add the
    // remainder itself, as the tests that compute a Content-Length do.
    return "POST " + target + " HTTP/1.1\r\nHost: x\r\n" + rest;
}

std::string with_fields(std::size_t n) {
    std::string fields;
    // Host is the last of the n fields, so n - 1 are generated: for 100 they are f0 to f98. n must
    // be at least 1, since 0 would wrap around to a huge count.
    for (std::size_t i = 0; i < n - 1; ++i) fields += "f" + std::to_string(i) + ": v\r\n";
    return "GET / HTTP/1.1\r\n" + fields + "Host: x\r\n\r\n";
}

// A request head of exactly `size` bytes, padded in one header value.
std::string head_of_size(std::size_t size) {
    const std::string start = "GET / HTTP/1.1\r\nHost: x\r\nx-pad: ";
    const std::string end = "\r\n\r\n";
    // The fixed parts take 36 bytes, 32 before the padding and 4 after, so a size of 100 gives 64
    // letters. A smaller size than 36 would wrap the unsigned subtraction.
    return start + std::string(size - start.size() - end.size(), 'p') + end;
}

TEST_F(Http1, TableOfSingleExchanges) {
    // The slash counts toward the length: this target has exactly MaxTargetBytes bytes, and the
    // next one has one more.
    const std::string long_target_ok = "/" + std::string(MaxTargetBytes - 1, 'a');
    const std::string long_target_bad = "/" + std::string(MaxTargetBytes, 'a');
    // The limits are tested in pairs, at the largest accepted value and one past it. A body over
    // X-Limit is still answered with 200, because the handler writes that reply itself, but the
    // connection closes. In the chunked row no single chunk exceeds the limit of 4; the sum 3 + 2
    // does.
    const Case cases[] = {
        {"plain GET keeps a 1.1 connection open", get("/x?y=1"), "HTTP/1.1 200 OK", "GET /x?y=1", false},
        {"header values reach the application, trimmed", get("/", "X-Echo:  one  \r\nx-echo: two\r\n"),
         "HTTP/1.1 200 OK", "GET /\none\ntwo", false},
        {"the client asks to close", get("/", "Connection: close\r\n"), "HTTP/1.1 200 OK", "GET /", true},
        {"1.0 closes by default", "GET /old HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK", "GET /old", true},
        {"1.0 keep-alive stays open", "GET /old HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "HTTP/1.1 200 OK",
         "GET /old", false},
        {"content-length body", post("/read", "Content-Length: 5\r\n\r\nhello"), "HTTP/1.1 200 OK", "body:hello",
         false},
        {"chunked body", post("/read", "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"),
         "HTTP/1.1 200 OK", "body:abcde", false},
        {"declared length above the limit", post("/read", "X-Limit: 4\r\nContent-Length: 5\r\n\r\nhello"),
         "HTTP/1.1 200 OK", "too large:4", true},
        {"declared length at the limit", post("/read", "X-Limit: 5\r\nContent-Length: 5\r\n\r\nhello"),
         "HTTP/1.1 200 OK", "body:hello", false},
        {"chunked body above the limit",
         post("/read", "X-Limit: 4\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"),
         "HTTP/1.1 200 OK", "too large:4", true},
        {"malformed chunk size", post("/read", "Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n"), "HTTP/1.1 200 OK",
         "failed:Invalid character in chunk size", true},
        {"target of the longest length", get(long_target_ok), "HTTP/1.1 200 OK", "GET " + long_target_ok, false},
        {"target one byte longer", get(long_target_bad), "HTTP/1.1 414 URI Too Long", "", true},
        {"100 header fields", with_fields(100), "HTTP/1.1 200 OK", "GET /", false},
        {"101 header fields", with_fields(101), "HTTP/1.1 431 Request Header Fields Too Large", "", true},
        {"head of the largest size", head_of_size(MaxHeadBytes), "HTTP/1.1 200 OK", "GET /", false},
        {"head one byte larger", head_of_size(MaxHeadBytes + 1), "HTTP/1.1 431 Request Header Fields Too Large", "",
         true},
        {"header line without a colon", get("/", "no colon here\r\n"), "HTTP/1.1 400 Bad Request", "", true},
        // RFC 9112 sections 3.2 and 2.2: one Host, no bare CR.
        {"1.1 without Host", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", "", true},
        {"1.1 with two Hosts", get("/", "Host: example.org\r\n"), "HTTP/1.1 400 Bad Request", "", true},
        {"1.0 with two Hosts", "GET / HTTP/1.0\r\nHost: x\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request", "", true},
        {"1.0 with one Host", "GET /old HTTP/1.0\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK", "GET /old", true},
        {"bare CR inside a header value", get("/", "X-Echo: a\rb\r\n"), "HTTP/1.1 400 Bad Request", "", true},
        {"bare CR starting a header value", get("/", "X-Echo: \ra\r\n"), "HTTP/1.1 400 Bad Request", "", true},
        {"bare CR ending a header line", get("/", "X-Echo: a\rX-Other: b\r\n"), "HTTP/1.1 400 Bad Request", "", true},
        {"bare CR starting a header line", get("/", "\rX-Other: b\r\n"), "HTTP/1.1 400 Bad Request", "", true},
        {"bare CR ending the request line", "GET / HTTP/1.1\rHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request", "", true},
        {"bare CR before the request line", "\r" + get("/"), "HTTP/1.1 400 Bad Request", "", true},
        {"bare CR before the empty line", get("/", "\r"), "HTTP/1.1 400 Bad Request", "", true},
        {"lines ended by LF alone", "GET / HTTP/1.1\nHost: x\n\n", "HTTP/1.1 400 Bad Request", "", true},
        {"unknown method", "FETCH / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request", "", true},
        {"unsupported version", "GET / HTTP/2.0\r\n\r\n", "HTTP/1.1 400 Bad Request", "", true},
        {"garbage version", "GET / HTTX/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", "", true},
        {"space inside the target", "GET /a b HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request", "", true},
        {"both content-length and chunked",
         post("/read", "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"), "HTTP/1.1 400 Bad Request",
         "", true},
        {"h2c upgrade is ignored",
         get("/up",
             "Connection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\n"
             "HTTP2-Settings: AAMAAABkAARAAAAAAAIAAAAA\r\n"),
         "HTTP/1.1 200 OK", "GET /up", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        // A fresh connection for each row, so that one the server closes or leaves in an odd state
        // cannot affect the next row.
        RawClient client(server.port());
        client.send(c.request);
        const auto r = client.read_response();
        // This ends the whole test, not just the row, because the checks below dereference the
        // reply.
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->status_line, c.status_line);
        EXPECT_EQ(r->body, c.body);
        EXPECT_EQ(r->header("content-length"), std::to_string(c.body.size()));
        EXPECT_TRUE(is_imf_fixdate(r->header("date"))) << r->header("date");
        if (c.closed) {
            EXPECT_TRUE(client.closed_by_server());
        } else {
            // Still usable: a second request on the same connection.
            client.send(get("/again"));
            // A correct answer here also shows that the first request was consumed to its exact
            // end: leftover body or header bytes would have been parsed as the start of this one.
            const auto again = client.read_response();
            ASSERT_TRUE(again.has_value());
            EXPECT_EQ(again->body, "GET /again");
        }
    }
}

TEST_F(Http1, ReplyHeadersAreLowerCaseInOrder) {
    RawClient client(server.port());
    client.send(get("/"));
    const auto r = client.read_response();
    ASSERT_TRUE(r.has_value());
    // The count is asserted first, so that the indexing below stays in range and an extra header
    // fails the test. Names are compared exactly, which is what pins their case.
    ASSERT_EQ(r->headers.size(), 3u);
    EXPECT_EQ(r->headers[0], (std::pair<std::string, std::string>("content-type", "text/plain")));
    EXPECT_EQ(r->headers[1].first, "content-length");
    EXPECT_EQ(r->headers[2].first, "date");
}

TEST_F(Http1, RequestCarriesItsHost) {
    RawClient client(server.port());
    // The second request has no Host, which only 1.0 permits. It must come last, since a 1.0
    // request without keep-alive closes the connection.
    client.send("GET /where HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\nGET /where HTTP/1.0\r\n\r\n");
    for (const std::string_view expected : {"authority <none> host 127.0.0.1:1", "authority <none> host <none>"}) {
        const auto r = client.read_response();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->body, expected);
    }
}

TEST_F(Http1, PipelinedRequestsAreAnsweredInOrder) {
    RawClient client(server.port());
    // The handler does not read the chunked body sent to /ignored, so the server has to get past
    // it, up to the final zero chunk, before it can find the request for /two.
    client.send(get("/one") + post("/read", "Content-Length: 3\r\n\r\nabc") +
                post("/ignored", "Transfer-Encoding: chunked\r\n\r\n4\r\nskip\r\n0\r\n\r\n") + get("/two") +
                "GET /last HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    for (const char* expected : {"GET /one", "body:abc", "POST /ignored", "GET /two", "GET /last"}) {
        const auto r = client.read_response();
        ASSERT_TRUE(r.has_value()) << expected;
        EXPECT_EQ(r->body, expected);
    }
    EXPECT_TRUE(client.closed_by_server());
}

TEST_F(Http1, UnreadBodyIsSkippedEvenWhenItArrivesLater) {
    RawClient client(server.port());
    // The reply comes before the body is sent; the body must not be taken
    // for the next request.
    const std::string body_like_a_request = get("/fake");
    // The helper's text stops after the field name, and the length and empty line are added here.
    // For /fake the body is 31 bytes long.
    client.send(post("/ignored", "Content-Length: ") + std::to_string(body_like_a_request.size()) + "\r\n\r\n");
    auto r = client.read_response();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, "POST /ignored");
    // The body and a real request arrive together. Had the server not kept count of the 31 bytes
    // still owed, the next reply would be for /fake.
    client.send(body_like_a_request + get("/real"));
    r = client.read_response();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, "GET /real");
}

TEST_F(Http1, BigUnreadBodyIsDiscarded) {
    RawClient client(server.port());
    const std::string body(3 * 1024 * 1024, 'b');
    // The client reads nothing until all 3 MiB are sent, so the server must go on taking in body
    // bytes that its handler never asked for.
    client.send(post("/ignored", "Content-Length: ") + std::to_string(body.size()) + "\r\n\r\n" + body + get("/after"));
    for (const char* expected : {"POST /ignored", "GET /after"}) {
        const auto r = client.read_response();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->body, expected);
    }
}

TEST_F(Http1, ContinueIsSentWhenTheBodyIsRead) {
    RawClient client(server.port());
    client.send(post("/read", "Expect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
    // The interim reply is exactly 25 bytes: 21 for the status line and 4 for the two line ends.
    // The body is held back until it arrives, so a server that waited for the body first would
    // fail here.
    EXPECT_EQ(client.read_exactly(25), "HTTP/1.1 100 Continue\r\n\r\n");
    client.send("data");
    const auto r = client.read_response();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(r->body, "body:data");
    client.send(get("/next"));
    ASSERT_TRUE(client.read_response().has_value());
}

TEST_F(Http1, NoContinueForAnUnreadBodyAndTheConnectionCloses) {
    RawClient client(server.port());
    // The four body bytes are never sent. Without a 100 reply the server cannot know whether the
    // client will still send them, so the next bytes would be ambiguous and the connection has to
    // end.
    client.send(post("/ignored", "Expect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
    const auto r = client.read_response();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(r->body, "POST /ignored");
    EXPECT_TRUE(client.closed_by_server());
}

TEST_F(Http1, NoContinueWhenTheDeclaredBodyIsTooLarge) {
    RawClient client(server.port());
    // The declared 4 exceeds the limit of 3, so the refusal needs only the head. A 100 reply would
    // show up as the first status line read below.
    client.send(post("/read", "X-Limit: 3\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
    const auto r = client.read_response();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(r->body, "too large:3");
    EXPECT_TRUE(client.closed_by_server());
}

TEST_F(Http1, HeadCarriesTheLengthButNoBody) {
    RawClient client(server.port());
    client.send("HEAD /h HTTP/1.1\r\nHost: x\r\n\r\n" + get("/after"));
    // The flag is needed because the reply announces 7 bytes that never follow; a reader going by
    // the length would swallow the start of the next reply.
    const auto head = client.read_response(/*head_request=*/true);
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->header("content-length"), std::to_string(std::string("HEAD /h").size()));
    // The next bytes are the next reply, so no body bytes were sent.
    const auto next = client.read_response();
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(next->body, "GET /after");
}

TEST_F(Http1, PeerClosingMidBodyFailsTheRead) {
    RawClient client(server.port());
    client.send(post("/read", "Content-Length: 10\r\n\r\nabc"));
    // Only the sending side is closed, after 3 of the 10 declared bytes. The outcome is read from
    // the journal, as it is the handler's read that must fail.
    client.shutdown_send();
    EXPECT_EQ(journal.wait_for("failed:"), "failed:connection closed before the end of the body");
}

TEST_F(Http1, RequestSentByteByByte) {
    RawClient client(server.port());
    const std::string request = post("/read", "X-Echo: a\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n");
    // Reads on the server can now end anywhere, even inside a CR LF pair or a chunk size, so
    // parsing has to resume from any point.
    for (char c : request) client.send(std::string(1, c));
    const auto r = client.read_response();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, "body:x");
}

TEST_F(Http1, BlockedHandlerDoesNotStopAnotherConnection) {
    RawClient blocked(server.port());
    blocked.send(get("/block"));
    // Without this wait the second request might be answered before the first handler blocks, and
    // the test would prove nothing.
    journal.wait_for("blocked");
    RawClient other(server.port());
    other.send(get("/free"));
    const auto r = other.read_response();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, "GET /free");
    // Opened only after the other connection has its answer, which shows that the answer did not
    // depend on the blocked handler finishing.
    gate.open();
    const auto late = blocked.read_response();
    ASSERT_TRUE(late.has_value());
    EXPECT_EQ(late->body, "unblocked");
}

}  // namespace
}  // namespace http::test
