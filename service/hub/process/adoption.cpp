#include "service/hub/process/adoption.h"

#include "service/hub/process/service_sid.h"
#include "win/handle.h"
#include "win/result.h"

#include <aclapi.h>
#include <sddl.h>
#include <winternl.h>

#include <cstdint>
#include <optional>

namespace service::hub::process {

using win::failed_call;

namespace {

// What the adopting instance asks of the program's first process: the job's
// duplicate out of it, its creation time and exit code, whether it is in
// that job, the wait for its end and, should the job fail to end, its own
// end. IsProcessInJob takes the limited query right on Windows; Wine's asks
// for the full one, which the service's account has all the same.
constexpr DWORD ProcessRights = PROCESS_DUP_HANDLE | PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION |
                                SYNCHRONIZE | PROCESS_TERMINATE;

// What the service asks of the record key: its values and its security.
constexpr DWORD KeyRights = KEY_QUERY_VALUE | KEY_SET_VALUE | READ_CONTROL | KEY_WOW64_64KEY;

// Full control for SYSTEM and Administrators, the values and nothing more
// for the service's own SID (so that it writes its record under any account
// it runs as), nothing for anyone else, nothing inherited from above. The
// package makes the key with the same security; the service sets it only on
// a key it creates itself (an installation without the package).
std::wstring record_key_sddl(const SidBytes& service) {
    std::wstring sddl = L"D:P(A;OICI;KA;;;SY)(A;OICI;KA;;;BA)";
    win::OwnedLocal<wchar_t> text;
    if (!service.empty() && ConvertSidToStringSidW(const_cast<unsigned char*>(service.data()), text.put())) {
        sddl += L"(A;OICI;0x2001b;;;" + std::wstring(text.get()) + L")";  // KEY_READ | KEY_SET_VALUE
    }
    return sddl;
}

using win::OwnedKey;

struct Record {
    DWORD process_id = 0;
    std::uint64_t creation_time = 0;
    std::optional<std::uint64_t> job_handle;  // none while the launch had not placed it yet
    std::optional<std::uint64_t> error_pipe;  // none in a record of an earlier version
    SidBytes account;
    bool adoptable = false;
};

// A registry call's result as a failure of that call: they return the code
// instead of setting the last error.
win::Status registry_status(const char* call, LSTATUS status) {
    if (status == ERROR_SUCCESS) return std::nullopt;
    return win::Failure{call, static_cast<DWORD>(status)};
}

std::string key_fault_text(const SecurityFault& fault) {
    switch (fault.kind) {
    case SecurityFault::Kind::UntrustedOwner: return "the record's key is owned by " + account_name(fault.account);
    case SecurityFault::Kind::NullDacl: return "the record's key has no access control list";
    case SecurityFault::Kind::Grants: return "the record's key lets " + account_name(fault.account) + " change it";
    case SecurityFault::Kind::UnknownAce:
        return "the record's key has an access control entry of a kind this service does not read";
    }
    return "the record's key cannot be judged";
}

// Why the open key may not be trusted, if so: the rule of the program's
// folders, with the service's own SID among the trusted accounts.
base::Status<std::string> untrusted_key(HKEY key) {
    win::OwnedLocal<void> descriptor;
    const DWORD error = GetSecurityInfo(key, SE_REGISTRY_KEY, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                        nullptr, nullptr, nullptr, nullptr, descriptor.put());
    if (error != ERROR_SUCCESS) {
        return "the record's key has a security that cannot be read (" +
               win::describe(win::Failure{"GetSecurityInfo", error}) + ")";
    }
    if (auto fault = key_fault(descriptor.get(), service_trusted_accounts())) return key_fault_text(*fault);
    return std::nullopt;
}

// Gives the key the DACL of `descriptor`, keeping its owner. The owner is
// set again with it: Wine, asked to set the DACL alone, also makes the
// key's owner the token's default owner.
win::Status set_record_key_dacl(HKEY key, PSECURITY_DESCRIPTOR descriptor) {
    PSID owner = nullptr;
    win::OwnedLocal<void> current;
    if (const DWORD error = GetSecurityInfo(key, SE_REGISTRY_KEY, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                                            nullptr, current.put())) {
        return win::Failure{"GetSecurityInfo", error};
    }
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    KESTOVA_RETURN_IF_FALSE(GetSecurityDescriptorDacl, descriptor, &present, &dacl, &defaulted);
    if (const DWORD error =
            SetSecurityInfo(key, SE_REGISTRY_KEY,
                            OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                            owner, nullptr, dacl, nullptr)) {
        return win::Failure{"SetSecurityInfo", error};
    }
    return std::nullopt;
}

win::Result<OwnedKey> create_record_key(const RecordStore& store) {
    const std::optional<SidBytes> service = service_sid(ServiceName);
    win::OwnedLocal<void> descriptor;
    KESTOVA_RETURN_IF_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorW,
                            record_key_sddl(service.value_or(SidBytes{})).c_str(), SDDL_REVISION_1,
                            reinterpret_cast<PSECURITY_DESCRIPTOR*>(descriptor.put()), nullptr);
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor.get(), FALSE};
    OwnedKey key;
    if (auto failed = registry_status("RegCreateKeyExW",
                                      RegCreateKeyExW(store.root, store.path.c_str(), 0, nullptr,
                                                      REG_OPTION_NON_VOLATILE, KeyRights | WRITE_DAC | WRITE_OWNER,
                                                      &attributes, key.put(), nullptr))) {
        return *failed;
    }
    // Wine makes the key with a default security whatever the attributes
    // say; the DACL is set once more, which Windows keeps the same.
    if (auto failed = set_record_key_dacl(key.get(), descriptor.get())) return *failed;
    return key;
}

