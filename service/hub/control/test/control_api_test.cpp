// The control interface end to end over HTTP: the service's own routes and
// handlers behind the listener, driven by a client on a real socket.

#include "service/hub/control/serve.h"

#include "http/server.h"
#include "service/hub/process/allowed_digest.h"
#include "service/hub/process/child_slot.h"
#include "service/hub/process/test/test_files.h"

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/thread_pool.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <array>
#include <future>
#include <map>
#include <thread>
#include <vector>

namespace hub {
namespace {

using namespace hub::test;

struct Response {
    int status = 0;
    std::map<std::string, std::string> headers;
    std::string body;
};

// A client socket whose blocking reads give up after 20 s, so that a server
// that never answers fails the test instead of hanging it.
void connect_with_deadline(asio::ip::tcp::socket& socket, unsigned short port) {
    socket.connect({asio::ip::address_v4::loopback(), port});
    const DWORD milliseconds = 20'000;
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&milliseconds),
               sizeof milliseconds);
}

// The body of GET `path` over HTTP/2 by prior knowledge: the request is one
// HEADERS frame of static-table entries and literals, and of the reply only
// the DATA frames of stream 1 are read, up to the frame that ends the stream
// (the HEADERS frame itself when the body is empty).
std::string http2_get_body(unsigned short port, const std::string& path) {
    asio::io_context client;
    asio::ip::tcp::socket socket(client);
    connect_with_deadline(socket, port);
    const std::string authority = "127.0.0.1";
    std::string block = "\x82\x86";                                                     // :method GET, :scheme http
    block += '\x04' + std::string(1, static_cast<char>(path.size())) + path;            // :path
    block += '\x01' + std::string(1, static_cast<char>(authority.size())) + authority;  // :authority
    auto frame = [](char type, char flags, char stream, const std::string& payload) {
        std::string bytes{
            0, static_cast<char>(payload.size() >> 8), static_cast<char>(payload.size()), type, flags, 0, 0, 0, stream};
        return bytes + payload;
    };
    asio::write(socket, asio::buffer(NGHTTP2_CLIENT_MAGIC + frame(4, 0, 0, "") + frame(1, 0x05, 1, block)));

    std::string body;
    for (;;) {
        std::array<unsigned char, 9> head{};
        asio::error_code ec;
        asio::read(socket, asio::buffer(head), ec);
        if (ec) return "<no reply: " + ec.message() + ">";
        const std::size_t length = (std::size_t{head[0]} << 16) | (std::size_t{head[1]} << 8) | head[2];
        std::string payload(length, '\0');
        asio::read(socket, asio::buffer(payload), ec);
        if (ec) return "<no reply: " + ec.message() + ">";
        const bool stream_one = head[5] == 0 && head[6] == 0 && head[7] == 0 && head[8] == 1;
        const bool data = head[3] == 0;
        const bool headers = head[3] == 1;
        if (!stream_one || !(data || headers)) continue;
        if (data) body += payload;
        if ((head[4] & 0x01) != 0) return body;  // END_STREAM
    }
}

// The JSON body of a start; `arg` goes in as given, escapes and all.
std::string start_body(const std::wstring& path, const std::string& arg) {
    std::string escaped;
    for (char c : narrow(path)) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
    return "{\"path\":\"" + escaped + "\",\"arg\":\"" + arg + "\"}";
}

// The control listener on an ephemeral loopback port, served by two workers
// as on a two-processor machine, with a pool of its own for blocking work.
class ControlApi : public ::testing::Test {
protected:
    void SetUp() override {
        const asio::ip::tcp::endpoint any_port(asio::ip::address_v4::loopback(), 0);
        ASSERT_FALSE(http::open_listener(acceptor_, any_port, ListenBacklog));
        port_ = acceptor_.local_endpoint().port();
        asio::co_spawn(
            io_, http::accept_loop(acceptor_, control_router({blocking_.get_executor(), blocking_.get_executor()})),
            asio::detached);
        for (auto& worker : workers_) worker = std::thread([this] { io_.run(); });
    }

    void TearDown() override {
        blocking_.join();
        io_.stop();
        for (auto& worker : workers_) worker.join();
    }

