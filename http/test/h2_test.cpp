// HTTP/2 by prior knowledge over a loopback socket, driven by nghttp2's
// client session in the test thread.

#include "http/test/test_app.h"

#include "http/byte_stream.h"
#include "http/h2.h"

#include <nghttp2/nghttp2.h>

#include <asio/co_spawn.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace http::test {
namespace {

using test_kit::EndHeadersFlag;
using test_kit::EndStreamFlag;
using test_kit::exchange_frames;
using test_kit::frame;
using test_kit::get_frame;
using test_kit::HeadersFrame;
using test_kit::hpack_literal;
using test_kit::RawOutcome;
using test_kit::request_block;

class Http2 : public ::testing::Test {
protected:
    Journal journal;
    Gate gate;
    TestServer server{test_handler(journal, gate)};
    H2Client client{server.port()};

    ~Http2() override { gate.open(); }
};

TEST_F(Http2, GetMapsRequestAndReply) {
    const auto id = client.submit("GET", "/x?y=1", {{"x-echo", "hello"}});
    ASSERT_TRUE(client.finish(id));
    const StreamResult& r = client.result(id);
    EXPECT_EQ(r.error_code, 0u);
    EXPECT_EQ(r.body, "GET /x?y=1\nhello");
    ASSERT_EQ(r.headers.size(), 4u);
    EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>(":status", "200")));
    EXPECT_EQ(r.headers[1], (std::pair<std::string, std::string>("content-type", "text/plain")));
    EXPECT_EQ(r.headers[2], (std::pair<std::string, std::string>("content-length", std::to_string(r.body.size()))));
    EXPECT_EQ(r.headers[3].first, "date");
    EXPECT_TRUE(is_imf_fixdate(r.headers[3].second));
}

TEST_F(Http2, RequestCarriesItsAuthority) {
    client.authority = "localhost:1";
    const auto with_authority = client.submit("GET", "/where");
    client.authority.reset();
    const auto with_host = client.submit("GET", "/where", {{"host", "127.0.0.1:2"}});
    ASSERT_TRUE(client.finish(with_authority));
    ASSERT_TRUE(client.finish(with_host));
    EXPECT_EQ(client.result(with_authority).body, "authority localhost:1 host <none>");
    EXPECT_EQ(client.result(with_host).body, "authority <none> host 127.0.0.1:2");
}

TEST_F(Http2, RequestNamingNoHostIsResetBeforeTheApplication) {
    // RFC 9113 section 8.3.1: neither :authority nor host. nghttp2 treats
    // the request as malformed; no handler sees a request without a host.
    client.authority.reset();
    const auto id = client.submit("GET", "/where");
    ASSERT_TRUE(client.finish(id));
    EXPECT_EQ(client.result(id).error_code, static_cast<std::uint32_t>(NGHTTP2_PROTOCOL_ERROR));
    EXPECT_EQ(client.result(id).header(":status"), "<none>");
    EXPECT_EQ(client.result(id).body, "");
    client.authority = "x";
    const auto next = client.submit("GET", "/after");
    ASSERT_TRUE(client.finish(next));
    EXPECT_EQ(client.result(next).body, "GET /after");
}

TEST_F(Http2, HeadCarriesTheLengthButNoBody) {
    const auto id = client.submit("HEAD", "/h");
    ASSERT_TRUE(client.finish(id));
    EXPECT_EQ(client.result(id).header("content-length"), std::to_string(std::string("HEAD /h").size()));
    EXPECT_EQ(client.result(id).body, "");
}

