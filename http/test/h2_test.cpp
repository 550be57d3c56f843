// HTTP/2 by prior knowledge over a loopback socket, driven by nghttp2's
// client session in the test thread.

#include "test_server.h"

#include "http/byte_stream.h"
#include "http/h2.h"

#include <nghttp2/nghttp2.h>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace http::test {
namespace {

struct StreamResult {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool closed = false;
    std::uint32_t error_code = 0;
    std::string header(const std::string& name) const {
        for (const auto& [n, v] : headers) {
            if (n == name) return v;
        }
        return "<none>";
    }
};

// A request body: `data`, then either the end of the stream or, with
// `hold_open`, a pause that lasts until the test resets the stream.
struct BodySource {
    std::string data;
    std::size_t sent = 0;
    bool hold_open = false;
};

class H2Client {
public:
    explicit H2Client(std::uint16_t port) : socket_(io_) {
        socket_.connect(asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
        // Small WINDOW_UPDATE frames must not wait for Nagle's algorithm.
        socket_.set_option(asio::ip::tcp::no_delay(true));
        nghttp2_session_callbacks* cb = nullptr;
        nghttp2_session_callbacks_new(&cb);
        nghttp2_session_callbacks_set_on_header_callback(cb, on_header);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, on_data);
        nghttp2_session_callbacks_set_on_stream_close_callback(cb, on_close);
        nghttp2_session_client_new(&session_, cb, this);
        nghttp2_session_callbacks_del(cb);
        nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
    }
    ~H2Client() { nghttp2_session_del(session_); }

    std::int32_t submit(const std::string& method, const std::string& path,
                        std::vector<std::pair<std::string, std::string>> headers = {}, BodySource* body = nullptr) {
        std::vector<std::pair<std::string, std::string>> pseudo{{":method", method}, {":scheme", "http"}};
        if (authority) pseudo.emplace_back(":authority", *authority);
        pseudo.emplace_back(":path", path);
        headers.insert(headers.begin(), pseudo.begin(), pseudo.end());
        std::vector<nghttp2_nv> nva;
        nva.reserve(headers.size());
        for (auto& [n, v] : headers) {
            nva.push_back({reinterpret_cast<std::uint8_t*>(n.data()), reinterpret_cast<std::uint8_t*>(v.data()),
                           n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
        }
        nghttp2_data_provider provider{};
        provider.source.ptr = body;
        provider.read_callback = read_body;
        const std::int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(),
                                                       body != nullptr ? &provider : nullptr, nullptr);
        results_[id];
        return id;
    }

    void reset(std::int32_t id) { nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL); }

    void flush() {
        for (;;) {
            const std::uint8_t* data = nullptr;
            const auto n = nghttp2_session_mem_send(session_, &data);
            ASSERT_GE(n, 0);
            if (n == 0) return;
            asio::write(socket_, asio::buffer(data, static_cast<std::size_t>(n)));
        }
    }

    // Exchanges frames until `done` holds; false if the connection ends first.
    bool run_until(const std::function<bool()>& done) {
        for (;;) {
            flush();
            if (done()) return true;
            char chunk[16384];
            std::error_code ec;
            const std::size_t n = socket_.read_some(asio::buffer(chunk), ec);
            if (ec) return false;
            if (nghttp2_session_mem_recv(session_, reinterpret_cast<std::uint8_t*>(chunk), n) < 0) return false;
        }
    }

    bool finish(std::int32_t id) {
        return run_until([&] { return results_[id].closed; });
    }

    StreamResult& result(std::int32_t id) { return results_[id]; }

