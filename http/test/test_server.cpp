/*
 * Runs an HTTP server on background threads and talks to it over a loopback socket with a blocking
 * HTTP/1 client. TestServer opens the listener, then starts one thread for accepting and several
 * for the connections, and its destructor stops both contexts before joining. RawClient gathers
 * received bytes in pending_, from which the response, body and close checks all take their input,
 * so bytes read too far ahead are kept for the next call. Journal and Gate let a test thread
 * follow and hold the handler, which refers to both and must not outlive them.
 */
#include "test_server.h"

#include "http/server.h"

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/read.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <stdexcept>

namespace http::test {

void Journal::record(std::string entry) {
    std::lock_guard lock(mutex);
    entries.push_back(std::move(entry));
    // Wakes every waiter, since each may be looking for a different prefix and checks the entries
    // for itself.
    changed.notify_all();
}

std::string Journal::wait_for(const std::string& prefix) {
    // Long enough for any handler under Wine on a loaded machine; a handler
    // that never comes fails the test here rather than at CTest's time-out.
    constexpr std::chrono::seconds kLimit{20};
    std::unique_lock lock(mutex);
    const std::string* found = nullptr;
    const auto there = [&] {
        for (const std::string& e : entries) {
            // A prefix test: rfind with position 0 can match at the very start and nowhere else.
            // An empty prefix matches the first entry.
            if (e.rfind(prefix, 0) == 0) {
                found = &e;
                return true;
            }
        }
        return false;
    };
    if (changed.wait_for(lock, kLimit, there)) return *found;
    ADD_FAILURE() << "no journal entry starting with \"" << prefix << "\" within " << kLimit.count() << " s";
    return {};
}

void Gate::open() {
    std::lock_guard lock(mutex);
    // Set under the mutex that wait() holds while it checks, so an opening cannot slip in
    // unnoticed between that check and the sleep.
    is_open = true;
    changed.notify_all();
}

void Gate::wait() {
    // A test that never opens the gate fails on its own; the handler then
    // goes on after the deadline, so that the server can still shut down.
    constexpr std::chrono::seconds kLimit{20};
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, kLimit, [this] { return is_open; })) {
        ADD_FAILURE() << "the gate was not opened within " << kLimit.count() << " s";
    }
}

namespace {

std::string describe(const BodyResult& result) {
    if (const auto* body = std::get_if<std::string>(&result)) return "body:" + *body;
    if (const auto* large = std::get_if<BodyTooLarge>(&result)) return "too large:" + std::to_string(large->limit);
    return "failed:" + std::get<BodyFailed>(result).description;
}

}  // namespace

Handler test_handler(Journal& journal, Gate& gate) {
    // Joined when the handler goes, after the server's threads have stopped;
    // the fixtures open the gate before that.
    auto blocking = std::make_shared<asio::thread_pool>(4);
    // The pool is held by shared_ptr because a thread_pool cannot be copied, while copies of the
    // lambda can share one.
    return [&journal, &gate, blocking](const Request& request, RequestBody& body) -> asio::awaitable<Reply> {
        Reply reply;
        reply.headers.push_back({"Content-Type", "text/plain"});
        const std::string path = request.target.substr(0, request.target.find('?'));
        if (request.method == "POST" && path == "/read") {
            std::size_t limit = 1024 * 1024;
            if (const std::string* l = request.header("x-limit")) limit = std::stoul(*l);
            reply.body = describe(co_await body.read_all(limit));
            // Recorded as well as replied, so a test can learn of a failed body even when its
            // client is no longer there to read the answer.
            journal.record(reply.body);
        } else if (path == "/where") {
            const std::string* host = request.header("host");
            reply.body = "port " + std::to_string(request.local_port) + " authority " +
                         request.authority.value_or("<none>") + " host " + (host ? *host : "<none>");
        } else if (path == "/block" || path == "/read-then-block") {
            // The result is not looked at: a body over 1024 bytes or a failed read leads to the
            // gate just the same.
            if (path == "/read-then-block") co_await body.read_all(1024);
            journal.record("blocked");
            auto wait = [](Gate& g) -> asio::awaitable<void> {
                g.wait();
                co_return;
            };
            // Named, not a temporary of the co_await expression (GCC 12).
            asio::awaitable<void> waiting = wait(gate);
            co_await asio::co_spawn(*blocking, std::move(waiting), asio::use_awaitable);
            reply.body = "unblocked";
        } else {
            reply.body = request.method + " " + request.target;
            for (const Header& h : request.headers) {
                if (h.name == "x-echo") reply.body += "\n" + h.value;
            }
        }
        co_return reply;
    };
}