TEST_F(Http2, PostBodies) {
    BodySource small{"hello"};
    // Larger than the stream and connection windows: reading it needs the
    // server's window updates.
    BodySource large{std::string(3 * 1024 * 1024 + 7, 'l')};
    BodySource too_large{"12345"};
    const auto a = client.submit("POST", "/read", {}, &small);
    const auto b = client.submit("POST", "/read", {{"x-limit", "4000000"}}, &large);
    const auto c = client.submit("POST", "/read", {{"x-limit", "4"}, {"content-length", "5"}}, &too_large);
    BodySource streamed{"12345"};
    const auto d = client.submit("POST", "/read", {{"x-limit", "4"}}, &streamed);
    ASSERT_TRUE(client.finish(a));
    ASSERT_TRUE(client.finish(b));
    ASSERT_TRUE(client.finish(c));
    ASSERT_TRUE(client.finish(d));
    EXPECT_EQ(client.result(a).body, "body:hello");
    EXPECT_EQ(client.result(b).body, "body:" + large.data);
    EXPECT_EQ(client.result(c).body, "too large:4");
    EXPECT_EQ(client.result(d).body, "too large:4");
}

TEST_F(Http2, UnreadBodiesDoNotStallTheConnection) {
    // Each unread body fills its stream's window; the connection must
    // still carry the next requests.
    std::vector<BodySource> bodies(3, BodySource{std::string(2 * 1024 * 1024, 'u')});
    std::vector<std::int32_t> ids;
    ids.reserve(bodies.size());
    for (BodySource& b : bodies) ids.push_back(client.submit("POST", "/ignored", {}, &b));
    for (auto id : ids) {
        ASSERT_TRUE(client.finish(id));
        EXPECT_EQ(client.result(id).body, "POST /ignored");
    }
    BodySource last{"end"};
    const auto read = client.submit("POST", "/read", {}, &last);
    ASSERT_TRUE(client.finish(read));
    EXPECT_EQ(client.result(read).body, "body:end");
}

TEST_F(Http2, ResetDuringTheBodyFailsTheRead) {
    BodySource partial{"part", 0, /*hold_open=*/true};
    const auto id = client.submit("POST", "/read", {}, &partial);
    ASSERT_TRUE(client.flush());
    client.reset(id);
    ASSERT_TRUE(client.flush());
    EXPECT_EQ(journal.wait_for("failed:"), "failed:stream reset: CANCEL");
    const auto next = client.submit("GET", "/after");
    ASSERT_TRUE(client.finish(next));
    EXPECT_EQ(client.result(next).body, "GET /after");
}

TEST_F(Http2, BlockedHandlerDoesNotStopOtherStreams) {
    const auto blocked = client.submit("GET", "/block");
    ASSERT_TRUE(client.flush());
    journal.wait_for("blocked");
    const auto a = client.submit("GET", "/a");
    const auto b = client.submit("GET", "/b");
    ASSERT_TRUE(client.finish(a));
    ASSERT_TRUE(client.finish(b));
    EXPECT_EQ(client.result(a).body, "GET /a");
    EXPECT_EQ(client.result(b).body, "GET /b");
    EXPECT_FALSE(client.result(blocked).closed);
    gate.open();
    ASSERT_TRUE(client.finish(blocked));
    EXPECT_EQ(client.result(blocked).body, "unblocked");
}

TEST_F(Http2, HandlerBlockingAfterItsBodyDoesNotStopOtherStreams) {
    BodySource body{"b"};
    const auto blocked = client.submit("POST", "/read-then-block", {}, &body);
    ASSERT_TRUE(client.flush());
    journal.wait_for("blocked");
    const auto a = client.submit("GET", "/a");
    ASSERT_TRUE(client.finish(a));
    EXPECT_EQ(client.result(a).body, "GET /a");
    gate.open();
    ASSERT_TRUE(client.finish(blocked));
    EXPECT_EQ(client.result(blocked).body, "unblocked");
}

TEST_F(Http2, ManyConcurrentStreams) {
    std::vector<std::int32_t> ids;
    ids.reserve(50);
    for (int i = 0; i < 50; ++i) ids.push_back(client.submit("GET", "/s" + std::to_string(i)));
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(client.finish(ids[i]));
        EXPECT_EQ(client.result(ids[i]).body, "GET /s" + std::to_string(i));
    }
}