// The key to write the record in: the one the package made, or, where there
// is none, one made here. Either way it is judged before it is written: a
// record that the next instance would not trust is no record.
base::Result<OwnedKey, std::string> writable_record_key(const RecordStore& store) {
    OwnedKey key;
    const LSTATUS opened = RegOpenKeyExW(store.root, store.path.c_str(), 0, KeyRights, key.put());
    if (opened == ERROR_FILE_NOT_FOUND) {
        auto created = create_record_key(store);
        if (!created.ok()) return win::describe(created.error());
        key = std::move(created.value());
    } else if (opened != ERROR_SUCCESS) {
        return win::describe(win::Failure{"RegOpenKeyExW", static_cast<DWORD>(opened)});
    }
    if (auto untrusted = untrusted_key(key.get())) return std::move(*untrusted);
    return key;
}

win::Status set_value(HKEY key, const wchar_t* name, DWORD type, const void* data, DWORD size) {
    return registry_status("RegSetValueExW", RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size));
}

// The process id is written last and removed first: without it the rest is
// no record. The adoptable mark and the handles' values are removed before
// anything is written, so that a record half rewritten is never adoptable
// and never names another launch's handle.
win::Status write_record(HKEY key, const Record& record) {
    for (const wchar_t* name : {RecordAdoptableValue, RecordJobHandleValue, RecordErrorPipeValue}) {
        const LSTATUS removed = RegDeleteValueW(key, name);
        if (removed != ERROR_SUCCESS && removed != ERROR_FILE_NOT_FOUND) {
            return win::Failure{"RegDeleteValueW", static_cast<DWORD>(removed)};
        }
    }
    RegDeleteValueW(key, RecordProcessIdValue);
    if (auto failed =
            set_value(key, RecordCreationTimeValue, REG_QWORD, &record.creation_time, sizeof(record.creation_time))) {
        return failed;
    }
    if (auto failed = set_value(key, RecordAccountValue, REG_BINARY, record.account.data(),
                                static_cast<DWORD>(record.account.size()))) {
        return failed;
    }
    return set_value(key, RecordProcessIdValue, REG_DWORD, &record.process_id, sizeof(record.process_id));
}

// One more value in the record's own key, never in one made anew.
base::Status<std::string> add_to_record(const RecordStore& store, const wchar_t* name, DWORD type, const void* data,
                                        DWORD size) {
    OwnedKey key;
    if (auto failed = registry_status("RegOpenKeyExW", RegOpenKeyExW(store.root, store.path.c_str(), 0,
                                                                     KEY_SET_VALUE | KEY_WOW64_64KEY, key.put()))) {
        return win::describe(*failed);
    }
    if (auto failed = set_value(key.get(), name, type, data, size)) return win::describe(*failed);
    return std::nullopt;
}

template <class T>
bool read_value(HKEY key, const wchar_t* name, DWORD type, T& value) {
    DWORD read_type = 0;
    DWORD size = sizeof(value);
    const LSTATUS status = RegQueryValueExW(key, name, nullptr, &read_type, reinterpret_cast<BYTE*>(&value), &size);
    return status == ERROR_SUCCESS && read_type == type && size == sizeof(value);
}

