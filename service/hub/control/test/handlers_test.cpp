#include "service/hub/control/handlers.h"

#include "service/hub/process/allowed_digest.h"
#include "service/hub/process/child_slot.h"
#include "service/hub/process/log_ring.h"
#include "service/hub/process/test/child_run.h"
#include "service/hub/process/verify.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace hub {
namespace {

using namespace hub::test;

const std::string TextPlainUtf8 = "text/plain; charset=utf-8";

std::string content_type(const http::Reply& reply) {
    std::string value;
    int count = 0;
    for (const auto& header : reply.headers) {
        if (header.name == "content-type") {
            value = header.value;
            ++count;
        }
    }
    EXPECT_EQ(count, 1);
    return value;
}

void expect_text_reply(const http::Reply& reply, const std::string& body) {
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(content_type(reply), TextPlainUtf8);
    EXPECT_EQ(reply.body, body);
}

bool has_ended(HANDLE process) { return WaitForSingleObject(process, 0) == WAIT_OBJECT_0; }

DWORD exit_code(HANDLE process) {
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    return code;
}

bool logs_contain(const std::string& text) { return read_logs().find(text) != std::string::npos; }

// The ring is process-wide, so each test starts from an empty one, as a
// freshly started service does; the storage it has reserved stays.
void empty_the_ring() {
    LogRing& ring = log_ring();
    std::lock_guard lock(ring.mutex);
    ring.entries.clear();
    ring.oldest = 0;
}

// The entry appended last, with its line feed.
std::string newest_log_entry() {
    LogRing& ring = log_ring();
    std::lock_guard lock(ring.mutex);
    if (ring.entries.empty()) return "";
    return ring.entries[(ring.oldest + ring.entries.size() - 1) % ring.entries.size()];
}

class Handlers : public ::testing::Test {
protected:
    void SetUp() override {
        win::OwnedFile file(
            CreateFileW(demo_child_path().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
        if (!file || file_sha256_hex(file.get()) != std::optional<std::string>(AllowedDigest)) {
            GTEST_SKIP() << "the build allows another program than the demo child";
        }
        empty_the_ring();
    }
    void TearDown() override { stop_child(); }

    http::Reply start(const std::string& arg) { return handle_start(StartParams{demo, arg}); }
    // Starts a child that runs until it is stopped, and returns its handle.
    win::OwnedHandle start_sleeper() {
        expect_text_reply(start("sleep:600000"), "");
        win::OwnedHandle child = stored_child_process();
        EXPECT_TRUE(child);
        return child;
    }

    std::string demo = narrow(demo_child_path());
};

TEST_F(Handlers, LogsOfAnEmptyRing) {
    // The capture thread of a child stopped by an earlier test can append
    // its last line just after the ring is emptied: empty it and read again.
    http::Reply reply;
    EXPECT_TRUE(eventually([&] {
        empty_the_ring();
        reply = handle_logs();
        return reply.body.empty();
    })) << reply.body;
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(content_type(reply), "text/plain");
}

TEST_F(Handlers, StartCapturesTheChildsLinesIntoTheLogs) {
    expect_text_reply(start("hex:6f6e650d0a74776f0a"), "");
    ASSERT_TRUE(eventually([] { return logs_contain("one\n\ntwo\n"); })) << read_logs();
    expect_text_reply(start("text:three"), "");
    // A new child's lines follow the earlier ones: nothing clears the ring.
    ASSERT_TRUE(eventually([] { return logs_contain("one\n\ntwo\n\nthree\n"); })) << read_logs();
    http::Reply logs = handle_logs();
    EXPECT_EQ(content_type(logs), "text/plain");
    EXPECT_TRUE(logs.body.ends_with("two\n\nthree\n")) << logs.body;
}

TEST_F(Handlers, EmptyArgumentArrivesAsOneEmptyArgument) {
    ScopedEnv script(L"KESTOVA_DEMO_SCRIPT", L"argv;text:argv done");
    expect_text_reply(start(""), "");
    ASSERT_TRUE(eventually([] { return logs_contain("argv done\n"); })) << read_logs();
    EXPECT_TRUE(logs_contain("argv[1]=[]\n\nargv done\n")) << read_logs();
}

TEST_F(Handlers, StopTerminatesWithExitCodeOneAndWaits) {
    win::OwnedHandle child = start_sleeper();
    expect_text_reply(handle_stop(), "");
    // handle_stop returned only after the child had ended.
    EXPECT_TRUE(has_ended(child.get()));
    EXPECT_EQ(exit_code(child.get()), 1u);
    EXPECT_FALSE(stored_child_process());
    expect_text_reply(handle_stop(), "");  // a second stop finds the slot empty
    EXPECT_FALSE(stored_child_process());
}

TEST_F(Handlers, StopAfterTheChildEndedByItself) {
    expect_text_reply(start("exit:5"), "");
    win::OwnedHandle child = stored_child_process();
    ASSERT_TRUE(child);
    ASSERT_EQ(WaitForSingleObject(child.get(), ChildDeadlineMilliseconds), WAIT_OBJECT_0);
    expect_text_reply(handle_stop(), "");
    EXPECT_EQ(exit_code(child.get()), 5u);
    EXPECT_FALSE(stored_child_process());
}

TEST_F(Handlers, StartReplacesTheRunningChild) {
    win::OwnedHandle first = start_sleeper();
    win::OwnedHandle second = start_sleeper();
    EXPECT_TRUE(has_ended(first.get()));
    EXPECT_EQ(exit_code(first.get()), 1u);
    EXPECT_FALSE(has_ended(second.get()));
    EXPECT_NE(GetProcessId(first.get()), GetProcessId(second.get()));
}

TEST_F(Handlers, RefusedStartLeavesTheChildRunning) {
    win::OwnedHandle child = start_sleeper();
    const std::string before = read_logs();
    http::Reply reply = handle_start(StartParams{demo + ".missing", "lines:1"});
    expect_text_reply(reply,
                      "The SHA256 hash of the program requesting execution is: . The helper program only allows "
                      "execution of applications with the SHA256 hash: " +
                          std::string(AllowedDigest) + ".");
    EXPECT_EQ(reply.body.size(), 202u);
    EXPECT_FALSE(has_ended(child.get()));
    win::OwnedHandle still = stored_child_process();
    ASSERT_TRUE(still);
    EXPECT_EQ(GetProcessId(still.get()), GetProcessId(child.get()));
    EXPECT_EQ(read_logs(), before);  // a refusal appends nothing
}

TEST_F(Handlers, FailedLaunchLeavesTheSlotEmptyAndLogsItsText) {
    win::OwnedHandle child = start_sleeper();
    const std::string text = "nul byte found in provided data";
    expect_text_reply(start(std::string("a\0b", 3)), text);
    EXPECT_TRUE(has_ended(child.get()));  // stopped before the launch was tried
    EXPECT_EQ(exit_code(child.get()), 1u);
    EXPECT_FALSE(stored_child_process());
    EXPECT_EQ(newest_log_entry(), text + "\n") << read_logs();
}

TEST_F(Handlers, OverlappingStartsLeaveExactlyOneChild) {
    for (int round = 0; round < 3; ++round) {
        std::vector<std::thread> clients;
        for (int i = 0; i < 4; ++i) {
            clients.emplace_back([this] { expect_text_reply(start("sleep:600000"), ""); });
        }
        for (auto& c : clients) c.join();
        ASSERT_TRUE(stored_child_process());
        EXPECT_TRUE(eventually([] { return live_children() == 1; })) << live_children();
    }
    expect_text_reply(handle_stop(), "");
    EXPECT_TRUE(eventually([] { return live_children() == 0; })) << live_children();
}

TEST_F(Handlers, NoHandleLeaksAcrossManyRequests) {
    const auto cycle = [this] {
        start("lines:2");
        start("sleep:600000");
        handle_start(StartParams{demo + ".missing", "x"});  // refused
        start(std::string("\0", 1));                        // failed launch
        start("sleep:600000");
        handle_stop();
        handle_stop();
    };
    for (int i = 0; i < 5; ++i) cycle();
    // Capture threads end (and close their pipe ends) a moment after their
    // child; let the last ones go before the baseline is taken. The checks
    // below poll for the same reason.
    Sleep(200);
    const std::uintptr_t baseline = fresh_handle_value();
    const unsigned long count = process_handle_count();
    for (int i = 0; i < 30; ++i) cycle();
    if (count != 0) {
        // A system that counts handles: the count comes back.
        EXPECT_TRUE(eventually([&] { return process_handle_count() <= count + 8; }))
            << process_handle_count() << " handles after, " << count << " before";
    } else {
        // No count (Wine): the lowest free handle value comes back. Values
        // step by 4; a leak of one handle per cycle would move it 30 steps.
        const std::uintptr_t slack = 8 * 4;
        EXPECT_TRUE(eventually([&] { return fresh_handle_value() <= baseline + slack; }))
            << "fresh handle " << fresh_handle_value() << " after, " << baseline << " before";
    }
}

}  // namespace
}  // namespace hub
