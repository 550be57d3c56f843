#include "http/h1.h"

#include "http/wire.h"
#include "text/ascii.h"

#include <llhttp.h>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace http {
namespace {

constexpr std::size_t ReadChunk = 16 * 1024;
constexpr std::string_view Continue = "HTTP/1.1 100 Continue\r\n\r\n";

enum class Step { Paused, NeedMore, Failed };

struct Connection {
    ByteStream& stream;
    const Application& application;
    // What the current request holds of the budget: kept header fields, its
    // body, its reply while it is written. Ended by the budget, the
    // connection closes.
    BudgetHold hold;
    llhttp_t parser{};
    std::vector<char> buffer;
    std::size_t begin = 0;  // first byte llhttp has not consumed
    std::size_t end = 0;

    // The message being parsed.
    Request request;
    std::string field;
    std::string value;
    std::size_t fields = 0;
    std::size_t hosts = 0;
    std::size_t head_bytes = 0;
    bool keep_value = false;  // the field whose value is being parsed is kept
    bool cr_open = false;     // the last head byte parsed was a CR
    int refusal = 0;          // status of the layer's own reply when a head limit is hit
    bool headers_done = false;
    bool message_done = false;

    // Where body bytes go: into *body_out (up to body_limit) or nowhere.
    std::string* body_out = nullptr;
    std::size_t body_limit = 0;
    bool body_over_limit = false;

    std::string out;  // the reply being written: head and body in one buffer, one write

    Connection(ByteStream& s, const Application& a, std::function<void()> on_end)
        : stream(s), application(a), hold(a.budget, std::move(on_end)) {}

    void start_message() {
        hold.give_back_all();
        // The header list keeps its storage from one request to the next.
        std::vector<Header> headers = std::move(request.headers);
        headers.clear();
        request = Request{};
        request.headers = std::move(headers);
        field.clear();
        value.clear();
        fields = 0;
        hosts = 0;
        head_bytes = 0;
        keep_value = false;
        cr_open = false;
        refusal = 0;
        headers_done = false;
        message_done = false;
        body_out = nullptr;
        body_limit = 0;
        body_over_limit = false;
    }

    // Runs llhttp over at most `max` buffered bytes.
    Step execute(std::size_t max) {
        const char* data = buffer.data() + begin;
        const std::size_t n = std::min(end - begin, max);
        const llhttp_errno result = llhttp_execute(&parser, data, n);
        if (result == HPE_OK) {
            begin += n;
            return Step::NeedMore;
        }
        if (result == HPE_PAUSED) {
            begin = static_cast<std::size_t>(llhttp_get_error_pos(&parser) - buffer.data());
            llhttp_resume(&parser);
            return Step::Paused;
        }
        return Step::Failed;
    }

    // Reads more bytes behind the unconsumed ones; false at the end of the stream.
    asio::awaitable<bool> fill() {
        if (begin == end) {
            begin = end = 0;
        } else if (begin > 0) {
            // Only bytes after a pause stay unconsumed; the callbacks copied the rest.
            std::memmove(buffer.data(), buffer.data() + begin, end - begin);
            end -= begin;
            begin = 0;
        }
        if (buffer.size() - end < ReadChunk) buffer.resize(end + ReadChunk);
        const std::size_t n = co_await stream.read_some(std::span<char>(buffer.data() + end, ReadChunk));
        end += n;
        co_return n > 0;
    }
};

Connection& of(llhttp_t* p) { return *static_cast<Connection*>(p->data); }

// Runs a callback body that may allocate; a failure stops the parser with an
// error instead of unwinding through llhttp's C frames.
template <class F>
int guarded(F&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return -1;
    }
}

int on_url(llhttp_t* p, const char* at, std::size_t length) noexcept {
    return guarded([&] {
        Connection& c = of(p);
        if (c.request.target.size() + length > MaxTargetBytes) {
            c.refusal = 414;
            return -1;
        }
        c.request.target.append(at, length);
        return 0;
    });
}

