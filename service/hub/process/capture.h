#pragma once
// Capture of a child's standard error into the log ring, line by line, on a
// thread of its own.

#include "service/hub/process/log_ring.h"
#include "win/handle.h"

namespace hub {

inline constexpr std::size_t CaptureBufferSize = 8192;

// Reads `read_end` (the service end of the error pipe, opened for
// overlapped reads) until the end of the stream, appending each line to
// `ring`; then closes it. The body of a capture thread.
void capture_output(win::OwnedHandle read_end, LogRing& ring);

// Starts a detached capture thread into the process-wide ring. A thread that
// cannot be started is fatal.
void start_capture(win::OwnedHandle read_end);

}  // namespace hub
