#pragma once
// A real listener on 127.0.0.1 with an ephemeral port, served by several
// threads, a small application that shows what the layer handed it, and a
// raw HTTP/1 client.

#include "http/message.h"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace http::test {

// What the test application saw; lets a test wait for a handler's moment
// without any clock.
struct Journal {
    void record(std::string entry);
    // Blocks until an entry starting with `prefix` is there, and returns it;
    // after a deadline it fails the test and returns an empty string.
    std::string wait_for(const std::string& prefix);

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> entries;
};

// A gate that handlers of GET /block wait at, blocking a thread of their own,
// for at most a deadline.
struct Gate {
    void open();
    void wait();

    std::mutex mutex;
    std::condition_variable changed;
    bool is_open = false;
};

// GET/HEAD/...: body "<method> <target>" plus one line per x-echo header;
// reply header "Content-Type: text/plain" (mixed case on purpose).
// POST /read: reads the body with the limit in x-limit (default 1 MiB) and
// answers "body:<bytes>", "too large:<limit>" or "failed:<description>",
// each also recorded in the journal.
// /where: "port <local port> authority <:authority> host <Host>", "<none>"
// for a missing one.
// GET /block: records "blocked", waits at the gate, answers "unblocked";
// /read-then-block does the same after reading the body. The wait blocks a
// thread of the handler's own, awaited as a handler must await work that
// blocks, so the connection's executor stays free meanwhile.
Handler test_handler(Journal& journal, Gate& gate);

// As the service runs it: the accept loop on a thread of its own, the
// connections on a pool of threads.
class TestServer {
public:
    explicit TestServer(Handler handler, int threads = 4);
    ~TestServer();
    std::uint16_t port() const { return port_; }

private:
    // The pool outlives the accept loop, whose last socket belongs to it.
    asio::io_context pool_;
    asio::io_context accept_io_;
    asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::vector<std::thread> threads_;
};

struct Response {
    std::string status_line;
    std::vector<std::pair<std::string, std::string>> headers;  // as sent
    std::string body;
    std::string header(const std::string& name) const;
};

class RawClient {
public:
    explicit RawClient(std::uint16_t port);
    void send(const std::string& bytes);
    // The next response; nullopt when the connection ends first.
    std::optional<Response> read_response(bool head_request = false);
    // Exactly `n` bytes, or what arrived before the end.
    std::string read_exactly(std::size_t n);
    // True when the server has closed (no further bytes, end of stream);
    // false for bytes or for nothing within the read limit.
    bool closed_by_server();
    void shutdown_send();

private:
    // A read that waits this long fails, so that a server which keeps a
    // connection open where it should close it fails the test instead of
    // hanging it.
    static constexpr std::chrono::seconds kReadLimit{20};
    std::size_t read_some(std::span<char> buffer, std::error_code& ec);
    bool fill();
    asio::io_context io_;
    asio::ip::tcp::socket socket_;
    std::string pending_;
};

bool is_imf_fixdate(const std::string& text);

}  // namespace http::test
