#include "service/hub/process/job.h"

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
    if (auto failed = set_limits(job, LastingLimits | JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE)) return *failed;
    return job;
}

win::Status let_outlive_service(const Job& job) { return set_limits(job, LastingLimits); }

bool end_job(const Job& job) {
    if (!job.job || !TerminateJobObject(job.job.get(), 1)) return false;
    // The port queues every message since the association, so the message
    // that the job became empty waits there however long ago that happened;
    // the accounting is asked first all the same, since the system does not
    // promise to deliver every job message. Each wake-up is a message of
    // this job (exits of its processes): no polling.
    while (has_active_processes(job)) {
        DWORD message = 0;
        ULONG_PTR key = 0;
        LPOVERLAPPED detail = nullptr;
        if (!GetQueuedCompletionStatus(job.port.get(), &message, &key, &detail, INFINITE)) break;
        if (message == JOB_OBJECT_MSG_ACTIVE_PROCESS_ZERO) break;
    }
    return true;
}

}  // namespace service::hub::process
