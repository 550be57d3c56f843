#include "service/hub/process/adoption.h"

#include "service/hub/process/launch.h"
#include "service/hub/process/test/child_run.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <variant>

namespace service::hub::process {
namespace {

using namespace test;

// The demo child launched as `start` launches it, running `script`.
ChildProcess launched(const std::string& script) {
    LaunchResult result = launch_child(request_for(narrow(demo_child_path()), script), open_verified(demo_child_path()));
    EXPECT_TRUE(result.ok()) << describe(result.error());
    return result.ok() ? std::move(result.value()) : ChildProcess{};
}

// The record's value `name` (REG_DWORD or REG_QWORD), 0 when absent.
std::uint64_t record_value(const wchar_t* name) {
    std::uint64_t value = 0;
    DWORD size = sizeof(value);
    if (RegGetValueW(HKEY_LOCAL_MACHINE, RecordKeyPath, name, RRF_RT_DWORD | RRF_RT_QWORD | RRF_SUBKEY_WOW6464KEY,
                     nullptr, &value, &size) != ERROR_SUCCESS) {
        return 0;
    }
    return value;
}

void set_record_value(const wchar_t* name, DWORD type, std::uint64_t value) {
    const DWORD size = type == REG_DWORD ? sizeof(DWORD) : sizeof(std::uint64_t);
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, RecordKeyPath, name, type, &value, size), ERROR_SUCCESS);
}

// A handle of this process placed in `into`, as the record's would be.
std::uint64_t placed_in(HANDLE into, HANDLE handle) {
    HANDLE placed = nullptr;
    EXPECT_TRUE(DuplicateHandle(GetCurrentProcess(), handle, into, &placed, 0, FALSE, DUPLICATE_SAME_ACCESS));
    return static_cast<std::uint64_t>(reinterpret_cast<ULONG_PTR>(placed));
}

class Adoption : public ::testing::Test {
protected:
    void SetUp() override { forget_adoption_record(); }
    void TearDown() override {
        forget_adoption_record();
        for (ChildProcess* child : {&program, &other}) {
            if (child->job.job) end_job(child->job);
        }
    }

    ChildProcess program;
    ChildProcess other;
};

TEST_F(Adoption, TheRecordLeadsToTheProgramAndItsHelperAgainAndAgain) {
    program = launched("spawn:sleep:600000;sleep:600000");
    const win::Status recorded = record_for_adoption(program);
    ASSERT_FALSE(recorded) << win::describe(*recorded);
    EXPECT_EQ(record_value(RecordProcessIdValue), GetProcessId(program.process.get()));

    // Twice: the record stays, so that the instance after the next one
    // finds the program the same way.
    for (int restart = 0; restart < 2; ++restart) {
        RecordedProgram found = find_recorded_program();
        ChildProcess* adopted = std::get_if<ChildProcess>(&found);
        ASSERT_NE(adopted, nullptr) << "restart " << restart;
        EXPECT_EQ(GetProcessId(adopted->process.get()), GetProcessId(program.process.get()));
        EXPECT_FALSE(adopted->job.port) << "the port closed with the instance that made it";
        EXPECT_TRUE(eventually([&] { return active_processes(adopted->job) == 2; }));
    }

    // The job taken over ends both processes, without its port.
    RecordedProgram found = find_recorded_program();
    ChildProcess& adopted = std::get<ChildProcess>(found);
    const std::vector<JobProcess> running = job_processes(adopted.job);
    ASSERT_EQ(running.size(), 2u);
    EXPECT_TRUE(end_job(adopted.job));
    for (const JobProcess& process : running) {
        EXPECT_EQ(WaitForSingleObject(process.handle.get(), 0), WAIT_OBJECT_0) << "process " << process.id;
    }
    for (const ProcessExit& exit : exits_of(running)) EXPECT_EQ(exit.exit_code, 1u) << "process " << exit.id;
}

TEST_F(Adoption, ARecordThatDoesNotMatchAdoptsNothingAndIsForgotten) {
    program = launched("sleep:600000");
    other = launched("sleep:600000");
    win::OwnedHandle not_a_job(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    const struct {
        const char* why;
        std::function<void()> change;
        const char* told;
    } cases[] = {
        {"another creation time",
         [] { set_record_value(RecordCreationTimeValue, REG_QWORD, record_value(RecordCreationTimeValue) + 1); },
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
        {"a handle value the process does not hold",
         [&] { set_record_value(RecordJobHandleValue, REG_QWORD, record_value(RecordJobHandleValue) + 0x10000); },
         "holds no handle of the recorded value"},
    };
    for (const auto& c : cases) {
        const win::Status recorded = record_for_adoption(program);
        ASSERT_FALSE(recorded) << win::describe(*recorded);
        c.change();
        RecordedProgram found = find_recorded_program();
        const auto* mismatch = std::get_if<RecordMismatch>(&found);
        ASSERT_NE(mismatch, nullptr) << c.why;
        EXPECT_NE(mismatch->why.find(c.told), std::string::npos) << c.why << ": " << mismatch->why;
        EXPECT_EQ(record_value(RecordProcessIdValue), 0u) << c.why << ": the record is forgotten";
        EXPECT_TRUE(std::holds_alternative<NothingRecorded>(find_recorded_program())) << c.why;
    }
}

TEST_F(Adoption, AProgramThatHasEndedIsForgotten) {
    program = launched("exit:3");
    const win::Status recorded = record_for_adoption(program);
    // The child may end before its handle is placed: then nothing is recorded.
    ASSERT_EQ(WaitForSingleObject(program.process.get(), ChildDeadlineMilliseconds), WAIT_OBJECT_0);
    if (!recorded) {
        const DWORD id = GetProcessId(program.process.get());
        program = ChildProcess{};  // the last handle of the process: its id is free
        RecordedProgram found = find_recorded_program();
        EXPECT_FALSE(std::holds_alternative<ChildProcess>(found));
        if (const auto* ended = std::get_if<RecordedProgramEnded>(&found)) EXPECT_EQ(ended->process_id, id);
    }
    EXPECT_EQ(record_value(RecordProcessIdValue), 0u);
    EXPECT_TRUE(std::holds_alternative<NothingRecorded>(find_recorded_program()));
}

}  // namespace
}  // namespace service::hub::process