// A header's name or value may arrive in pieces, one callback each. Of a
// name, no more is kept than tells it from every kept one; a value is kept
// only for a field the application reads. Every byte still counts toward
// the head's limit, which read_head applies to all the bytes parsed.
int on_header_field(llhttp_t* p, const char* at, std::size_t length) noexcept {
    return guarded([&] {
        Connection& c = of(p);
        const std::size_t room = MaxKeptFieldName + 1 - std::min(c.field.size(), MaxKeptFieldName + 1);
        c.field.append(at, std::min(length, room));
        return 0;
    });
}

int on_header_value(llhttp_t* p, const char* at, std::size_t length) noexcept {
    return guarded([&] {
        Connection& c = of(p);
        if (!c.keep_value) return 0;
        c.value.append(at, length);
        c.hold.take(length);
        return 0;
    });
}

int on_header_field_complete(llhttp_t* p) noexcept {
    Connection& c = of(p);
    if (++c.fields > MaxHeaderFields) {
        c.refusal = 431;
        return -1;
    }
    for (char& ch : c.field) ch = text::ascii_lower(ch);
    // Hosts are counted whether or not the application reads them.
    if (c.field == "host") ++c.hosts;
    c.keep_value = c.field.size() <= MaxKeptFieldName && c.application.keeps(c.field);
    return 0;
}

int on_header_value_complete(llhttp_t* p) noexcept {
    return guarded([&] {
        Connection& c = of(p);
        if (c.keep_value) {
            while (!c.value.empty() && (c.value.back() == ' ' || c.value.back() == '\t')) c.value.pop_back();
            c.hold.take(c.field.size());
            c.request.headers.push_back(Header{std::move(c.field), std::move(c.value)});
        }
        c.field.clear();
        c.value.clear();
        c.keep_value = false;
        return 0;
    });
}

int on_headers_complete(llhttp_t* p) noexcept {
    return guarded([&] {
        Connection& c = of(p);
        if (p->http_major != 1 || p->http_minor > 1) return -1;
        // RFC 9112 section 3.2: an HTTP/1.1 request names its host in exactly
        // one Host field, and no request may carry two, so that there is one
        // answer to which host it is for.
        if (c.hosts > 1 || (p->http_minor == 1 && c.hosts == 0)) return -1;
        c.request.method = llhttp_method_name(static_cast<llhttp_method_t>(p->method));
        // No protocol switch is offered (an h2c upgrade included): a request
        // that asks for one is served as the plain request it also is.
        p->upgrade = 0;
        c.headers_done = true;
        return static_cast<int>(HPE_PAUSED);
    });
}

int on_body(llhttp_t* p, const char* at, std::size_t length) noexcept {
    return guarded([&] {
        Connection& c = of(p);
        if (c.body_out == nullptr) return 0;  // unread body: dropped as it streams by
        if (c.body_out->size() + length > c.body_limit) {
            c.body_over_limit = true;
            return -1;
        }
        // What the body holds is its buffer, which grows by doubling: its
        // capacity, not its length, is what the budget counts.
        const std::size_t before = c.body_out->capacity();
        c.body_out->append(at, length);
        c.hold.take(c.body_out->capacity() - before);
        return 0;
    });
}

int on_message_complete(llhttp_t* p) noexcept {
    of(p).message_done = true;
    return HPE_PAUSED;
}

const llhttp_settings_t& parser_settings() {
    static const llhttp_settings_t settings = [] {
        llhttp_settings_t s;
        llhttp_settings_init(&s);
        s.on_url = on_url;
        s.on_header_field = on_header_field;
        s.on_header_field_complete = on_header_field_complete;
        s.on_header_value = on_header_value;
        s.on_header_value_complete = on_header_value_complete;
        s.on_headers_complete = on_headers_complete;
        s.on_body = on_body;
        s.on_message_complete = on_message_complete;
        return s;
    }();
    return settings;
}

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

