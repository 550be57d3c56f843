#pragma once
// The one launched child, held between requests. Releasing a ChildProcess
// ends its capture and closes its handles; it never terminates a process
// that has been resumed (only a child still suspended, cut off mid-launch,
// ends with its job).

#include "service/hub/process/capture.h"
#include "service/hub/process/job.h"
#include "win/handle.h"

#include <mutex>
#include <optional>

namespace service::hub::process {

struct ChildProcess {
    win::OwnedHandle process;
    win::OwnedHandle thread;  // the child's first thread
    // Service ends of pipes to the child's standard streams; an empty handle
    // is an absent pipe. Only standard error is ever redirected.
    win::OwnedHandle stdin_pipe;
    win::OwnedHandle stdout_pipe;
    win::OwnedHandle stderr_pipe;
    // For a script, its verified file: the interpreter opens the script by
    // name whenever it reads on, and while this is open nobody can write,
    // delete or rename it. Empty for a program.
    win::OwnedFile script;
    // The child and every process it starts, unless one leaves on purpose.
    Job job;
    // The capture of standard error, once `start` has begun it; released
    // first, so that nothing more of the program enters the ring.
    Capture capture;
};

struct ChildSlot {
    std::mutex mutex;
    std::optional<ChildProcess> child;
};

// The process-wide slot, created empty on first use.
ChildSlot& child_slot();

// Proof that the caller holds the slot's lock.
using SlotLock = std::unique_lock<std::mutex>;
SlotLock lock_child_slot();

// Empties the slot: ends every process of the child's job with exit code 1,
// waits without time-out until none is left, ends the capture once it has
// taken what the processes wrote, and closes the record's handles. Failures
// of the termination (a child that ended by itself) and of the wait are
// ignored. Takes the lock itself; the lock is not re-entrant.
void stop_child();
// The same for a caller that holds the lock (`start`, which keeps it from
// the stop through the store so that overlapping starts never leave a
// second child running outside the slot).
void stop_child(SlotLock& held);

// Puts a newly launched child into the slot; the caller holds the lock.
void store_child(SlotLock& held, ChildProcess child);

// A duplicate of the stored child's process handle (synchronize and query
// rights), or an empty handle when the slot is empty. For diagnostics.
win::OwnedHandle stored_child_process();

}  // namespace service::hub::process
