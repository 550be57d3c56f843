// kestova_winsock_server <port> <text>: about the least an HTTP/1.1 server
// on overlapped Winsock I/O can do, the anchor for the Windows build's
// figures under the same emulation. One I/O completion port is served by one
// thread per logical processor, as the service's runtime has; connections
// come from AcceptEx and are read and written with WSARecv and WSASend. Every
// request head (up to its blank line) gets the reply the service gives to
// GET /ping: status 200, "content-type: text/plain; charset=utf-8",
// content-length, a date formatted once a second, and <text> as the body. A
// head holding "connection: close" ends the connection after its reply. No
// parsing beyond that, no routing, no bodies.

#include "text/ascii.h"
#include "win/socket.h"

// Winsock 2 before windows.h, which would otherwise bring in the old winsock.h.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <mswsock.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

enum class Kind { Accept, Receive, Send };

// The OVERLAPPED comes first, so that the one a completion hands back leads
// to its operation, and from there to the owner.
struct Operation {
    OVERLAPPED overlapped{};
    Kind kind;
    void* owner;
};

struct Connection {
    Operation receiving{{}, Kind::Receive, this};
    Operation sending{{}, Kind::Send, this};
    win::OwnedSocket socket;
    char input[8192];
    std::size_t buffered = 0;
    std::string output;
    std::size_t sent = 0;
    bool close_after = false;
};

struct Acceptor {
    Operation accepting{{}, Kind::Accept, this};
    win::OwnedSocket peer;
    char addresses[2 * (sizeof(sockaddr_in6) + 16)];
};

struct Server {
    SOCKET listener = INVALID_SOCKET;
    HANDLE port = nullptr;
    std::string body;
};

std::string_view date_now() {
    thread_local SYSTEMTIME shown{};
    thread_local char text[32];
    SYSTEMTIME now;
    GetSystemTime(&now);
    if (now.wSecond != shown.wSecond || now.wMinute != shown.wMinute || now.wHour != shown.wHour ||
        now.wDay != shown.wDay || text[0] == 0) {
        static const char* const Days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
        static const char* const Months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        std::snprintf(text, sizeof text, "%s, %02u %s %04u %02u:%02u:%02u GMT", Days[now.wDayOfWeek], now.wDay,
                      Months[now.wMonth - 1], now.wYear, now.wHour, now.wMinute, now.wSecond);
        shown = now;
    }
    return std::string_view(text, 29);
}

bool asks_to_close(std::string_view head) {
    return text::ascii_lower(head).find("\r\nconnection: close") != std::string::npos;
}

void start_accept(Server& server, Acceptor& acceptor) {
    acceptor.peer.reset(WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED));
    acceptor.accepting.overlapped = OVERLAPPED{};
    DWORD received = 0;
    const DWORD size = sizeof(sockaddr_in6) + 16;
    if (!AcceptEx(server.listener, acceptor.peer.get(), acceptor.addresses, 0, size, size, &received,
                  &acceptor.accepting.overlapped) &&
        WSAGetLastError() != ERROR_IO_PENDING) {
        std::fprintf(stderr, "AcceptEx failed (%d)\n", WSAGetLastError());
        std::exit(1);
    }
}

void start_receive(Connection* c) {
    c->receiving.overlapped = OVERLAPPED{};
    WSABUF buffer{static_cast<ULONG>(sizeof c->input - c->buffered), c->input + c->buffered};
    DWORD flags = 0;
    if (WSARecv(c->socket.get(), &buffer, 1, nullptr, &flags, &c->receiving.overlapped, nullptr) != 0 &&
        WSAGetLastError() != WSA_IO_PENDING) {
        delete c;
    }
}

void start_send(Connection* c) {
    c->sending.overlapped = OVERLAPPED{};
    WSABUF buffer{static_cast<ULONG>(c->output.size() - c->sent), c->output.data() + c->sent};
    if (WSASend(c->socket.get(), &buffer, 1, nullptr, 0, &c->sending.overlapped, nullptr) != 0 &&
        WSAGetLastError() != WSA_IO_PENDING) {
        delete c;
    }
}

