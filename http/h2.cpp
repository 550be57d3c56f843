#include "http/h2.h"

#include "http/nghttp2_owned.h"
#include "http/wire.h"
#include "text/ascii.h"

#include <nghttp2/nghttp2.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {
namespace {

constexpr std::uint32_t Window = 1'048'576;
constexpr std::size_t MaxWriteBatch = 64 * 1024;

// The connection's strand, as an any_io_executor: co_spawn copies and
// converts it a few times per task, and held this way those copies are of
// one type-erased executor, not new wrappers of a strand.
using Strand = asio::any_io_executor;

// Over an io_context's own executor (the usual case) the strand is small
// enough to live inside an any_io_executor: copying it allocates nothing.
Strand make_connection_strand(const asio::any_io_executor& outer) {
    if (const auto* io = outer.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
    return asio::make_strand(outer);
}

// A wake-up for a coroutine waiting on the strand: a channel that holds
// nothing, so that a wake reaches a coroutine that waits and is lost when
// none does (waiters test their condition first). No timer: on Windows
// asio starts a thread for a context's timers with the first one, and that
// thread wakes every few minutes for the rest of the process's life. The
// channel is made at the first wait: most streams never wait for their body.
struct Signal {
    asio::awaitable<void> wait(const Strand& strand) {
        if (!channel) channel.emplace(strand);
        std::error_code ignored;
        (void)co_await channel->async_receive(asio::redirect_error(asio::use_awaitable, ignored));
    }
    // Called from nghttp2's callbacks, which must not throw. The waiter is
    // resumed by a post, never inside the call.
    void wake() noexcept {
        try {
            if (channel) (void)channel->try_send(std::error_code{}, true);
        } catch (...) {}
    }
    // The flag carries nothing: asio 1.22 cannot instantiate a channel
    // whose messages are a bare error code.
    std::optional<asio::experimental::channel<void(std::error_code, bool)>> channel;
};

// The stream identifiers the client has used: every odd one up to `highest`
// except the ranges it skipped. A new identifier implicitly closes the idle
// streams below it, so HEADERS on a skipped one is a connection error;
// nghttp2 only ignores such a header block, as it cannot tell a stream that
// was never opened from one it has closed and forgotten. Clients count up by
// two, so skips are rare; the few kept are the most recent.
struct ClientStreamIds {
    static constexpr std::size_t MaxSkips = 100;

    std::int32_t highest = 0;
    std::deque<std::pair<std::int32_t, std::int32_t>> skipped;  // first and last of each range, in order

    // Counts a HEADERS frame on `id`; false when `id` names a stream that was never opened.
    bool use(std::int32_t id) {
        // No identifier follows the largest, 2^31-1 (RFC 9113 section 5.1.1):
        // once it is used, every HEADERS names a stream opened before it.
        // So the next identifier is only reckoned below a new one, which is
        // never past the largest, and cannot overflow.
        if (highest != 0 && id <= highest) return !was_skipped(id);
        const std::int32_t next = highest == 0 ? 1 : highest + 2;
        if (id > next) {
            skipped.emplace_back(next, id - 2);
            if (skipped.size() > MaxSkips) skipped.pop_front();
        }
        highest = id;
        return true;
    }

    bool was_skipped(std::int32_t id) const {
        auto after = std::upper_bound(skipped.begin(), skipped.end(), id,
                                      [](std::int32_t value, const auto& range) { return value < range.first; });
        return after != skipped.begin() && id <= std::prev(after)->second;
    }
};

struct Stream : std::enable_shared_from_this<Stream> {
    explicit Stream(std::int32_t stream_id) : id(stream_id) {}

    std::int32_t id;
    Request request;
    // The size of the request's header list as RFC 9113 section 6.5.2
    // counts it, kept fields or not: every name and value plus 32 octets each.
    std::uint64_t header_list_size = 0;
    std::optional<std::uint64_t> content_length;
    std::string received;     // body bytes not yet taken by read_all; not yet
                              // released to the peer's stream window
    bool end_stream = false;  // the peer finished its body
    bool closed = false;      // nghttp2 closed the stream
    std::string failure;      // set when the body cannot end any more
    bool discard = false;     // body bytes are dropped as they arrive
    Signal arrived;

    // What the stream holds of the budget: kept fields, its body, its
    // reply's own bytes. Made once the stream's record is shared.
    std::optional<BudgetHold> hold;

    Reply reply;
    // Where the data source is in the reply's body: the part (0 for
    // `reply.body`, then each shared text) and the offset within it.
    std::size_t reply_part = 0;
    std::size_t reply_offset = 0;
};

struct Connection : std::enable_shared_from_this<Connection> {
    Connection(ByteStream& s, Application a, Strand connection_strand)
        : stream(&s), local_port(s.local_port()), application(std::move(a)), strand(std::move(connection_strand)),
          window_hold(application.budget, nullptr) {}
    // The session goes first, before the streams whose data it points to.
    ~Connection() { session.reset(); }

    ByteStream* stream;  // null once serve_http2 has returned
    std::uint16_t local_port;
    Application application;
    Strand strand;
    OwnedSession session;
    // The open streams, in no order; at most the hundred that the settings
    // allow at once, so a search is short. nghttp2 finds them by identifier.
    std::vector<std::shared_ptr<Stream>> streams;
    // Requests whose head is complete; their handlers start once the input
    // that carried them is through the session, outside nghttp2's callbacks.
    std::vector<std::shared_ptr<Stream>> ready;
    ClientStreamIds client_ids;
    bool closed = false;  // no more input; replies still queued get flushed
    bool writing = false;
    bool write_failed = false;
    // Body bytes taken while the budget was full, not yet given back to the
    // connection window: the peer may send them again once there is room.
    BudgetHold window_hold;  // holds nothing; waits for room
    std::size_t window_owed = 0;
    bool waiting_for_room = false;
    Signal writer_idle;
    std::string out;  // the frames of one write

    // Lets the peer send more on this stream once the application took or
    // dropped the bytes; the connection window was released on arrival. A
    // window that cannot reopen would stall the stream for good, so the
    // session ends instead.
    void release(Stream& s, std::size_t n) noexcept {
        if (n > 0 && !s.closed && nghttp2_session_consume_stream(session.get(), s.id, n) != 0) end_session();
    }

    // nghttp2 fails a submit only when it runs out of memory: the session
    // then ends with GOAWAY(INTERNAL_ERROR), or, should even that not be
    // queued, the writer closes the transport, so that no stream is left
    // waiting on frames that will never be sent.
    void end_session() noexcept {
        if (nghttp2_session_terminate_session(session.get(), NGHTTP2_INTERNAL_ERROR) != 0) write_failed = true;
    }

    // Ends a stream whose reply cannot go out.
    void reset(Stream& s) noexcept {
        if (nghttp2_submit_rst_stream(session.get(), NGHTTP2_FLAG_NONE, s.id, NGHTTP2_INTERNAL_ERROR) != 0)
            end_session();
    }

    void drop_body(Stream& s) {
        s.discard = true;
        release(s, s.received.size());
        s.received.clear();
        s.received.shrink_to_fit();
        if (s.hold) s.hold->give_back_all();
    }

    // Takes `n` arrived body bytes from the connection window: at once while
    // the budget has room or `s` holds the most, else once there is room.
    void consume_window(std::size_t n, const Stream* s = nullptr) {
        window_owed += n;
        const bool may_take_more = s != nullptr && s->hold ? s->hold->may_take_more() : window_hold.has_room();
        if (!may_take_more) {
            wait_for_room();
            return;
        }
        const std::size_t owed = std::exchange(window_owed, 0);
        if (owed > 0 && nghttp2_session_consume_connection(session.get(), owed) != 0) end_session();
    }
    void wait_for_room();
    void end_stream_for_room(Stream& s) noexcept;

    void kick_writer();
    // Ends the transport: what could not be queued can never be sent.
    void give_up() noexcept;
    void start_handlers();
    void submit_reply(Stream& s, bool handler_failed);
    // Every stream still waiting for its body wakes and finds the input over.
    void fail_all(const std::string& why) noexcept {
        for (auto& s : streams) {
            try {
                if (!s->end_stream && s->failure.empty()) s->failure = why;
            } catch (...) {
                // Without its text the failure still shows: `closed` is set.
            }
            s->arrived.wake();
        }
    }

    // Ends the input and lets go of the transport, however run() ends: the
    // server destroys the transport as soon as serve_http2 returns or
    // throws, and handlers or the write loop that are still at work then
    // find no transport instead of a destroyed one.
    void let_go_of_transport() noexcept {
        closed = true;
        fail_all("connection closed before the end of the body");
        stream = nullptr;
    }
};

Connection& of(void* user_data) { return *static_cast<Connection*>(user_data); }

void Connection::wait_for_room() {
    if (waiting_for_room) return;
    waiting_for_room = true;
    window_hold.when_room([weak = weak_from_this(), strand = strand] {
        asio::post(strand, [weak] {
            auto c = weak.lock();
            if (!c || !c->session) return;
            c->waiting_for_room = false;
            if (c->closed) return;
            try {
                c->consume_window(0);
            } catch (...) {
                c->give_up();  // the window could not reopen: the connection would stall
            }
            c->kick_writer();
        });
    });
}

// The budget ends a stream that holds much by a reset; its handler finds
// the body failed, and its reply is never sent.
void Connection::end_stream_for_room(Stream& s) noexcept {
    if (closed || s.closed) return;
    try {
        if (s.failure.empty()) s.failure = "stream reset to make room";
    } catch (...) {}
    if (nghttp2_submit_rst_stream(session.get(), NGHTTP2_FLAG_NONE, s.id, NGHTTP2_CANCEL) != 0) end_session();
    s.arrived.wake();
    try {
        kick_writer();
    } catch (...) {
        end_session();
    }
}

// Asks the stream's connection to end it, on the connection's strand.
std::function<void()> stream_ender(Connection& c, const std::shared_ptr<Stream>& s) {
    return [weak_c = c.weak_from_this(), weak_s = std::weak_ptr<Stream>(s), strand = c.strand] {
        asio::post(strand, [weak_c, weak_s] {
            auto c = weak_c.lock();
            auto s = weak_s.lock();
            if (c && s && c->session) c->end_stream_for_room(*s);
        });
    };
}

// The stream's record, kept by nghttp2 beside its own stream: no search for
// every header field and data chunk. Connection::streams owns the record
// until nghttp2 closes the stream, and with it this pointer.
Stream* stream_of(nghttp2_session* session, std::int32_t id) {
    return static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, id));
}

