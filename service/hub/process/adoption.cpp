#include "service/hub/process/adoption.h"

#include "win/handle.h"
#include "win/result.h"

#include <sddl.h>

#include <cstdint>
#include <optional>

namespace service::hub::process {

using win::failed_call;

namespace {

// What a later stop asks of the job: its processes (the list and the
// accounting, IsProcessInJob) and their end.
constexpr DWORD JobRights = JOB_OBJECT_QUERY | JOB_OBJECT_TERMINATE;
// What the adopting instance asks of the program's first process: the job's
// duplicate out of it, its creation time and exit code, whether it is in
// that job, the wait for its end and, should the job fail to end, its own
// end. IsProcessInJob takes the limited query right on Windows; Wine's asks
// for the full one, which the service's account has all the same.
constexpr DWORD ProcessRights = PROCESS_DUP_HANDLE | PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION |
                                SYNCHRONIZE | PROCESS_TERMINATE;

// Full control for SYSTEM and Administrators, nothing for anyone else, and
// nothing inherited from above: the record decides which process the
// service's account takes a handle from and ends, so no other account may
// write it. Set on the key whether it is created or found, so that a key made
// earlier with other rights gets these.
constexpr wchar_t RecordKeySecurity[] = L"D:P(A;OICI;KA;;;SY)(A;OICI;KA;;;BA)";

using win::OwnedKey;

struct Record {
    DWORD process_id = 0;
    std::uint64_t creation_time = 0;
    std::uint64_t job_handle = 0;
};

// A registry call's result as a failure of that call: they return the code
// instead of setting the last error.
win::Status registry_status(const char* call, LSTATUS status) {
    if (status == ERROR_SUCCESS) return std::nullopt;
    return win::Failure{call, static_cast<DWORD>(status)};
}

win::Result<OwnedKey> create_record_key() {
    win::OwnedLocal<void> descriptor;
    KESTOVA_RETURN_IF_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorW, RecordKeySecurity, SDDL_REVISION_1,
                            reinterpret_cast<PSECURITY_DESCRIPTOR*>(descriptor.put()), nullptr);
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor.get(), FALSE};
    OwnedKey key;
    if (auto failed = registry_status(
            "RegCreateKeyExW",
            RegCreateKeyExW(HKEY_LOCAL_MACHINE, RecordKeyPath, 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_SET_VALUE | WRITE_DAC | KEY_WOW64_64KEY, &attributes, key.put(), nullptr))) {
        return *failed;
    }
    if (auto failed = registry_status("RegSetKeySecurity",
                                      RegSetKeySecurity(key.get(), DACL_SECURITY_INFORMATION, descriptor.get()))) {
        return *failed;
    }
    return key;
}

win::Status set_value(HKEY key, const wchar_t* name, DWORD type, const void* data, DWORD size) {
    return registry_status("RegSetValueExW", RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size));
}

win::Status write_record(const Record& record) {
    auto key = create_record_key();
    if (!key.ok()) return key.error();
    HKEY k = key.value().get();
    if (auto failed = set_value(k, RecordJobHandleValue, REG_QWORD, &record.job_handle, sizeof(record.job_handle))) {
        return failed;
    }
    if (auto failed =
            set_value(k, RecordCreationTimeValue, REG_QWORD, &record.creation_time, sizeof(record.creation_time))) {
        return failed;
    }
    return set_value(k, RecordProcessIdValue, REG_DWORD, &record.process_id, sizeof(record.process_id));
}

template <class T>
bool read_value(HKEY key, const wchar_t* name, DWORD type, T& value) {
    DWORD read_type = 0;
    DWORD size = sizeof(value);
    const LSTATUS status = RegQueryValueExW(key, name, nullptr, &read_type, reinterpret_cast<BYTE*>(&value), &size);
    return status == ERROR_SUCCESS && read_type == type && size == sizeof(value);
}

