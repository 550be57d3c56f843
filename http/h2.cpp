#include "http/h2.h"

#include "http/wire.h"

#include <nghttp2/nghttp2.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <array>
#include <charconv>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace http {
namespace {

constexpr std::uint32_t kWindow = 1'048'576;
constexpr std::size_t kMaxWriteBatch = 64 * 1024;

using Strand = asio::strand<asio::any_io_executor>;

// A wake-up for a coroutine waiting on the strand: a timer that never
// expires by itself and is cancelled to wake its waiter.
struct Signal {
    explicit Signal(const Strand& strand) : timer(strand, asio::steady_timer::time_point::max()) {}
    asio::awaitable<void> wait() {
        std::error_code ignored;
        timer.expires_at(asio::steady_timer::time_point::max());
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    void wake() { timer.cancel(); }
    asio::steady_timer timer;
};

struct Stream {
    Stream(std::int32_t stream_id, const Strand& strand) : id(stream_id), arrived(strand) {}

    std::int32_t id;
    Request request;
    std::optional<std::uint64_t> content_length;
    std::string received;     // body bytes not yet taken by read_all; not yet
                              // released to the peer's stream window
    bool end_stream = false;  // the peer finished its body
    bool closed = false;      // nghttp2 closed the stream
    std::string failure;      // set when the body cannot end any more
    bool discard = false;     // body bytes are dropped as they arrive
    Signal arrived;

    Reply reply;
    std::size_t reply_sent = 0;
};

struct Connection : std::enable_shared_from_this<Connection> {
    Connection(ByteStream& s, Handler h, asio::any_io_executor pool_executor, Strand connection_strand)
        : stream(&s), local_port(s.local_port()), handler(std::move(h)), pool(std::move(pool_executor)),
          strand(std::move(connection_strand)), writer_idle(strand) {}
    ~Connection() {
        if (session != nullptr) nghttp2_session_del(session);
    }

    ByteStream* stream;  // null once serve_http2 has returned
    std::uint16_t local_port;
    Handler handler;
    asio::any_io_executor pool;
    Strand strand;
    nghttp2_session* session = nullptr;
    std::map<std::int32_t, std::shared_ptr<Stream>> streams;
    bool closed = false;  // no more input; replies still queued get flushed
    bool writing = false;
    bool write_failed = false;
    Signal writer_idle;

    std::shared_ptr<Stream> find(std::int32_t id) {
        auto it = streams.find(id);
        return it == streams.end() ? nullptr : it->second;
    }

    // Lets the peer send more on this stream once the application took or
    // dropped the bytes; the connection window was released on arrival.
    void release(Stream& s, std::size_t n) {
        if (n > 0 && !s.closed) nghttp2_session_consume_stream(session, s.id, n);
    }

    void drop_body(Stream& s) {
        s.discard = true;
        release(s, s.received.size());
        s.received.clear();
        s.received.shrink_to_fit();
    }

    void kick_writer();
    void start_handler(const std::shared_ptr<Stream>& s);
    void submit_reply(Stream& s, bool handler_failed);
    void fail_all(const std::string& why) {
        for (auto& [id, s] : streams) {
            if (!s->end_stream && s->failure.empty()) s->failure = why;
            s->arrived.wake();
        }
    }
};

Connection& of(void* user_data) { return *static_cast<Connection*>(user_data); }

int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) noexcept {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    try {
        Connection& c = of(user_data);
        auto s = std::make_shared<Stream>(frame->hd.stream_id, c.strand);
        s->request.local_port = c.local_port;
        c.streams[frame->hd.stream_id] = std::move(s);
        return 0;
    } catch (...) {
        return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
}

int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
              const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user_data) noexcept {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    try {
        std::shared_ptr<Stream> s = of(user_data).find(frame->hd.stream_id);
        if (!s) return 0;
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
            s->request.headers.push_back(Header{std::string(n), std::string(v)});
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

int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) noexcept {
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    try {
        Connection& c = of(user_data);
        std::shared_ptr<Stream> s = c.find(frame->hd.stream_id);
        if (!s) return 0;
        if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
            s->end_stream = true;
            s->arrived.wake();
        }
        if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) c.start_handler(s);
        return 0;
    } catch (...) {
        return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
}

int on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                  std::size_t len, void* user_data) noexcept {
    try {
        Connection& c = of(user_data);
        // The connection window reopens at once, so that a stream whose body
        // nobody reads yet cannot stall the others; each stream's own window
        // bounds what it may hold.
        nghttp2_session_consume_connection(session, len);
        std::shared_ptr<Stream> s = c.find(stream_id);
        if (!s) return 0;
        if (s->discard) {
            nghttp2_session_consume_stream(session, stream_id, len);
            return 0;
        }
        s->received.append(reinterpret_cast<const char*>(data), len);
        s->arrived.wake();
        return 0;
    } catch (...) {
        return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
}

int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* user_data) noexcept {
    Connection& c = of(user_data);
    auto it = c.streams.find(stream_id);
    if (it == c.streams.end()) return 0;
    Stream& s = *it->second;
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
    c.streams.erase(it);
    return 0;
}

