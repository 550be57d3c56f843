/*
 * Sends raw HTTP/1 bytes and cuts the server's answer into responses or plain byte runs. Socket
 * reads go through read_some_with_limit, and bytes beyond what was asked for stay in pending_. The
 * reading methods take from pending_ first, so several responses that arrive together can be read
 * one after another.
 */
#include "http/test_kit/raw_client.h"

#include <asio/write.hpp>

namespace http::test_kit {

std::size_t read_some_with_limit(asio::io_context& io, asio::ip::tcp::socket& socket, std::span<char> buffer,
                                 std::error_code& ec) {
    std::size_t n = 0;
    bool done = false;
    socket.async_read_some(asio::buffer(buffer.data(), buffer.size()), [&](std::error_code e, std::size_t got) {
        ec = e;
        n = got;
        done = true;
    });
    // A context that ran out of work stays stopped, and run_for would return at once without this.
    io.restart();
    io.run_for(ReadLimit);
    if (!done) {
        // The handler refers to this call's locals and the caller's buffer, so the cancelled read
        // must finish before the return. The error is set after that, since the handler writes its
        // own.
        socket.cancel();
        io.restart();
        io.run();
        ec = asio::error::timed_out;
    }
    return n;
}

std::string Response::header(const std::string& name) const {
    for (const auto& [n, v] : headers) {
        if (n == name) return v;
    }
    return "<none>";
}

int Response::status() const {
    // "HTTP/1.1 200 OK"
    if (status_line.size() < 12) return 0;
    // "HTTP/1.1 " takes 9 characters, so the code is at offsets 9 to 11.
    return std::stoi(status_line.substr(9, 3));
}

RawClient::RawClient(std::uint16_t port) : socket_(io_) {
    socket_.connect(asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
    socket_.set_option(asio::ip::tcp::no_delay(true));
}

void RawClient::send(const std::string& bytes) { asio::write(socket_, asio::buffer(bytes)); }

std::size_t RawClient::read_some(std::span<char> buffer, std::error_code& ec) {
    return read_some_with_limit(io_, socket_, buffer, ec);
}

// False covers the end of the connection, an error and a timeout alike.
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
    pending_.erase(0, end + 4);
    Response r;
    std::size_t line_end = head.find("\r\n");
    r.status_line = head.substr(0, line_end);
    // The head was cut before its blank line, so its last line has no line break and runs to the
    // end of the string.
    while (line_end != std::string::npos) {
        const std::size_t start = line_end + 2;
        line_end = head.find("\r\n", start);
        const std::string line =
            head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
        const std::size_t colon = line.find(": ");
        r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    }
    const std::string length = r.header("content-length");
    // A reply to HEAD may state a length though no body follows, and waiting for one would use up
    // the read limit. Without a content-length the body is left empty, and any bytes after the
    // head stay for the next read.
    const std::size_t n = (head_request || length == "<none>") ? 0 : std::stoul(length);
    r.body = read_exactly(n);
    return r;
}

std::string RawClient::read_exactly(std::size_t n) {
    while (pending_.size() < n) {
        if (!fill()) break;
    }
    std::string out = pending_.substr(0, n);
    // Erases what was really taken, which is less than `n` when the connection ended early.
    pending_.erase(0, out.size());
    return out;
}

std::optional<std::string> RawClient::read_to_end() {
    char chunk[16384];
    for (;;) {
        std::error_code ec;
        const std::size_t n = read_some(chunk, ec);
        pending_.append(chunk, n);
        // What has arrived stays in pending_ here, so a later read can still return it.
        if (ec == asio::error::timed_out) return std::nullopt;
        if (ec || n == 0) return std::exchange(pending_, std::string());
    }
}

bool RawClient::closed_by_server() {
    if (!pending_.empty()) return false;
    char next = 0;
    std::error_code ec;
    // A byte that does arrive is kept, so this check loses nothing for later reads.
    if (read_some(std::span<char>(&next, 1), ec) == 1) pending_.push_back(next);
    // A read that timed out means the connection is still open.
    return ec == asio::error::eof || ec == asio::error::connection_reset;
}

void RawClient::shutdown_send() { socket_.shutdown(asio::ip::tcp::socket::shutdown_send); }

}  // namespace http::test_kit
