// What the budget does to connections that share it, driven in memory on
// one context: HTTP/2 stops its connection window and its reads while the
// budget is full; reads of several connections in flight at once are
// counted before they are posted; replies that pin shared texts make room.

#include "http/test/test_app.h"

#include "http/h1.h"
#include "http/h2.h"
#include "http/memory_budget.h"
#include "http/test_kit/scripted_stream.h"

#include <nghttp2/nghttp2.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace http::test {
namespace {

using test_kit::DataFrame;
using test_kit::EndHeadersFlag;
using test_kit::EndStreamFlag;
using test_kit::frame;
using test_kit::HeadersFrame;
using test_kit::request_block;
using test_kit::ScriptedStream;
using test_kit::settle;
using test_kit::SettingsFrame;

constexpr std::uint8_t RstStreamFrame = 3, WindowUpdateFrame = 8;

struct Frame {
    std::uint8_t type;
    std::uint32_t stream;
    std::string payload;
};

std::uint32_t be(std::string_view bytes) {
    std::uint32_t value = 0;
    for (const char c : bytes) value = (value << 8) | static_cast<unsigned char>(c);
    return value;
}

// The server's frames, in order; a partial last one is left out.
std::vector<Frame> frames_of(std::string_view bytes) {
    std::vector<Frame> frames;
    while (bytes.size() >= 9) {
        const std::size_t length = be(bytes.substr(0, 3));
        if (bytes.size() < 9 + length) break;
        frames.push_back(Frame{static_cast<std::uint8_t>(bytes[3]), be(bytes.substr(5, 4)) & 0x7fffffff,
                               std::string(bytes.substr(9, length))});
        bytes.remove_prefix(9 + length);
    }
    return frames;
}

std::size_t count(const std::vector<Frame>& frames, std::uint8_t type, std::uint32_t stream) {
    return std::count_if(frames.begin(), frames.end(),
                         [&](const Frame& f) { return f.type == type && f.stream == stream; });
}

// An HPACK string literal of fewer than 127 bytes, without Huffman coding.
std::string literal(const std::string& text) { return static_cast<char>(text.size()) + text; }

// The preface, the client's settings, and the acknowledgement of the
// server's: its windows of 1 MiB apply from there on.
std::string preface_and_settings(const std::string& settings = "") {
    return std::string(NGHTTP2_CLIENT_MAGIC, NGHTTP2_CLIENT_MAGIC_LEN) + frame(SettingsFrame, 0, 0, settings) +
           frame(SettingsFrame, 1, 0, "");
}

// A budget that a request of another connection fills on demand, holding
// far more than any connection of a test comes to hold: so none of those is
// the one that holds the most, and each must wait for room.
struct Filler {
    explicit Filler(std::size_t limit) : budget(std::make_shared<MemoryBudget>(limit)), share(budget), other(share) {}
    void fill() { other.charge(Held::Body, BudgetAllowance + 64 * budget->limit()); }
    void empty() { other.credit(Held::Body, other.held()); }

