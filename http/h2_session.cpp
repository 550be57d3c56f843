// The nghttp2 session of an HTTP/2 connection and its callbacks: request
// heads into the streams' counted records, bodies into their counted
// buffers, and the handlers that answer them.

#include "http/h2.h"
#include "http/h2_connection.h"
#include "text/ascii.h"

#include <nghttp2/nghttp2.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace http::h2 {
namespace {

constexpr std::uint32_t Window = 1'048'576;

Connection& of(void* user_data) { return *static_cast<Connection*>(user_data); }

// The stream's record, kept by nghttp2 beside its own stream: no search for
// every header field and data chunk. Connection::streams owns the record
// until nghttp2 closes the stream, and with it this pointer.
Stream* stream_of(nghttp2_session* session, std::int32_t id) {
    return static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, id));
}

// Lets go of a stream's record: nghttp2 finds no record for it from here on,
// and the record, with what it holds, is freed once no handler holds it.
void forget(Connection& c, nghttp2_session* session, const Stream* s) noexcept {
    const auto it = std::find_if(c.streams.begin(), c.streams.end(), [s](const auto& kept) { return kept.get() == s; });
    if (it == c.streams.end()) return;
    (void)nghttp2_session_set_stream_user_data(session, (*it)->id, nullptr);
    std::swap(*it, c.streams.back());  // the order does not matter
    c.streams.pop_back();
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
        auto s = std::make_shared<Stream>(c, frame->hd.stream_id);
        nghttp2_session_set_stream_user_data(session, frame->hd.stream_id, s.get());
        c.streams.push_back(std::move(s));
        return 0;
    } catch (...) {
        return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
}

