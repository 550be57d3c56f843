// kestova_bench_state_cost [connections]: what the server allocates for the
// state of an open connection and of an open HTTP/2 stream, the figures
// behind ConnectionStateCost (http/memory_budget.h) and StreamStateCost
// (http/h2.h). The service's own route table and handlers serve on the
// service's listener and accept loop, on four threads of this program. What the process holds is read from malloc itself
// (glibc's mallinfo2: every arena, and the blocks it maps), not from a
// replaced operator new: nghttp2 allocates with malloc, and asio takes
// coroutine frames from aligned_alloc, and a count of operator new misses
// both. The clients are bare sockets that allocate nothing. Each load opens
// its connections, lets the server settle, and prints what the process
// holds more than before, per connection or per stream. It asserts nothing.
// What the system keeps for a socket is not an allocation of the process:
// bench/memory.sh measures the resident memory under Wine for that.

#include "http/server.h"
#include "service/hub/control/serve.h"
#include "service/windows/blocking.h"

#include <nghttp2/nghttp2.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

namespace control = service::hub::control;
constexpr std::uint8_t HeadersFrame = 1, SettingsFrame = 4;
constexpr std::uint8_t EndHeadersFlag = 0x4;

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const std::string& payload) {
    const std::size_t n = payload.size();
    std::string out{static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n),
                    static_cast<char>(type),    static_cast<char>(flags),  static_cast<char>(stream >> 24),
                    static_cast<char>(stream >> 16), static_cast<char>(stream >> 8), static_cast<char>(stream)};
    return out + payload;
}

// An HPACK string literal shorter than 127 bytes, without Huffman coding.
std::string hpack_literal(const std::string& text) { return static_cast<char>(text.size()) + text; }

// What the process holds in malloc's blocks once the server has gone quiet.
long long settled() {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const struct mallinfo2 info = mallinfo2();
    return static_cast<long long>(info.uordblks) + static_cast<long long>(info.hblkhd);
}

void print(const char* what, long long before, long long after, std::size_t count) {
    std::printf("%-62s %8.0f bytes each (%zu)\n", what,
                static_cast<double>(after - before) / static_cast<double>(count), count);
}

// A client socket that allocates nothing in this process.
struct Client {
    explicit Client(std::uint16_t port) : fd(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) std::perror("connect");
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~Client() {
        if (fd >= 0) close(fd);
    }
    Client(Client&& other) noexcept : fd(other.fd) { other.fd = -1; }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    Client& operator=(Client&&) = delete;

    void send(const std::string& bytes) const {
        for (std::size_t sent = 0; sent < bytes.size();) {
            const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, 0);
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
    }
    // Reads what has come, without waiting: the server's SETTINGS and
    // replies must not fill the socket's buffers.
    void drain() const {
        char chunk[16384];
        while (recv(fd, chunk, sizeof chunk, MSG_DONTWAIT) > 0) {}
    }
    int fd;
};

std::vector<Client> connect(std::uint16_t port, std::size_t n, const std::string& bytes) {
    std::vector<Client> clients;
    clients.reserve(n);
    for (std::size_t i = 0; i < n; ++i) clients.emplace_back(port).send(bytes);
    return clients;
}

std::string preface() {
    return std::string(NGHTTP2_CLIENT_MAGIC, NGHTTP2_CLIENT_MAGIC_LEN) + frame(SettingsFrame, 0, 0, "") +
           frame(SettingsFrame, 1, 0, "");
}

// POST /start with its JSON media type and no body yet: the handler waits
// for the body that never comes, as the load does.
std::string headers_only_start(std::uint32_t stream, std::uint16_t port) {
    std::string block = "\x83\x86";                          // :method POST, :scheme http
    block += '\x04' + hpack_literal("/start");                // :path
    block += '\x01' + hpack_literal("127.0.0.1:" + std::to_string(port));  // :authority
    block += std::string("\x0f\x10") + hpack_literal("application/json");  // content-type
    return frame(HeadersFrame, EndHeadersFlag, stream, block);
}

// Serves, loads, prints, and ends the process; `n` connections a load.
void measure(std::size_t n) {
    constexpr std::size_t Streams = 100;
    const control::BlockingExecutors blocking{service::windows::start_queue_executor(),
                                              service::windows::stop_queue_executor()};
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io);
    if (const std::error_code ec = http::open_listener(acceptor, {asio::ip::address_v4::loopback(), 0}, control::ListenBacklog))
        throw std::system_error(ec, "open_listener");
    const std::uint16_t port = acceptor.local_endpoint().port();
    asio::co_spawn(io, http::accept_loop(acceptor, control::control_router(blocking, port)), asio::detached);
    std::vector<std::thread> threads;
    threads.reserve(4);
    for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });
    const std::string ping = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    // Once, so that the threads' caches and the server's first allocations
    // are in the figure before the first load.
    {
        auto warm = connect(port, 8, ping);
        settled();
    }
    {
        const long long before = settled();
        auto clients = connect(port, n, "");
        print("connection that sent nothing", before, settled(), n);
    }
    {
        const long long before = settled();
        auto clients = connect(port, n, ping);
        for (auto& c : clients) c.drain();
        print("HTTP/1 connection after one ping, idle", before, settled(), n);
    }
    {
        const long long before = settled();
        auto clients = connect(port, n, preface());
        for (auto& c : clients) c.drain();
        print("HTTP/2 session after its SETTINGS, idle", before, settled(), n);
    }
    {
        const std::size_t m = std::max<std::size_t>(1, n / 10);
        auto clients = connect(port, m, preface());
        for (auto& c : clients) c.drain();
        const long long before = settled();
        for (auto& c : clients) {
            std::string frames;
            for (std::uint32_t i = 0; i < Streams; ++i) frames += headers_only_start(2 * i + 1, port);
            c.send(frames);
        }
        for (auto& c : clients) c.drain();
        print("HTTP/2 stream, headers-only POST /start waiting for its body", before, settled(), m * Streams);
    }
    std::fflush(stdout);
    std::_Exit(0);  // the server's threads are not joined: nothing of theirs is measured any more
}

}  // namespace

int main(int argc, char** argv) {
    try {
        measure(argc > 1 ? static_cast<std::size_t>(std::atoi(argv[1])) : 200);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kestova_bench_state_cost: %s\n", e.what());
    }
    return 1;
}
