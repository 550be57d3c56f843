#pragma once
// Capture of a child's standard error into the log ring, line by line, on a
// thread of its own that belongs to the child's record.

#include "service/hub/process/log_ring.h"
#include "win/handle.h"

#include <memory>

namespace service::hub::process {

inline constexpr std::size_t CaptureBufferSize = 8192;

// What one capture thread works on. On the heap, so that it stays where the
// thread sees it while the record that owns it moves.
struct CaptureState {
    win::OwnedHandle read_end;  // closed by the capture thread when it ends
    LogRing* ring = nullptr;
    // Set on the capture thread itself, by the APC that stop_capture queues.
    bool stop_requested = false;
};

// A capture thread and what it works on. Ending it (stop_capture, which the
// destructor calls) leaves nothing of it running.
struct Capture {
    Capture() = default;
    Capture(Capture&&) noexcept = default;
    Capture& operator=(Capture&& other) noexcept;
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    ~Capture();

    std::unique_ptr<CaptureState> state;
    win::OwnedHandle thread;
};

// A capture into `ring`, not yet started: what it needs of the heap is
// taken here (it throws std::bad_alloc), so that a launch can take it before
// its program runs and start it afterwards without a failure between.
Capture prepare_capture(LogRing& ring = log_ring());

// Starts the prepared capture's thread on `read_end`. A thread that cannot
// be started is fatal.
void begin_capture(Capture& capture, win::OwnedHandle read_end) noexcept;

// Both at once; a state that cannot be made is fatal too.
Capture start_capture(win::OwnedHandle read_end, LogRing& ring = log_ring());

// Makes the capture take what the pipe holds now, and nothing after it, and
// waits for its thread to end: once this returns, every byte that reached
// the pipe before the call is in the ring (a last line without a line feed
// as an entry of its own), nothing more from that pipe enters it, and the
// read end is closed. The thread gets there without waiting for any writer,
// so this returns even while a process outside the program (one that broke
// away from its job) still holds the pipe's other end. Does nothing for an
// empty Capture.
void stop_capture(Capture& capture) noexcept;

}  // namespace service::hub::process