    // What the next requests send as :authority; none when empty.
    std::optional<std::string> authority = "x";

private:
    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                         const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* self) {
        static_cast<H2Client*>(self)->results_[frame->hd.stream_id].headers.emplace_back(
            std::string(reinterpret_cast<const char*>(name), namelen),
            std::string(reinterpret_cast<const char*>(value), valuelen));
        return 0;
    }
    static int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                       void* self) {
        static_cast<H2Client*>(self)->results_[id].body.append(reinterpret_cast<const char*>(data), len);
        return 0;
    }
    static int on_close(nghttp2_session*, std::int32_t id, std::uint32_t error_code, void* self) {
        StreamResult& r = static_cast<H2Client*>(self)->results_[id];
        r.closed = true;
        r.error_code = error_code;
        return 0;
    }
    static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source* source, void*) {
        auto& b = *static_cast<BodySource*>(source->ptr);
        const std::size_t n = std::min(length, b.data.size() - b.sent);
        if (n == 0 && b.hold_open) return NGHTTP2_ERR_DEFERRED;
        std::copy_n(b.data.data() + b.sent, n, buf);
        b.sent += n;
        if (b.sent == b.data.size() && !b.hold_open) *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(n);
    }

    asio::io_context io_;
    asio::ip::tcp::socket socket_;
    nghttp2_session* session_ = nullptr;
    std::map<std::int32_t, StreamResult> results_;
};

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

TEST_F(Http2, RequestCarriesTheListenersPortAndItsAuthority) {
    const std::string port = std::to_string(server.port());
    client.authority = "localhost:1";
    const auto with_authority = client.submit("GET", "/where");
    client.authority.reset();
    const auto with_host = client.submit("GET", "/where", {{"host", "127.0.0.1:2"}});
    ASSERT_TRUE(client.finish(with_authority));
    ASSERT_TRUE(client.finish(with_host));
    EXPECT_EQ(client.result(with_authority).body, "port " + port + " authority localhost:1 host <none>");
    EXPECT_EQ(client.result(with_host).body, "port " + port + " authority <none> host 127.0.0.1:2");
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
    client.flush();
    client.reset(id);
    client.flush();
    EXPECT_EQ(journal.wait_for("failed:"), "failed:stream reset: CANCEL");
    const auto next = client.submit("GET", "/after");
    ASSERT_TRUE(client.finish(next));
    EXPECT_EQ(client.result(next).body, "GET /after");
}

TEST_F(Http2, BlockedHandlerDoesNotStopOtherStreams) {
    const auto blocked = client.submit("GET", "/block");
    client.flush();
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
    client.flush();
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

// Frames written by hand, for what nghttp2's client session never sends.
std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const std::string& payload) {
    std::string bytes{static_cast<char>(payload.size() >> 16),
                      static_cast<char>(payload.size() >> 8),
                      static_cast<char>(payload.size()),
                      static_cast<char>(type),
                      static_cast<char>(flags),
                      static_cast<char>(stream >> 24),
                      static_cast<char>(stream >> 16),
                      static_cast<char>(stream >> 8),
                      static_cast<char>(stream)};
    return bytes + payload;
}

constexpr std::uint8_t kData = 0, kHeaders = 1, kGoaway = 7;
constexpr std::uint8_t kEndStream = 0x1, kEndHeaders = 0x4;

// A request's header block: static-table entries, then literals without indexing.
std::string request_block(const std::string& method, const std::string& path) {
    std::string block = method == "GET" ? "\x82" : "\x83";                    // :method GET or POST
    block += "\x86";                                                          // :scheme http
    block += '\x04' + std::string(1, static_cast<char>(path.size())) + path;  // :path
    block += "\x01\x09" + std::string("127.0.0.1");                           // :authority
    return block;
}

std::string get(std::uint32_t stream, const std::string& path) {
    return frame(kHeaders, kEndStream | kEndHeaders, stream, request_block("GET", path));
}

constexpr std::uint32_t kLargestId = 0x7fffffff;

// A trailer block that ends the body of `stream`: one field, x-t: 1.
std::string trailers(std::uint32_t stream) {
    return frame(kHeaders, kEndStream | kEndHeaders, stream,
                 std::string("\x00\x03x-t\x01"
                             "1",
                             7));
}

struct RawOutcome {
    std::optional<std::uint32_t> goaway_error;
    std::map<std::uint32_t, std::string> bodies;  // of the streams whose reply ended
};