int on_begin_frame(nghttp2_session* session, const nghttp2_frame_hd* hd, void* user_data) noexcept {
    // Even identifiers are the server's; nghttp2 refuses them from a client.
    if (hd->type != NGHTTP2_HEADERS || hd->stream_id % 2 == 0) return 0;
    try {
        if (of(user_data).client_ids.use(hd->stream_id)) return 0;
    } catch (...) {
        return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    // GOAWAY(PROTOCOL_ERROR) goes out; nghttp2 ignores all further input.
    return nghttp2_session_terminate_session(session, NGHTTP2_PROTOCOL_ERROR) == 0 ? 0 : NGHTTP2_ERR_CALLBACK_FAILURE;
}

int on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) noexcept {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    try {
        Connection& c = of(user_data);
        auto s = std::make_shared<Stream>(frame->hd.stream_id);
        s->hold.emplace(c.application.budget, stream_ender(c, s));
        s->request.headers.reserve(8);  // a request's usual few, without regrowing
        s->request.local_port = c.local_port;
        nghttp2_session_set_stream_user_data(session, frame->hd.stream_id, s.get());
        c.streams.push_back(std::move(s));
        return 0;
    } catch (...) {
        return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
}

int on_header(nghttp2_session* session, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
              const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user_data) noexcept {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    try {
        Stream* s = stream_of(session, frame->hd.stream_id);
        if (s == nullptr) return 0;
        // nghttp2 does not hold a peer to the header list size the settings
        // announce: a few bytes of HPACK references can stand for megabytes.
        // Past it, nghttp2 resets the stream and decodes the rest of the
        // block only to keep its table in step with the peer's.
        s->header_list_size += namelen + valuelen + 32;
        if (s->header_list_size > MaxHeaderListSize) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        const std::string_view n(reinterpret_cast<const char*>(name), namelen);
        const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
        if (n == ":method") {
            s->request.method = v;
        } else if (n == ":path") {
            s->request.target = v;
        } else if (n == ":authority") {
            // nghttp2 lets through at most one, and resets a request stream
            // that has neither :authority nor host (RFC 9113 section 8.3.1).
            s->request.authority = std::string(v);
        } else if (!n.empty() && n.front() != ':') {
            // nghttp2 refuses upper-case names in HTTP/2 header blocks.
            if (of(user_data).application.keeps(n)) {
                s->request.headers.push_back(Header{std::string(n), std::string(v)});
                s->hold->take(n.size() + v.size());
            }
            if (n == "content-length") {
                std::uint64_t length = 0;
                if (std::from_chars(v.data(), v.data() + v.size(), length).ec == std::errc{}) {
                    s->content_length = length;
                }
            }
        }
        return 0;
    } catch (...) {
        return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
}

int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) noexcept {
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    try {
        Connection& c = of(user_data);
        Stream* s = stream_of(session, frame->hd.stream_id);
        if (s == nullptr) return 0;
        if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
            s->end_stream = true;
            s->arrived.wake();
        }
        if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
            // A new request that finds the budget full makes room for its
            // body's first window's worth; one without a body needs none.
            // Without room, the stream is refused unprocessed, as HTTP/2
            // lets a server do (RFC 9113 section 8.7).
            const std::size_t need = s->end_stream ? 0 : 16 * 1024;
            if (!s->hold->has_room() && !s->hold->make_room(need)) {
                return nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_REFUSED_STREAM) == 0
                           ? 0
                           : NGHTTP2_ERR_CALLBACK_FAILURE;
            }
            c.ready.push_back(s->shared_from_this());
        }
        return 0;
    } catch (...) {
        return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
}

