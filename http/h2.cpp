// An HTTP/2 connection's run: the session opened, the input fed to it as
// far as the budget lets the connection take more, the replies flushed at
// the end.

#include "http/h2.h"

#include "http/h2_connection.h"
#include "http/strand.h"

#include <nghttp2/nghttp2.h>

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace http::h2 {
namespace {

// While the budget is full and the connection holds beyond its allowance,
// or while its output waits on the client, nothing more is read: the
// client's bytes wait in the kernel, not here. False when the transport
// went meanwhile.
asio::awaitable<bool> wait_until_it_may_take_more(Connection& c) {
    while (!c.transport_closed && c.stream != nullptr && (c.output_backed_up() || !c.may_go_on()))
        co_await c.room.wait(c.strand);
    co_return !c.transport_closed && c.stream != nullptr;
}

// Feeds the session until the input ends, the session wants no more, or
// the transport fails.
asio::awaitable<void> read_input(Connection& c, std::string_view input) {
    std::array<char, BudgetAllowance> buffer;
    for (;;) {
        const bool fed = feed(c, input);
        c.start_handlers();
        if (!fed) co_return;
        c.kick_writer();
        if (!nghttp2_session_want_read(c.session.get())) co_return;
        if (!co_await wait_until_it_may_take_more(c)) co_return;
        c.note_if_idle();
        const std::size_t n = co_await c.stream->read_some(buffer);
        if (n == 0) co_return;
        // Asked to end while idle: what came is not taken.
        if (c.seat && !c.seat->busy()) co_return;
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
}  // namespace http::h2

namespace http {

asio::awaitable<void> serve_http2(ByteStream& stream, Application application, std::string_view already_read) {
    asio::any_io_executor outer = co_await asio::this_coro::executor;
    h2::Strand strand = connection_strand(outer);
    auto c = std::make_shared<h2::Connection>(stream, std::move(application), strand, nullptr);
    co_await asio::co_spawn(strand, h2::run(c, std::string(already_read)), asio::use_awaitable);
}

asio::awaitable<void> serve_http2_on_strand(ByteStream& stream, Application application, std::string_view already_read,
                                            std::shared_ptr<BudgetSeat> seat) {
    h2::Strand strand = co_await asio::this_coro::executor;
    auto c = std::make_shared<h2::Connection>(stream, std::move(application), strand, std::move(seat));
    co_await h2::run(c, std::string(already_read));
}

}  // namespace http
