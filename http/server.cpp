#include "http/server.h"

#include "http/h1.h"
#include "http/h2.h"
#include "http/memory_budget.h"
#include "http/strand.h"
#include "http/tcp_stream.h"
#include "http/wake_signal.h"

#include <nghttp2/nghttp2.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#ifdef _WIN32
#include "win/socket.h"

#include <asio/windows/overlapped_ptr.hpp>
#include <mswsock.h>
#endif

#include <array>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>

namespace http {
namespace {

constexpr std::string_view Preface(NGHTTP2_CLIENT_MAGIC, NGHTTP2_CLIENT_MAGIC_LEN);

#ifdef _WIN32
std::error_code last_socket_error() { return std::error_code(WSAGetLastError(), asio::error::get_system_category()); }

// Both sockets come from WSASocketW with WSA_FLAG_NO_HANDLE_INHERIT: asio's
// own socket creation leaves them inheritable, and children launched with
// bInheritHandles=TRUE would then hold connections open while they run.
win::OwnedSocket new_socket() {
    return win::OwnedSocket(
        WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
}

bool skip_at_once(const std::error_code& ec) {
    // AcceptEx reports a connection reset before it was taken as
    // ERROR_NETNAME_DELETED (or, from STATUS_INVALID_CONNECTION, as
    // ERROR_UNEXP_NET_ERR), and asio's plain overlapped completion does not
    // translate either. Waiting a second on them would let any local client
    // stall the listener with one reset per second.
    switch (ec.value()) {
    case WSAECONNREFUSED:
    case WSAECONNABORTED:
    case WSAECONNRESET:
    case ERROR_NETNAME_DELETED:
    case ERROR_UNEXP_NET_ERR:
    case ERROR_CONNECTION_ABORTED:
    case ERROR_CONNECTION_REFUSED: return true;
    default: return false;
    }
}

asio::awaitable<std::error_code> accept_one(asio::ip::tcp::acceptor& acceptor, asio::ip::tcp::socket& out) {
    win::OwnedSocket peer = new_socket();
    if (!peer) co_return last_socket_error();
    // AcceptEx writes both addresses, each with 16 bytes of its own overhead.
    constexpr DWORD AddressBytes = sizeof(sockaddr_in6) + 16;
    std::array<char, 2 * AddressBytes> addresses{};
    std::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    co_await asio::async_initiate<decltype(token), void(std::error_code, std::size_t)>(
        [&](auto handler) {
            asio::windows::overlapped_ptr op(acceptor.get_executor(), std::move(handler));
            DWORD received = 0;
            const BOOL ok = AcceptEx(acceptor.native_handle(), peer.get(), addresses.data(), 0, AddressBytes,
                                     AddressBytes, &received, op.get());
            const int error = WSAGetLastError();
            if (!ok && error != ERROR_IO_PENDING) {
                op.complete(std::error_code(error, asio::error::get_system_category()), 0);
            } else {
                op.release();
            }
        },
        token);
    if (ec) co_return ec;
    SOCKET listener = acceptor.native_handle();
    if (setsockopt(peer.get(), SOL_SOCKET, SO_UPDATE_ACCEPT_CONTEXT, reinterpret_cast<const char*>(&listener),
                   sizeof listener) != 0) {
        co_return last_socket_error();
    }
    out.assign(asio::ip::tcp::v4(), peer.get(), ec);
    if (ec) co_return ec;
    (void)peer.release();
    co_return std::error_code{};
}
#else
bool skip_at_once(const std::error_code& ec) {
    return ec == asio::error::connection_refused || ec == asio::error::connection_aborted ||
           ec == asio::error::connection_reset;
}

asio::awaitable<std::error_code> accept_one(asio::ip::tcp::acceptor& acceptor, asio::ip::tcp::socket& out) {
    std::error_code ec;
    co_await acceptor.async_accept(out, asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
}
#endif

// An accepted connection as the posts of its seat in the budget reach it,
// on its strand: they may come before it waits for them, or after its task
// has ended.
struct OpenConnection : std::enable_shared_from_this<OpenConnection> {
    OpenConnection(ByteStream& s, asio::any_io_executor connection_strand)
        : stream(&s), strand(std::move(connection_strand)) {}

    ByteStream* stream;  // null once the connection's task is over
    asio::any_io_executor strand;
    bool admitted = false;  // the room it waited for has come
    bool ended = false;     // asked to end
    WakeSignal told;
    // Made once this is shared, since its posts hold this weakly. Held by
    // the protocol's state too, and given back once that is freed.
    std::optional<BudgetSeat> seat;
};

void post_end(void* owner) {
    OpenConnection& open = *static_cast<OpenConnection*>(owner);
    asio::post(open.strand, [weak = open.weak_from_this()] {
        if (auto o = weak.lock()) {
            o->ended = true;
            // The pending read ends, and the connection with it.
            if (o->stream != nullptr) o->stream->close();
            o->told.wake();
        }
    });
}

void post_admit(void* owner) {
    OpenConnection& open = *static_cast<OpenConnection*>(owner);
    asio::post(open.strand, [weak = open.weak_from_this()] {
        if (auto o = weak.lock()) {
            o->admitted = true;
            o->told.wake();
        }
    });
}

// Whether the connection has its seat: at once, or once the idle
// connections it asked to end have freed their state. False when there is
// no room to make, or it was ended while it waited.
asio::awaitable<bool> admitted(OpenConnection& open) {
    const BudgetAccount::Room admission = open.seat->admission();
    if (admission == BudgetAccount::Room::None) co_return false;
    if (admission == BudgetAccount::Room::Coming) {
        while (!open.admitted && !open.ended) co_await open.told.wait(open.strand);
    }
    co_return !open.ended;
}

// Reads until the bytes either are the HTTP/2 preface or cannot become it.
// The connection is idle until its first byte comes.
asio::awaitable<std::string> read_opening(ByteStream& stream, BudgetSeat& seat, bool& is_h2) {
    std::string opening;
    std::array<char, 4096> chunk;
    is_h2 = false;
    seat.idle();
    while (opening.size() < Preface.size()) {
        const std::size_t n = co_await stream.read_some(chunk);
        if (n == 0 || !seat.busy()) co_return std::string();
        opening.append(chunk.data(), n);
        const std::size_t common = std::min(opening.size(), Preface.size());
        if (opening.compare(0, common, Preface.substr(0, common)) != 0) co_return opening;
    }
    is_h2 = true;
    co_return opening;
}

// A new connection takes its seat before anything is read: without room,
// and with no idle connection to end for it, it is closed unread.
asio::awaitable<void> serve_stream(TcpStream& stream, Application application) {
    const asio::any_io_executor strand = co_await asio::this_coro::executor;
    const auto open = std::make_shared<OpenConnection>(stream, strand);
    struct LetGo {
        OpenConnection& open;
        ~LetGo() { open.stream = nullptr; }
    } let_go{*open};
    open->seat.emplace(application.budget, post_end, post_admit, open.get());
    if (!co_await admitted(*open)) {
        stream.close();
        co_return;
    }
    const std::shared_ptr<BudgetSeat> seat(open, &*open->seat);
    bool is_h2 = false;
    const std::string opening = co_await read_opening(stream, *seat, is_h2);
    if (opening.empty()) co_return;
    if (is_h2) {
        co_await serve_http2_on_strand(stream, std::move(application), opening, seat);
    } else {
        co_await serve_http1_on_strand(stream, std::move(application), opening, seat);
    }
}

#ifdef _WIN32
// AcceptEx calls kept posted at once. The port completes each on whichever
// worker waits, so connections arriving together are taken by several
// threads at once, and none waits for the previous one's re-arm.
constexpr unsigned PostedAccepts = 4;
#else
// asio's reactor queues a socket's accepts one behind the other anyway.
constexpr unsigned PostedAccepts = 1;
#endif

// One accepting task. Each connection's own task starts inline, on the
// thread where its accept completed, and runs up to its first read before
// this task accepts again: no connection is handed to another thread.
asio::awaitable<void> accept_into(asio::ip::tcp::acceptor& acceptor, asio::any_io_executor connection_executor,
                                  Application application) {
    // Made at the first pause only: on Windows asio starts a thread for a
    // context's timers with the first timer, which then wakes every few
    // minutes.
    std::optional<asio::steady_timer> pause;
    for (;;) {
        asio::ip::tcp::socket socket(connection_executor);
        const std::error_code ec = co_await accept_one(acceptor, socket);
        if (ec) {
            if (skip_at_once(ec)) continue;
            if (!pause) pause.emplace(acceptor.get_executor());
            pause->expires_after(std::chrono::seconds(1));
            std::error_code ignored;
            co_await pause->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
            continue;
        }
        std::error_code ignored;
        socket.set_option(asio::ip::tcp::no_delay(true), ignored);
        try {
            asio::co_spawn(connection_strand(connection_executor), serve_connection(std::move(socket), application),
                           asio::detached);
        } catch (...) {
            // Out of memory for the connection's task: that connection is
            // closed (its socket goes with this scope), and the listener
            // goes on accepting.
        }
    }
}

}  // namespace

std::error_code open_listener(asio::ip::tcp::acceptor& acceptor, const asio::ip::tcp::endpoint& endpoint, int backlog) {
#ifdef _WIN32
    win::OwnedSocket socket = new_socket();
    if (!socket) return last_socket_error();
    if (::bind(socket.get(), endpoint.data(), static_cast<int>(endpoint.size())) != 0) return last_socket_error();
    if (::listen(socket.get(), backlog) != 0) return last_socket_error();
    std::error_code ec;
    acceptor.assign(asio::ip::tcp::v4(), socket.get(), ec);
    if (ec) return ec;
    (void)socket.release();
    acceptor.non_blocking(true, ec);
    return ec;
#else
    std::error_code ec;
    acceptor.open(asio::ip::tcp::v4(), ec);
    if (ec) return ec;
    acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(backlog, ec);
    if (!ec) acceptor.non_blocking(true, ec);
    if (ec) {
        std::error_code ignored;
        acceptor.close(ignored);
    }
    return ec;
#endif
}

asio::awaitable<std::error_code> accept_connection(asio::ip::tcp::acceptor& acceptor, asio::ip::tcp::socket& socket) {
    co_return co_await accept_one(acceptor, socket);
}

asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor& acceptor, Application application) {
    co_await accept_loop(acceptor, acceptor.get_executor(), std::move(application));
}

asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor& acceptor, asio::any_io_executor connection_executor,
                                  Application application) {
    for (unsigned i = 1; i < PostedAccepts; ++i) {
        // A failure here is the runtime's, as it would be for the loop below.
        asio::co_spawn(acceptor.get_executor(), accept_into(acceptor, connection_executor, application),
                       [](const std::exception_ptr& error) {
                           if (error) std::rethrow_exception(error);
                       });
    }
    co_await accept_into(acceptor, std::move(connection_executor), std::move(application));
}

asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket, Application application) {
    TcpStream stream(std::move(socket));
    try {
        co_await serve_stream(stream, std::move(application));
    } catch (...) {
        // Whatever broke, it ends this connection only.
    }
    try {
        co_await stream.close_after_reply();
    } catch (...) {
        stream.close();
    }
}

}  // namespace http
