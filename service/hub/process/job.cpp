#include "service/hub/process/job.h"

#include <winternl.h>

#include <algorithm>
#include <span>

namespace service::hub::process {

using win::failed_call;

namespace {

// The limits a job keeps for its whole life. Breakaway on request only: a
// process that must outlive a stop says so when it is created.
constexpr DWORD LastingLimits = JOB_OBJECT_LIMIT_BREAKAWAY_OK;

win::Status set_limits(const Job& job, DWORD flags) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = flags;
    KESTOVA_RETURN_IF_FALSE(SetInformationJobObject, job.job.get(), JobObjectExtendedLimitInformation, &limits,
                            sizeof(limits));
    return std::nullopt;
}

bool has_active_processes(const Job& job) {
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
    if (!QueryInformationJobObject(job.job.get(), JobObjectBasicAccountingInformation, &accounting, sizeof(accounting),
                                   nullptr)) {
        return true;  // unknown: the port tells
    }
    return accounting.ActiveProcesses != 0;
}

// The ids of the job's processes. A list too small for them fails with
// ERROR_MORE_DATA; it is doubled a few times, up to a bound, and otherwise
// what it holds is taken. The counts the call reports are not trusted for
// the size: the list's memory stays bounded whatever they say.
std::vector<ULONG_PTR> process_ids(const Job& job) {
    constexpr int Tries = 4;
    std::vector<ULONG_PTR> buffer(256);
    for (int attempt = 1;; ++attempt) {
        auto* list = reinterpret_cast<JOBOBJECT_BASIC_PROCESS_ID_LIST*>(buffer.data());
        const DWORD bytes = static_cast<DWORD>(buffer.size() * sizeof(ULONG_PTR));
        const BOOL listed = QueryInformationJobObject(job.job.get(), JobObjectBasicProcessIdList, list, bytes, nullptr);
        if (!listed && GetLastError() != ERROR_MORE_DATA) return {};
        if (listed || attempt == Tries) {
            // The header takes the place of the first id.
            const size_t room = buffer.size() - 1;
            const ULONG_PTR* first = &list->ProcessIdList[0];
            return {first, first + std::min<size_t>(list->NumberOfProcessIdsInList, room)};
        }
        buffer.resize(buffer.size() * 2);
    }
}

// The port queues every message since the association, so the message that
// the job became empty waits there however long ago that happened; the
// accounting is asked first all the same, since the system does not promise
// to deliver every job message. Each wake-up is a message of this job (exits
// of its processes): no polling.
void wait_on_port(const Job& job) {
    while (has_active_processes(job)) {
        DWORD message = 0;
        ULONG_PTR key = 0;
        LPOVERLAPPED detail = nullptr;
        if (!GetQueuedCompletionStatus(job.port.get(), &message, &key, &detail, INFINITE)) break;
        if (message == JOB_OBJECT_MSG_ACTIVE_PROCESS_ZERO) break;
    }
}

// Waits for every handle in `handles`, at most MAXIMUM_WAIT_OBJECTS at a time.
void wait_for_all(std::span<const HANDLE> handles) {
    while (!handles.empty()) {
        const size_t count = std::min<size_t>(handles.size(), MAXIMUM_WAIT_OBJECTS);
        WaitForMultipleObjects(static_cast<DWORD>(count), handles.data(), TRUE, INFINITE);
        handles = handles.subspan(count);
    }
}

// Without a port: the job's processes are opened and waited for until the
// job lists none that still runs. A round in which none of those listed can
// be opened ends the wait too, so that a process the service may not open,
// or one the list still names after its end, cannot make it spin.
void wait_on_processes(const Job& job) {
    for (;;) {
        std::vector<JobProcess> processes = job_processes(job);
        std::vector<HANDLE> handles;
        for (const JobProcess& process : processes) {
            if (process.handle && WaitForSingleObject(process.handle.get(), 0) == WAIT_TIMEOUT) {
                handles.push_back(process.handle.get());
            }
        }
        if (handles.empty()) return;
        wait_for_all(handles);
    }
}

// Whether the process has started. Wine's server crashes (taking every Wine
// process with it) when a process is ended after its creation but before
// its first thread has reached the server, and it learns the process's PEB
// only once that thread has initialized the process: until then it reports
// the PEB as 0. On Windows a process has its PEB from its creation on. A
// process that cannot be asked, or that has ended, counts as started.
bool has_started(HANDLE process) {
    PROCESS_BASIC_INFORMATION info{};
    if (NtQueryInformationProcess(process, ProcessBasicInformation, &info, sizeof(info), nullptr) < 0) return true;
    return info.PebBaseAddress != nullptr || WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
}

// How long a stop waits for the job's processes to have started: a helper's
// start took tens of milliseconds under Wine here, and a process that takes
// longer than this is ended all the same.
constexpr ULONGLONG StartWaitMs = 5000;

// Waits, at most StartWaitMs, until every process of the job has started: a
// program that is starting a helper when the stop comes (a helper listed in
// the job whose first thread has not yet run) is let finish that start.
// Without the list (no memory for it) nothing is waited for.
void wait_for_starts(const Job& job) noexcept {
    const ULONGLONG deadline = GetTickCount64() + StartWaitMs;
    try {
        for (;;) {
            const std::vector<JobProcess> processes = job_processes(job);
            const bool started = std::all_of(processes.begin(), processes.end(), [](const JobProcess& process) {
                return !process.handle || has_started(process.handle.get());
            });
            if (started || GetTickCount64() >= deadline) return;
            Sleep(1);
        }
    } catch (...) {
        // The stop goes on without the wait.
    }
}

}  // namespace

