// The control interface end to end over HTTP: the service's own routes and
// handlers behind the listener, driven by a client on a real socket.

#include "service/hub/control/serve.h"

#include "http/test_kit/h2_client.h"
#include "http/test_kit/raw_client.h"
#include "http/test_kit/test_server.h"
#include "service/hub/process/allowed_digest.h"
#include "service/hub/process/child_slot.h"
#include "service/hub/process/program.h"
#include "service/hub/process/test/test_files.h"

#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <vector>

namespace service::hub::control {
namespace {

using namespace process::test;
// The control interface is tested beside the process hub it drives.
using process::AllowedDigest;
using process::ChildSlot;

using http::test_kit::RawClient;
using http::test_kit::Response;

// The body of GET `path` over HTTP/2 by prior knowledge, on a connection of
// its own: one HEADERS frame of static-table entries and literals.
std::string http2_get_body(std::uint16_t port, const std::string& path) {
    const auto outcome = http::test_kit::exchange_frames(port, http::test_kit::get_frame(1, path), 1);
    const auto reply = outcome.bodies.find(1);
    return reply == outcome.bodies.end() ? "<no reply>" : reply->second;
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
    void TearDown() override {
        // Whatever the test left running ends here, its capture thread with
        // it, so that nothing of it reaches the ring during a later test.
        process::stop_program();
        blocking.join();
    }

    // One HTTP/1.1 request on its own connection; the server closes it
    // after the reply, and sends nothing more.
    Response request(const std::string& method, const std::string& path, const std::string& body = "",
                     const std::string& extra_headers = "") {
        RawClient client(server.port());
        client.send(method + " " + path + " HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\n" + extra_headers +
                    "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        std::optional<Response> response = client.read_response();
        EXPECT_TRUE(response) << "no reply to " << method << " " << path;
        if (!response) return {};
        EXPECT_EQ(client.read_to_end(), "") << "bytes after the reply";
        return *response;
    }

    // Sends `bytes` on a connection of its own, then ends its side, and
    // returns every byte the server sent until it closed, the date header's value replaced by <date>.
    std::string exchange(const std::string& bytes) {
        RawClient client(server.port());
        client.send(bytes);
        // The end of the input lets the server close after its last reply.
        client.shutdown_send();
        std::string data = client.read_to_end().value_or("<open after the read limit>");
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

    // Joined before the server goes: a blocking handler's completion goes
    // back to the server's workers.
    asio::thread_pool blocking{4};
    http::test_kit::TestServer server{
        [this](std::uint16_t port) {
            return control_router({blocking.get_executor(), blocking.get_executor()}, port);
        },
        2};
};

TEST_F(ControlApi, PingStartLogsStopOverHttp) {
    const Response ping = request("GET", "/ping");
    EXPECT_EQ(ping.status(), 200);
    EXPECT_EQ(ping.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(ping.body, AllowedDigest);

    NamedEvent written("kestova-api-written");
    const Response started = start(demo_child_path(), "text:first\\n;lines:2;signal:" + written.name + ";sleep:60000");
    EXPECT_EQ(started.status(), 200);
    EXPECT_EQ(started.body, "");
    ASSERT_EQ(WaitForSingleObject(written.event.get(), ChildDeadlineMilliseconds), WAIT_OBJECT_0);

    // The stop returns once the child has gone and its lines are in the ring.
    const Response stopped = request("POST", "/stop", "ignored body");
    EXPECT_EQ(stopped.status(), 200);
    EXPECT_EQ(stopped.body, "");
    const Response logged = request("GET", "/logs");
    EXPECT_EQ(logged.header("content-type"), "text/plain");
    EXPECT_TRUE(logged.body.ends_with("first\n\nline 1\n\nline 2\n")) << logged.body;
    EXPECT_EQ(request("POST", "/stop").body, "");
}

TEST_F(ControlApi, RefusedTargetAndRefusedRequestsChangeNothing) {
    ScratchDir dir;
    write_file(dir.file(L"other.exe"), "not the allowed program");
    const std::string before = logs();

    const Response refused = start(dir.file(L"other.exe"), "x");
    EXPECT_EQ(refused.status(), 200);
    EXPECT_TRUE(refused.body.starts_with("The SHA256 hash of the program requesting execution is: "));
    EXPECT_TRUE(refused.body.ends_with(std::string(AllowedDigest) + "."));
    EXPECT_EQ(refused.body.size(), 266u);

    EXPECT_EQ(request("POST", "/start", "{}", "content-type: text/plain\r\n").status(), 415);
    const Response undecodable = request("POST", "/start", "{}", "content-type: application/json\r\n");
    EXPECT_EQ(undecodable.status(), 400);
    EXPECT_EQ(undecodable.body, "Request body deserialize error: missing field `path` at line 1 column 2");
    EXPECT_EQ(request("GET", "/start").status(), 405);
    EXPECT_EQ(request("GET", "/nothing/here").body, "HTTP method not allowed");
    EXPECT_EQ(logs(), before);
}

TEST_F(ControlApi, RequestsOfWebPagesAreRefusedBeforeAnyRoute) {
    const std::string port = std::to_string(server.port());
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
    EXPECT_EQ(failed.status(), 200);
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
        ChildSlot::Lock held = ChildSlot::lock();
        for (int i = 0; i < 3; ++i) {
            blocked.push_back(std::async(std::launch::async, [this] { return request("POST", "/stop"); }));
        }
        blocked.push_back(std::async(std::launch::async, [this] { return start(demo_child_path(), "sleep:60000"); }));
        EXPECT_EQ(request("GET", "/ping").body, AllowedDigest);
        EXPECT_EQ(request("GET", "/logs").body, logged);
        EXPECT_EQ(http2_get_body(server.port(), "/ping"), AllowedDigest);
        EXPECT_EQ(http2_get_body(server.port(), "/logs"), logged);
        for (auto& reply : blocked) {
            EXPECT_EQ(reply.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "ran without the lock";
        }
    }
    for (auto& reply : blocked) {
        const Response done = reply.get();
        EXPECT_EQ(done.status(), 200);
        EXPECT_EQ(done.body, "");
    }
    request("POST", "/stop");
}

}  // namespace
}  // namespace service::hub::control