// The record, when the key holds all of it.
std::optional<Record> read_record() {
    OwnedKey key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, RecordKeyPath, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, key.put()) !=
        ERROR_SUCCESS) {
        return std::nullopt;
    }
    Record record;
    if (!read_value(key.get(), RecordProcessIdValue, REG_DWORD, record.process_id) ||
        !read_value(key.get(), RecordCreationTimeValue, REG_QWORD, record.creation_time) ||
        !read_value(key.get(), RecordJobHandleValue, REG_QWORD, record.job_handle)) {
        return std::nullopt;
    }
    return record;
}

win::Result<std::uint64_t> creation_time_of(HANDLE process) {
    FILETIME created{}, exited{}, kernel{}, user{};
    KESTOVA_RETURN_IF_FALSE(GetProcessTimes, process, &created, &exited, &kernel, &user);
    return (std::uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime;
}

std::string process_name(DWORD id) { return "process " + std::to_string(id); }

RecordMismatch mismatch(const Record& record, std::string_view what) {
    return RecordMismatch{"the recorded " + process_name(record.process_id) + " " + std::string(what)};
}

RecordMismatch mismatch(const Record& record, std::string_view what, const win::Failure& failed) {
    return mismatch(record, std::string(what) + " (" + win::describe(failed) + ")");
}

RecordedProgram adopt(const Record& record) {
    win::OwnedHandle process(OpenProcess(ProcessRights, FALSE, record.process_id));
    if (!process) {
        // No process has that id: the program has ended since it was recorded.
        if (GetLastError() == ERROR_INVALID_PARAMETER) return RecordedProgramEnded{record.process_id};
        return mismatch(record, "cannot be opened", failed_call("OpenProcess"));
    }
    // A process id is reused once its process has gone; the creation time
    // tells the recorded process from a later one under the same id.
    auto created = creation_time_of(process.get());
    if (!created.ok()) return mismatch(record, "cannot be asked its creation time", created.error());
    if (created.value() != record.creation_time) return mismatch(record, "was not created at the recorded time");

    Job job;
    if (!DuplicateHandle(process.get(), reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(record.job_handle)),
                         GetCurrentProcess(), job.job.put(), 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        return mismatch(record, "holds no handle of the recorded value", failed_call("DuplicateHandle"));
    }
    // The handle could be any object the program opened since under that
    // value; IsProcessInJob fails for one that is no job.
    BOOL in_job = FALSE;
    if (!IsProcessInJob(process.get(), job.job.get(), &in_job)) {
        return mismatch(record, "is not in a job under the recorded handle", failed_call("IsProcessInJob"));
    }
    if (!in_job) return mismatch(record, "is not in the job under the recorded handle");
    if (active_processes(job) == 0) return RecordedProgramEnded{record.process_id};

    ChildProcess child;
    child.process = std::move(process);
    child.job = std::move(job);
    return child;
}

}  // namespace

win::Status record_for_adoption(const ChildProcess& child) {
    HANDLE placed = nullptr;
    // Not inheritable: a process the program starts finds the job through
    // its parent, never a handle of its own.
    KESTOVA_RETURN_IF_FALSE(DuplicateHandle, GetCurrentProcess(), child.job.job.get(), child.process.get(), &placed,
                            JobRights, FALSE, 0);
    auto created = creation_time_of(child.process.get());
    if (!created.ok()) return created.error();
    return write_record(Record{GetProcessId(child.process.get()), created.value(),
                               static_cast<std::uint64_t>(reinterpret_cast<ULONG_PTR>(placed))});
}

void forget_adoption_record() {
    OwnedKey key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, RecordKeyPath, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, key.put()) !=
        ERROR_SUCCESS) {
        return;
    }
    // The process id goes first: without it the rest is no record.
    for (const wchar_t* name : {RecordProcessIdValue, RecordCreationTimeValue, RecordJobHandleValue}) {
        RegDeleteValueW(key.get(), name);
    }
}

RecordedProgram find_recorded_program() {
    const std::optional<Record> record = read_record();
    if (!record) return NothingRecorded{};
    RecordedProgram found = adopt(*record);
    if (!std::holds_alternative<ChildProcess>(found)) forget_adoption_record();
    return found;
}

}  // namespace service::hub::process
