// The writer of an HTTP/2 connection: replies submitted to the session, and
// one task that hands the session's frames to the transport, a batch per
// write.

#include "http/h2_connection.h"
#include "http/wire.h"
#include "text/ascii.h"

#include <nghttp2/nghttp2.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace http::h2 {
namespace {

constexpr std::size_t MaxWriteBatch = 64 * 1024;
// Frames the session may hold queued before the reader stops: about what one
// read can make it queue in answer to well-formed frames (a reply, a window
// update), far fewer than one read of 10-byte HEADERS, each refused with a
// RST_STREAM, would.
constexpr std::size_t MaxQueuedFrames = 64;

std::string_view reply_part(const Reply& reply, std::size_t part) {
    if (part == 0) return reply.body;
    return *reply.shared_body[part - 1];
}

// nghttp2 asks for each DATA frame's payload only when the peer's windows
// let the frame go out, so a reply waits here as references to its texts,
// never as a copy, however long the peer keeps its window shut.
ssize_t read_reply_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                        std::uint32_t* data_flags, nghttp2_data_source* source, void*) noexcept {
    Stream& s = *static_cast<Stream*>(source->ptr);
    const Reply& reply = s.reply.get();
    const std::size_t parts = reply.shared_body.size() + 1;
    std::size_t n = 0;
    while (n < length && s.reply_part < parts) {
        const std::string_view part = reply_part(reply, s.reply_part);
        const std::size_t take = std::min(length - n, part.size() - s.reply_offset);
        // A frame's payload, not a C string: no terminator belongs in it.
        std::memcpy(buf + n, part.data() + s.reply_offset, take);  // NOLINT(bugprone-not-null-terminated-result)
        n += take;
        s.reply_offset += take;
        if (s.reply_offset == part.size()) {
            ++s.reply_part;
            s.reply_offset = 0;
        }
    }
    if (s.reply_part == parts) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
}

bool has_upper_case(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char ch) { return ch >= 'A' && ch <= 'Z'; });
}

asio::awaitable<void> write_loop(std::shared_ptr<Connection> c) {
    constexpr std::size_t KeptCapacity = MaxWriteBatch + MaxFrameSize;
    try {
        while (c->stream != nullptr && !c->write_failed) {
            c->out.clear();
            while (c->out.size() < MaxWriteBatch) {
                const std::uint8_t* data = nullptr;
                const ssize_t n = nghttp2_session_mem_send(c->session.get(), &data);
                if (n < 0) c->write_failed = true;
                if (n <= 0) break;
                c->out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
            }
            if (c->out.empty()) break;
            if (!co_await c->stream->write_all(c->out)) c->write_failed = true;
            c->out.clear();
            // A reader held back by the output may go on.
            c->room.wake();
        }
    } catch (...) {
        // Out of memory for the batch: frames nghttp2 has handed out are
        // lost, so the session cannot go on. Left to a detached task's
        // end, the writer would stay marked busy and no reply would go out.
        c->write_failed = true;
    }
    if (c->out.capacity() > KeptCapacity) std::string().swap(c->out);
    c->writing = false;
    // After a GOAWAY exchange, or a write failure, the reader waits on input
    // that will never matter: ending the transport ends it.
    const bool over = c->write_failed ||
                      (!nghttp2_session_want_read(c->session.get()) && !nghttp2_session_want_write(c->session.get()));
    if (over) c->close_transport();
    c->note_if_idle();
    c->writer_idle.wake();
}

// co_spawn starts a coroutine by dispatch, that is inline when the caller
// already runs on the target executor. Posting first keeps nghttp2 calls out
// of its own callbacks, and lets the replies of all the requests that one
// input carried go out in one write. A start that fails for want of memory
// ends this connection, where an exception would leave the thread's run
// loop and end the service.
void spawn_writer(const std::shared_ptr<Connection>& c) {
    asio::post(c->strand, [c]() {
        try {
            asio::co_spawn(c->strand, write_loop(c), asio::detached);
        } catch (...) {
            c->writing = false;
            c->give_up();
            c->writer_idle.wake();
        }
    });
}

}  // namespace

