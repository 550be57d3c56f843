#include "service/hub/control/handlers.h"

#include "service/hub/process/allowed_digest.h"
#include "service/hub/process/child_slot.h"
#include "service/hub/process/log_ring.h"
#include "service/hub/process/test/child_run.h"
#include "service/hub/process/verify.h"

#include <gtest/gtest.h>

#include <tlhelp32.h>

#include <string>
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

// The processes whose "pid=N" lines are in the logs, once there are `count`
// of them, in the order of their lines.
std::vector<win::OwnedHandle> processes_in_logs(std::size_t count) {
    std::vector<DWORD> ids;
    const bool found = eventually([&] {
        ids.clear();
        const std::string logs = read_logs();
        for (std::size_t at = logs.find("pid="); at != std::string::npos; at = logs.find("pid=", at + 1)) {
            ids.push_back(static_cast<DWORD>(std::stoul(logs.substr(at + 4))));
        }
        return ids.size() >= count;
    });
    EXPECT_TRUE(found) << read_logs();
    std::vector<win::OwnedHandle> processes;
    for (DWORD id : ids) {
        processes.emplace_back(
            OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE, id));
        EXPECT_TRUE(processes.back()) << "process " << id;
    }
    return processes;
}

// Threads of this test process.
int thread_count() {
    win::OwnedFile snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    if (!snapshot) return -1;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof(entry);
    int count = 0;
    for (BOOL more = Thread32First(snapshot.get(), &entry); more; more = Thread32Next(snapshot.get(), &entry)) {
        if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
    }
    return count;
}

// A named event of this test process for the demo child's signal and await.
struct NamedEvent {
    explicit NamedEvent(const std::string& purpose)
        : name(purpose + "-" + std::to_string(GetCurrentProcessId())),
          event(CreateEventW(nullptr, TRUE, FALSE, wide(name).c_str())) {}
    std::string name;
    win::OwnedHandle event;
};

