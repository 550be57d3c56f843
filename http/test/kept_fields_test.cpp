// What the layer keeps of the fields an application reads, on both
// protocols: by each field's rule, the first occurrence, the first that the
// application's test rejects, or every one.

#include "http/test/test_app.h"

#include "http/h1.h"
#include "http/h2.h"
#include "http/test_kit/memory_stream.h"
#include "http/test_kit/scripted_stream.h"

#include <nghttp2/nghttp2.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace http::test {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// x-first: the first; x-check: the first that is not "ok"; x-all: all.
// The reply lists the kept fields in order.
Application listing_application() {
    Handler list = [](const Request& request, RequestBody&) -> asio::awaitable<Reply> {
        Reply reply;
        for (const Header& h : request.headers) reply.body += h.name + "=" + h.value + ";";
        co_return reply;
    };
    // The test given to FirstRejected returns true for an accepted value. The first occurrence is
    // kept until one fails the test, and that one then takes its place for good: ok, bad, worse
    // leaves bad.
    return Application(std::move(list),
                       std::vector<FieldRule>{
                           {"x-first", FieldRule::Keep::First},
                           {"x-check", FieldRule::Keep::FirstRejected, [](std::string_view v) { return v == "ok"; }},
                           {"x-all", FieldRule::Keep::Every},
                       });
}

// Sends the fields in one GET and returns the reply's body, or a marker in angle brackets that no
// expected value equals, so a stall or a missing reply fails the comparison.
std::string over_http1(const Fields& fields) {
    std::string input = "GET / HTTP/1.1\r\nHost: x\r\n";
    for (const auto& [name, value] : fields) input.append(name).append(": ").append(value).append("\r\n");
    // Closing after this one reply means that everything following the head in the output is body.
    input += "Connection: close\r\n\r\n";
    test_kit::MemoryStream stream(input, 7);
    asio::io_context io;
    // Nothing runs yet: the coroutine makes progress only while settle drives the context.
    asio::co_spawn(io, serve_http1(stream, listing_application(), ""), asio::detached);
    if (!test_kit::settle(io)) return "<never settled>";
    const std::string& out = stream.output();
    const auto body = out.find("\r\n\r\n");
    return body == std::string::npos ? "<no reply>" : out.substr(body + 4);
}

std::string over_http2(const Fields& fields) {
    std::string block = test_kit::request_block("GET", "/");
    for (const auto& [name, value] : fields) {
        // An HPACK literal with a new name, not indexed: a zero byte, then name and value, each
        // after its length. x-check: ok becomes 0, 7, the name, 2, the value. One length byte is
        // enough only below 127, so fields must stay short.
        block.append(1, '\x00').append(1, static_cast<char>(name.size())).append(name);
        block.append(1, static_cast<char>(value.size())).append(value);
    }
    // The client preface, an empty SETTINGS frame and the request are passed as bytes already
    // read. Flags 0x5 are END_STREAM and END_HEADERS, so the request is complete without a body.
    const std::string opening = std::string(NGHTTP2_CLIENT_MAGIC, NGHTTP2_CLIENT_MAGIC_LEN) +
                                test_kit::frame(test_kit::SettingsFrame, 0, 0, "") +
                                test_kit::frame(test_kit::HeadersFrame, 0x5, 1, block);
    asio::io_context io;
    test_kit::ScriptedStream stream(io.get_executor());
    asio::co_spawn(io, serve_http2(stream, listing_application(), opening), asio::detached);
    if (!test_kit::settle(io)) return "<never settled>";
    std::string body;
    std::string_view out = stream.output();
    // Walks the server's frames, each a 9-byte header and its payload. The type is at offset 3 and
    // the stream identifier ends at offset 8. Only the low two of the three length bytes are read,
    // which covers payloads up to 65,535 bytes.
    while (out.size() >= 9) {
        const std::size_t length = (static_cast<unsigned char>(out[1]) << 8) | static_cast<unsigned char>(out[2]);
        if (out[3] == test_kit::DataFrame && out[8] == 1) body += out.substr(9, length);
        // A 10-byte payload moves the view on by 19. The minimum keeps a frame cut short at the
        // end from moving it past the output.
        out.remove_prefix(std::min(out.size(), 9 + length));
    }
    // The server coroutine refers to this stream, so it gets a chance to run on after the stream
    // finishes and before both go out of scope. The body has been copied out by then.
    stream.finish();
    (void)test_kit::settle(io);
    return body;
}

TEST(KeptFields, EachRuleKeepsWhatItsHandlerReads) {
    struct Case {
        const char* reason;
        Fields sent;
        std::string kept;
    };
    const Case cases[] = {
        {"a field nobody reads", {{"x-other", "a"}}, ""},
        {"the first of a repeated field", {{"x-first", "a"}, {"x-first", "b"}, {"x-first", "c"}}, "x-first=a;"},
        {"accepted occurrences: the first", {{"x-check", "ok"}, {"x-check", "ok"}}, "x-check=ok;"},
        {"the first rejected after accepted ones",
         {{"x-check", "ok"}, {"x-check", "bad"}, {"x-check", "worse"}, {"x-check", "ok"}},
         "x-check=bad;"},
        {"a rejected first stays", {{"x-check", "bad"}, {"x-check", "ok"}}, "x-check=bad;"},
        {"every occurrence, in order", {{"x-all", "1"}, {"x-first", "f"}, {"x-all", "2"}}, "x-all=1;x-first=f;x-all=2;"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        // Both protocols are held to the same expected text, so a rule applied differently by one
        // of them shows up in the same row.
        EXPECT_EQ(over_http1(c.sent), c.kept);
        EXPECT_EQ(over_http2(c.sent), c.kept);
    }
}

}  // namespace
}  // namespace http::test
