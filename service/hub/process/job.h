#pragma once
// The job object that holds one launched program: the child and every
// process it creates, so that a stop ends all of them.

#include "win/handle.h"
#include "win/result.h"

namespace service::hub::process {

struct Job {
    win::OwnedHandle job;
    // Told of the job's process exits; JOB_OBJECT_MSG_ACTIVE_PROCESS_ZERO
    // says that the job is empty.
    win::OwnedHandle port;
};

// A job that ends its processes when its last handle closes (so that a
// service that ends before its child runs leaves no suspended process), and
// that lets a process leave it on purpose with CREATE_BREAKAWAY_FROM_JOB;
// there is no silent breakaway. A failure names the call that failed.
win::Result<Job> create_job();

// Once the child runs: the job no longer ends its processes when it closes,
// so that the program outlives the service.
win::Status let_outlive_service(const Job& job);

// Ends every process of the job (exit code 1) and waits, without time-out,
// until none is left; a job whose processes have all gone returns at once.
// False when the job could not be ended (or there is none): nothing was
// waited for.
bool end_job(const Job& job);

}  // namespace service::hub::process
