// Flow control and the budget of an HTTP/2 connection: the connection
// window follows what the budget lets the connection take, the reader stops
// while it may take no more, and the budget ends a stream by a reset.

#include "http/h2_connection.h"

#include <nghttp2/nghttp2.h>

#include <asio/post.hpp>

#include <utility>

namespace http::h2 {
namespace {

// The budget's calls, from any thread with its lock held: each only posts.
void post_room(void* owner) {
    Connection& c = *static_cast<Connection*>(owner);
    asio::post(c.strand, [weak = c.weak_from_this()] {
        if (auto connection = weak.lock()) connection->room_came();
    });
}

void post_give_up(void* owner) {
    Connection& c = *static_cast<Connection*>(owner);
    asio::post(c.strand, [weak = c.weak_from_this()] {
        if (auto connection = weak.lock()) {
            connection->give_up();
            connection->waiting = false;
            connection->room.wake();
        }
    });
}

}  // namespace

Connection::Connection(ByteStream& s, Application a, Strand connection_strand, std::shared_ptr<BudgetSeat> connection_seat)
    : seat(std::move(connection_seat)), stream(&s), application(std::move(a)), strand(std::move(connection_strand)),
      share(application.budget), waiter(share, post_room, post_give_up, this) {}

void Connection::note_if_idle() noexcept {
    if (seat && streams.empty() && ready.empty() && !writing && nghttp2_session_want_write(session.get()) == 0)
        seat->idle();
}

Stream::Stream(Connection& c, std::int32_t stream_id)
    : id(stream_id), connection(&c), account(c.share, post_stream_end, this) {}

void post_stream_end(void* stream) {
    Stream& s = *static_cast<Stream*>(stream);
    asio::post(s.connection->strand, [weak_c = s.connection->weak_from_this(), weak_s = s.weak_from_this()] {
        auto connection = weak_c.lock();
        auto ended = weak_s.lock();
        if (connection && ended && connection->session) connection->end_stream_for_room(*ended);
    });
}

bool Connection::may_go_on() {
    if (waiting) return false;
    if (!waiter.wait()) return true;
    waiting = true;
    return false;
}

void Connection::room_came() noexcept {
    waiting = false;
    if (!session) return;
    if (!closed) {
        try {
            consume_window(0);
        } catch (...) {
            give_up();  // the window could not reopen: the connection would stall
        }
    }
    room.wake();
    kick_writer();
}

void Connection::consume_window(std::size_t n) {
    window_owed += n;
    if (!may_go_on()) return;
    const std::size_t owed = std::exchange(window_owed, 0);
    if (owed > 0 && nghttp2_session_consume_connection(session.get(), owed) != 0) end_session();
}

// A window that cannot reopen would stall the stream for good, so the
// session ends instead.
void Connection::release(Stream& s, std::size_t n) noexcept {
    if (n > 0 && !s.closed && nghttp2_session_consume_stream(session.get(), s.id, n) != 0) end_session();
}

void Connection::drop_body(Stream& s) noexcept {
    s.discard = true;
    release(s, s.received->size());
    s.received.reset();
    s.body.reset();
}

// Its handler finds the body failed, and its reply is never sent.
void Connection::end_stream_for_room(Stream& s) noexcept {
    if (closed || s.closed) return;
    s.life.mark_gone();
    try {
        if (s.failure.empty()) s.failure = "stream reset to make room";
    } catch (...) {}
    if (nghttp2_submit_rst_stream(session.get(), NGHTTP2_FLAG_NONE, s.id, NGHTTP2_CANCEL) != 0) end_session();
    s.arrived.wake();
    kick_writer();
}

}  // namespace http::h2
