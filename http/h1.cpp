// The states of an HTTP/1 connection: a request head is read, the
// application answers, the rest of the message is read or dropped, and the
// next request follows, each within what the budget lets the connection take.

#include "http/h1.h"

#include "http/h1_connection.h"
#include "http/strand.h"
#include "text/ascii.h"

#include <llhttp.h>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <utility>

namespace http::h1 {
namespace {

// The budget's calls, from any thread, with its lock held: each posts to
// the connection's strand. Closing the stream ends the connection's read or
// write, which lets its task see the end; `reach` has expired once the task
// is over.
void post_wake(void* owner) {
    const Connection& c = *static_cast<const Connection*>(owner);
    asio::post(c.strand, [weak = std::weak_ptr<Reach>(c.reach)] {
        if (auto reach = weak.lock()) reach->room.wake();
    });
}

void post_close(void* owner) {
    const Connection& c = *static_cast<const Connection*>(owner);
    asio::post(c.strand, [weak = std::weak_ptr<Reach>(c.reach)] {
        if (auto reach = weak.lock()) {
            reach->closed = true;
            reach->life.mark_gone();
            reach->stream->close();
            reach->room.wake();
        }
    });
}

}  // namespace

Connection::Connection(ByteStream& s, const Application& a, asio::any_io_executor connection_strand,
                       std::shared_ptr<BudgetSeat> connection_seat)
    : stream(s), application(a), strand(std::move(connection_strand)), reach(std::make_shared<Reach>(s)),
      seat(std::move(connection_seat)), share(a.budget), waiter(share, post_wake, post_close, this) {}

void Connection::start_message() {
    exchange.reset();
    exchange.emplace(share, post_close, this);
    reach->life = exchange->life;
    field.clear();
    rule = nullptr;
    fields = 0;
    hosts = 0;
    head_bytes = 0;
    cr_open = false;
    refusal = 0;
    headers_done = false;
    message_done = false;
    collect_body = false;
    body_limit = 0;
    body_over_limit = false;
}

asio::awaitable<bool> Connection::fill(std::size_t most) {
    if (begin == end) {
        begin = end = 0;
    } else if (begin > 0) {
        // Only bytes after a pause stay unconsumed; the callbacks copied the rest.
        std::memmove(buffer.data(), buffer.data() + begin, end - begin);
        end -= begin;
        begin = 0;
    }
    if (buffer.size() - end < most) buffer.resize(end + most);
    const std::size_t n = co_await stream.read_some(std::span<char>(buffer.data() + end, most));
    end += n;
    co_return n > 0;
}

namespace {

constexpr std::string_view Continue = "HTTP/1.1 100 Continue\r\n\r\n";

bool has_token(const std::string* value, std::string_view token) {
    return value != nullptr && text::ascii_lower(*value).find(token) != std::string::npos;
}

enum class Head { Ready, Closed, Refused };

// RFC 9112 section 2.2: a CR not followed by LF makes a head invalid.
// llhttp 8 takes some for line ends or lets them into values, so the bytes of
// the head are checked as the parser consumes them. `cr_open` carries a CR
// that ended the previous span into the next.
bool has_bare_cr(std::string_view bytes, bool& cr_open) {
    for (const char ch : bytes) {
        if (cr_open && ch != '\n') return true;
        cr_open = ch == '\r';
    }
    return false;
}

bool ended(const Connection& c) { return c.reach->closed || c.exchange->account.ended(); }

// Readies the body buffer for the next read before the read is posted, and
// says how much that read may take: no more than the buffer has room for,
// so every byte is counted before it arrives. Reads of many connections are
// in flight at once: counted only when their bytes arrive, each could
// double its buffer after all of them had found room, and the budget would
// end far past its limit. The buffer grows by one read's worth once less
// than half of one is left, so a body is copied once per half allowance,
// not on every read (a body read in small pieces was copied whole each time).
std::size_t ready_body_for_next_read(Connection& c) {
    if (!c.collect_body) return BudgetAllowance;
    std::size_t room = BudgetAllowance;
    c.ex().body.edit([&](std::string& body) {
        // Full up to its limit: what comes past it fails the body unread.
        if (body.capacity() >= c.body_limit) return;
        if (body.capacity() - body.size() < BudgetAllowance / 2) {
            std::string grown;
            grown.reserve(std::min(body.size() + BudgetAllowance, c.body_limit));
            grown.append(body);
            body.swap(grown);
        }
        room = body.capacity() - body.size();
    });
    return room;
}

// Reads more, once the budget has room for what this connection holds:
// while it is full, a connection that holds more than its allowance takes
// nothing from its client. False at the end of the stream, or when the
// budget ended the connection.
asio::awaitable<bool> fill_within_budget(Connection& c) {
    while (!ended(c) && c.waiter.wait()) co_await c.reach->room.wait(c.strand);
    if (ended(c)) co_return false;
    const std::size_t most = ready_body_for_next_read(c);
    co_return co_await c.fill(most);
}

// Parses up to the end of the next request head, within the head size limit.
// Until a byte of it is taken the connection is idle, and a new connection
// may end it; once one is, the request is in flight, unless the connection
// was asked to end just before.
asio::awaitable<Head> read_head(Connection& c) {
    c.start_message();
    if (c.seat && c.begin == c.end) c.seat->idle();
    for (;;) {
        if (c.seat && c.begin != c.end && !c.seat->busy()) co_return Head::Closed;
        const std::size_t before = c.begin;
        const Step step = c.execute(MaxHeadBytes - c.head_bytes);
        c.head_bytes += c.begin - before;
        const std::string_view parsed(c.buffer.data() + before, c.begin - before);
        if (has_bare_cr(parsed, c.cr_open)) co_return Head::Refused;
        // A head ends with LF: a CR left open there is a bare one too.
        if (step == Step::Paused && c.headers_done) co_return c.cr_open ? Head::Refused : Head::Ready;
        if (step == Step::Failed) co_return Head::Refused;
        if (c.head_bytes >= MaxHeadBytes) {
            c.refusal = 431;
            co_return Head::Refused;
        }
        if (!co_await fill_within_budget(c)) co_return Head::Closed;
    }
}

class Body final : public RequestBody {
public:
    explicit Body(Connection& c) : c_(c) {
        expects_continue_ = c.parser.http_minor == 1 && has_token(c.ex().request->header("expect"), "100-continue");
        chunked_ = (c.parser.flags & F_CHUNKED) != 0;
        has_body_ = chunked_ || c.parser.content_length > 0;
    }

