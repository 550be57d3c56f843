// An allocation that fails while the HTTP layer serves one connection ends
// that connection only: the threads that serve go on, and so does every
// other connection.

#include "http/test/test_app.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>
#include <utility>

// ThreadSanitizer's runtime defines operator new itself, so a program built
// with it cannot replace it.
#if defined(__SANITIZE_THREAD__)
#define KESTOVA_REPLACES_NEW 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KESTOVA_REPLACES_NEW 0
#endif
#endif
#ifndef KESTOVA_REPLACES_NEW
#define KESTOVA_REPLACES_NEW 1
#endif

// Every allocation of this program goes through here. Once armed on a
// thread, the next allocation of at least FailFrom bytes on that thread
// fails: the layer's own buffer for a large reply on the server's one
// thread, not some small allocation of the runtime, nor the client's.
namespace {
constexpr std::size_t FailFrom = 60'000;
thread_local bool fail_next_large = false;
std::atomic<int> failures{0};
}  // namespace

#if KESTOVA_REPLACES_NEW
void* operator new(std::size_t size) {
    if (size >= FailFrom && std::exchange(fail_next_large, false)) {
        ++failures;
        throw std::bad_alloc();
    }
    if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
    throw std::bad_alloc();
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t /*size*/) noexcept { std::free(block); }
#endif

namespace http::test {
namespace {

// "/large" answers 200,000 bytes, and arms the failure for the buffer that
// will carry them; any other path answers "ok".
Application application() {
    return Handler([](const Request& request, RequestBody&) -> asio::awaitable<Reply> {
        Reply reply;
        if (request.target == "/large") {
            reply.body.assign(200'000, 'l');
            fail_next_large = true;
        } else {
            reply.body = "ok";
        }
        co_return reply;
    });
}

constexpr bool ReplacesNew = KESTOVA_REPLACES_NEW != 0;

TEST(AllocationFailure, EndsTheHttp1ConnectionThatMetItOnly) {
    if (!ReplacesNew) GTEST_SKIP() << "operator new cannot be replaced under ThreadSanitizer";
    TestServer server{application(), 1};  // one thread: a failure that escaped would end it
    RawClient failing(server.port());
    failing.send("GET /large HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(failing.read_to_end(), "");  // no reply, and the connection closed
    EXPECT_EQ(failures.exchange(0), 1);          // the failure did happen, on the server
    RawClient other(server.port());
    other.send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
    const auto reply = other.read_response();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "ok");
}

TEST(AllocationFailure, EndsTheHttp2ConnectionThatMetItOnly) {
    if (!ReplacesNew) GTEST_SKIP() << "operator new cannot be replaced under ThreadSanitizer";
    TestServer server{application(), 1};
    {
        H2Client failing(server.port());
        const auto id = failing.submit("GET", "/large");
        EXPECT_FALSE(failing.finish(id) && failing.result(id).body.size() == 200'000);
        EXPECT_EQ(failures.exchange(0), 1);
    }
    H2Client other(server.port());
    const auto id = other.submit("GET", "/ok");
    ASSERT_TRUE(other.finish(id));
    EXPECT_EQ(other.result(id).body, "ok");
}

}  // namespace
}  // namespace http::test
