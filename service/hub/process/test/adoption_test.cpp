#include "service/hub/process/adoption.h"

#include "service/hub/process/launch.h"
#include "service/hub/process/test/child_run.h"

#include <gtest/gtest.h>

#include <aclapi.h>
#include <sddl.h>
#include <winternl.h>

#include <cstdint>
#include <functional>
#include <string>
#include <variant>

namespace service::hub::process {
namespace {

using namespace test;

// Where the launch is cut off, as the end of the service's process would
// cut it off: the hook throws, and unwinding closes every handle the
// launch holds, as the system closes them when a process ends, while no
// more of the launch's own code runs.
struct InstanceEnded {};
LaunchStep end_at = LaunchStep::Adoptable;
bool ending = false;
void end_instance_at(LaunchStep step) {
    if (ending && step == end_at) throw InstanceEnded{};
}

class Adoption : public ::testing::Test {
protected:
    void SetUp() override {
        RegDeleteTreeW(store.root, store.path.c_str());
        ending = false;
    }
    void TearDown() override {
        for (ChildProcess* child : {&program, &other}) {
            if (child->job.job) end_job(child->job);
        }
        RegDeleteTreeW(store.root, store.path.c_str());
    }

    // The demo child launched as `start` launches it, running `script`,
    // recorded in the test's own store.
    Launched launch(const std::string& script) {
        LaunchResult result = launch_child(request_for(narrow(demo_child_path()), script),
                                           open_verified(demo_child_path()), LaunchRecording{store, end_instance_at});
        EXPECT_TRUE(result.ok()) << describe(result.error());
        return result.ok() ? std::move(result.value()) : Launched{};
    }
    ChildProcess launched(const std::string& script) {
        Launched result = launch(script);
        EXPECT_FALSE(result.unrecorded) << *result.unrecorded;
        return std::move(result.child);
    }

    // The record's value `name` (REG_DWORD or REG_QWORD), 0 when absent.
    std::uint64_t record_value(const wchar_t* name) const {
        std::uint64_t value = 0;
        DWORD size = sizeof(value);
        if (RegGetValueW(store.root, store.path.c_str(), name, RRF_RT_DWORD | RRF_RT_QWORD | RRF_SUBKEY_WOW6464KEY,
                         nullptr, &value, &size) != ERROR_SUCCESS) {
            return 0;
        }
        return value;
    }
    void set_record_value(const wchar_t* name, DWORD type, std::uint64_t value) const {
        const DWORD size = type == REG_DWORD ? sizeof(DWORD) : sizeof(std::uint64_t);
        ASSERT_EQ(RegSetKeyValueW(store.root, store.path.c_str(), name, type, &value, size), ERROR_SUCCESS);
    }
    void set_record_account(const wchar_t* sddl_sid) const {
        win::OwnedLocal<void> sid;
        ASSERT_TRUE(ConvertStringSidToSidW(sddl_sid, sid.put()));
        ASSERT_EQ(RegSetKeyValueW(store.root, store.path.c_str(), RecordAccountValue, REG_BINARY, sid.get(),
                                  GetLengthSid(sid.get())),
                  ERROR_SUCCESS);
    }
    // Gives the record's key the owner and DACL of `sddl`.
    void set_key_security(const wchar_t* sddl) const {
        win::OwnedLocal<void> descriptor;
        ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
            sddl, SDDL_REVISION_1, reinterpret_cast<PSECURITY_DESCRIPTOR*>(descriptor.put()), nullptr));
        win::OwnedKey key;
        ASSERT_EQ(RegCreateKeyExW(store.root, store.path.c_str(), 0, nullptr, 0, WRITE_DAC | WRITE_OWNER | KEY_WOW64_64KEY,
                                  nullptr, key.put(), nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegSetKeySecurity(key.get(), OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, descriptor.get()),
                  ERROR_SUCCESS);
    }