class Handlers : public ::testing::Test {
protected:
    void SetUp() override {
        win::OwnedFile file(
            CreateFileW(demo_child_path().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
        const auto is_allowed = [&file] {
            const auto digest = file_sha256_hex(file.get());
            return digest.ok() && digest.value() == AllowedDigest;
        };
        if (!file || !is_allowed()) {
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

// Starts `path` while a child runs: the reply is a refusal that begins with
// `prefix`, the child keeps running and nothing enters the ring.
void expect_refused_leaving_the_child(const win::OwnedHandle& child, const std::string& path, const std::string& arg,
                                      const std::string& prefix) {
    const std::string before = read_logs();
    http::Reply reply = handle_start(StartParams{path, arg});
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(reply.body.starts_with(prefix)) << reply.body;
    EXPECT_FALSE(has_ended(child.get())) << path;
    win::OwnedHandle still = stored_child_process();
    ASSERT_TRUE(still);
    EXPECT_EQ(GetProcessId(still.get()), GetProcessId(child.get()));
    EXPECT_EQ(read_logs(), before);
}

TEST_F(Handlers, ProgramInAFolderEveryoneMayChangeIsRefused) {
    ScratchDir dir;
    ASSERT_TRUE(CreateDirectoryW(dir.file(L"shared").c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW(dir.file(L"private").c_str(), nullptr));
    copy_file(demo_child_path(), dir.file(L"shared\\prog.exe"));
    copy_file(demo_child_path(), dir.file(L"private\\prog.exe"));
    ASSERT_TRUE(let_everyone_write(dir.file(L"shared")));

    win::OwnedHandle child = start_sleeper();
    const std::string shared = narrow(long_name_of(dir.file(L"shared")));
    expect_refused_leaving_the_child(
        child, narrow(dir.file(L"shared\\prog.exe")), "lines:1",
        "The program " + shared + "\\prog.exe is not started: its folder " + shared + " lets ");
    const std::string body = handle_start(StartParams{narrow(dir.file(L"shared\\prog.exe")), "x"}).body;
    EXPECT_NE(body.find("Everyone"), std::string::npos) << body;
    EXPECT_NE(body.find("add files"), std::string::npos) << body;

    // The same program where only the trusted may change the folder.
    expect_text_reply(handle_start(StartParams{narrow(dir.file(L"private\\prog.exe")), "sleep:600000"}), "");
    EXPECT_TRUE(has_ended(child.get()));
}

TEST_F(Handlers, ProgramNamedAsABatchScriptIsRefused) {
    ScratchDir dir;
    win::OwnedHandle child = start_sleeper();
    for (const wchar_t* name : {L"x.bat", L"y.CMD"}) {
        copy_file(demo_child_path(), dir.file(name));
        const std::string path = narrow(long_name_of(dir.file(name)));
        expect_refused_leaving_the_child(child, path, "lines:1",
                                         "The program " + path + " is not started: it is a program image");
    }
}

TEST_F(Handlers, BestFitCharactersAreRefused) {
    if (GetACP() == CP_UTF8) GTEST_SKIP() << "the ANSI code page is UTF-8: nothing is mapped";
    if (GetACP() != 1252) GTEST_SKIP() << "the cases are those of code page 1252";
    win::OwnedHandle child = start_sleeper();
    for (const std::string arg : {"a\xEF\xBC\x82 --flag", "x\xEF\xBC\xBCy", "two\xE3\x80\x80words"}) {
        expect_refused_leaving_the_child(child, demo, arg, "The start is refused: the argument holds U+");
    }
    // What 1252 holds, or cannot hold at all, passes.
    ScopedEnv script(L"KESTOVA_DEMO_SCRIPT", L"argv;text:argv done");
    expect_text_reply(start("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"), "");
    ASSERT_TRUE(eventually([] { return logs_contain("argv done\n"); })) << read_logs();
    EXPECT_TRUE(logs_contain("argv[1]=[caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80]\n")) << read_logs();
}

TEST_F(Handlers, NetworkPathIsRefusedUnopened) {
    // A share of the prefix's own: Wine serves \\<host>\<share> from the
    // folder that dosdevices\unc\<host>\<share> links to.
    ScratchDir dir;
    copy_file(demo_child_path(), dir.file(L"prog.exe"));
    const std::string share_folder = host_path(dir.path());
    const std::string drive_c = host_path(L"C:\\");
    if (share_folder.empty() || drive_c.empty()) GTEST_SKIP() << "needs Wine's dosdevices to make a share";
    const std::string unc = drive_c + "../dosdevices/unc/kestova-host";
    const std::wstring through_share = L"\\\\kestova-host\\share\\prog.exe";
    const auto share_reads = [&] {
        win::OwnedFile file(
            CreateFileW(through_share.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
        return static_cast<bool>(file);
    };
    ASSERT_TRUE(
        run_host_shell("mkdir -p '" + unc + "' && ln -sfn '" + share_folder + "' '" + unc + "/share'", share_reads))
        << "the share does not read";
    const std::string empty_digest =
        "The SHA256 hash of the program requesting execution is: . The helper program "
        "only allows execution of applications with the SHA256 hash: " +
        std::string(AllowedDigest) + ".";
    win::OwnedHandle child = start_sleeper();
    for (const std::string path : {"\\\\kestova-host\\share\\prog.exe", "\\\\?\\UNC\\kestova-host\\share\\prog.exe",
                                   "//kestova-host/share/prog.exe"}) {
        expect_refused_leaving_the_child(child, path, "lines:1", empty_digest);
        EXPECT_EQ(handle_start(StartParams{path, "lines:1"}).body, empty_digest);
    }
    EXPECT_EQ(live_children(), 1);  // the sleeper only: nothing else started
    run_host_shell("rm -rf '" + unc + "'", [&] { return !share_reads(); });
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

// A program whose helper shares its standard error: each says its pid.
const std::string WithHelper = "pid;spawn:pid,sleep:60000;sleep:600000";

TEST_F(Handlers, StopEndsTheProgramWithItsHelper) {
    expect_text_reply(start(WithHelper), "");
    std::vector<win::OwnedHandle> processes = processes_in_logs(2);
    ASSERT_EQ(processes.size(), 2u);
    expect_text_reply(handle_stop(), "");
    for (const auto& process : processes) {
        EXPECT_TRUE(has_ended(process.get()));
        EXPECT_EQ(exit_code(process.get()), 1u);
    }
}

TEST_F(Handlers, ReplacingStartEndsTheProgramWithItsHelper) {
    expect_text_reply(start(WithHelper), "");
    std::vector<win::OwnedHandle> processes = processes_in_logs(2);
    ASSERT_EQ(processes.size(), 2u);
    win::OwnedHandle next = start_sleeper();
    for (const auto& process : processes) EXPECT_TRUE(has_ended(process.get()));
    EXPECT_FALSE(has_ended(next.get()));
}

TEST_F(Handlers, HelperThatBrokeAwayOutlivesTheStopAndItsLaterLinesStayOut) {
    NamedEvent later("kestova-later");
    expect_text_reply(start("pid;breakaway:pid,await:" + later.name + ",text:late line,exit:0;sleep:600000"), "");
    std::vector<win::OwnedHandle> processes = processes_in_logs(2);
    ASSERT_EQ(processes.size(), 2u);
    // The stop returns although the helper still holds the pipe.
    expect_text_reply(handle_stop(), "");
    EXPECT_TRUE(has_ended(processes[0].get()));
    EXPECT_FALSE(has_ended(processes[1].get()));

    SetEvent(later.event.get());
    EXPECT_EQ(WaitForSingleObject(processes[1].get(), ChildDeadlineMilliseconds), WAIT_OBJECT_0);
    // The next program's line follows the old one's, and the helper's line,
    // written after the stop, never arrives.
    expect_text_reply(start("text:next program"), "");
    ASSERT_TRUE(eventually([] { return logs_contain("next program\n"); })) << read_logs();
    EXPECT_FALSE(logs_contain("late line")) << read_logs();
    if (!has_ended(processes[1].get())) TerminateProcess(processes[1].get(), 1);
}

TEST_F(Handlers, LogsRightAfterStopHoldTheLastLineWritten) {
    // 30,000 short lines in one write, which the pipe holds whole: the
    // capture has most of them still to read when the stop comes.
    NamedEvent written("kestova-written");
    expect_text_reply(start("repeat:30000:x\n;text:last line;hex:0a;signal:" + written.name + ";sleep:600000"), "");
    ASSERT_EQ(WaitForSingleObject(written.event.get(), ChildDeadlineMilliseconds), WAIT_OBJECT_0);
    expect_text_reply(handle_stop(), "");
    const std::string logs = read_logs();
    EXPECT_TRUE(logs.ends_with("x\n\nx\n\nlast line\n")) << logs.substr(logs.size() > 200 ? logs.size() - 200 : 0);
}

TEST_F(Handlers, StartStopCyclesOfAProgramWithAHelperLeaveNoThreadBehind) {
    NamedEvent helper_runs("kestova-helper");
    const auto cycle = [&] {
        expect_text_reply(start("spawn:signal:" + helper_runs.name + ",sleep:60000;sleep:600000"), "");
        // Stopped once the helper holds the pipe too.
        EXPECT_EQ(WaitForSingleObject(helper_runs.event.get(), ChildDeadlineMilliseconds), WAIT_OBJECT_0);
        ResetEvent(helper_runs.event.get());
        expect_text_reply(handle_stop(), "");
    };
    cycle();  // whatever the first cycle creates for good
    const int before = thread_count();
    ASSERT_GE(before, 1);  // this thread at least: the snapshot works
    for (int i = 0; i < 30; ++i) cycle();
    EXPECT_EQ(thread_count(), before);
}

}  // namespace
}  // namespace hub
