#pragma once
// The job object that holds one launched program: the child and every
// process it creates, so that a stop ends all of them.

#include "win/handle.h"
#include "win/result.h"

#include <vector>

namespace service::hub::process {

struct Job {
    win::OwnedHandle job;
    // Told of the job's process exits; JOB_OBJECT_MSG_ACTIVE_PROCESS_ZERO
    // says that the job is empty. Empty for a job taken over from an earlier
    // instance of the service: a job has one completion port for life, and
    // that one closed with the instance that made it.
    win::OwnedHandle port;
};

// A process of a job as a stop reports it: its id, and once it has ended
// its exit code.
struct JobProcess {
    DWORD id = 0;
    win::OwnedHandle handle;  // synchronize and query rights; empty if it could not be opened
};

// What ended: a process id and its exit code.
struct ProcessExit {
    DWORD id = 0;
    DWORD exit_code = 0;
};

// A job that ends its processes when its last handle closes (so that a
// service that ends before its child runs leaves no suspended process), and
// that lets a process leave it on purpose with CREATE_BREAKAWAY_FROM_JOB;
// there is no silent breakaway. A failure names the call that failed.
win::Result<Job> create_job();

// Once the child runs: the job no longer ends its processes when it closes,
// so that the program outlives the service.
win::Status let_outlive_service(const Job& job);

// The reverse: the job ends its processes when its last handle closes, so
// that a program that cannot be found again ends with the service.
win::Status keep_with_service(const Job& job);

// Ends every process of the job (exit code 1) and waits, without time-out,
// until none is left; a job whose processes have all gone returns at once.
// A process of the job that is still starting (a helper the program has
// just created) is first let finish its start, for at most 5 seconds: Wine's
// server crashes when a process is ended in that moment (docs/wine.md).
// False when the job could not be ended (or there is none): nothing was
// waited for.
bool end_job(const Job& job);

// The processes in the job now, each opened for a wait and for its exit
// code. Empty when there are none or the job cannot be asked.
std::vector<JobProcess> job_processes(const Job& job);

// The number of processes in the job now; 0 when the job cannot be asked.
DWORD active_processes(const Job& job);

// The exit codes of `processes` (STILL_ACTIVE for one that runs on; a
// process that could not be opened is left out).
std::vector<ProcessExit> exits_of(const std::vector<JobProcess>& processes);

}  // namespace service::hub::process
