#include "service/hub/control/handlers.h"

#include "service/hub/process/adoption.h"
#include "service/hub/process/allowed_digest.h"
#include "service/hub/process/child_slot.h"
#include "service/hub/process/log_ring.h"
#include "service/hub/process/program.h"
#include "service/hub/process/test/child_run.h"
#include "service/hub/process/test/log_entries.h"
#include "service/hub/process/verify.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace service::hub::control {
namespace {

using namespace process::test;
// The handlers are tested beside the process hub they drive.
using process::AllowedDigest;
using process::ChildSlot;
using process::push_log;
using process::read_logs;
using process::stop_program;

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

// The whole body a reply sends: its own text, then the shared ones.
std::string body_of(const http::Reply& reply) {
    std::string body = reply.body;
    for (const http::SharedText& text : reply.shared_body) body += *text;
    return body;
}

bool has_ended(HANDLE process) { return WaitForSingleObject(process, 0) == WAIT_OBJECT_0; }

DWORD exit_code(HANDLE process) {
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    return code;
}

bool logs_contain(const std::string& text) { return read_logs().find(text) != std::string::npos; }

class Handlers : public ::testing::Test {
protected:
    void SetUp() override {
        if (sha256_of_file(demo_child_path()) != std::optional<std::string>(AllowedDigest)) {
            GTEST_SKIP() << "the build allows another program than the demo child";
        }
        // Nothing of an installed service is touched: its record, its events.
        use_test_home();
        // The ring is process-wide and nothing clears it: what this test
        // appends is what follows a mark of its own.
        push_log(mark);
    }
    // Whatever the test left running ends here, and the stop waits for the
    // capture thread: no line of this test can reach the ring after it.
    void TearDown() override {
        stop_program();
        RegDeleteTreeW(test_record_store().root, test_record_store().path.c_str());
    }

    // What this test appended, as read_logs would give it for a ring that
    // held only those entries.
    std::string logs_of_this_test() const {
        const std::string logs = read_logs();
        const std::string marked = mark + "\n";
        const std::size_t at = logs.find(marked);
        if (at == std::string::npos) {
            ADD_FAILURE() << "the test's mark has left the ring";
            return logs;
        }
        std::string appended = logs.substr(at + marked.size());
        if (!appended.empty()) appended.erase(0, 1);  // the line feed between the mark and the next entry
        return appended;
    }

    // The processes whose "pid=N" lines this test's programs wrote, once there are `count`
    // of them, in the order of their lines.
    std::vector<win::OwnedHandle> processes_in_logs(std::size_t count) const {
        std::vector<DWORD> ids;
        const bool found = eventually([&] {
            ids.clear();
            const std::string logs = logs_of_this_test();
            for (std::size_t at = logs.find("pid="); at != std::string::npos; at = logs.find("pid=", at + 1)) {
                ids.push_back(static_cast<DWORD>(std::stoul(logs.substr(at + 4))));
            }
            return ids.size() >= count;
        });
        EXPECT_TRUE(found) << logs_of_this_test();
        std::vector<win::OwnedHandle> processes;
        for (DWORD id : ids) {
            processes.emplace_back(
                OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE, id));
            EXPECT_TRUE(processes.back()) << "process " << id;
        }
        return processes;
    }

    // Waits until the stored child has ended by itself, then stops it: the
    // stop takes everything the child wrote into the ring before it returns.
    void run_stored_child_to_its_end() {
        win::OwnedHandle child = stored_child_process();
        ASSERT_TRUE(child);
        ASSERT_EQ(WaitForSingleObject(child.get(), ChildDeadlineMilliseconds), WAIT_OBJECT_0);
        expect_text_reply(handle_stop(), "");
    }

    http::Reply start(const std::string& arg) { return handle_start(StartParams{demo, arg}); }
    // Starts a child that runs until it is stopped, and returns its handle.
    win::OwnedHandle start_sleeper() {
        expect_text_reply(start("sleep:600000"), "");
        win::OwnedHandle child = stored_child_process();
        EXPECT_TRUE(child);
        return child;
    }

    std::string demo = narrow(demo_child_path());
    const std::string mark =
        std::string("--- ") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + " begins ---";
};

// Ends this process with 0 when `logs` replies as it must for an empty ring:
// status 200, one Content-Type "text/plain" and an empty body. What it got
// goes to standard error, which gtest shows when the check fails.
[[noreturn]] void exit_with_the_logs_of_an_empty_ring() {
    const http::Reply reply = handle_logs();
    int content_types = 0;
    bool plain = false;
    for (const auto& header : reply.headers) {
        if (header.name != "content-type") continue;
        ++content_types;
        plain = header.value == "text/plain";
    }
    std::fprintf(stderr, "status %d, %d content types, text/plain: %d, body [%s]\n", reply.status, content_types,
                 static_cast<int>(plain), body_of(reply).c_str());
    std::_Exit(reply.status == 200 && content_types == 1 && plain && body_of(reply).empty() ? 0 : 1);
}