void accepted(Server& server, Acceptor& acceptor) {
    auto* c = new Connection;
    c->socket = std::move(acceptor.peer);
    start_accept(server, acceptor);
    setsockopt(c->socket.get(), SOL_SOCKET, SO_UPDATE_ACCEPT_CONTEXT, reinterpret_cast<const char*>(&server.listener),
               sizeof server.listener);
    const BOOL no_delay = TRUE;
    setsockopt(c->socket.get(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&no_delay), sizeof no_delay);
    CreateIoCompletionPort(reinterpret_cast<HANDLE>(c->socket.get()), server.port, 0, 0);
    start_receive(c);
}

// Answers every complete head in the buffer, then sends or reads on.
void received(Server& server, Connection* c, DWORD bytes) {
    c->buffered += bytes;
    std::string_view input(c->input, c->buffered);
    std::size_t end;
    while (!c->close_after && (end = input.find("\r\n\r\n")) != std::string_view::npos) {
        c->close_after = asks_to_close(input.substr(0, end));
        c->output += "HTTP/1.1 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: ";
        c->output += std::to_string(server.body.size());
        c->output += "\r\ndate: ";
        c->output += date_now();
        c->output += "\r\n\r\n";
        c->output += server.body;
        input.remove_prefix(end + 4);
    }
    if (input.size() == sizeof c->input) {  // a head too large to answer
        delete c;
        return;
    }
    std::copy(input.begin(), input.end(), c->input);
    c->buffered = input.size();
    if (c->output.empty()) {
        start_receive(c);
    } else {
        start_send(c);
    }
}

void sent(Connection* c, DWORD bytes) {
    c->sent += bytes;
    if (c->sent < c->output.size()) {
        start_send(c);
        return;
    }
    if (c->close_after) {
        shutdown(c->socket.get(), SD_SEND);
        delete c;
        return;
    }
    c->output.clear();
    c->sent = 0;
    start_receive(c);
}

void serve(Server& server) {
    for (;;) {
        DWORD bytes = 0;
        ULONG_PTR key = 0;
        OVERLAPPED* overlapped = nullptr;
        const BOOL ok = GetQueuedCompletionStatus(server.port, &bytes, &key, &overlapped, INFINITE);
        if (overlapped == nullptr) continue;
        const auto* op = reinterpret_cast<const Operation*>(overlapped);
        if (op->kind == Kind::Accept) {
            auto& acceptor = *static_cast<Acceptor*>(op->owner);
            if (ok) {
                accepted(server, acceptor);
            } else {
                start_accept(server, acceptor);
            }
            continue;
        }
        auto* c = static_cast<Connection*>(op->owner);
        if (!ok || (op->kind == Kind::Receive && bytes == 0)) {
            delete c;
        } else if (op->kind == Kind::Receive) {
            received(server, c, bytes);
        } else {
            sent(c, bytes);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: kestova_winsock_server <port> <text>\n");
        return 2;
    }
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return 1;
    win::OwnedSocket listener(WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(std::atoi(argv[1])));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!listener || bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener.get(), 128) != 0) {
        std::fprintf(stderr, "cannot listen on 127.0.0.1:%s (%d)\n", argv[1], WSAGetLastError());
        return 1;
    }
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    win::OwnedHandle port(CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, threads));
    Server server{listener.get(), port.get(), argv[2]};
    CreateIoCompletionPort(reinterpret_cast<HANDLE>(listener.get()), port.get(), 0, 0);
    // A few accepts stay posted, so that connections arriving together wait
    // for no re-arm.
    std::vector<Acceptor> acceptors(8);
    for (Acceptor& acceptor : acceptors) start_accept(server, acceptor);
    std::vector<std::thread> workers;
    for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&server] { serve(server); });
    serve(server);
}
