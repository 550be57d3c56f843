#pragma once
// Two HTTP/2 clients by prior knowledge on a loopback socket: H2Client, driven
// by nghttp2's client session in the test thread, and exchange_frames, which
// sends frames written by hand (for what nghttp2's client never sends) and
// reads the server's frames raw.

#include "http/nghttp2_owned.h"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace http::test_kit {

struct StreamResult {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool closed = false;
    std::uint32_t error_code = 0;
    // The value of the first header of that name, "<none>" when there is none.
    std::string header(const std::string& name) const;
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
    explicit H2Client(std::uint16_t port);

    // Queues a request (pseudo-headers first, then `headers`); its stream id.
    std::int32_t submit(const std::string& method, const std::string& path,
                        std::vector<std::pair<std::string, std::string>> headers = {}, BodySource* body = nullptr);
    void reset(std::int32_t id);
    // Sends every frame the session has queued; false when it cannot make
    // them.
    [[nodiscard]] bool flush();
    // Exchanges frames until `done` holds; false if the connection ends, or
    // a read waits out the read limit, first.
    bool run_until(const std::function<bool()>& done);
    // Exchanges frames until stream `id` has closed.
    bool finish(std::int32_t id);
    // Takes the server's frames until it closes the connection: true at its
    // end, false when a read waits out the read limit first, the
    // connection still open.
    bool closed_by_server();
    StreamResult& result(std::int32_t id) { return results_[id]; }

    // What the next requests send as :authority; none when empty.
    std::optional<std::string> authority = "x";

private:
    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                         const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* self);
    static int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                       void* self);
    static int on_close(nghttp2_session*, std::int32_t id, std::uint32_t error_code, void* self);
    static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source* source, void*);
    asio::io_context io_;
    asio::ip::tcp::socket socket_;
    OwnedSession session_;
    std::map<std::int32_t, StreamResult> results_;
};

// Frame types and flags of the frames written by hand.
inline constexpr std::uint8_t DataFrame = 0, HeadersFrame = 1, SettingsFrame = 4, GoawayFrame = 7;
inline constexpr std::uint8_t EndStreamFlag = 0x1, EndHeadersFlag = 0x4;

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const std::string& payload);
// A request's header block: static-table entries, then literals without
// indexing; :method GET or POST, :scheme http, :authority 127.0.0.1.
std::string request_block(const std::string& method, const std::string& path);
// One HEADERS frame that is a whole GET request.
std::string get_frame(std::uint32_t stream, const std::string& path);
// An HPACK string literal: its length as an integer with a 7-bit prefix
// (RFC 7541 section 5.1), no Huffman coding, then the bytes.
std::string hpack_literal(const std::string& text);

struct RawOutcome {
    std::optional<std::uint32_t> goaway_error;
    std::map<std::uint32_t, std::string> bodies;  // of the streams whose reply ended
};

// Sends the preface, an empty SETTINGS and `frames`, then reads until a
// GOAWAY, the end of the connection, or the replies of `streams` streams
// have ended; each read gives up after the read limit.
RawOutcome exchange_frames(std::uint16_t port, const std::string& frames, std::size_t streams);

}  // namespace http::test_kit
