// The llhttp callbacks of an HTTP/1 connection: the request head into the
// current exchange (its target, the kept fields, the limits of a head), and
// the body into the exchange's body while the application reads it.

#include "http/h1.h"
#include "http/h1_connection.h"
#include "text/ascii.h"

#include <llhttp.h>

#include <algorithm>
#include <string_view>

namespace http::h1 {
namespace {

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
        if (c.ex().request->target.size() + length > MaxTargetBytes) {
            c.refusal = 414;
            return -1;
        }
        c.ex().request.edit([&](Request& r) { r.target.append(at, length); });
        return 0;
    });
}

// A header's name or value may arrive in pieces, one callback each. Of a
// name, no more is kept than tells it from every kept one; a value is
// collected only when the application's rule for its field could keep it.
// Every byte still counts toward the head's limit, which read_head applies
// to all the bytes parsed.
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
        if (c.rule == nullptr) return 0;
        c.ex().value.edit([&](std::string& v) { v.append(at, length); });
        return 0;
    });
}

int on_header_field_complete(llhttp_t* p) noexcept {
    return guarded([&] {
        Connection& c = of(p);
        if (++c.fields > MaxHeaderFields) {
            c.refusal = 431;
            return -1;
        }
        for (char& ch : c.field) ch = text::ascii_lower(ch);
        // Hosts are counted whether or not the application reads them.
        if (c.field == "host") ++c.hosts;
        c.rule = c.field.size() <= MaxKeptFieldName ? c.application.kept_as(c.field) : nullptr;
        if (c.rule != nullptr && !wants_field(c.ex().request->headers, *c.rule, c.field)) c.rule = nullptr;
        return 0;
    });
}

int on_header_value_complete(llhttp_t* p) noexcept {
    return guarded([&] {
        Connection& c = of(p);
        if (c.rule != nullptr) {
            std::string_view value = c.ex().value.get();
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
            c.ex().request.edit([&](Request& r) { keep_field(r.headers, *c.rule, c.field, value); });
            c.ex().value.reset();
        }
        c.field.clear();
        c.rule = nullptr;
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
        c.ex().request.edit(
            [&](Request& r) { r.method = llhttp_method_name(static_cast<llhttp_method_t>(p->method)); });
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
        if (!c.collect_body) return 0;  // unread body: dropped as it streams by
        if (c.ex().body->size() + length > c.body_limit) {
            c.body_over_limit = true;
            return -1;
        }
        c.ex().body.edit([&](std::string& b) { b.append(at, length); });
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

}  // namespace

void start_parser(Connection& c) {
    llhttp_init(&c.parser, HTTP_REQUEST, &parser_settings());
    c.parser.data = &c;
}

Step Connection::execute(std::size_t max) {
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

}  // namespace http::h1