int on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                  std::size_t len, void* user_data) noexcept {
    try {
        Stream* s = stream_of(session, stream_id);
        if (s == nullptr || s->discard) {
            // Dropped bytes hold nothing: both windows reopen at once.
            if (nghttp2_session_consume_connection(session, len) != 0) return NGHTTP2_ERR_CALLBACK_FAILURE;
            if (s == nullptr) return 0;
            return nghttp2_session_consume_stream(session, stream_id, len) == 0 ? 0 : NGHTTP2_ERR_CALLBACK_FAILURE;
        }
        s->received.append(reinterpret_cast<const char*>(data), len);
        s->hold->take(len);
        // The connection window reopens at once while the budget has room,
        // so that a stream whose body nobody reads yet cannot stall the
        // others; each stream's own window bounds what it may hold. With
        // the budget full it stays shut until there is room.
        of(user_data).consume_window(len, s);
        s->arrived.wake();
        return 0;
    } catch (...) {
        return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
}

int on_stream_close(nghttp2_session* session, std::int32_t stream_id, std::uint32_t error_code,
                    void* user_data) noexcept {
    Connection& c = of(user_data);
    auto it = std::find_if(c.streams.begin(), c.streams.end(),
                           [raw = stream_of(session, stream_id)](const auto& s) { return s.get() == raw; });
    if (it == c.streams.end()) return 0;
    Stream& s = **it;
    s.closed = true;
    try {
        if (!s.end_stream && s.failure.empty()) {
            s.failure = error_code == NGHTTP2_NO_ERROR
                            ? "stream closed before the end of the body"
                            : std::string("stream reset: ") + nghttp2_http2_strerror(error_code);
        }
    } catch (...) {
        // Without its text the failure still shows: the body never ends.
    }
    s.arrived.wake();
    std::swap(*it, c.streams.back());  // the order does not matter
    c.streams.pop_back();
    return 0;
}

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
    const std::size_t parts = s.reply.shared_body.size() + 1;
    std::size_t n = 0;
    while (n < length && s.reply_part < parts) {
        const std::string_view part = reply_part(s.reply, s.reply_part);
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

nghttp2_nv header_entry(std::string_view name, std::string_view value) {
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                      NGHTTP2_NV_FLAG_NONE};
}

bool has_upper_case(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char ch) { return ch >= 'A' && ch <= 'Z'; });
}

