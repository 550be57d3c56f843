// What the control interface holds for a client that makes the HPACK table
// multiply a field it reads: the application's own kept fields and budget,
// served over HTTP/2 in memory with its replies held back at window 0.

#include "service/hub/control/serve.h"

#include "http/h2.h"
#include "http/test_kit/h2_client.h"
#include "http/test_kit/scripted_stream.h"
#include "service/hub/control/text_reply.h"

#include <nghttp2/nghttp2.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

namespace control = service::hub::control;

namespace {

using http::test_kit::frame;
using http::test_kit::HeadersFrame;
using http::test_kit::hpack_literal;
using http::test_kit::ScriptedStream;
using http::test_kit::SettingsFrame;

TEST(HeldUnderLoad, AnOriginTheTableMultipliesIsKeptOncePerStream) {
    // One origin of 4,000 bytes goes into the HPACK dynamic table; then 100
    // GET /ping streams reference it about 4,100 times each, just under the
    // announced header list limit: some 410 KiB sent for 1.6 GiB of header
    // lists. The replies (refusals: the origin is another page's) can never
    // be sent, as the client opens no window. Each stream keeps one origin
    // while its head is decoded, and its reply after; no stream is ended.
    constexpr int Streams = 100;
    constexpr std::size_t References = 4100;
    http::Application app = control::control_application(
        control::RouteHandlers{[] { return control::text_reply("pong"); }, {}, {}, {}, {}}, 0, 1024 * 1024);
    const auto budget = app.budget;
    const std::string zero_window("\x00\x04\x00\x00\x00\x00", 6);
    const std::string opening = std::string(NGHTTP2_CLIENT_MAGIC, NGHTTP2_CLIENT_MAGIC_LEN) +
                                frame(SettingsFrame, 0, 0, zero_window) + frame(SettingsFrame, 1, 0, "");
    std::string input;
    for (int i = 0; i < Streams; ++i) {
        std::string block = http::test_kit::request_block("GET", "/ping");
        std::size_t references = References;
        if (i == 0) {
            block += '\x40' + hpack_literal("origin") + hpack_literal(std::string(4000, 'o'));  // indexed as 62
            --references;
        }
        block += std::string(references, '\xbe');  // 62, referenced
        input += frame(HeadersFrame, 0x1 | 0x4, 2 * i + 1, block);
    }

    asio::io_context io;
    ScriptedStream stream(io.get_executor());
    bool done = false;
    asio::co_spawn(io, http::serve_http2(stream, app, opening), [&](const std::exception_ptr&) { done = true; });
    stream.push(input);
    std::size_t most = 0;
    ASSERT_TRUE(http::test_kit::settle(io, [&] { most = std::max(most, budget->used()); }));

    // Every stream was answered (its reply's HEADERS go out; its DATA waits
    // for a window), none reset.
    int answered = 0, reset = 0;
    std::string_view out = stream.output();
    while (out.size() >= 9) {
        const std::size_t length = (static_cast<unsigned char>(out[0]) << 16) |
                                   (static_cast<unsigned char>(out[1]) << 8) | static_cast<unsigned char>(out[2]);
        answered += out[3] == HeadersFrame ? 1 : 0;
        reset += out[3] == 3 ? 1 : 0;
        out.remove_prefix(std::min(out.size(), 9 + length));
    }
    EXPECT_EQ(answered, Streams);
    EXPECT_EQ(reset, 0);
    // The origin once per stream at most, never its thousands of copies;
    // besides, each open stream's fixed price.
    EXPECT_LT(most, Streams * http::StreamStateCost + 8 * 1024u);
    stream.finish();
    ASSERT_TRUE(http::test_kit::settle(io));
    EXPECT_TRUE(done);
    EXPECT_EQ(budget->used(), 0u);
}

}  // namespace