// Suspends until the budget has room, or asks this connection to end.
asio::awaitable<void> wait_for_room(BudgetHold& hold) {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    // Named, not a temporary of the co_await expression: GCC 12 can destroy
    // such temporaries twice when the coroutine resumes.
    auto initiation = [&hold, executor](auto handler) {
        auto waiting = std::make_shared<decltype(handler)>(std::move(handler));
        hold.when_room([executor, waiting] { asio::post(executor, [waiting] { std::move (*waiting)(); }); });
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(initiation, asio::use_awaitable);
}

// Grows the body buffer for the next read before the read is posted, and
// counts it. Reads of many connections are in flight at once: counted only
// when their bytes arrive, each could double its buffer after all of them
// had found room, and the budget would end far past its limit.
void grow_body_for_next_read(Connection& c) {
    if (c.body_out == nullptr) return;
    const std::size_t want = std::min(c.body_out->size() + ReadChunk, c.body_limit);
    const std::size_t before = c.body_out->capacity();
    c.body_out->reserve(want);
    c.hold.take(c.body_out->capacity() - before);
}

// Reads more, once the budget has room for what this connection holds:
// while it is full, a connection that holds more than its allowance takes
// nothing from its client. False at the end of the stream, or when the
// budget ended the connection.
asio::awaitable<bool> fill_within_budget(Connection& c) {
    while (c.hold.held() > BudgetAllowance && !c.hold.may_take_more() && !c.hold.ended()) {
        co_await wait_for_room(c.hold);
    }
    if (c.hold.ended()) co_return false;
    grow_body_for_next_read(c);
    co_return co_await c.fill();
}

// Parses up to the end of the next request head, within the head size limit.
asio::awaitable<Head> read_head(Connection& c) {
    c.start_message();
    for (;;) {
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
        expects_continue_ = c.parser.http_minor == 1 && has_token(c.request.header("expect"), "100-continue");
        chunked_ = (c.parser.flags & F_CHUNKED) != 0;
        has_body_ = chunked_ || c.parser.content_length > 0;
    }

    asio::awaitable<BodyResult> read_all(std::size_t limit) override {
        read_ = true;
        if (!chunked_ && c_.parser.content_length > limit) {
            broken_ = true;
            co_return BodyTooLarge{limit};
        }
        std::string body;
        if (!has_body_) co_return body;
        if (expects_continue_ && !c_.message_done) {
            if (!co_await c_.stream.write_all(Continue)) {
                broken_ = true;
                co_return BodyFailed{"connection closed"};
            }
        }
        c_.body_out = &body;
        c_.body_limit = limit;
        BodyResult result = co_await pump();
        c_.body_out = nullptr;
        if (!std::holds_alternative<std::string>(result)) {
            broken_ = true;
            co_return result;
        }
        co_return body;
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

// The shared texts go out from where they are, a group at a time behind
// the head, never joined into a copy of their own: a reader that reads
// slowly holds only references to them.
asio::awaitable<bool> send_shared(ByteStream& stream, std::span<const char> first, std::span<const SharedText> texts) {
    constexpr std::size_t Group = 32;
    std::array<std::span<const char>, Group> parts;
    std::size_t n = 0;
    if (!first.empty()) parts[n++] = first;
    for (const SharedText& text : texts) {
        parts[n++] = std::span<const char>(text->data(), text->size());
        if (n == Group) {
            if (!co_await stream.write_gathered(parts)) co_return false;
            n = 0;
        }
    }
    if (n == 0) co_return true;
    co_return co_await stream.write_gathered(std::span<const std::span<const char>>(parts.data(), n));
}

asio::awaitable<bool> send_reply(Connection& c, const Reply& reply, bool with_body, bool closing = false) {
    constexpr std::size_t KeptCapacity = 64 * 1024;
    c.out.clear();
    append_h1_reply_head(c.out, reply, reply_date(std::chrono::system_clock::now()), closing);
    if (with_body) c.out += reply.body;
    c.hold.take(c.out.size());  // the shared texts are not this reply's own
    bool sent = false;
    if (with_body && !reply.shared_body.empty()) {
        sent = co_await send_shared(c.stream, c.out, reply.shared_body);
    } else {
        sent = co_await c.stream.write_all(c.out);
    }
    // One large reply should not pin its buffer for the connection's life.
    if (c.out.capacity() > KeptCapacity) std::string().swap(c.out);
    co_return sent;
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
    co_await send_reply(c, reply, false);
}

// Closing the stream ends the connection's read or write, which lets its
// task see the end. Posted to the connection's strand, where the task runs:
// the stream is not used from two threads at once, and once the task is
// over, `alive` has expired.
std::function<void()> closer(const asio::any_io_executor& strand, const std::shared_ptr<ByteStream*>& alive) {
    return [strand, weak = std::weak_ptr<ByteStream*>(alive)] {
        asio::post(strand, [weak] {
            if (auto stream = weak.lock()) (*stream)->close();
        });
    };
}

// A request that finds the budget full makes room for what it may take: a
// body's first read. One without a body takes nothing more and ends no one.
bool make_room_for(Connection& c) {
    if (c.hold.has_room()) return true;
    const bool has_body = (c.parser.flags & F_CHUNKED) != 0 || c.parser.content_length > 0;
    return c.hold.make_room(has_body ? ReadChunk : 0);
}

asio::awaitable<void> serve_requests(ByteStream& stream, Application application, std::string_view already_read) {
    const auto alive = std::make_shared<ByteStream*>(&stream);
    // Each named, not a temporary of an expression with co_await (GCC 12).
    const asio::any_io_executor strand = co_await asio::this_coro::executor;
    std::function<void()> ender = closer(strand, alive);
    Connection c(stream, application, std::move(ender));
    c.buffer.assign(already_read.begin(), already_read.end());
    c.end = c.buffer.size();
    llhttp_init(&c.parser, HTTP_REQUEST, &parser_settings());
    c.parser.data = &c;

    for (;;) {
        const Head head = co_await read_head(c);
        if (head == Head::Closed) co_return;
        if (head == Head::Refused) {
            co_await refuse(c);
            co_return;
        }
        if (!make_room_for(c)) co_return;
        // False when the request asked to close: "Connection: close", or
        // HTTP/1.0 without "Connection: keep-alive".
        const bool keep_alive = llhttp_should_keep_alive(&c.parser) != 0;
        Body body(c);
        Reply reply;
        try {
            reply = co_await application.handler(c.request, body);
        } catch (...) {
            // A failing application leaves nothing sensible to send.
            co_return;
        }
        // Ended to make room: the connection closes without a reply.
        if (c.hold.ended()) co_return;
        if (!co_await send_reply(c, reply, c.request.method != "HEAD", !keep_alive)) co_return;
        if (!body.reusable()) co_return;
        if (!keep_alive) {
            if (all_input_taken(c)) stream.peer_done();
            co_return;
        }
        if (!co_await discard_rest(c)) co_return;
    }
}

}  // namespace

asio::awaitable<void> serve_http1(ByteStream& stream, Application application, std::string_view already_read) {
    // On a strand of its own, so that the budget can end the connection
    // from another connection's thread (closer).
    // Each named, not a temporary of an expression with co_await (GCC 12).
    const asio::any_io_executor outer = co_await asio::this_coro::executor;
    const asio::any_io_executor strand = asio::make_strand(outer);
    asio::awaitable<void> requests = serve_requests(stream, std::move(application), already_read);
    co_await asio::co_spawn(strand, std::move(requests), asio::use_awaitable);
}

}  // namespace http