SidBytes read_account(HKEY key) {
    SidBytes account(SECURITY_MAX_SID_SIZE);
    DWORD type = 0;
    DWORD size = static_cast<DWORD>(account.size());
    if (RegQueryValueExW(key, RecordAccountValue, nullptr, &type, account.data(), &size) != ERROR_SUCCESS ||
        type != REG_BINARY || !IsValidSid(account.data()) || GetLengthSid(account.data()) != size) {
        return {};
    }
    account.resize(size);
    return account;
}

// What the key holds: nothing, a record, or why it cannot be read or
// trusted.
using ReadRecord = std::variant<NothingRecorded, Record, RecordKept>;

ReadRecord read_record(const RecordStore& store) {
    OwnedKey key;
    const LSTATUS opened =
        RegOpenKeyExW(store.root, store.path.c_str(), 0, KEY_QUERY_VALUE | READ_CONTROL | KEY_WOW64_64KEY, key.put());
    if (opened == ERROR_FILE_NOT_FOUND) return NothingRecorded{};
    if (opened != ERROR_SUCCESS) {
        return RecordKept{"the record's key cannot be opened (" +
                          win::describe(win::Failure{"RegOpenKeyExW", static_cast<DWORD>(opened)}) + ")"};
    }
    if (auto untrusted = untrusted_key(key.get())) return RecordKept{std::move(*untrusted)};
    Record record;
    if (!read_value(key.get(), RecordProcessIdValue, REG_DWORD, record.process_id) ||
        !read_value(key.get(), RecordCreationTimeValue, REG_QWORD, record.creation_time)) {
        return NothingRecorded{};
    }
    std::uint64_t job_handle = 0;
    if (read_value(key.get(), RecordJobHandleValue, REG_QWORD, job_handle)) record.job_handle = job_handle;
    std::uint64_t error_pipe = 0;
    if (read_value(key.get(), RecordErrorPipeValue, REG_QWORD, error_pipe)) record.error_pipe = error_pipe;
    record.account = read_account(key.get());
    DWORD mark = 0;
    record.adoptable = read_value(key.get(), RecordAdoptableValue, REG_DWORD, mark) && mark == 1;
    return record;
}