    // One HTTP/1.1 request on its own connection, read to its content-length.
    Response request(const std::string& method, const std::string& path, const std::string& body = "",
                     const std::string& extra_headers = "") {
        asio::io_context client;
        asio::ip::tcp::socket socket(client);
        connect_with_deadline(socket, port_);
        std::string head = method + " " + path + " HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\n" +
                           extra_headers + "content-length: " + std::to_string(body.size()) + "\r\n\r\n";
        asio::write(socket, asio::buffer(head + body));

        std::string data;
        asio::error_code ignored;
        asio::read(socket, asio::dynamic_buffer(data), ignored);  // until the server closes
        Response response;
        const auto head_end = data.find("\r\n\r\n");
        EXPECT_NE(head_end, std::string::npos) << data;
        if (head_end == std::string::npos) return response;
        response.status = std::stoi(data.substr(9, 3));
        size_t line = data.find("\r\n") + 2;
        while (line < head_end) {
            const size_t next = data.find("\r\n", line);
            const std::string field = data.substr(line, next - line);
            const size_t colon = field.find(':');
            response.headers[field.substr(0, colon)] = field.substr(field.find_first_not_of(' ', colon + 1));
            line = next + 2;
        }
        response.body = data.substr(head_end + 4);
        return response;
    }

    // Sends `bytes` on a connection of its own, then ends its side, and
    // returns every byte the server sent until it closed, the date header's value replaced by <date>.
    std::string exchange(const std::string& bytes) {
        asio::io_context client;
        asio::ip::tcp::socket socket(client);
        connect_with_deadline(socket, port_);
        asio::write(socket, asio::buffer(bytes));
        // The end of the input lets the server close after its last reply.
        socket.shutdown(asio::ip::tcp::socket::shutdown_send);
        std::string data;
        asio::error_code ignored;
        asio::read(socket, asio::dynamic_buffer(data), ignored);
        if (const auto date = data.find("\r\ndate: "); date != std::string::npos) {
            const auto value = date + 8;
            data.replace(value, data.find("\r\n", value) - value, "<date>");
        }
        return data;
    }

    Response start(const std::wstring& path, const std::string& arg) {
        return request("POST", "/start", start_body(path, arg), "content-type: application/json\r\n");
    }

    std::string logs() { return request("GET", "/logs").body; }

    asio::thread_pool blocking_{4};
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_{io_};
    std::thread workers_[2];
    unsigned short port_ = 0;
};