win::Result<Job> create_job() {
    Job job;
    job.job.reset(CreateJobObjectW(nullptr, nullptr));
    if (!job.job) return failed_call("CreateJobObjectW");
    job.port.reset(CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1));
    if (!job.port) return failed_call("CreateIoCompletionPort");
    // The port is associated before any process joins, so that it hears of
    // every exit.
    JOBOBJECT_ASSOCIATE_COMPLETION_PORT association{};
    association.CompletionKey = job.job.get();
    association.CompletionPort = job.port.get();
    KESTOVA_RETURN_IF_FALSE(SetInformationJobObject, job.job.get(), JobObjectAssociateCompletionPortInformation,
                            &association, sizeof(association));
    if (auto failed = keep_with_service(job)) return *failed;
    return job;
}

win::Status let_outlive_service(const Job& job) { return set_limits(job, LastingLimits); }

win::Status keep_with_service(const Job& job) { return set_limits(job, LastingLimits | JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE); }

bool end_job(const Job& job) {
    if (!job.job) return false;
    wait_for_starts(job);
    if (!TerminateJobObject(job.job.get(), 1)) return false;
    if (job.port) {
        wait_on_port(job);
    } else {
        wait_on_processes(job);
    }
    return true;
}

std::vector<JobProcess> job_processes(const Job& job) {
    std::vector<JobProcess> processes;
    for (ULONG_PTR id : process_ids(job)) {
        const auto pid = static_cast<DWORD>(id);
        processes.push_back(
            {pid, win::OwnedHandle(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid))});
    }
    return processes;
}

DWORD active_processes(const Job& job) {
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
    if (!QueryInformationJobObject(job.job.get(), JobObjectBasicAccountingInformation, &accounting, sizeof(accounting),
                                   nullptr)) {
        return 0;
    }
    return accounting.ActiveProcesses;
}

std::vector<ProcessExit> exits_of(const std::vector<JobProcess>& processes) {
    std::vector<ProcessExit> exits;
    for (const JobProcess& process : processes) {
        DWORD code = 0;
        if (process.handle && GetExitCodeProcess(process.handle.get(), &code)) exits.push_back({process.id, code});
    }
    return exits;
}

}  // namespace service::hub::process