// Sends the preface, an empty SETTINGS and `frames`, then reads until a
// GOAWAY, the end of the connection, or the replies of `streams` have
// ended; each read gives up after 10 s.
RawOutcome exchange(std::uint16_t port, const std::string& frames, std::size_t streams) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
    asio::write(socket, asio::buffer(std::string(NGHTTP2_CLIENT_MAGIC, NGHTTP2_CLIENT_MAGIC_LEN) + frame(4, 0, 0, "") +
                                     frames));
    auto read = [&](std::string& into, std::size_t n) {
        into.assign(n, '\0');
        bool done = false, ok = false;
        asio::async_read(socket, asio::buffer(into), [&](std::error_code ec, std::size_t) { done = true, ok = !ec; });
        io.restart();
        io.run_for(std::chrono::seconds(10));
        if (!done) {
            socket.close();
            io.run();
        }
        return ok;
    };
    RawOutcome outcome;
    std::map<std::uint32_t, std::string> pending;
    std::string head, payload;
    while (outcome.bodies.size() < streams && read(head, 9)) {
        const std::size_t length = (std::size_t{static_cast<unsigned char>(head[0])} << 16) |
                                   (std::size_t{static_cast<unsigned char>(head[1])} << 8) |
                                   static_cast<unsigned char>(head[2]);
        std::uint32_t stream = 0;
        for (int i = 5; i < 9; ++i) stream = (stream << 8) | static_cast<unsigned char>(head[i]);
        if (!read(payload, length)) break;
        if (head[3] == kGoaway && payload.size() >= 8) {
            std::uint32_t code = 0;
            for (int i = 4; i < 8; ++i) code = (code << 8) | static_cast<unsigned char>(payload[i]);
            outcome.goaway_error = code;
            break;
        }
        if (head[3] == kData) pending[stream] += payload;
        if ((head[3] == kData || head[3] == kHeaders) && (head[4] & kEndStream) != 0) {
            outcome.bodies[stream] = pending[stream];
        }
    }
    return outcome;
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
    const RawOutcome outcome = exchange(server.port(), c.frames, c.protocol_error ? 99 : c.bodies.size());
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
        StreamIdCase{"stream 3 was skipped when 5 opened", get(5, "/a") + get(3, "/b"), true, {}},
        StreamIdCase{
            "7 lies in the later of two skips", get(1, "/a") + get(5, "/b") + get(9, "/c") + get(7, "/d"), true, {}},
        StreamIdCase{
            "3 lies in the earlier of two skips", get(1, "/a") + get(5, "/b") + get(9, "/c") + get(3, "/d"), true, {}},
        StreamIdCase{"a skip alone is no error", get(1, "/a") + get(7, "/b"), false, {{1, "GET /a"}, {7, "GET /b"}}},
        // Trailers: HEADERS on a lower stream that is open.
        StreamIdCase{"trailers after a higher stream opened",
                     frame(kHeaders, kEndHeaders, 1, request_block("POST", "/read")) + get(3, "/b") +
                         frame(kHeaders, kEndStream | kEndHeaders, 1,
                               std::string("\x00\x03x-t\x01"
                                           "1",
                                           7)),
                     false,
                     {{1, "body:"}, {3, "GET /b"}}},
        // No identifier follows 2^31-1: HEADERS after it can only be on
        // streams opened before, here the trailers of two bodies.
        StreamIdCase{"trailers after the largest identifier",
                     frame(kHeaders, kEndHeaders, kLargestId - 4, request_block("POST", "/read")) +
                         frame(kHeaders, kEndHeaders, kLargestId - 2, request_block("POST", "/read")) +
                         get(kLargestId, "/c") + trailers(kLargestId - 2) + trailers(kLargestId - 4),
                     false,
                     {{kLargestId - 4, "body:"}, {kLargestId - 2, "body:"}, {kLargestId, "GET /c"}}},
        StreamIdCase{"a skipped stream below the largest identifier",
                     get(1, "/a") + get(kLargestId, "/b") + get(kLargestId - 2, "/c"),
                     true,
                     {}}));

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
    std::uint16_t local_port() const noexcept override { return 0; }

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
        std::string(NGHTTP2_CLIENT_MAGIC, NGHTTP2_CLIENT_MAGIC_LEN) + frame(4, 0, 0, "") + get(1, "/block");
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