TEST_F(ControlApi, PingStartLogsStopOverHttp) {
    const Response ping = request("GET", "/ping");
    EXPECT_EQ(ping.status, 200);
    EXPECT_EQ(ping.headers.at("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(ping.body, AllowedDigest);

    const Response started = start(demo_child_path(), "text:first\\n;lines:2;sleep:60000");
    EXPECT_EQ(started.status, 200);
    EXPECT_EQ(started.body, "");
    EXPECT_TRUE(eventually([&] { return logs().ends_with("first\n\nline 1\n\nline 2\n"); })) << logs();

    const Response logged = request("GET", "/logs");
    EXPECT_EQ(logged.headers.at("content-type"), "text/plain");

    const Response stopped = request("POST", "/stop", "ignored body");
    EXPECT_EQ(stopped.status, 200);
    EXPECT_EQ(stopped.body, "");
    EXPECT_EQ(request("POST", "/stop").body, "");
}

TEST_F(ControlApi, RefusedTargetAndRefusedRequestsChangeNothing) {
    ScratchDir dir;
    write_file(dir.file(L"other.exe"), "not the allowed program");
    const std::string before = logs();

    const Response refused = start(dir.file(L"other.exe"), "x");
    EXPECT_EQ(refused.status, 200);
    EXPECT_TRUE(refused.body.starts_with("The SHA256 hash of the program requesting execution is: "));
    EXPECT_TRUE(refused.body.ends_with(std::string(AllowedDigest) + "."));
    EXPECT_EQ(refused.body.size(), 266u);

    EXPECT_EQ(request("POST", "/start", "{}", "content-type: text/plain\r\n").status, 415);
    const Response undecodable = request("POST", "/start", "{}", "content-type: application/json\r\n");
    EXPECT_EQ(undecodable.status, 400);
    EXPECT_EQ(undecodable.body, "Request body deserialize error: missing field `path` at line 1 column 2");
    EXPECT_EQ(request("GET", "/start").status, 405);
    EXPECT_EQ(request("GET", "/nothing/here").body, "HTTP method not allowed");
    EXPECT_EQ(logs(), before);
}

TEST_F(ControlApi, RequestsOfWebPagesAreRefusedBeforeAnyRoute) {
    const std::string port = std::to_string(port_);
    const std::string before = logs();
    // A request that asks to close is told in its reply that it does.
    const auto refused = [](const std::string& header, bool closing) {
        const std::string body = "Request refused: the " + header + " header does not name this server";
        return "HTTP/1.1 403 Forbidden\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: " +
               std::to_string(body.size()) + "\r\ndate: <date>\r\n" + (closing ? "connection: close\r\n" : "") +
               "\r\n" + body;
    };
    const std::string body = start_body(demo_child_path(), "text:from a web page\\n;sleep:60000");
    const auto start_with = [&](const std::string& fields) {
        return "POST /start HTTP/1.1\r\n" + fields +
               "content-type: application/json\r\ncontent-length: " + std::to_string(body.size()) +
               "\r\nconnection: close\r\n\r\n" + body;
    };
    const std::string ping =
        "HTTP/1.1 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: 64\r\n"
        "date: <date>\r\nconnection: close\r\n\r\n" +
        std::string(AllowedDigest);
    struct Case {
        const char* reason;
        std::string request, expected;
    };
    const Case cases[] = {
        {"a rebound page's start",
         start_with("Host: rebind.test:" + port + "\r\nOrigin: http://rebind.test:" + port + "\r\n"),
         refused("Host", true)},
        {"another page's start", start_with("Host: 127.0.0.1:" + port + "\r\nOrigin: http://evil.test:8000\r\n"),
         refused("Origin", true)},
        {"an opaque origin's stop", "POST /stop HTTP/1.1\r\nHost: localhost\r\nOrigin: null\r\n\r\n",
         refused("Origin", false)},
        {"the listener's own names",
         "GET /ping HTTP/1.1\r\nHost: LOCALHOST:" + port + "\r\nOrigin: http://127.0.0.1:" + port +
             "\r\nconnection: close\r\n\r\n",
         ping},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        EXPECT_EQ(exchange(c.request), c.expected);
    }
    EXPECT_EQ(logs(), before);
}

TEST_F(ControlApi, HeadsWithoutOneAnswerToWhichHostAreMalformed) {
    const std::string bad = "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\ndate: <date>\r\n\r\n";
    // The valid request behind each gets no reply: the connection closes.
    for (const char* request :
         {"GET /ping HTTP/1.1\r\n\r\n", "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: example.org\r\n\r\n",
          "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\rX: y\r\n\r\n"}) {
        SCOPED_TRACE(request);
        EXPECT_EQ(exchange(request + std::string("GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")), bad);
    }
}

TEST_F(ControlApi, AFailedLaunchIsTheReplyAndTheNewestLogEntry) {
    // Only the allowed program is accepted, so a failed launch needs it to be
    // unlaunchable: a path with a NUL in it is refused before it is opened,
    // and an argument with a NUL fails the launch itself.
    const Response failed = start(demo_child_path(), "a\\u0000b");
    EXPECT_EQ(failed.status, 200);
    EXPECT_EQ(failed.body, "nul byte found in provided data");
    EXPECT_TRUE(logs().ends_with("nul byte found in provided data\n"));
}

TEST_F(ControlApi, PingAndLogsAnswerWhileStartsAndStopsAreBlocked) {
    const Response started = start(demo_child_path(), "sleep:60000");
    ASSERT_EQ(started.body, "");
    const std::string logged = logs();

    // With the slot's lock held here, every start and stop waits for it:
    // more of them than there are workers.
    std::vector<std::future<Response>> blocked;
    {
        SlotLock held = lock_child_slot();
        for (int i = 0; i < 3; ++i) {
            blocked.push_back(std::async(std::launch::async, [this] { return request("POST", "/stop"); }));
        }
        blocked.push_back(std::async(std::launch::async, [this] { return start(demo_child_path(), "sleep:60000"); }));
        EXPECT_EQ(request("GET", "/ping").body, AllowedDigest);
        EXPECT_EQ(request("GET", "/logs").body, logged);
        EXPECT_EQ(http2_get_body(port_, "/ping"), AllowedDigest);
        EXPECT_EQ(http2_get_body(port_, "/logs"), logged);
        for (auto& reply : blocked) {
            EXPECT_EQ(reply.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "ran without the lock";
        }
    }
    for (auto& reply : blocked) {
        const Response done = reply.get();
        EXPECT_EQ(done.status, 200);
        EXPECT_EQ(done.body, "");
    }
    request("POST", "/stop");
}

}  // namespace
}  // namespace hub