win::Result<std::uint64_t> creation_time_of(HANDLE process) {
    FILETIME created{}, exited{}, kernel{}, user{};
    KESTOVA_RETURN_IF_FALSE(GetProcessTimes, process, &created, &exited, &kernel, &user);
    return (std::uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime;
}

std::string process_name(DWORD id) { return "process " + std::to_string(id); }

std::string recorded(const Record& record, std::string_view what) {
    return "the recorded " + process_name(record.process_id) + " " + std::string(what);
}

std::string recorded(const Record& record, std::string_view what, const win::Failure& failed) {
    return recorded(record, std::string(what) + " (" + win::describe(failed) + ")");
}

// The rights a handle of this process was granted.
std::optional<ACCESS_MASK> granted_access(HANDLE handle) {
    PUBLIC_OBJECT_BASIC_INFORMATION info{};
    if (NtQueryObject(handle, ObjectBasicInformation, &info, sizeof(info), nullptr) < 0) return std::nullopt;
    return info.GrantedAccess;
}

std::string account_text(const SidBytes& account) { return account.empty() ? "an unknown account" : account_name(account); }

// What this account meets of a program that another account's instance
// left running: Windows refuses to open it. It is left running, and so is
// its record, for an instance that can reach it.
RecordKept unreachable(const Record& record, const win::Failure& failed) {
    return RecordKept{recorded(record, "was started by the service running as " + account_text(record.account) +
                                           ", and the service, now running as " +
                                           account_text(current_account().value_or(SidBytes{})) +
                                           ", may not open it to end it (" + win::describe(failed) +
                                           "); it is left running, as it was")};
}

// The job under the recorded handle, with exactly the rights a stop needs,
// or why there is none. The handle could be any object the program opened
// since under that value, or a handle to the job with fewer rights than the
// one placed; IsProcessInJob fails for one that is no job.
std::variant<Job, RecordMismatch, RecordKept> recorded_job(const Record& record, HANDLE process) {
    win::OwnedHandle found;
    if (!DuplicateHandle(process, reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(*record.job_handle)),
                         GetCurrentProcess(), found.put(), 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        const win::Failure failed = failed_call("DuplicateHandle");
        if (failed.code == ERROR_INVALID_HANDLE) {
            return RecordMismatch{recorded(record, "holds no handle of the recorded value", failed)};
        }
        if (failed.code == ERROR_ACCESS_DENIED) return unreachable(record, failed);
        return RecordKept{recorded(record, "does not give up the recorded handle", failed)};
    }
    BOOL in_job = FALSE;
    if (!IsProcessInJob(process, found.get(), &in_job)) {
        return RecordMismatch{recorded(record, "is not in a job under the recorded handle", failed_call("IsProcessInJob"))};
    }
    if (!in_job) return RecordMismatch{recorded(record, "is not in the job under the recorded handle")};
    const std::optional<ACCESS_MASK> granted = granted_access(found.get());
    if (!granted || (*granted & RecordedJobRights) != RecordedJobRights) {
        return RecordMismatch{recorded(record, "holds the job's handle without the rights to end it")};
    }
    Job job;
    if (!DuplicateHandle(GetCurrentProcess(), found.get(), GetCurrentProcess(), job.job.put(), RecordedJobRights, FALSE,
                         0)) {
        return RecordKept{recorded(record, "gave a job handle that cannot be narrowed", failed_call("DuplicateHandle"))};
    }
    return job;
}

// The read end of the program's standard error pipe that its process
// holds, or an empty handle when the record names none, or a handle there
// that is no pipe's read end (the program closed it and opened something
// else under that value): the output of such a program is not read.
win::OwnedHandle recorded_error_pipe(const Record& record, HANDLE process) {
    win::OwnedHandle pipe;
    if (!record.error_pipe) return pipe;
    if (!DuplicateHandle(process, reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(*record.error_pipe)),
                         GetCurrentProcess(), pipe.put(), 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        return {};
    }
    DWORD flags = 0;
    const std::optional<ACCESS_MASK> granted = granted_access(pipe.get());
    if (!GetNamedPipeInfo(pipe.get(), &flags, nullptr, nullptr, nullptr) || (flags & PIPE_SERVER_END) == 0 || !granted ||
        (*granted & FILE_READ_DATA) == 0) {
        return {};
    }
    return pipe;
}

// A child whose launch ended before the job's handle was placed in it, or
// before its value was recorded: it was never resumed, so it runs no code
// and has no helpers, and its own end closes what it holds of its job.
RecordedProgram unplaced_launch(const Record& record, HANDLE process) {
    if (record.adoptable) return RecordMismatch{recorded(record, "has no recorded job handle")};
    if (WaitForSingleObject(process, 0) == WAIT_OBJECT_0) return RecordedProgramEnded{record.process_id};
    static_cast<void>(TerminateProcess(process, 1));
    WaitForSingleObject(process, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(process, &code);
    return UnfinishedLaunchEnded{record.process_id, {{record.process_id, code}}};
}

// The record as the instance that wrote it left it, followed. The account
// it was recorded under decides nothing: what this instance may open with
// the rights a stop needs, it ends or adopts, whichever account launched it
// (LocalSystem may open a program that LocalService launched; the reverse
// is refused).
RecordedProgram follow(const Record& record, const RecordStore& store) {
    win::OwnedHandle process(OpenProcess(ProcessRights, FALSE, record.process_id));
    if (!process) {
        const win::Failure failed = failed_call("OpenProcess");
        // No process has that id: the program has ended since it was recorded.
        if (failed.code == ERROR_INVALID_PARAMETER) return RecordedProgramEnded{record.process_id};
        if (failed.code == ERROR_ACCESS_DENIED) return unreachable(record, failed);
        return RecordKept{recorded(record, "cannot be opened now", failed)};
    }
    // A process id is reused once its process has gone; the creation time
    // tells the recorded process from a later one under the same id.
    auto created = creation_time_of(process.get());
    if (!created.ok()) return RecordKept{recorded(record, "cannot be asked its creation time now", created.error())};
    if (created.value() != record.creation_time) {
        return RecordMismatch{recorded(record, "was not created at the recorded time")};
    }
    if (!record.job_handle) return unplaced_launch(record, process.get());
    auto job = recorded_job(record, process.get());
    if (auto* mismatch = std::get_if<RecordMismatch>(&job)) return std::move(*mismatch);
    if (auto* kept = std::get_if<RecordKept>(&job)) return std::move(*kept);
    ChildProcess child;
    child.process = std::move(process);
    child.job = std::move(std::get<Job>(job));
    if (!record.adoptable) {
        // Its launch never finished: it may never have been resumed, and its
        // image may never have been checked. It is ended, never adopted.
        std::vector<JobProcess> running = job_processes(child.job);
        if (!end_job(child.job)) static_cast<void>(TerminateProcess(child.process.get(), 1));
        std::vector<ProcessExit> exits = exits_of(running);
        return UnfinishedLaunchEnded{record.process_id, std::move(exits)};
    }
    if (active_processes(child.job) == 0) return RecordedProgramEnded{record.process_id};
    child.stderr_pipe = recorded_error_pipe(record, child.process.get());
    child.record = store;
    return child;
}

}  // namespace

base::Status<std::string> record_child(const RecordStore& store, const ChildProcess& child) {
    auto key = writable_record_key(store);
    if (!key.ok()) return std::move(key.error());
    const std::optional<SidBytes> account = current_account();
    if (!account) return std::string("the service's account is unknown");
    auto created = creation_time_of(child.process.get());
    if (!created.ok()) return win::describe(created.error());
    const Record record{GetProcessId(child.process.get()), created.value(), std::nullopt, std::nullopt, *account, false};
    if (auto failed = write_record(key.value().get(), record)) {
        forget_adoption_record(store);
        return win::describe(*failed);
    }
    return std::nullopt;
}

namespace {

// A duplicate of `handle` placed in `child`'s process. Not inheritable: a
// process the program starts finds the job through its parent, and has no
// use for the pipe's read end.
base::Result<HANDLE, std::string> place_handle(const ChildProcess& child, HANDLE handle, DWORD rights) {
    HANDLE placed = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), handle, child.process.get(), &placed, rights, FALSE,
                         rights == 0 ? DUPLICATE_SAME_ACCESS : 0)) {
        return win::describe(failed_call("DuplicateHandle"));
    }
    return placed;
}