    asio::awaitable<BodyResult> read_all(std::size_t limit) override {
        read_ = true;
        if (!chunked_ && c_.parser.content_length > limit) {
            broken_ = true;
            co_return BodyTooLarge{limit};
        }
        if (!has_body_) co_return std::string();
        if (expects_continue_ && !c_.message_done) {
            if (!co_await c_.stream.write_all(Continue)) {
                broken_ = true;
                co_return BodyFailed{"connection closed"};
            }
        }
        c_.collect_body = true;
        c_.body_limit = limit;
        BodyResult result = co_await pump();
        c_.collect_body = false;
        if (!std::holds_alternative<std::string>(result)) {
            broken_ = true;
            co_return result;
        }
        // Still counted as the request's until it ends.
        co_return c_.ex().body.hand_over();
    }

    // Whether the connection can carry another request after this one's reply.
    bool reusable() const {
        if (broken_) return false;
        // The client may or may not send a body it was never invited to send.
        if (expects_continue_ && has_body_ && !read_ && !c_.message_done) return false;
        return true;
    }

private:
    asio::awaitable<BodyResult> pump() {
        while (!c_.message_done) {
            const Step step = c_.execute(c_.end - c_.begin);
            if (step == Step::Failed) {
                if (c_.body_over_limit) co_return BodyTooLarge{c_.body_limit};
                co_return BodyFailed{llhttp_get_error_reason(&c_.parser)};
            }
            if (step == Step::NeedMore && !co_await fill_within_budget(c_)) {
                co_return BodyFailed{"connection closed before the end of the body"};
            }
        }
        co_return std::string{};
    }

