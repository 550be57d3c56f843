#pragma once
// A raw HTTP/1 client on a loopback socket: it sends the bytes a test gives
// it and parses what comes back only as far as the test asks, so that a test
// sees the server's bytes as sent.

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace http::test_kit {

// A read that waits this long fails, so that a server which keeps a
// connection open where it should close it, or never answers, fails the test
// instead of hanging it.
inline constexpr std::chrono::seconds ReadLimit{20};

// One read_some on `socket` within ReadLimit, run on `io`; `ec` is
// asio::error::timed_out when nothing came in time.
std::size_t read_some_with_limit(asio::io_context& io, asio::ip::tcp::socket& socket, std::span<char> buffer,
                                 std::error_code& ec);

struct Response {
    std::string status_line;
    std::vector<std::pair<std::string, std::string>> headers;  // as sent
    std::string body;
    // The value of the first header of that name as sent, "<none>" when
    // there is none.
    std::string header(const std::string& name) const;
    // The status code of the status line, 0 when it has none.
    int status() const;
};

class RawClient {
public:
    explicit RawClient(std::uint16_t port);
    void send(const std::string& bytes);
    // The next response; nullopt when the connection ends first.
    std::optional<Response> read_response(bool head_request = false);
    // Exactly `n` bytes, or what arrived before the end.
    std::string read_exactly(std::size_t n);
    // Every byte until the server closes; nullopt when a read waits out
    // ReadLimit first, the connection still open.
    std::optional<std::string> read_to_end();
    // True when the server has closed (no further bytes, end of stream);
    // false for bytes or for nothing within the read limit.
    bool closed_by_server();
    void shutdown_send();

private:
    std::size_t read_some(std::span<char> buffer, std::error_code& ec);
    bool fill();
    asio::io_context io_;
    asio::ip::tcp::socket socket_;
    std::string pending_;
};

}  // namespace http::test_kit