// The ring is never emptied, so only a process that has not used it yet sees
// it empty, as a freshly started service does: the check runs in a child
// process of this test program, which gtest starts for it.
TEST(HandlersOfAFreshService, LogsOfAnEmptyRing) {
    EXPECT_EXIT(exit_with_the_logs_of_an_empty_ring(), ::testing::ExitedWithCode(0), "");
}

TEST_F(Handlers, StartCapturesTheChildsLinesIntoTheLogs) {
    expect_text_reply(start("hex:6f6e650d0a74776f0a"), "");
    win::OwnedHandle first = stored_child_process();
    ASSERT_TRUE(first);
    ASSERT_EQ(WaitForSingleObject(first.get(), ChildDeadlineMilliseconds), WAIT_OBJECT_0);
    // The start that replaces the ended child stops it, which takes in its
    // last lines; the new child's lines follow them: nothing clears the ring.
    expect_text_reply(start("text:three"), "");
    run_stored_child_to_its_end();
    EXPECT_EQ(logs_of_this_test(), "one\n\ntwo\n\nthree\n");
    http::Reply logs = handle_logs();
    EXPECT_EQ(content_type(logs), "text/plain");
    EXPECT_EQ(body_of(logs), read_logs());
    EXPECT_TRUE(body_of(logs).ends_with("two\n\nthree\n")) << body_of(logs);
}

// The process id a record store names, 0 when none.
DWORD recorded_process_id(const process::RecordStore& store) {
    DWORD id = 0;
    DWORD size = sizeof(id);
    if (RegGetValueW(store.root, store.path.c_str(), process::RecordProcessIdValue, RRF_RT_DWORD | RRF_SUBKEY_WOW6464KEY,
                     nullptr, &id, &size) != ERROR_SUCCESS) {
        return 0;
    }
    return id;
}

// So that these tests may run on a machine where the service is installed:
// the record of its running program stays as it is.
TEST_F(Handlers, StartsAreRecordedInTheTestsOwnKeyNeverInTheInstallations) {
    const DWORD installed = recorded_process_id(process::machine_record_store());
    expect_text_reply(start("sleep:600000"), "");
    win::OwnedHandle child = stored_child_process();
    ASSERT_TRUE(child);
    EXPECT_EQ(recorded_process_id(test_record_store()), GetProcessId(child.get()));
    EXPECT_EQ(recorded_process_id(process::machine_record_store()), installed);
}

TEST_F(Handlers, EmptyArgumentArrivesAsOneEmptyArgument) {
    ScopedEnv script(L"KESTOVA_DEMO_SCRIPT", L"argv;text:argv done");
    expect_text_reply(start(""), "");
    run_stored_child_to_its_end();
    const std::vector<std::string> entries = entries_of(logs_of_this_test());
    ASSERT_EQ(entries.size(), 3u) << logs_of_this_test();
    EXPECT_TRUE(entries[0].starts_with("argv[0]=[")) << entries[0];
    EXPECT_EQ(entries[1], "argv[1]=[]");
    EXPECT_EQ(entries[2], "argv done");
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
    run_stored_child_to_its_end();
    const std::vector<std::string> entries = entries_of(logs_of_this_test());
    ASSERT_EQ(entries.size(), 3u) << logs_of_this_test();
    EXPECT_EQ(entries[1], "argv[1]=[caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80]");
    EXPECT_EQ(entries[2], "argv done");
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
    EXPECT_EQ(logs_of_this_test(), text + "\n");  // the sleeper wrote nothing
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
    // Each stop has waited for its capture thread, which closed its pipe end.
    const std::uintptr_t baseline = fresh_handle_value();
    const unsigned long count = process_handle_count();
    for (int i = 0; i < 30; ++i) cycle();
    if (count != 0) {
        // A system that counts handles: the count comes back.
        EXPECT_LE(process_handle_count(), count + 8) << count << " handles before";
    } else {
        // No count (Wine): the lowest free handle value comes back. Values
        // step by 4; a leak of one handle per cycle would move it 30 steps.
        const std::uintptr_t slack = 8 * 4;
        EXPECT_LE(fresh_handle_value(), baseline + slack) << "fresh handle value before: " << baseline;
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
    run_stored_child_to_its_end();
    EXPECT_EQ(logs_of_this_test(), "pid=" + std::to_string(GetProcessId(processes[0].get())) + "\n\npid=" +
                                       std::to_string(GetProcessId(processes[1].get())) + "\n\nnext program\n");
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
    const int before = threads_of_this_process();
    ASSERT_GE(before, 1);  // this thread at least: the snapshot works
    for (int i = 0; i < 30; ++i) cycle();
    EXPECT_EQ(threads_of_this_process(), before);
}

}  // namespace
}  // namespace service::hub::control
