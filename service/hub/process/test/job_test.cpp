/*
 * Checks, with real child processes, when closing or ending a job takes its processes with it. The
 * first test creates the demo child suspended and joins it to a job by hand, so it can close the
 * job on either side of the resume. The second goes through the whole launch and then ends the job
 * explicitly. Exit codes tell the outcomes apart: 7 comes from the child's own script, another
 * value from being ended.
 */
#include "service/hub/process/job.h"

#include "service/hub/process/launch.h"
#include "service/hub/process/test/child_run.h"

#include <gtest/gtest.h>

#include <string>

namespace service::hub::process {
namespace {

using namespace test;

Job new_job() {
    auto created = create_job();
    EXPECT_TRUE(created.ok()) << win::describe(created.error());
    // A failed creation yields an empty Job, since gtest's ASSERT macros cannot return from a
    // function with a result.
    return created.ok() ? std::move(created.value()) : Job{};
}

// The demo child, created suspended, running `script`.
PROCESS_INFORMATION suspended_demo(const std::string& script) {
    const std::wstring image = demo_child_path();
    std::wstring command_line = L"\"" + image + L"\" \"" + wide(script) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    EXPECT_TRUE(CreateProcessW(image.c_str(), command_line.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr,
                               nullptr, &startup, &info))
        << GetLastError();
    return info;
}

// Call it after a wait has succeeded: a running process reports STILL_ACTIVE (259), and a failed
// query leaves 0.
DWORD exit_code(HANDLE process) {
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    return code;
}

TEST(Job, EndsItsProcessesOnCloseOnlyUntilTheChildRuns) {
    // A service that ends before the resume leaves no suspended process.
    {
        Job job = new_job();
        PROCESS_INFORMATION info = suspended_demo("exit:7");
        win::OwnedHandle process(info.hProcess), thread(info.hThread);
        const win::Status joined = join_job(job, process.get());
        ASSERT_FALSE(joined) << win::describe(*joined);
        job = Job{};
        EXPECT_EQ(WaitForSingleObject(process.get(), ChildDeadlineMilliseconds), WAIT_OBJECT_0);
        EXPECT_NE(exit_code(process.get()), 7u);  // it never ran
    }
    // Once it runs, the program outlives the job's handle.
    {
        Job job = new_job();
        const std::string name = "kestova-job-" + std::to_string(GetCurrentProcessId());
        // The event exists before the child that awaits it, and holds the child back so that it
        // cannot exit with 7 before the job is closed.
        win::OwnedHandle go(CreateEventW(nullptr, TRUE, FALSE, wide(name).c_str()));
        PROCESS_INFORMATION info = suspended_demo("await:" + name + ";exit:7");
        win::OwnedHandle process(info.hProcess), thread(info.hThread);
        const win::Status joined = join_job(job, process.get());
        ASSERT_FALSE(joined) << win::describe(*joined);
        ResumeThread(thread.get());
        const win::Status kept = let_outlive_service(job);
        ASSERT_FALSE(kept) << win::describe(*kept);
        job = Job{};
        SetEvent(go.get());
        EXPECT_EQ(WaitForSingleObject(process.get(), ChildDeadlineMilliseconds), WAIT_OBJECT_0);
        EXPECT_EQ(exit_code(process.get()), 7u);
    }
}

TEST(Job, LaunchedChildRunsInItsJobAndEndsWithIt) {
    LaunchResult result =
        launch_child(request_for(narrow(demo_child_path()), "sleep:600000"), open_verified(demo_child_path()),
                     test_recording());
    ASSERT_TRUE(result.ok()) << describe(result.error());
    ChildProcess& child = result.value().child;
    BOOL in_job = FALSE;
    ASSERT_TRUE(IsProcessInJob(child.process.get(), child.job.job.get(), &in_job));
    EXPECT_TRUE(in_job);

    EXPECT_TRUE(end_job(child.job));
    // A zero timeout passes only if the process has already ended when end_job returns.
    EXPECT_EQ(WaitForSingleObject(child.process.get(), 0), WAIT_OBJECT_0);
    EXPECT_EQ(exit_code(child.process.get()), 1u);
    EXPECT_TRUE(end_job(child.job));  // an empty job returns at once
}

}  // namespace
}  // namespace service::hub::process