TestServer::TestServer(Handler handler, int threads) : acceptor_(accept_io_) {
    // Port 0 lets the system choose a free port, so test servers don't collide; the number can be
    // read back once the listener is open.
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
    const std::error_code ec = open_listener(acceptor_, endpoint, 128);
    // Thrown before a thread exists; a joinable std::thread destroyed during unwinding would end
    // the process.
    if (ec) throw std::system_error(ec, "open_listener");
    port_ = acceptor_.local_endpoint().port();
    // Spawned before the thread calls run(), which would return at once on a context without work.
    asio::co_spawn(accept_io_, accept_loop(acceptor_, pool_.get_executor(), std::move(handler)), asio::detached);
    threads_.emplace_back([this] { accept_io_.run(); });
    auto work = asio::make_work_guard(pool_);
    for (int i = 0; i < threads; ++i) {
        // Each thread's lambda holds a copy of the work guard, so run() keeps waiting while there
        // is no connection, even after the constructor's own guard is gone.
        threads_.emplace_back([this, work] { pool_.run(); });
    }
}

TestServer::~TestServer() {
    // Both contexts must be stopped before the joins: the guards keep the pool's run() from
    // returning on its own.
    accept_io_.stop();
    pool_.stop();
    for (std::thread& t : threads_) t.join();
}

std::string Response::header(const std::string& name) const {
    for (const auto& [n, v] : headers) {
        // Names are compared exactly, case included, and the first match wins.
        if (n == name) return v;
    }
    return "<none>";
}

RawClient::RawClient(std::uint16_t port) : socket_(io_) {
    socket_.connect(asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
    socket_.set_option(asio::ip::tcp::no_delay(true));
}

void RawClient::send(const std::string& bytes) { asio::write(socket_, asio::buffer(bytes)); }

// Makes an asynchronous read look like a blocking one with a time limit. The completion handler
// writes to locals of this call, so it must have run before the function returns.
std::size_t RawClient::read_some(std::span<char> buffer, std::error_code& ec) {
    std::size_t n = 0;
    bool done = false;
    socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()), [&](std::error_code e, std::size_t got) {
        ec = e;
        n = got;
        done = true;
    });
    // A context that ran out of work in the previous read counts as stopped, and run_for would
    // return at once without this.
    io_.restart();
    io_.run_for(kReadLimit);
    if (!done) {
        // Cancelling only asks for the end; the second run lets the aborted handler finish while
        // its locals exist. Its error is then replaced by timed_out, so callers can tell silence
        // from a close.
        socket_.cancel();
        io_.restart();
        io_.run();
        ec = asio::error::timed_out;
    }
    return n;
}

bool RawClient::fill() {
    char chunk[16384];
    std::error_code ec;
    const std::size_t n = read_some(chunk, ec);
    if (ec || n == 0) return false;
    pending_.append(chunk, n);
    return true;
}

std::optional<Response> RawClient::read_response(bool head_request) {
    std::size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
        if (!fill()) return std::nullopt;
    }
    const std::string head = pending_.substr(0, end);
    // Drops the head and the four bytes of the blank line. What is left begins the body, or the
    // next response.
    pending_.erase(0, end + 4);
    Response r;
    std::size_t line_end = head.find("\r\n");
    r.status_line = head.substr(0, line_end);
    // For "HTTP/1.1 200 OK\r\na: 1", line_end is 15, so the line starts at 17; no further CRLF is
    // found, the line runs to the end, and it splits into "a" and "1".
    while (line_end != std::string::npos) {
        const std::size_t start = line_end + 2;
        line_end = head.find("\r\n", start);
        const std::string line =
            head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
        const std::size_t colon = line.find(": ");
        r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    }
    const std::string length = r.header("content-length");
    // A reply to HEAD may state a length but carries no body; waiting for one would run into the
    // read limit.
    const std::size_t n = (head_request || length == "<none>") ? 0 : std::stoul(length);
    r.body = read_exactly(n);
    return r;
}

std::string RawClient::read_exactly(std::size_t n) {
    while (pending_.size() < n) {
        if (!fill()) break;
    }
    std::string out = pending_.substr(0, n);
    pending_.erase(0, out.size());
    return out;
}

bool RawClient::closed_by_server() {
    if (!pending_.empty()) return false;
    char next = 0;
    std::error_code ec;
    // A byte that does arrive is put back into pending_, so a later read_response still sees it.
    if (read_some(std::span<char>(&next, 1), ec) == 1) pending_.push_back(next);
    // A read that timed out means the connection is still open.
    return ec == asio::error::eof || ec == asio::error::connection_reset;
}

// Closes the sending half alone; the client can still read replies.
void RawClient::shutdown_send() { socket_.shutdown(asio::ip::tcp::socket::shutdown_send); }

bool is_imf_fixdate(const std::string& text) {
    static const std::regex form(
        R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT)");
    // Checks the shape, not the values: a day of 99 would match too.
    return std::regex_match(text, form);
}

}  // namespace http::test