ssize_t read_reply_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                        std::uint32_t* data_flags, nghttp2_data_source* source, void*) noexcept {
    Stream& s = *static_cast<Stream*>(source->ptr);
    const std::size_t n = std::min(length, s.reply.body.size() - s.reply_sent);
    std::copy_n(s.reply.body.data() + s.reply_sent, n, buf);
    s.reply_sent += n;
    if (s.reply_sent == s.reply.body.size()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
}

void Connection::submit_reply(Stream& s, bool handler_failed) {
    if (closed || s.closed) return;
    // What is left of the body is drained, not stopped with
    // RST_STREAM(NO_ERROR): some clients (curl 7.88 among them) take that
    // reset as a failed request even after a complete reply.
    drop_body(s);
    if (handler_failed) {
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_INTERNAL_ERROR);
        return;
    }
    const std::string status = std::to_string(s.reply.status);
    const std::string length = std::to_string(s.reply.body.size());
    const std::string date = imf_fixdate(std::chrono::system_clock::now());
    std::vector<std::string> names;
    names.reserve(s.reply.headers.size());
    for (const Header& h : s.reply.headers) names.push_back(to_lower(h.name));
    std::vector<nghttp2_nv> nva;
    auto add = [&nva](const std::string& name, const std::string& value) {
        nva.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                                 reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                                 value.size(), NGHTTP2_NV_FLAG_NONE});
    };
    static const std::string kStatus = ":status", kLength = "content-length", kDate = "date";
    add(kStatus, status);
    for (std::size_t i = 0; i < names.size(); ++i) add(names[i], s.reply.headers[i].value);
    add(kLength, length);
    add(kDate, date);
    const bool with_body = !s.reply.body.empty() && s.request.method != "HEAD";
    nghttp2_data_provider provider{};
    provider.source.ptr = &s;
    provider.read_callback = read_reply_body;
    nghttp2_submit_response(session, s.id, nva.data(), nva.size(), with_body ? &provider : nullptr);
}

asio::awaitable<void> write_loop(std::shared_ptr<Connection> c) {
    c->writing = true;
    while (c->stream != nullptr && !c->write_failed) {
        std::string out;
        while (out.size() < kMaxWriteBatch) {
            const std::uint8_t* data = nullptr;
            const ssize_t n = nghttp2_session_mem_send(c->session, &data);
            if (n < 0) c->write_failed = true;
            if (n <= 0) break;
            out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        }
        if (out.empty()) break;
        if (!co_await c->stream->write_all(out)) c->write_failed = true;
    }
    c->writing = false;
    // After a GOAWAY exchange, or a write failure, the reader waits on input
    // that will never matter: ending the transport ends it.
    const bool over = c->write_failed ||
                      (!nghttp2_session_want_read(c->session) && !nghttp2_session_want_write(c->session));
    if (over && c->stream != nullptr) c->stream->close();
    c->writer_idle.wake();
}

// co_spawn starts a coroutine by dispatch, that is inline when the caller
// already runs on the target executor. Posting first keeps nghttp2 calls out
// of its own callbacks and keeps handlers off the strand's thread.
template <class Executor, class Awaitable>
void spawn_later(const Executor& ex, Awaitable task) {
    asio::post(ex, [ex, task = std::move(task)]() mutable { asio::co_spawn(ex, std::move(task), asio::detached); });
}

void Connection::kick_writer() {
    if (writing || stream == nullptr) return;
    writing = true;
    spawn_later(strand, write_loop(shared_from_this()));
}

