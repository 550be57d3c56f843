#pragma once
// The record of one launched (or adopted) program: its handles, its job,
// the capture of its standard error and the watch for its end. Releasing a
// ChildProcess ends its capture and its watch and closes its handles; it
// never terminates a process that has been resumed (only a child still
// suspended, cut off mid-launch, ends with its job).

#include "service/hub/process/capture.h"
#include "service/hub/process/job.h"
#include "service/hub/process/program_events.h"
#include "service/hub/process/record_store.h"
#include "win/handle.h"

#include <atomic>
#include <memory>
#include <optional>

namespace service::hub::process {

// What the thread that waits for the end of the child's first process works
// on. On the heap, so that it stays where the thread sees it while the record
// moves.
struct EndWatchState {
    DWORD process_id = 0;
    HANDLE process = nullptr;  // the record's handle, open for as long as the thread runs
    win::OwnedHandle cancel;   // set when the watch is released
    ProgramEvents* events = nullptr;
    // Claimed (exchanged to true) by whoever comes first: the thread, when
    // the program has ended by itself, which then reports it; or the stop,
    // which then reports the end it made. One end is reported once.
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
    // Where the program is recorded as adoptable, so that its stop forgets
    // the record; none for a program that ends with the service.
    std::optional<RecordStore> record;
    // The capture of standard error, once `start` or the adoption has begun
    // it; released first, so that nothing more of the program enters the
    // ring. None for a program adopted from a record that names no pipe.
    Capture capture;
    // Last, so that it is released before the process handle it waits on.
    EndWatch watch;
};

}  // namespace service::hub::process