    std::shared_ptr<MemoryBudget> budget;
    BudgetShare share;
    BudgetAccount other;
};

// DATA frames on stream 1 carrying `n` bytes of 'd'.
std::string data_frames(std::size_t n, bool end = false) {
    std::string frames;
    while (n > 0) {
        const std::size_t size = std::min<std::size_t>(n, 16 * 1024);
        n -= size;
        frames += frame(DataFrame, end && n == 0 ? EndStreamFlag : 0, 1, std::string(size, 'd'));
    }
    return frames;
}

TEST(Http2BackPressure, WhileTheBudgetIsFullNeitherTheWindowReopensNorTheSocketIsRead) {
    // An upload reads just short of the point where the server owes its
    // client a connection WINDOW_UPDATE (half the 1 MiB window). Then the
    // budget fills, and the next read would pass that point: the update is
    // withheld, and the socket is not read any further. Once there is room
    // the update goes out, reading resumes, and the body arrives whole.
    constexpr std::size_t BeforeFull = 515'000;  // one read short of 524,288 consumed
    constexpr std::size_t WhileFull = 48 * 1024;
    Journal journal;
    Gate gate;
    Filler filler(1024 * 1024);
    Application app = test_handler(journal, gate);
    app.budget = filler.budget;
    const std::string opening = preface_and_settings() +
                                frame(HeadersFrame, EndHeadersFlag, 1,
                                      request_block("POST", "/read") + '\x00' + literal("x-limit") + literal("4000000"));

    asio::io_context io;
    ScriptedStream stream(io.get_executor());
    bool done = false;
    asio::co_spawn(io, serve_http2(stream, app, opening), [&](const std::exception_ptr&) { done = true; });
    stream.push(data_frames(BeforeFull));
    ASSERT_TRUE(settle(io));
    ASSERT_EQ(stream.unread(), 0u);
    // The one of the session's opening, which widens the window to 1 MiB.
    const std::size_t updates = count(frames_of(stream.output()), WindowUpdateFrame, 0);

    filler.fill();
    stream.push(data_frames(WhileFull));
    ASSERT_TRUE(settle(io));
    EXPECT_EQ(count(frames_of(stream.output()), WindowUpdateFrame, 0), updates);
    EXPECT_GE(stream.unread(), WhileFull - BudgetAllowance);  // one read taken, no more
    EXPECT_FALSE(stream.reading());

    filler.empty();
    ASSERT_TRUE(settle(io));
    EXPECT_EQ(count(frames_of(stream.output()), WindowUpdateFrame, 0), updates + 1);
    EXPECT_EQ(stream.unread(), 0u);
    stream.push(data_frames(1, true));
    stream.finish();
    ASSERT_TRUE(settle(io));
    ASSERT_EQ(journal.entries.size(), 1u);
    const std::string expected = "body:" + std::string(BeforeFull + WhileFull + 1, 'd');
    EXPECT_TRUE(journal.entries[0] == expected)
        << journal.entries[0].substr(0, 60) << " (" << journal.entries[0].size() << " bytes)";
    EXPECT_TRUE(done);
    EXPECT_EQ(filler.budget->used(), 0u);
    gate.open();
}

TEST(MemoryBudgetReads, ConnectionsWithReadsInFlightTakeNoMoreThanOneAllowanceEachPastTheLimit) {
    // Eight uploads on one context, their reads in flight together. Each
    // connection counts its next read before posting it, so however the
    // reads complete, the budget's use stays within the limit plus one
    // read per connection; counted on arrival, each buffer could double
    // after all of them had found room. Every upload still ends intact.
    constexpr int Connections = 8;
    constexpr std::size_t Limit = 400 * 1024;
    constexpr std::size_t BodySize = 96 * 1024;
    const std::string body(BodySize, 'b');
    int intact = 0;
    // The reply holds nothing much: it is the reads this test is about.
    Application app(Handler([&](const Request&, RequestBody& request_body) -> asio::awaitable<Reply> {
        const BodyResult read = co_await request_body.read_all(1024 * 1024);
        const auto* got = std::get_if<std::string>(&read);
        intact += got != nullptr && *got == body ? 1 : 0;
        co_return Reply{};
    }));
    auto budget = std::make_shared<MemoryBudget>(Limit);
    app.budget = budget;
    const std::string request =
        "POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(BodySize) + "\r\n\r\n" + body;

    asio::io_context io;
    std::vector<std::unique_ptr<ScriptedStream>> streams;
    int done = 0;
    for (int i = 0; i < Connections; ++i) {
        streams.push_back(std::make_unique<ScriptedStream>(io.get_executor()));
        streams.back()->push(request);
        streams.back()->finish();
        asio::co_spawn(io, serve_http1(*streams.back(), app, ""), [&](const std::exception_ptr&) { ++done; });
    }
    std::size_t most = 0;
    ASSERT_TRUE(settle(io, [&] { most = std::max(most, budget->used()); }));
    EXPECT_LE(most, Limit + Connections * BudgetAllowance);
    EXPECT_GT(most, Limit);  // the budget was full: the rule was put to work
    EXPECT_EQ(done, Connections);
    EXPECT_EQ(intact, Connections);
    EXPECT_EQ(budget->used(), 0u);
}

TEST(MemoryBudgetStreams, HeadersOnlyStreamsBeyondTheBudgetAreRefusedWithinTheLimitPlusAnAllowanceEach) {
    // Four connections each open 100 streams that send their headers and
    // nothing more, their handlers waiting for bodies that never come: each
    // open stream holds its price. The budget takes streams while it has
    // room; past it, new streams are refused (REFUSED_STREAM) and hold
    // nothing, so its use stays within the limit plus one allowance per
    // connection, however many streams are sent.
    constexpr int Connections = 4;
    constexpr std::uint32_t Streams = 100;
    constexpr std::size_t Limit = 128 * 1024;
    Journal journal;
    Gate gate;
    Application app = test_handler(journal, gate);
    auto budget = std::make_shared<MemoryBudget>(Limit);
    app.budget = budget;
    std::string headers;
    for (std::uint32_t i = 0; i < Streams; ++i)
        headers += frame(HeadersFrame, EndHeadersFlag, 2 * i + 1, request_block("POST", "/read"));
    const std::string opening = preface_and_settings();

    asio::io_context io;
    std::vector<std::unique_ptr<ScriptedStream>> streams;
    int done = 0;
    for (int i = 0; i < Connections; ++i) {
        streams.push_back(std::make_unique<ScriptedStream>(io.get_executor()));
        streams.back()->push(headers);
        asio::co_spawn(io, serve_http2(*streams.back(), app, opening), [&](const std::exception_ptr&) { ++done; });
    }
    std::size_t most = 0;
    ASSERT_TRUE(settle(io, [&] { most = std::max(most, budget->used()); }));
    std::size_t refused = 0;
    for (const auto& stream : streams) {
        for (const Frame& f : frames_of(stream->output())) {
            refused += f.type == RstStreamFrame && be(f.payload) == NGHTTP2_REFUSED_STREAM ? 1 : 0;
        }
    }
    // Filled up to the room a new stream asks for (its body's first read).
    EXPECT_GE(most, Limit - BudgetAllowance - StreamStateCost);
    EXPECT_LE(most, Limit + Connections * BudgetAllowance);
    // What the open streams' prices let in, no more.
    EXPECT_GE(refused, Connections * Streams - (Limit + Connections * BudgetAllowance) / StreamStateCost);
    for (const auto& stream : streams) stream->finish();
    ASSERT_TRUE(settle(io));
    EXPECT_EQ(done, Connections);
    EXPECT_EQ(budget->used(), 0u);
    gate.open();
}

TEST(MemoryBudgetReplies, RepliesPinningSharedTextsAtWindowZeroAreCountedAndMakeRoom) {
    // Readers that open no window, one request after another: every reply
    // waits, holding references to shared texts the application has long
    // let go of (a log whose entries were dropped). Each reply counts them
    // all; once the budget is full, each new such reply ends the pending
    // ones that hold the most, so what is held stays near the limit.
    constexpr std::size_t Piece = 64 * 1024;
    constexpr std::size_t Pieces = 100;
    constexpr std::size_t Limit = 16 * 1024 * 1024;
    constexpr std::uint32_t Streams = 10;
    auto pieces = std::make_shared<std::vector<SharedText>>();
    for (std::size_t i = 0; i < Pieces; ++i) pieces->push_back(std::make_shared<const std::string>(Piece, 'l'));
    Application app(Handler([pieces](const Request&, RequestBody&) -> asio::awaitable<Reply> {
        Reply reply;
        reply.shared_body = *pieces;
        co_return reply;
    }));
    pieces.reset();  // only the replies hold them from here on
    auto budget = std::make_shared<MemoryBudget>(Limit);
    app.budget = budget;
    const std::string opening = preface_and_settings(std::string("\x00\x04\x00\x00\x00\x00", 6));  // window 0

    asio::io_context io;
    ScriptedStream stream(io.get_executor());
    asio::co_spawn(io, serve_http2(stream, app, opening), [](const std::exception_ptr&) {});
    const std::size_t reply_bytes = Pieces * Piece;
    std::size_t most = 0;
    for (std::uint32_t i = 0; i < Streams; ++i) {
        stream.push(test_kit::get_frame(2 * i + 1, "/logs"));
        ASSERT_TRUE(settle(io, [&] { most = std::max(most, budget->used()); }));
    }
    std::size_t cancelled = 0;
    for (const Frame& f : frames_of(stream.output())) {
        cancelled += f.type == RstStreamFrame && be(f.payload) == NGHTTP2_CANCEL ? 1 : 0;
    }
    // Every pending reply counts every piece it references.
    EXPECT_GE(budget->used() + BudgetAllowance, (Streams - cancelled) * reply_bytes);
    EXPECT_LE(most, Limit + reply_bytes + BudgetAllowance);
    EXPECT_GE(cancelled, Streams - Limit / reply_bytes - 1);
    stream.finish();
    ASSERT_TRUE(settle(io));
    EXPECT_EQ(budget->used(), 0u);
}

TEST(Http2BackPressure, AClientThatNeverReadsCannotMakeTheSessionQueueWithoutEnd) {
    // The client does not read (the transport's writes wait) and never
    // acknowledges the server's SETTINGS. It keeps 100 streams open, each
    // waiting for its body, then sends HEADERS for new streams, each of
    // which the session refuses with a RST_STREAM that cannot be written.
    // The server stops reading once its output backs up: the flood waits
    // in the transport, not in the session's queue. Once the client reads,
    // the server goes on and takes every byte.
    constexpr std::uint32_t Open = 100;
    constexpr std::uint32_t Flood = 20'000;
    Application app(Handler([](const Request&, RequestBody& body) -> asio::awaitable<Reply> {
        (void)co_await body.read_all(1024);
        co_return Reply{};
    }));
    app.budget = std::make_shared<MemoryBudget>(1024 * 1024);
    std::string opening = std::string(NGHTTP2_CLIENT_MAGIC, NGHTTP2_CLIENT_MAGIC_LEN) + frame(SettingsFrame, 0, 0, "");
    for (std::uint32_t i = 0; i < Open; ++i)
        opening += frame(HeadersFrame, EndHeadersFlag, 2 * i + 1, request_block("POST", "/read"));
    std::string flood;
    for (std::uint32_t i = Open; i < Open + Flood; ++i) flood += test_kit::get_frame(2 * i + 1, "/ping");

    asio::io_context io;
    ScriptedStream stream(io.get_executor());
    stream.hold_writes();
    asio::co_spawn(io, serve_http2(stream, app, opening), [](const std::exception_ptr&) {});
    stream.push(flood);
    ASSERT_TRUE(settle(io));
    EXPECT_TRUE(stream.writing());
    EXPECT_FALSE(stream.reading());
    // Taken: a few reads' worth, each answered with a RST_STREAM per frame.
    EXPECT_LE(stream.taken(), 8 * BudgetAllowance);
    EXPECT_GT(stream.unread(), flood.size() - 8 * BudgetAllowance);

    stream.let_writes_through();
    ASSERT_TRUE(settle(io));
    EXPECT_EQ(stream.unread(), 0u);
    EXPECT_EQ(count(frames_of(stream.output()), RstStreamFrame, 2 * (Open + Flood - 1) + 1), 1u);
    stream.finish();
    ASSERT_TRUE(settle(io));
}

}  // namespace
}  // namespace http::test