void take_back_handle(const ChildProcess& child, HANDLE placed) {
    if (!placed) return;
    // Into this process, where the copy closes at once: Wine closes no
    // source handle for a duplicate into no process. Outcome ignored: a
    // process that has ended holds no handle any more.
    win::OwnedHandle copy;
    DuplicateHandle(child.process.get(), placed, GetCurrentProcess(), copy.put(), 0, FALSE,
                    DUPLICATE_CLOSE_SOURCE | DUPLICATE_SAME_ACCESS);
}

}  // namespace

base::Result<PlacedHandles, std::string> place_handles(const ChildProcess& child) {
    auto job = place_handle(child, child.job.job.get(), RecordedJobRights);
    if (!job.ok()) return std::move(job.error());
    auto pipe = place_handle(child, child.stderr_pipe.get(), 0);
    if (!pipe.ok()) {
        take_back_handle(child, job.value());
        return std::move(pipe.error());
    }
    return PlacedHandles{job.value(), pipe.value()};
}

base::Status<std::string> record_placed_handles(const RecordStore& store, const PlacedHandles& placed) {
    const auto value_of = [](HANDLE handle) { return static_cast<std::uint64_t>(reinterpret_cast<ULONG_PTR>(handle)); };
    const std::uint64_t pipe = value_of(placed.error_pipe);
    if (auto failed = add_to_record(store, RecordErrorPipeValue, REG_QWORD, &pipe, sizeof(pipe))) return failed;
    // The job's handle last: a record that names it names the pipe too.
    const std::uint64_t job = value_of(placed.job);
    return add_to_record(store, RecordJobHandleValue, REG_QWORD, &job, sizeof(job));
}

base::Status<std::string> mark_adoptable(const RecordStore& store) {
    const DWORD mark = 1;
    return add_to_record(store, RecordAdoptableValue, REG_DWORD, &mark, sizeof(mark));
}

void take_back_handles(const ChildProcess& child, const PlacedHandles& placed) {
    take_back_handle(child, placed.job);
    take_back_handle(child, placed.error_pipe);
}

void forget_adoption_record(const RecordStore& store) {
    OwnedKey key;
    if (RegOpenKeyExW(store.root, store.path.c_str(), 0, KEY_SET_VALUE | KEY_WOW64_64KEY, key.put()) != ERROR_SUCCESS) {
        return;
    }
    // The process id goes first: without it the rest is no record.
    for (const wchar_t* name : {RecordProcessIdValue, RecordAdoptableValue, RecordCreationTimeValue, RecordJobHandleValue,
                                RecordErrorPipeValue, RecordAccountValue}) {
        RegDeleteValueW(key.get(), name);
    }
}

RecordedProgram find_recorded_program(const RecordStore& store) {
    ReadRecord read = read_record(store);
    if (auto* nothing = std::get_if<NothingRecorded>(&read)) return *nothing;
    if (auto* kept = std::get_if<RecordKept>(&read)) return std::move(*kept);
    RecordedProgram found = follow(std::get<Record>(read), store);
    const bool forget = std::holds_alternative<RecordedProgramEnded>(found) ||
                        std::holds_alternative<RecordMismatch>(found) ||
                        std::holds_alternative<UnfinishedLaunchEnded>(found);
    if (forget) forget_adoption_record(store);
    return found;
}

}  // namespace service::hub::process