nghttp2_nv header_entry(std::string_view name, std::string_view value) {
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                      NGHTTP2_NV_FLAG_NONE};
}

// nghttp2 fails a submit only when it runs out of memory: the session then
// ends with GOAWAY(INTERNAL_ERROR), or, should even that not be queued, the
// writer closes the transport, so that no stream is left waiting on frames
// that will never be sent.
void Connection::end_session() noexcept {
    if (nghttp2_session_terminate_session(session.get(), NGHTTP2_INTERNAL_ERROR) != 0) write_failed = true;
}

void Connection::reset(Stream& s) noexcept {
    if (nghttp2_submit_rst_stream(session.get(), NGHTTP2_FLAG_NONE, s.id, NGHTTP2_INTERNAL_ERROR) != 0) end_session();
}

// nghttp2 copies the names and values of a block it is given, so the
// entries may point into buffers that live only for the call.
void Connection::submit_reply(Stream& s, Reply reply, bool handler_failed) {
    if (closed || s.closed) return;
    // What is left of the body is drained, not stopped with
    // RST_STREAM(NO_ERROR): some clients (curl 7.88 among them) take that
    // reset as a failed request even after a complete reply.
    drop_body(s);
    if (handler_failed) {
        reset(s);
        return;
    }
    const bool with_body = reply.body_size() != 0 && s.request->method != "HEAD";
    // The request's fields have served; the reply is the stream's from here
    // until it is sent. One that holds beyond the allowance while the budget
    // is full makes room by ending the streams that hold the most, and is
    // sent.
    s.request.reset();
    s.reply.edit([&](Reply& kept) { kept = std::move(reply); });
    if (s.account.charged() != 0 && !share.has_room()) (void)s.account.make_room(s.account.charged());
    const Reply& r = s.reply.get();
    char status[12], length[24];
    const char* status_end = std::to_chars(std::begin(status), std::end(status), r.status).ptr;
    const char* length_end = std::to_chars(std::begin(length), std::end(length), r.body_size()).ptr;
    // Room for the usual few on the stack; a reply with more headers grows.
    std::vector<nghttp2_nv> grown;
    std::array<nghttp2_nv, 8> fixed;
    const std::size_t count = r.headers.size() + 3;
    if (count > fixed.size()) grown.resize(count);
    nghttp2_nv* nva = count > fixed.size() ? grown.data() : fixed.data();
    std::size_t n = 0;
    nva[n++] = header_entry(":status", std::string_view(status, status_end));
    // Names go out in lower case; most already are, and are used as they are.
    std::vector<std::string> lowered;
    for (const Header& h : r.headers) {
        std::string_view name = h.name;
        if (has_upper_case(name)) {
            if (lowered.empty()) lowered.reserve(r.headers.size());  // no reallocation: entries point in
            name = lowered.emplace_back(text::ascii_lower(name));
        }
        nva[n++] = header_entry(name, h.value);
    }
    nva[n++] = header_entry("content-length", std::string_view(length, length_end));
    nva[n++] = header_entry("date", reply_date(std::chrono::system_clock::now()));
    nghttp2_data_provider provider{};
    provider.source.ptr = &s;
    provider.read_callback = read_reply_body;
    if (nghttp2_submit_response(session.get(), s.id, nva, n, with_body ? &provider : nullptr) != 0) reset(s);
}

bool Connection::output_backed_up() const {
    // A batch still in `out` is one the transport has not taken yet.
    return nghttp2_session_get_outbound_queue_size(session.get()) > MaxQueuedFrames ||
           (writing && out.size() >= MaxWriteBatch);
}

void Connection::kick_writer() noexcept {
    if (writing || stream == nullptr) return;
    writing = true;
    try {
        spawn_writer(shared_from_this());
    } catch (...) {
        // Out of memory: without a writer no reply can go out, so the
        // connection ends rather than leave its streams waiting.
        writing = false;
        give_up();
    }
}

void Connection::give_up() noexcept {
    write_failed = true;
    close_transport();
}

// The reader may be waiting for room rather than for input: it is woken to
// find the transport gone.
void Connection::close_transport() noexcept {
    transport_closed = true;
    if (stream != nullptr) stream->close();
    room.wake();
}

}  // namespace http::h2
