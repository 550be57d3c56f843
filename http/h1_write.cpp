// Writing an HTTP/1 reply: the head and the reply's own body in one buffer
// of the exchange, the shared texts from where they are.

#include "http/h1_connection.h"
#include "http/wire.h"

#include <array>
#include <chrono>
#include <span>
#include <utility>

namespace http::h1 {
namespace {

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

}  // namespace

asio::awaitable<bool> send_reply(Connection& c, Reply reply, bool with_body, bool closing) {
    Exchange& ex = c.ex();
    // The handler is done with the body it read.
    ex.body.reset();
    // The reply is the request's from here until it is written: a reply
    // that holds beyond the allowance while the budget is full makes room
    // by ending the requests that hold the most, and is sent.
    ex.reply.edit([&](Reply& kept) { kept = std::move(reply); });
    ex.out.edit([&](std::string& out) {
        append_h1_reply_head(out, ex.reply.get(), reply_date(std::chrono::system_clock::now()), closing);
        if (with_body) out += ex.reply->body;
    });
    ex.reply.edit([](Reply& kept) { std::string().swap(kept.body); });  // now in `out`
    if (ex.account.charged() != 0 && !c.share.has_room()) (void)ex.account.make_room(ex.account.charged());
    if (with_body && !ex.reply->shared_body.empty()) {
        co_return co_await send_shared(c.stream, ex.out.get(), ex.reply->shared_body);
    }
    co_return co_await c.stream.write_all(ex.out.get());
}

}  // namespace http::h1