    Connection& c_;
    bool expects_continue_ = false;
    bool chunked_ = false;
    bool has_body_ = false;
    bool read_ = false;
    bool broken_ = false;
};

// Drops what is left of the current message; false if the stream or the
// framing fails first.
asio::awaitable<bool> discard_rest(Connection& c) {
    while (!c.message_done) {
        const Step step = c.execute(c.end - c.begin);
        if (step == Step::Failed) co_return false;
        if (step == Step::NeedMore && !co_await fill_within_budget(c)) co_return false;
    }
    co_return true;
}

// Whether all the peer sent has been taken: the current message ends within
// the bytes already read, and nothing follows it.
bool all_input_taken(Connection& c) {
    if (!c.message_done && c.execute(c.end - c.begin) == Step::Failed) return false;
    return c.message_done && c.begin == c.end;
}

asio::awaitable<void> refuse(Connection& c) {
    Reply reply;
    reply.status = c.refusal != 0 ? c.refusal : 400;
    co_await send_reply(c, std::move(reply), false);
}

// A request that would hold bytes (a body's first read, kept fields beyond
// the allowance) and finds the budget full makes room for them, and waits
// until the requests it ended have given their bytes back. One that holds
// nothing more ends no one. False when no room can be made, or the
// connection was ended meanwhile.
asio::awaitable<bool> make_room_for(Connection& c) {
    const bool has_body = (c.parser.flags & F_CHUNKED) != 0 || c.parser.content_length > 0;
    for (;;) {
        const std::size_t need = (has_body ? BudgetAllowance : 0) + c.ex().account.charged();
        if (need == 0 || c.share.has_room()) co_return true;
        const BudgetAccount::Room room = c.ex().account.make_room(need);
        if (room != BudgetAccount::Room::Coming) co_return room == BudgetAccount::Room::Now;
        while (!ended(c) && c.waiter.wait_for_room()) co_await c.reach->room.wait(c.strand);
        if (ended(c)) co_return false;
    }
}

asio::awaitable<void> serve_requests(ByteStream& stream, Application application, std::string_view already_read,
                                     std::shared_ptr<BudgetSeat> seat) {
    // Each named, not a temporary of an expression with co_await (GCC 12).
    const asio::any_io_executor strand = co_await asio::this_coro::executor;
    Connection c(stream, application, strand, std::move(seat));
    c.buffer.assign(already_read.begin(), already_read.end());
    c.end = c.buffer.size();
    start_parser(c);

    for (;;) {
        const Head head = co_await read_head(c);
        if (head == Head::Closed) co_return;
        if (head == Head::Refused) {
            co_await refuse(c);
            co_return;
        }
        if (!co_await make_room_for(c)) co_return;
        // False when the request asked to close: "Connection: close", or
        // HTTP/1.0 without "Connection: keep-alive".
        const bool keep_alive = llhttp_should_keep_alive(&c.parser) != 0;
        Body body(c);
        Reply reply;
        try {
            reply = co_await application.handler(c.ex().request.get(), body);
        } catch (...) {
            // A failing application leaves nothing sensible to send.
            co_return;
        }
        // Ended to make room: the connection closes without a reply.
        if (ended(c)) co_return;
        const bool with_body = c.ex().request->method != "HEAD";
        if (!co_await send_reply(c, std::move(reply), with_body, !keep_alive)) co_return;
        if (!body.reusable()) co_return;
        if (!keep_alive) {
            if (all_input_taken(c)) stream.peer_done();
            co_return;
        }
        if (!co_await discard_rest(c)) co_return;
    }
}

}  // namespace
}  // namespace http::h1

namespace http {

asio::awaitable<void> serve_http1(ByteStream& stream, Application application, std::string_view already_read) {
    // On a strand of its own, so that the budget can end the connection
    // from another connection's thread.
    // Each named, not a temporary of an expression with co_await (GCC 12).
    const asio::any_io_executor outer = co_await asio::this_coro::executor;
    const asio::any_io_executor strand = connection_strand(outer);
    asio::awaitable<void> requests = h1::serve_requests(stream, std::move(application), already_read, nullptr);
    co_await asio::co_spawn(strand, std::move(requests), asio::use_awaitable);
}

asio::awaitable<void> serve_http1_on_strand(ByteStream& stream, Application application, std::string_view already_read,
                                            std::shared_ptr<BudgetSeat> seat) {
    co_await h1::serve_requests(stream, std::move(application), already_read, std::move(seat));
}

}  // namespace http