// Of the fields the application reads, its rule says what is kept: however
// long the header list, a request holds a few fields.
void keep(Connection& c, Stream& s, std::string_view name, std::string_view value) {
    const FieldRule* rule = c.application.kept_as(name);
    if (rule == nullptr || !wants_field(s.request->headers, *rule, name)) return;
    s.request.edit([&](Request& r) { keep_field(r.headers, *rule, name, value); });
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
            s->request.edit([&](Request& r) { r.method = v; });
        } else if (n == ":path") {
            s->request.edit([&](Request& r) { r.target = v; });
        } else if (n == ":authority") {
            // nghttp2 lets through at most one, and resets a request stream
            // that has neither :authority nor host (RFC 9113 section 8.3.1).
            s->request.edit([&](Request& r) { r.authority = std::string(v); });
        } else if (!n.empty() && n.front() != ':') {
            // nghttp2 refuses upper-case names in HTTP/2 header blocks.
            keep(of(user_data), *s, n, v);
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

// A new request that would hold bytes (its body's first window's worth, its
// kept fields beyond the allowance) and finds the budget full makes room for
// them; one that holds nothing more needs none and costs the budget nothing.
// Until the bytes it made room with are given back, it has none: refused, it
// holds nothing meanwhile, and the client may send it again.
bool make_room_for(Connection& c, Stream& s) {
    const std::size_t need = (s.end_stream ? 0 : BudgetAllowance) + s.account.charged();
    return need == 0 || c.share.has_room() || s.account.make_room(need) == BudgetAccount::Room::Now;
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
            // Without room, the stream is refused unprocessed, as HTTP/2
            // lets a server do (RFC 9113 section 8.7).
            if (!make_room_for(c, *s)) {
                if (nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_REFUSED_STREAM) != 0)
                    return NGHTTP2_ERR_CALLBACK_FAILURE;
                // Refused unprocessed, it needs no record: its price comes
                // back now, not once its reset has gone out.
                forget(c, session, s);
                return 0;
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
        s->received.edit([&](std::string& r) { r.append(reinterpret_cast<const char*>(data), len); });
        // The connection window reopens at once while the connection may
        // take more, so that a stream whose body nobody reads yet cannot
        // stall the others; each stream's own window bounds what it may
        // hold. Otherwise it stays shut until the connection may.
        of(user_data).consume_window(len);
        s->arrived.wake();
        return 0;
    } catch (...) {
        return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
}

int on_stream_close(nghttp2_session* session, std::int32_t stream_id, std::uint32_t error_code,
                    void* user_data) noexcept {
    Connection& c = of(user_data);
    Stream* raw = stream_of(session, stream_id);
    if (raw == nullptr) return 0;
    Stream& s = *raw;
    s.closed = true;
    // Reset by the client, or done: no reply can go out on it any more.
    s.life.mark_gone();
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
    forget(c, session, raw);
    return 0;
}

asio::awaitable<BodyResult> read_body(std::shared_ptr<Connection> c, std::shared_ptr<Stream> s, std::size_t limit) {
    if (s->content_length && *s->content_length > limit) {
        c->drop_body(*s);
        c->kick_writer();
        co_return BodyTooLarge{limit};
    }
    const std::string* expect = s->request->header("expect");
    if (expect != nullptr && text::ascii_lower(*expect).find("100-continue") != std::string::npos && !s->end_stream &&
        !s->closed && !c->closed) {
        const nghttp2_nv nv = header_entry(":status", "100");
        // A client may hold its body back until the interim reply: without
        // one the stream ends, and the body read below with it.
        if (nghttp2_submit_headers(c->session.get(), NGHTTP2_FLAG_NONE, s->id, nullptr, &nv, 1, nullptr) != 0)
            c->reset(*s);
        c->kick_writer();
    }
    for (;;) {
        if (s->body->size() + s->received->size() > limit) {
            c->drop_body(*s);
            c->kick_writer();
            co_return BodyTooLarge{limit};
        }
        s->body.edit([&](std::string& body) { body += s->received.get(); });
        c->release(*s, s->received->size());
        s->received.edit([](std::string& received) { received.clear(); });
        c->kick_writer();
        // Still counted as the stream's until its reply is submitted.
        if (s->end_stream) co_return s->body.hand_over();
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

// What a handler's run keeps alive. The stream's account refers to the
// connection's share of the budget, so the stream must go before the
// connection however the run ends (its frame may be destroyed unfinished):
// members are destroyed in the reverse order of their declaration.
struct HandlerRun {
    std::shared_ptr<Connection> c;
    std::shared_ptr<Stream> s;
};

asio::awaitable<void> run_handler(HandlerRun run) {
    const std::shared_ptr<Connection>& c = run.c;
    const std::shared_ptr<Stream>& s = run.s;
    bool failed = false;
    Reply reply;
    try {
        Body body(c, s);
        reply = co_await c->application.handler(s->request.get(), body);
    } catch (...) {
        failed = true;
    }
    // Every await of the handler resumed on the strand, so the session is ours here.
    try {
        c->submit_reply(*s, std::move(reply), failed);
    } catch (...) {
        c->reset(*s);
    }
    c->kick_writer();  // never throws: a failed start ends the connection
}

}  // namespace

// A handler runs on the strand from its start: one that answers at once
// (most do) costs no switch of executor, and one whose work blocks awaits it
// on an executor of its own, leaving the strand to the other streams. Each
// is started by co_spawn's dispatch, inline up to its first suspension.
// Handlers never feed the session, so the list cannot grow meanwhile.
void Connection::start_handlers() {
    for (std::size_t i = 0; i < ready.size(); ++i) {
        asio::co_spawn(strand, run_handler(HandlerRun{shared_from_this(), ready[i]}), asio::detached);
    }
    ready.clear();
}

void Connection::fail_all(const std::string& why) noexcept {
    for (auto& s : streams) {
        s->life.mark_gone();
        try {
            if (!s->end_stream && s->failure.empty()) s->failure = why;
        } catch (...) {
            // Without its text the failure still shows: `closed` is set.
        }
        s->arrived.wake();
    }
}

void Connection::let_go_of_transport() noexcept {
    closed = true;
    fail_all("connection closed before the end of the body");
    stream = nullptr;
    room.wake();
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
        {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, MaxFrameSize},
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

}  // namespace http::h2