// nghttp2 copies the names and values of a block it is given, so the
// entries may point into buffers that live only for the call.
void Connection::submit_reply(Stream& s, bool handler_failed) {
    if (closed || s.closed) return;
    // What is left of the body is drained, not stopped with
    // RST_STREAM(NO_ERROR): some clients (curl 7.88 among them) take that
    // reset as a failed request even after a complete reply.
    drop_body(s);
    if (handler_failed) {
        reset(s);
        return;
    }
    char status[12], length[24];
    const char* status_end = std::to_chars(std::begin(status), std::end(status), s.reply.status).ptr;
    const char* length_end = std::to_chars(std::begin(length), std::end(length), s.reply.body_size()).ptr;
    // Room for the usual few on the stack; a reply with more headers grows.
    std::vector<nghttp2_nv> grown;
    std::array<nghttp2_nv, 8> fixed;
    const std::size_t count = s.reply.headers.size() + 3;
    if (count > fixed.size()) grown.resize(count);
    nghttp2_nv* nva = count > fixed.size() ? grown.data() : fixed.data();
    std::size_t n = 0;
    nva[n++] = header_entry(":status", std::string_view(status, status_end));
    // Names go out in lower case; most already are, and are used as they are.
    std::vector<std::string> lowered;
    for (const Header& h : s.reply.headers) {
        std::string_view name = h.name;
        if (has_upper_case(name)) {
            if (lowered.empty()) lowered.reserve(s.reply.headers.size());  // no reallocation: entries point in
            name = lowered.emplace_back(text::ascii_lower(name));
        }
        nva[n++] = header_entry(name, h.value);
    }
    nva[n++] = header_entry("content-length", std::string_view(length, length_end));
    nva[n++] = header_entry("date", reply_date(std::chrono::system_clock::now()));
    const bool with_body = s.reply.body_size() != 0 && s.request.method != "HEAD";
    if (s.hold) s.hold->take(s.reply.body.size());  // the shared texts are not this reply's own
    nghttp2_data_provider provider{};
    provider.source.ptr = &s;
    provider.read_callback = read_reply_body;
    if (nghttp2_submit_response(session.get(), s.id, nva, n, with_body ? &provider : nullptr) != 0) reset(s);
}