    const RecordStore store = test_record_store();
    ChildProcess program;
    ChildProcess other;
};

// A handle of this process placed in `into`, with `access` (0: the same).
std::uint64_t placed_in(HANDLE into, HANDLE handle, DWORD access = 0) {
    HANDLE placed = nullptr;
    EXPECT_TRUE(DuplicateHandle(GetCurrentProcess(), handle, into, &placed, access, FALSE,
                                access == 0 ? DUPLICATE_SAME_ACCESS : 0));
    return static_cast<std::uint64_t>(reinterpret_cast<ULONG_PTR>(placed));
}

TEST_F(Adoption, TheLaunchsRecordLeadsToTheProgramAndItsHelperAgainAndAgain) {
    program = launched("spawn:sleep:600000;sleep:600000");
    EXPECT_EQ(record_value(RecordProcessIdValue), GetProcessId(program.process.get()));
    EXPECT_EQ(record_value(RecordAdoptableValue), 1u);

    // Twice: the record stays, so that the instance after the next one
    // finds the program the same way.
    for (int restart = 0; restart < 2; ++restart) {
        RecordedProgram found = find_recorded_program(store);
        ChildProcess* adopted = std::get_if<ChildProcess>(&found);
        ASSERT_NE(adopted, nullptr) << "restart " << restart;
        EXPECT_EQ(GetProcessId(adopted->process.get()), GetProcessId(program.process.get()));
        EXPECT_FALSE(adopted->job.port) << "the port closed with the instance that made it";
        EXPECT_TRUE(eventually([&] { return active_processes(adopted->job) == 2; }));
    }

    // The job taken over, with only the rights a stop needs, ends both
    // processes, without its port.
    RecordedProgram found = find_recorded_program(store);
    ChildProcess& adopted = std::get<ChildProcess>(found);
    PUBLIC_OBJECT_BASIC_INFORMATION info{};
    ASSERT_GE(NtQueryObject(adopted.job.job.get(), ObjectBasicInformation, &info, sizeof(info), nullptr), 0);
    EXPECT_EQ(info.GrantedAccess, RecordedJobRights);
    const std::vector<JobProcess> running = job_processes(adopted.job);
    ASSERT_EQ(running.size(), 2u);
    EXPECT_TRUE(end_job(adopted.job));
    for (const JobProcess& process : running) {
        EXPECT_EQ(WaitForSingleObject(process.handle.get(), 0), WAIT_OBJECT_0) << "process " << process.id;
    }
    for (const ProcessExit& exit : exits_of(running)) EXPECT_EQ(exit.exit_code, 1u) << "process " << exit.id;
}

TEST_F(Adoption, AnEndOfTheInstanceBeforeTheLaunchFinishedLeavesNoProgramToAdopt) {
    const struct {
        LaunchStep step;
        bool outlives;  // the child still runs once the instance's handles have closed
        bool adopted;
    } cases[] = {
        {LaunchStep::Named, false, false},     // no handle in the child yet: kill-on-close ends it
        {LaunchStep::Placed, true, false},     // suspended, holding its job, its handle's value unrecorded
        {LaunchStep::Recorded, true, false},   // suspended, its image not yet checked
        {LaunchStep::Resumed, true, false},    // running, but the job would still end it with the service
        {LaunchStep::Outlives, true, false},   // running and outliving the service, never marked
        {LaunchStep::Adoptable, true, true},
    };
    for (const auto& c : cases) {
        const int step = static_cast<int>(c.step);
        end_at = c.step;
        ending = true;
        bool ended = false;
        try {
            static_cast<void>(launch("pid;sleep:600000"));
        } catch (const InstanceEnded&) {
            ended = true;
        }
        ending = false;
        ASSERT_TRUE(ended) << "step " << step;
        const auto id = static_cast<DWORD>(record_value(RecordProcessIdValue));
        ASSERT_NE(id, 0u) << "step " << step;
        if (c.outlives) {
            // The handle placed in the child holds its job open:
            // kill-on-close did not end it when the instance's handles
            // closed.
            win::OwnedHandle process(OpenProcess(SYNCHRONIZE, FALSE, id));
            ASSERT_TRUE(process) << "step " << step;
            EXPECT_EQ(WaitForSingleObject(process.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "step " << step;
        }

        RecordedProgram found = find_recorded_program(store);
        if (c.adopted) {
            ChildProcess* adopted = std::get_if<ChildProcess>(&found);
            ASSERT_NE(adopted, nullptr) << "step " << step;
            EXPECT_TRUE(end_job(adopted->job));
            continue;
        }
        EXPECT_TRUE(std::holds_alternative<UnfinishedLaunchEnded>(found) ||
                    (!c.outlives && std::holds_alternative<RecordedProgramEnded>(found)))
            << "step " << step << ": " << found.index();
        win::OwnedHandle process(OpenProcess(SYNCHRONIZE, FALSE, id));
        if (process) {
            EXPECT_EQ(WaitForSingleObject(process.get(), ChildDeadlineMilliseconds), WAIT_OBJECT_0)
                << "step " << step << ": no process is left";
        }
        EXPECT_EQ(record_value(RecordProcessIdValue), 0u) << "step " << step << ": the record is forgotten";
    }
}

TEST_F(Adoption, AProgramThatCannotBeRecordedEndsWithTheService) {
    // A key that the next instance would not trust is not written to.
    set_key_security(L"O:BAD:P(A;;KA;;;SY)(A;;KA;;;BA)(A;;KA;;;WD)");
    Launched result = launch("sleep:600000");
    ASSERT_TRUE(result.unrecorded);
    EXPECT_NE(result.unrecorded->find("lets"), std::string::npos) << *result.unrecorded;
    EXPECT_EQ(record_value(RecordProcessIdValue), 0u);
    program = std::move(result.child);

    // The service's end closes its job handle, the job's last: the program
    // holds none of its own, so the job ends it.
    win::OwnedHandle process(OpenProcess(SYNCHRONIZE, FALSE, GetProcessId(program.process.get())));
    program = ChildProcess{};
    EXPECT_EQ(WaitForSingleObject(process.get(), ChildDeadlineMilliseconds), WAIT_OBJECT_0);
}

// The record's key, removed once the child outlives the service, so that
// its mark cannot be written.
RecordStore* removed_at_outlives = nullptr;
void remove_key_at_outlives(LaunchStep step) {
    if (step == LaunchStep::Outlives) RegDeleteTreeW(removed_at_outlives->root, removed_at_outlives->path.c_str());
}

TEST_F(Adoption, AProgramWhoseRecordCannotBeMarkedEndsWithTheService) {
    RecordStore target = store;
    removed_at_outlives = &target;
    LaunchResult launched = launch_child(request_for(narrow(demo_child_path()), "sleep:600000"),
                                         open_verified(demo_child_path()), LaunchRecording{store, remove_key_at_outlives});
    ASSERT_TRUE(launched.ok()) << describe(launched.error());
    ASSERT_TRUE(launched.value().unrecorded);
    program = std::move(launched.value().child);
    EXPECT_FALSE(program.record);

    // The handle placed in the child is taken back out and kill-on-close is
    // set again: the service's end, closing the job's last handle, ends it.
    win::OwnedHandle process(OpenProcess(SYNCHRONIZE, FALSE, GetProcessId(program.process.get())));
    program = ChildProcess{};
    EXPECT_EQ(WaitForSingleObject(process.get(), ChildDeadlineMilliseconds), WAIT_OBJECT_0);
}

TEST_F(Adoption, AKeyThatOthersMayChangeAdoptsNothingAndIsLeftAsItIs) {
    const struct {
        const char* why;
        const wchar_t* sddl;
        const char* told;
    } cases[] = {
        {"a foreign owner", L"O:S-1-5-21-1-2-3-1001D:P(A;;KA;;;SY)(A;;KA;;;BA)", "is owned by"},
        {"everyone may set values", L"O:BAD:P(A;;KA;;;SY)(A;;KA;;;BA)(A;;0x2;;;WD)", "lets"},
        {"users may change its permissions", L"O:BAD:P(A;;KA;;;SY)(A;;KA;;;BA)(A;;WD;;;BU)", "lets"},
    };
    for (const auto& c : cases) {
        program = launched("sleep:600000");
        set_key_security(c.sddl);
        RecordedProgram found = find_recorded_program(store);
        const auto* kept = std::get_if<RecordKept>(&found);
        ASSERT_NE(kept, nullptr) << c.why << ": " << found.index();
        EXPECT_NE(kept->why.find(c.told), std::string::npos) << c.why << ": " << kept->why;
        EXPECT_EQ(record_value(RecordProcessIdValue), GetProcessId(program.process.get())) << c.why;
        EXPECT_EQ(WaitForSingleObject(program.process.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT)) << c.why;
        end_job(program.job);
        program = ChildProcess{};
        set_key_security(L"O:BAD:P(A;;KA;;;SY)(A;;KA;;;BA)");
    }
}

TEST_F(Adoption, ARecordThatDoesNotMatchAdoptsNothingAndIsForgotten) {
    other = launched("sleep:600000");
    win::OwnedHandle not_a_job(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    const struct {
        const char* why;
        std::function<void()> change;
        const char* told;
    } cases[] = {
        {"another creation time",
         [&] { set_record_value(RecordCreationTimeValue, REG_QWORD, record_value(RecordCreationTimeValue) + 1); },
         "was not created at the recorded time"},
        {"another process under the recorded id",
         [&] { set_record_value(RecordProcessIdValue, REG_DWORD, GetProcessId(other.process.get())); },
         "was not created at the recorded time"},
        {"a handle that is no job",
         [&] { set_record_value(RecordJobHandleValue, REG_QWORD, placed_in(program.process.get(), not_a_job.get())); },
         "is not in a job under the recorded handle"},
        {"a job the process is not in",
         [&] {
             set_record_value(RecordJobHandleValue, REG_QWORD, placed_in(program.process.get(), other.job.job.get()));
         },
         "is not in the job under the recorded handle"},
        {"its own job under a handle that may only query it",
         [&] {
             set_record_value(RecordJobHandleValue, REG_QWORD,
                              placed_in(program.process.get(), program.job.job.get(), JOB_OBJECT_QUERY));
         },
         "without the rights to end it"},
        {"a handle value the process does not hold",
         [&] { set_record_value(RecordJobHandleValue, REG_QWORD, record_value(RecordJobHandleValue) + 0x10000); },
         "holds no handle of the recorded value"},
    };
    for (const auto& c : cases) {
        // The other program's launch recorded it; this one records its own.
        program = launched("sleep:600000");
        c.change();
        RecordedProgram found = find_recorded_program(store);
        const auto* mismatch = std::get_if<RecordMismatch>(&found);
        ASSERT_NE(mismatch, nullptr) << c.why << ": " << found.index();
        EXPECT_NE(mismatch->why.find(c.told), std::string::npos) << c.why << ": " << mismatch->why;
        EXPECT_EQ(record_value(RecordProcessIdValue), 0u) << c.why << ": the record is forgotten";
        EXPECT_TRUE(std::holds_alternative<NothingRecorded>(find_recorded_program(store))) << c.why;
        EXPECT_EQ(WaitForSingleObject(program.process.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT))
            << c.why << ": left alone";
        end_job(program.job);
        program = ChildProcess{};
    }
}

// An account change is judged by what the new account may open, not by the
// recorded account: a program launched under LocalService is adopted (or
// ended) by a service that can reach it, as LocalSystem can. What Windows
// refuses to open is kept (RecordKept), which Wine, where every process runs
// as one user, cannot show.
TEST_F(Adoption, AnotherAccountsProgramThatThisAccountMayOpenIsAdopted) {
    program = launched("sleep:600000");
    set_record_account(L"S-1-5-19");
    RecordedProgram found = find_recorded_program(store);
    const auto* adopted = std::get_if<ChildProcess>(&found);
    ASSERT_NE(adopted, nullptr) << found.index();
    EXPECT_EQ(GetProcessId(adopted->process.get()), GetProcessId(program.process.get()));
    EXPECT_EQ(record_value(RecordProcessIdValue), GetProcessId(program.process.get())) << "the record stays";
}

DWORD exit_code_of(HANDLE process) {
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    return code;
}

// Up to `size` bytes from `pipe` (an overlapped handle), waiting at most
// ChildDeadlineMilliseconds for them.
std::string read_some(HANDLE pipe, DWORD size) {
    std::string bytes(size, '\0');
    win::OwnedHandle done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    OVERLAPPED overlapped{};
    overlapped.hEvent = done.get();
    DWORD read = 0;
    if (!ReadFile(pipe, bytes.data(), size, nullptr, &overlapped) && GetLastError() != ERROR_IO_PENDING) return {};
    if (WaitForSingleObject(done.get(), ChildDeadlineMilliseconds) != WAIT_OBJECT_0) {
        CancelIoEx(pipe, &overlapped);
        GetOverlappedResult(pipe, &overlapped, &read, TRUE);
        return {};
    }
    if (!GetOverlappedResult(pipe, &overlapped, &read, FALSE)) return {};
    bytes.resize(read);
    return bytes;
}

// The program's standard error outlives the instance that launched it: its
// writes neither fail nor are lost while no instance reads (a full pipe
// makes them wait), and the next instance reads on from the same pipe.
TEST_F(Adoption, TheProgramsStandardErrorOutlivesTheInstanceAndTheNextReadsOn) {
    program = launched("ticks:0");
    // The instance ends before it read anything: its read end closes.
    program.stderr_pipe.reset();
    ASSERT_EQ(WaitForSingleObject(program.process.get(), 1000), static_cast<DWORD>(WAIT_TIMEOUT))
        << "the program ended at a failed write, exit code " << exit_code_of(program.process.get());

    RecordedProgram found = find_recorded_program(store);
    auto* adopted = std::get_if<ChildProcess>(&found);
    ASSERT_NE(adopted, nullptr) << found.index();
    ASSERT_TRUE(adopted->stderr_pipe) << "the record names no pipe";
    EXPECT_EQ(read_some(adopted->stderr_pipe.get(), 14), "tick 1\ntick 2\n")
        << "what the program wrote while nobody read is there, from its first line";
    LogRing ring;
    Capture capture = start_capture(std::move(adopted->stderr_pipe), ring);
    EXPECT_TRUE(eventually([&] { return entries_of(read_logs(ring)).size() >= 3; })) << "the capture reads on";
    end_job(adopted->job);
    stop_capture(capture);
    EXPECT_EQ(exit_code_of(program.process.get()), 1u) << "ended by the stop, not at a failed write";
}

TEST_F(Adoption, AProgramThatHasEndedIsForgotten) {
    program = launched("exit:3");
    ASSERT_EQ(WaitForSingleObject(program.process.get(), ChildDeadlineMilliseconds), WAIT_OBJECT_0);
    const DWORD id = GetProcessId(program.process.get());
    program = ChildProcess{};  // the last handle of the process: its id is free
    RecordedProgram found = find_recorded_program(store);
    EXPECT_FALSE(std::holds_alternative<ChildProcess>(found));
    if (const auto* ended = std::get_if<RecordedProgramEnded>(&found)) EXPECT_EQ(ended->process_id, id);
    EXPECT_EQ(record_value(RecordProcessIdValue), 0u);
    EXPECT_TRUE(std::holds_alternative<NothingRecorded>(find_recorded_program(store)));
}

}  // namespace
}  // namespace service::hub::process
