#pragma once
// Runs a launched child to its end with its standard error captured into a
// ring of the test's own, so that process tests see exactly its lines.

#include "service/hub/process/capture.h"
#include "service/hub/process/child_slot.h"
#include "service/hub/process/launch.h"
#include "service/hub/process/program_events.h"
#include "service/hub/process/test/log_entries.h"
#include "service/hub/process/test/test_files.h"
#include "service/hub/process/verify.h"
#include "win/process.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace service::hub::process {

struct ChildSlotInspection {
    // A duplicate of the slot's child process handle (synchronize and query
    // rights), or an empty handle when the slot is empty.
    static win::OwnedHandle stored_process() {
        ChildSlot::Lock held = ChildSlot::lock();
        const auto& child = ChildSlot::process_wide().child_;
        win::OwnedHandle duplicate;
        if (!child || !DuplicateHandle(GetCurrentProcess(), child->process.get(), GetCurrentProcess(), duplicate.put(),
                                       SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, 0)) {
            return {};
        }
        return duplicate;
    }

    // Those waiting for the slot's lock at this moment: stops and the
    // service's end (lock_first), and starts (lock).
    static unsigned waiting_first() { return ChildSlot::process_wide().mutex_.waiting_first(); }
    static unsigned waiting() { return ChildSlot::process_wide().mutex_.waiting(); }

    static void record_launches_in(LaunchRecording recording) {
        ChildSlot::Lock held = ChildSlot::lock();
        ChildSlot::process_wide().recording_ = std::move(recording);
    }
};

}  // namespace service::hub::process

namespace service::hub::process::test {

inline win::OwnedHandle stored_child_process() { return ChildSlotInspection::stored_process(); }

// A record store of this test process's own, under the user's key, so that
// no test overwrites the record of an installed service.
inline RecordStore test_record_store() {
    return {HKEY_CURRENT_USER, L"Software\\Kestova\\Tests\\Record" + std::to_wstring(GetCurrentProcessId())};
}

inline LaunchRecording test_recording() { return {test_record_store()}; }

// The event source of the tests' program events: not the service's, so that
// a test run on a machine where the service is installed writes nothing in
// its name.
inline constexpr wchar_t TestEventSource[] = L"KestovaNetHelperServiceTests";

// Makes the process hub of this test process record its launches in the
// test's own key (test_record_store) and write its events under the tests'
// source, so that start_program and adopt_program touch nothing of an
// installed service. `after_step` runs after each step of every launch.
inline void use_test_home(void (*after_step)(LaunchStep) = nullptr) {
    ChildSlotInspection::record_launches_in({test_record_store(), after_step});
    ProgramEvents& events = service_events();
    std::lock_guard lock(events.mutex);
    events.source = TestEventSource;
}

// Reads `read_end` (the service end of an error pipe) until the end of the
// stream into `ring`, as the capture thread does, and returns once that
// thread has ended.
inline void capture_output(win::OwnedHandle read_end, LogRing& ring) {
    Capture capture = start_capture(std::move(read_end), ring);
    WaitForSingleObject(capture.thread.get(), INFINITE);
}

// Puts `process`, created outside any job, into `job`; launches create the
// child in its job instead.
inline win::Status join_job(const Job& job, HANDLE process) {
    using win::failed_call;
    KESTOVA_RETURN_IF_FALSE(AssignProcessToJobObject, job.job.get(), process);
    return std::nullopt;
}

// The file as verification accepts it (against its own digest); an empty
// target when it is not.
inline VerifiedTarget open_verified(const std::wstring& path) {
    const std::optional<std::string> digest = sha256_of_file(path);
    if (!digest) return {};
    auto verified = verify_launch_target(request_for(narrow(path)), *digest);
    if (!verified.ok()) return {};
    return std::move(verified.value());
}

struct ChildRun {
    std::string failure;  // the launch failure text, empty when it ran
    DWORD exit_code = 0;
    std::vector<std::string> lines;
};

// Launches `path` (as the client would write it) with `arg` and the file
// that verification accepted.
inline ChildRun run_verified(const std::string& path, const std::string& arg, VerifiedTarget verified) {
    ChildRun run;
    LaunchResult result = launch_child(request_for(path, arg), std::move(verified), test_recording());
    if (!result.ok()) {
        run.failure = result.error().text;
        return run;
    }
    ChildProcess child = std::move(result.value().child);
    LogRing ring;
    std::thread reader(
        [&ring, pipe = std::move(child.stderr_pipe)]() mutable { capture_output(std::move(pipe), ring); });
    if (WaitForSingleObject(child.process.get(), ChildDeadlineMilliseconds) != WAIT_OBJECT_0) {
        ADD_FAILURE() << "the child did not end within " << ChildDeadlineMilliseconds << " ms";
        if (auto failed = win::terminate_and_wait(child.process.get(), 1, ChildDeadlineMilliseconds)) {
            ADD_FAILURE() << "the child was not ended: " << win::describe(*failed);
        }
    }
    GetExitCodeProcess(child.process.get(), &run.exit_code);
    reader.join();  // ends at the end of the stream, once the child has gone
    run.lines = entries_of(read_logs(ring));
    return run;
}

// The same with the file to verify given by name, by default `path` itself.
inline ChildRun run_child(const std::string& path, const std::string& arg, const std::wstring& file = L"") {
    return run_verified(path, arg, open_verified(file.empty() ? wide(path) : file));
}

// Sets an environment variable for the children of one test.
class ScopedEnv {
public:
    ScopedEnv(const wchar_t* name, const std::wstring& value) : name_(name) {
        SetEnvironmentVariableW(name, value.c_str());
    }
    ~ScopedEnv() { SetEnvironmentVariableW(name_, nullptr); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const wchar_t* name_;
};

}  // namespace service::hub::process::test