asio::awaitable<void> write_loop(std::shared_ptr<Connection> c) {
    constexpr std::size_t KeptCapacity = MaxWriteBatch + 16 * 1024;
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
    if (over && c->stream != nullptr) c->stream->close();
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

void Connection::kick_writer() {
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
    if (stream != nullptr) stream->close();
}

asio::awaitable<BodyResult> read_body(std::shared_ptr<Connection> c, std::shared_ptr<Stream> s, std::size_t limit) {
    if (s->content_length && *s->content_length > limit) {
        c->drop_body(*s);
        c->kick_writer();
        co_return BodyTooLarge{limit};
    }
    const std::string* expect = s->request.header("expect");
    if (expect != nullptr && text::ascii_lower(*expect).find("100-continue") != std::string::npos && !s->end_stream &&
        !s->closed && !c->closed) {
        const nghttp2_nv nv = header_entry(":status", "100");
        // A client may hold its body back until the interim reply: without
        // one the stream ends, and the body read below with it.
        if (nghttp2_submit_headers(c->session.get(), NGHTTP2_FLAG_NONE, s->id, nullptr, &nv, 1, nullptr) != 0)
            c->reset(*s);
        c->kick_writer();
    }
    std::string body;
    for (;;) {
        if (body.size() + s->received.size() > limit) {
            c->drop_body(*s);
            c->kick_writer();
            co_return BodyTooLarge{limit};
        }
        body += s->received;
        c->release(*s, s->received.size());
        s->received.clear();
        c->kick_writer();
        if (s->end_stream) co_return body;
        if (!s->failure.empty()) co_return BodyFailed{s->failure};
        if (c->closed || s->closed) co_return BodyFailed{"connection closed before the end of the body"};
        co_await s->arrived.wait(c->strand);
    }
}

// Handlers run on the strand, so the body is read there directly.
class Body final : public RequestBody {
public:
    Body(std::shared_ptr<Connection> c, std::shared_ptr<Stream> s) : c_(std::move(c)), s_(std::move(s)) {}

    asio::awaitable<BodyResult> read_all(std::size_t limit) override { return read_body(c_, s_, limit); }

private:
    std::shared_ptr<Connection> c_;
    std::shared_ptr<Stream> s_;
};

asio::awaitable<void> run_handler(std::shared_ptr<Connection> c, std::shared_ptr<Stream> s) {
    bool failed = false;
    try {
        Body body(c, s);
        s->reply = co_await c->application.handler(s->request, body);
    } catch (...) {
        failed = true;
    }
    // Every await of the handler resumed on the strand, so the session is ours here.
    try {
        c->submit_reply(*s, failed);
    } catch (...) {
        c->reset(*s);
    }
    c->kick_writer();  // never throws: a failed start ends the connection
}

// A handler runs on the strand from its start: one that answers at once
// (most do) costs no switch of executor, and one whose work blocks awaits it
// on an executor of its own, leaving the strand to the other streams. Each
// is started by co_spawn's dispatch, inline up to its first suspension.
// Handlers never feed the session, so the list cannot grow meanwhile.
void Connection::start_handlers() {
    for (std::size_t i = 0; i < ready.size(); ++i) {
        asio::co_spawn(strand, run_handler(shared_from_this(), ready[i]), asio::detached);
    }
    ready.clear();
}

bool open_session(Connection& c) {
    OwnedSessionCallbacks callbacks;
    if (nghttp2_session_callbacks_new(callbacks.put()) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_frame_callback(callbacks.get(), on_begin_frame);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks.get(), on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks.get(), on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks.get(), on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks.get(), on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks.get(), on_stream_close);
    OwnedOption option;
    if (nghttp2_option_new(option.put()) != 0) return false;
    // Window updates follow what the application takes, so that an unread
    // body cannot pile up beyond the stream window.
    nghttp2_option_set_no_auto_window_update(option.get(), 1);
    const int rv = nghttp2_session_server_new2(c.session.put(), callbacks.get(), &c, option.get());
    if (rv != 0) return false;
    const std::array<nghttp2_settings_entry, 4> settings{{
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, Window},
        {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, 16'384},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, MaxHeaderListSize},
    }};
    if (nghttp2_submit_settings(c.session.get(), NGHTTP2_FLAG_NONE, settings.data(), settings.size()) != 0)
        return false;
    return nghttp2_session_set_local_window_size(c.session.get(), NGHTTP2_FLAG_NONE, 0, Window) == 0;
}

bool feed(Connection& c, std::string_view bytes) {
    const ssize_t rv =
        nghttp2_session_mem_recv(c.session.get(), reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    return rv >= 0;
}

// Feeds the session until the input ends, the session wants no more, or
// the transport fails.
asio::awaitable<void> read_input(Connection& c, std::string_view input) {
    std::array<char, 16 * 1024> buffer;
    for (;;) {
        const bool fed = feed(c, input);
        c.start_handlers();
        if (!fed) co_return;
        c.kick_writer();
        if (!nghttp2_session_want_read(c.session.get())) co_return;
        const std::size_t n = co_await c.stream->read_some(buffer);
        if (n == 0) co_return;
        input = std::string_view(buffer.data(), n);
    }
}

asio::awaitable<void> run(std::shared_ptr<Connection> c, std::string opening) {
    struct LetGo {
        Connection& c;
        ~LetGo() { c.let_go_of_transport(); }
    } let_go{*c};
    if (!open_session(*c)) co_return;
    co_await read_input(*c, opening);
    // What is queued still goes out before the transport is let go.
    c->closed = true;
    c->fail_all("connection closed before the end of the body");
    c->kick_writer();
    while (c->writing) co_await c->writer_idle.wait(c->strand);
}

}  // namespace

asio::awaitable<void> serve_http2(ByteStream& stream, Application application, std::string_view already_read) {
    asio::any_io_executor outer = co_await asio::this_coro::executor;
    Strand strand = make_connection_strand(outer);
    auto c = std::make_shared<Connection>(stream, std::move(application), strand);
    co_await asio::co_spawn(strand, run(c, std::string(already_read)), asio::use_awaitable);
}

}  // namespace http