constexpr std::uint32_t LargestId = 0x7fffffff;

// A trailer block that ends the body of `stream`: one field, x-t: 1.
std::string trailers(std::uint32_t stream) {
    return frame(HeadersFrame, EndStreamFlag | EndHeadersFlag, stream,
                 std::string("\x00\x03x-t\x01"
                             "1",
                             7));
}

struct StreamIdCase {
    const char* reason;
    std::string frames;
    bool protocol_error;                          // GOAWAY(PROTOCOL_ERROR) expected
    std::map<std::uint32_t, std::string> bodies;  // otherwise, these replies
};

void PrintTo(const StreamIdCase& c, std::ostream* os) { *os << c.reason; }

class StreamIds : public ::testing::TestWithParam<StreamIdCase> {
protected:
    Journal journal;
    Gate gate;
    TestServer server{test_handler(journal, gate)};
};

TEST_P(StreamIds, HeadersOnAStreamNeverOpenedEndTheConnection) {
    const StreamIdCase& c = GetParam();
    const RawOutcome outcome = exchange_frames(server.port(), c.frames, c.protocol_error ? 99 : c.bodies.size());
    if (c.protocol_error) {
        EXPECT_EQ(outcome.goaway_error, std::optional<std::uint32_t>(NGHTTP2_PROTOCOL_ERROR));
    } else {
        EXPECT_EQ(outcome.goaway_error, std::nullopt);
        EXPECT_EQ(outcome.bodies, c.bodies);
    }
}

INSTANTIATE_TEST_SUITE_P(
    LowerIdentifiers, StreamIds,
    testing::Values(
        StreamIdCase{"stream 3 was skipped when 5 opened", get_frame(5, "/a") + get_frame(3, "/b"), true, {}},
        StreamIdCase{"7 lies in the later of two skips",
                     get_frame(1, "/a") + get_frame(5, "/b") + get_frame(9, "/c") + get_frame(7, "/d"),
                     true,
                     {}},
        StreamIdCase{"3 lies in the earlier of two skips",
                     get_frame(1, "/a") + get_frame(5, "/b") + get_frame(9, "/c") + get_frame(3, "/d"),
                     true,
                     {}},
        StreamIdCase{
            "a skip alone is no error", get_frame(1, "/a") + get_frame(7, "/b"), false, {{1, "GET /a"}, {7, "GET /b"}}},
        // Trailers: HEADERS on a lower stream that is open.
        StreamIdCase{"trailers after a higher stream opened",
                     frame(HeadersFrame, EndHeadersFlag, 1, request_block("POST", "/read")) + get_frame(3, "/b") +
                         frame(HeadersFrame, EndStreamFlag | EndHeadersFlag, 1,
                               std::string("\x00\x03x-t\x01"
                                           "1",
                                           7)),
                     false,
                     {{1, "body:"}, {3, "GET /b"}}},
        // No identifier follows 2^31-1: HEADERS after it can only be on
        // streams opened before, here the trailers of two bodies.
        StreamIdCase{"trailers after the largest identifier",
                     frame(HeadersFrame, EndHeadersFlag, LargestId - 4, request_block("POST", "/read")) +
                         frame(HeadersFrame, EndHeadersFlag, LargestId - 2, request_block("POST", "/read")) +
                         get_frame(LargestId, "/c") + trailers(LargestId - 2) + trailers(LargestId - 4),
                     false,
                     {{LargestId - 4, "body:"}, {LargestId - 2, "body:"}, {LargestId, "GET /c"}}},
        StreamIdCase{"a skipped stream below the largest identifier",
                     get_frame(1, "/a") + get_frame(LargestId, "/b") + get_frame(LargestId - 2, "/c"),
                     true,
                     {}}));

