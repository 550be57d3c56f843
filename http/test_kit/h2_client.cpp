/*
 * Talks HTTP/2 to a server under test from the client side, in two ways. H2Client queues work in
 * an nghttp2 session: flush writes the session's bytes to the socket, run_until also feeds
 * received bytes back, and the static callbacks file what arrives in results_ under its stream id.
 * Nothing queued by submit or reset leaves before flush runs, directly or through run_until. The
 * free functions build frames byte by byte, and exchange_frames sends them on a socket of its own
 * and splits the reply by frame headers, with no session involved.
 */
#include "http/test_kit/h2_client.h"

#include "http/test_kit/raw_client.h"

#include <asio/read.hpp>
#include <asio/write.hpp>

#include <algorithm>

namespace http::test_kit {

std::string StreamResult::header(const std::string& name) const {
    for (const auto& [n, v] : headers) {
        if (n == name) return v;
    }
    return "<none>";
}

H2Client::H2Client(std::uint16_t port) : socket_(io_) {
    socket_.connect(asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
    // Small WINDOW_UPDATE frames must not wait for Nagle's algorithm.
    socket_.set_option(asio::ip::tcp::no_delay(true));
    OwnedSessionCallbacks callbacks;
    nghttp2_session_callbacks_new(callbacks.put());
    nghttp2_session_callbacks_set_on_header_callback(callbacks.get(), on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks.get(), on_data);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks.get(), on_close);
    // The session keeps its own copy of the callbacks, so they may go when the constructor ends.
    // `this` is the user data that the callbacks cast back to reach results_.
    nghttp2_session_client_new(session_.put(), callbacks.get(), this);
    // Only queued here: the first flush sends the connection preface, which nghttp2 adds itself,
    // and then this SETTINGS.
    nghttp2_submit_settings(session_.get(), NGHTTP2_FLAG_NONE, nullptr, 0);
}

std::int32_t H2Client::submit(const std::string& method, const std::string& path,
                              std::vector<std::pair<std::string, std::string>> headers, BodySource* body) {
    std::vector<std::pair<std::string, std::string>> pseudo{{":method", method}, {":scheme", "http"}};
    if (authority) pseudo.emplace_back(":authority", *authority);
    pseudo.emplace_back(":path", path);
    // HTTP/2 treats a request as malformed when a pseudo-header follows a regular field, so these
    // go in front of the caller's headers.
    headers.insert(headers.begin(), pseudo.begin(), pseudo.end());
    std::vector<nghttp2_nv> nva;
    nva.reserve(headers.size());
    // The entries point into the strings of `headers`, so they are made only after the insert,
    // which may move those strings. nghttp2 copies names and values during the submit, as no
    // NO_COPY flag is set.
    for (auto& [n, v] : headers) {
        nva.push_back({reinterpret_cast<std::uint8_t*>(n.data()), reinterpret_cast<std::uint8_t*>(v.data()), n.size(),
                       v.size(), NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider provider{};
    // The session keeps this pointer and reads through it in later flushes, so the caller's
    // BodySource must outlive the sending. Without a body no provider is passed, and the HEADERS
    // frame itself ends the stream.
    provider.source.ptr = body;
    provider.read_callback = read_body;
    const std::int32_t id = nghttp2_submit_request(session_.get(), nullptr, nva.data(), nva.size(),
                                                   body != nullptr ? &provider : nullptr, nullptr);
    // nghttp2 assigns the id at once, 1 for the first request, then 3, then 5, though nothing has
    // been sent yet. The entry starts out open and empty.
    results_[id];
    return id;
}

// Also the way to end a stream whose body is held open. The frame waits for the next flush.
void H2Client::reset(std::int32_t id) {
    nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
}

// A failed socket write throws; false stands only for an error of the session.
bool H2Client::flush() {
    for (;;) {
        const std::uint8_t* data = nullptr;
        // `data` points into the session's memory and is valid only until the next call, so each
        // piece is written out whole before the loop asks again.
        const auto n = nghttp2_session_mem_send(session_.get(), &data);
        if (n < 0) return false;
        if (n == 0) return true;
        asio::write(socket_, asio::buffer(data, static_cast<std::size_t>(n)));
    }
}

bool H2Client::run_until(const std::function<bool()>& done) {
    for (;;) {
        // Flushing before the test sends what the session queued while taking the last chunk, such
        // as a SETTINGS acknowledgement or WINDOW_UPDATE, even when `done` already holds. `done`
        // is tested between chunks, so results may hold more than it asked for.
        if (!flush()) return false;
        if (done()) return true;
        char chunk[16384];
        std::error_code ec;
        const std::size_t n = read_some_with_limit(io_, socket_, chunk, ec);
        if (ec) return false;
        if (nghttp2_session_mem_recv(session_.get(), reinterpret_cast<std::uint8_t*>(chunk), n) < 0) return false;
    }
}

// A stream that was reset counts as closed too, so the caller looks at error_code to tell a reset
// from a normal end.
bool H2Client::finish(std::int32_t id) {
    return run_until([&] { return results_[id].closed; });
}

// Unlike run_until this never flushes, so whatever the session queues in answer to these frames
// stays unsent.
bool H2Client::closed_by_server() {
    for (;;) {
        char chunk[16384];
        std::error_code ec;
        const std::size_t n = read_some_with_limit(io_, socket_, chunk, ec);
        if (ec == asio::error::timed_out) return false;
        if (ec) return ec == asio::error::eof || ec == asio::error::connection_reset;
        (void)nghttp2_session_mem_recv(session_.get(), reinterpret_cast<std::uint8_t*>(chunk), n);
    }
}

int H2Client::on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                        const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* self) {
    // Called once per field, in order of arrival; trailers therefore land in the same list, behind
    // the response's headers.
    static_cast<H2Client*>(self)->results_[frame->hd.stream_id].headers.emplace_back(
        std::string(reinterpret_cast<const char*>(name), namelen),
        std::string(reinterpret_cast<const char*>(value), valuelen));
    return 0;
}

int H2Client::on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                      void* self) {
    static_cast<H2Client*>(self)->results_[id].body.append(reinterpret_cast<const char*>(data), len);
    return 0;
}

int H2Client::on_close(nghttp2_session*, std::int32_t id, std::uint32_t error_code, void* self) {
    StreamResult& r = static_cast<H2Client*>(self)->results_[id];
    r.closed = true;
    r.error_code = error_code;
    return 0;
}

// Called by nghttp2 whenever it can send body bytes, with room for `length` of them. For 20000
// bytes and a length of 16384, the first call copies 16384 and the second the remaining 3616 with
// the EOF flag. Empty data without hold_open gives 0 bytes and EOF at once.
ssize_t H2Client::read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length, std::uint32_t* flags,
                            nghttp2_data_source* source, void*) {
    auto& b = *static_cast<BodySource*>(source->ptr);
    const std::size_t n = std::min(length, b.data.size() - b.sent);
    // Deferring makes nghttp2 stop asking for this stream while its other streams go on. Nothing
    // here resumes it, so the request stays half sent until it is reset.
    if (n == 0 && b.hold_open) return NGHTTP2_ERR_DEFERRED;
    std::copy_n(b.data.data() + b.sent, n, buf);
    b.sent += n;
    if (b.sent == b.data.size() && !b.hold_open) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
}

// Lays out the 9-byte frame header, numbers in network byte order, then the payload. The length
// has 24 bits: a payload of 300 bytes starts with 00 01 2C.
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

std::string request_block(const std::string& method, const std::string& path) {
    std::string block = method == "GET" ? "\x82" : "\x83";                    // :method GET or POST
    block += "\x86";                                                          // :scheme http
    // 04 is a literal whose name is static entry 4. The length takes a single byte, so the path
    // must be shorter than 127 bytes.
    block += '\x04' + std::string(1, static_cast<char>(path.size())) + path;  // :path
    // 09 is the length of the address. The literal is split because its leading digits would
    // otherwise be read as part of the hex escape.
    block += "\x01\x09" + std::string("127.0.0.1");                           // :authority
    return block;
}

std::string get_frame(std::uint32_t stream, const std::string& path) {
    // Both flags are set because no DATA and no CONTINUATION frame follows.
    return frame(HeadersFrame, EndStreamFlag | EndHeadersFlag, stream, request_block("GET", path));
}

std::string hpack_literal(const std::string& text) {
    std::string out;
    std::size_t n = text.size();
    if (n < 127) {
        out += static_cast<char>(n);
    } else {
        // A prefix of all ones says that the rest of the length follows in groups of 7 bits,
        // lowest first, with the top bit set on all but the last. For 300 the rest is 173, giving
        // 7F AD 01; a length of exactly 127 gives 7F 00.
        out += '\x7f';
        for (n -= 127; n >= 128; n /= 128) out += static_cast<char>(0x80 | (n % 128));
        out += static_cast<char>(n);
    }
    return out + text;
}

RawOutcome exchange_frames(std::uint16_t port, const std::string& frames, std::size_t streams) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
    asio::write(socket, asio::buffer(std::string(NGHTTP2_CLIENT_MAGIC, NGHTTP2_CLIENT_MAGIC_LEN) +
                                     frame(SettingsFrame, 0, 0, "") + frames));
    auto read = [&](std::string& into, std::size_t n) {
        // Sized before the read starts, as the buffer covers exactly the string's current size. A
        // payload of length 0 completes without waiting for the server.
        into.assign(n, '\0');
        bool done = false, ok = false;
        asio::async_read(socket, asio::buffer(into), [&](std::error_code ec, std::size_t) { done = true, ok = !ec; });
        io.restart();
        io.run_for(ReadLimit);
        if (!done) {
            // The handler refers to locals of this call, so closing the socket and running the
            // context makes it finish before they go. `ok` is then false, which ends the exchange.
            socket.close();
            io.run();
        }
        return ok;
    };
    RawOutcome outcome;
    std::map<std::uint32_t, std::string> pending;
    std::string head, payload;
    // With `streams` at 0 nothing is read. A count above the number of replies keeps reading until
    // a GOAWAY, the end or the limit.
    while (outcome.bodies.size() < streams && read(head, 9)) {
        const std::size_t length = (std::size_t{static_cast<unsigned char>(head[0])} << 16) |
                                   (std::size_t{static_cast<unsigned char>(head[1])} << 8) |
                                   static_cast<unsigned char>(head[2]);
        std::uint32_t stream = 0;
        for (int i = 5; i < 9; ++i) stream = (stream << 8) | static_cast<unsigned char>(head[i]);
        if (!read(payload, length)) break;
        // The payload starts with the last stream id in bytes 0 to 3; the error code is in bytes 4
        // to 7.
        if (head[3] == GoawayFrame && payload.size() >= 8) {
            std::uint32_t code = 0;
            for (int i = 4; i < 8; ++i) code = (code << 8) | static_cast<unsigned char>(payload[i]);
            outcome.goaway_error = code;
            break;
        }
        if (head[3] == DataFrame) pending[stream] += payload;
        // A reply may end on HEADERS, either because it has no body or because trailers follow it.
        // Looking up `pending` then yields an empty body or the data gathered so far.
        if ((head[3] == DataFrame || head[3] == HeadersFrame) && (head[4] & EndStreamFlag) != 0) {
            outcome.bodies[stream] = pending[stream];
        }
    }
    return outcome;
}

}  // namespace http::test_kit