asio::awaitable<BodyResult> read_body(std::shared_ptr<Connection> c, std::shared_ptr<Stream> s,
                                      std::size_t limit) {
    if (s->content_length && *s->content_length > limit) {
        c->drop_body(*s);
        c->kick_writer();
        co_return BodyTooLarge{limit};
    }
    const std::string* expect = s->request.header("expect");
    if (expect != nullptr && to_lower(*expect).find("100-continue") != std::string::npos && !s->end_stream && !s->closed && !c->closed) {
        static const std::string kStatus = ":status", kContinue = "100";
        nghttp2_nv nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(kStatus.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(kContinue.data())), kStatus.size(),
                      kContinue.size(), NGHTTP2_NV_FLAG_NONE};
        nghttp2_submit_headers(c->session, NGHTTP2_FLAG_NONE, s->id, nullptr, &nv, 1, nullptr);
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
        co_await s->arrived.wait();
    }
}

class Body final : public RequestBody {
public:
    Body(std::shared_ptr<Connection> c, std::shared_ptr<Stream> s) : c_(std::move(c)), s_(std::move(s)) {}

    asio::awaitable<BodyResult> read_all(std::size_t limit) override {
        // The session's state belongs to its strand; the handler runs elsewhere.
        BodyResult result = co_await asio::co_spawn(c_->strand, read_body(c_, s_, limit), asio::use_awaitable);
        // The completion resumed this coroutine inside the strand's turn;
        // leave it before the handler goes on (and perhaps blocks).
        co_await asio::post(c_->pool, asio::use_awaitable);
        co_return result;
    }

private:
    std::shared_ptr<Connection> c_;
    std::shared_ptr<Stream> s_;
};

asio::awaitable<void> run_handler(std::shared_ptr<Connection> c, std::shared_ptr<Stream> s) {
    bool failed = false;
    Reply reply;
    try {
        Body body(c, s);
        reply = co_await c->handler(s->request, body);
    } catch (...) {
        failed = true;
    }
    asio::post(c->strand, [c, s, failed, reply = std::move(reply)]() mutable {
        s->reply = std::move(reply);
        try {
            c->submit_reply(*s, failed);
        } catch (...) {
            nghttp2_submit_rst_stream(c->session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_INTERNAL_ERROR);
        }
        c->kick_writer();
    });
}

void Connection::start_handler(const std::shared_ptr<Stream>& s) {
    // Off the strand: a handler that blocks its thread must not hold up the
    // session, and with it the other streams of this connection.
    spawn_later(pool, run_handler(shared_from_this(), s));
}

bool open_session(Connection& c) {
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
    nghttp2_option* option = nullptr;
    if (nghttp2_option_new(&option) != 0) {
        nghttp2_session_callbacks_del(callbacks);
        return false;
    }
    // Window updates follow what the application takes, so that an unread
    // body cannot pile up beyond the stream window.
    nghttp2_option_set_no_auto_window_update(option, 1);
    const int rv = nghttp2_session_server_new2(&c.session, callbacks, &c, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    if (rv != 0) return false;
    const std::array<nghttp2_settings_entry, 4> settings{{
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kWindow},
        {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, 16'384},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, 16'777'216},
    }};
    if (nghttp2_submit_settings(c.session, NGHTTP2_FLAG_NONE, settings.data(), settings.size()) != 0) return false;
    return nghttp2_session_set_local_window_size(c.session, NGHTTP2_FLAG_NONE, 0, kWindow) == 0;
}

bool feed(Connection& c, std::string_view bytes) {
    const ssize_t rv = nghttp2_session_mem_recv(c.session, reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                                bytes.size());
    return rv >= 0;
}

asio::awaitable<void> run(std::shared_ptr<Connection> c, std::string opening) {
    if (!open_session(*c)) co_return;
    std::array<char, 16 * 1024> buffer;
    std::string_view input = opening;
    for (;;) {
        if (!feed(*c, input)) break;
        c->kick_writer();
        if (!nghttp2_session_want_read(c->session)) break;
        const std::size_t n = co_await c->stream->read_some(buffer);
        if (n == 0) break;
        input = std::string_view(buffer.data(), n);
    }
    c->closed = true;
    c->fail_all("connection closed before the end of the body");
    c->kick_writer();
    while (c->writing) co_await c->writer_idle.wait();
    c->stream = nullptr;
}

}  // namespace

asio::awaitable<void> serve_http2(ByteStream& stream, Handler handler, std::string_view already_read) {
    asio::any_io_executor outer = co_await asio::this_coro::executor;
    Strand strand = asio::make_strand(outer);
    auto c = std::make_shared<Connection>(stream, std::move(handler), outer, strand);
    co_await asio::co_spawn(strand, run(c, std::string(already_read)), asio::use_awaitable);
}

}  // namespace http