// A GET of "/x" whose header list is exactly `size` octets as RFC 9113
// section 6.5.2 counts them: a 4,000-byte field put in the HPACK dynamic
// table once and then referenced by one byte each, as a client that wants a
// large list for little sent would do, and a last field to make up the
// size. The test application reads none of these fields.
std::string request_with_list_of(std::size_t size) {
    constexpr std::size_t Pseudo = (7 + 3 + 32) + (7 + 4 + 32) + (5 + 2 + 32) + (10 + 9 + 32);
    constexpr std::size_t Entry = 3 + 4000 + 32;
    constexpr std::size_t Copies = 4157;
    std::string block = request_block("GET", "/x");
    block += '\x40' + hpack_literal("x-a") + hpack_literal(std::string(4000, 'a'));  // indexed as 62
    block += std::string(Copies - 1, '\xbe');                                        // 62, referenced
    const std::size_t last = size - Pseudo - Copies * Entry - (3 + 32);
    block += '\x00' + hpack_literal("x-b") + hpack_literal(std::string(last, 'b'));
    return frame(HeadersFrame, EndStreamFlag | EndHeadersFlag, 1, block);
}

TEST(Http2HeaderList, FieldsNobodyReadsStillCountTowardTheAnnouncedLimit) {
    // The fields are dropped as they arrive, so only their count can stop a
    // list that is megabytes large: at the announced size the request is
    // served, one octet more and its stream is reset. The connection goes
    // on either way (stream 3 is answered).
    Journal journal;
    Gate gate;
    TestServer server{test_handler(journal, gate)};
    const RawOutcome at_limit =
        exchange_frames(server.port(), request_with_list_of(MaxHeaderListSize) + get_frame(3, "/after"), 2);
    EXPECT_EQ(at_limit.goaway_error, std::nullopt);
    EXPECT_EQ(at_limit.bodies, (std::map<std::uint32_t, std::string>{{1, "GET /x"}, {3, "GET /after"}}));
    const RawOutcome over =
        exchange_frames(server.port(), request_with_list_of(MaxHeaderListSize + 1) + get_frame(3, "/after"), 1);
    EXPECT_EQ(over.goaway_error, std::nullopt);
    EXPECT_EQ(over.bodies, (std::map<std::uint32_t, std::string>{{3, "GET /after"}}));
    gate.open();
}

// A transport that fails by throwing at its first read. The server
// destroys a transport once serve_http2 has ended; `let_go` marks that
// moment, and any use after it is counted.
class ThrowingStream final : public ByteStream {
public:
    asio::awaitable<std::size_t> read_some(std::span<char>) override {
        count_late_use();
        if (!let_go) throw std::runtime_error("the transport broke");
        co_return 0;
    }
    asio::awaitable<bool> write_all(std::span<const char>) override {
        count_late_use();
        co_return true;
    }
    void close() noexcept override { count_late_use(); }

    bool let_go = false;
    int late_uses = 0;

private:
    void count_late_use() noexcept { late_uses += let_go ? 1 : 0; }
};

TEST(Http2Transport, AFailingTransportIsLetGoOfBeforeTheHandlerEnds) {
    Journal journal;
    Gate gate;
    ThrowingStream stream;
    asio::io_context io;
    const std::string opening =
        std::string(NGHTTP2_CLIENT_MAGIC, NGHTTP2_CLIENT_MAGIC_LEN) + frame(4, 0, 0, "") + get_frame(1, "/block");
    bool threw = false;
    // The handler is still blocked when the read throws; it ends after the
    // server has let go of the transport, and its reply must not reach it.
    asio::co_spawn(io, serve_http2(stream, test_handler(journal, gate), opening), [&](const std::exception_ptr& e) {
        threw = e != nullptr;
        stream.let_go = true;
        gate.open();
    });
    io.run();
    EXPECT_TRUE(threw);
    EXPECT_EQ(journal.wait_for("blocked"), "blocked");
    EXPECT_EQ(stream.late_uses, 0);
}

}  // namespace
}  // namespace http::test
