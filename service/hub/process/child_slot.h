#pragma once
// The one launched child, held between requests. Releasing a ChildProcess
// ends its capture and closes its handles; it never terminates a process
// that has been resumed (only a child still suspended, cut off mid-launch,
// ends with its job).

#include "service/hub/process/capture.h"
#include "service/hub/process/job.h"
#include "service/hub/process/program_events.h"
#include "win/handle.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

namespace service::hub::process {

// What the thread that waits for the end of the child's first process works
// on. On the heap, so that it stays where the thread sees it while the record
// moves.
struct EndWatchState {
    DWORD process_id = 0;
    HANDLE process = nullptr;  // the record's handle, open for as long as the thread runs
    win::OwnedHandle cancel;   // set when the watch is released
    ProgramEvents* events = nullptr;
    // Set by whoever comes first: the thread, when the program has ended by
    // itself, which then reports it; or the stop, which then reports the end
    // it made.
    std::atomic<bool> settled{false};
};

// The thread that waits for the end of the child's first process. A thread
// of its own rather than a wait of the system's pool: it ends with the
// watch, so that a stop leaves no thread behind, as the capture's does.
// Releasing it (the destructor) ends the thread and waits for it.
struct EndWatch {
    EndWatch() = default;
    EndWatch(EndWatch&& other) noexcept = default;
    EndWatch& operator=(EndWatch&& other) noexcept;
    EndWatch(const EndWatch&) = delete;
    EndWatch& operator=(const EndWatch&) = delete;
    ~EndWatch();

    std::unique_ptr<EndWatchState> state;
    win::OwnedHandle thread;
};

struct ChildProcess {
    win::OwnedHandle process;
    win::OwnedHandle thread;  // the child's first thread; empty for an adopted program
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
    // first, so that nothing more of the program enters the ring. None for a
    // program adopted from an earlier instance: its pipe ended with it.
    Capture capture;
    // Last, so that it is released before the process handle it waits on.
    EndWatch watch;
};

// The process-wide slot, created empty on first use. Its child is reached
// only through its operations, each of which takes the slot's Lock: only
// the slot makes one, so holding one is holding the slot's mutex.
class ChildSlot {
public:
    class Lock {
    public:
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;
        ~Lock() = default;

    private:
        friend class ChildSlot;
        explicit Lock(std::mutex& mutex) : held_(mutex) {}
        std::lock_guard<std::mutex> held_;
    };

    ChildSlot(const ChildSlot&) = delete;
    ChildSlot& operator=(const ChildSlot&) = delete;

    // Waits for the slot's lock; it is not re-entrant.
    [[nodiscard]] static Lock lock();

    // Empties the slot: ends every process of the child's job with exit code
    // 1, waits without time-out until none is left, ends the capture once it
    // has taken what the processes wrote, closes the record's handles, and
    // logs the processes ended and their exit codes. Failures of the
    // termination (a child that ended by itself) and of the wait are ignored.
    // `start` calls it with the lock it keeps through the store, so that
    // overlapping starts never leave a second child running outside the slot.
    static void stop(Lock& held, StopCause cause);
    // The same, taking the lock itself.
    static void stop(StopCause cause);

    // Puts a newly launched child into the empty slot (the stop made under
    // the same lock emptied it) and watches for its end.
    static void store(Lock& held, ChildProcess child);

    // Records a child still suspended for the next instance of the service,
    // or logs why it cannot be adopted. Before the resume, so that the job's
    // handle is placed in a process that has run none of its own code and
    // cannot have ended.
    static void record_for_next_instance(const ChildProcess& child);

    // At start-up, before any request: the program that the record of an
    // earlier instance names, if it still runs, becomes the slot's child.
    static void adopt_recorded_program();

    // Logs a program event, within the budget all of them share.
    static void report(ProgramEvent event, std::string_view text);

private:
    // The tests' view of the slot (test/child_run.h).
    friend struct ChildSlotInspection;

    ChildSlot() = default;
    static ChildSlot& process_wide();
    void hold(ChildProcess child);

    std::mutex mutex_;
    std::optional<ChildProcess> child_;
    ProgramEvents events_;
};

}  // namespace service::hub::process
