#pragma once
// Ending a process: the one place that terminates one and waits for its end.

#include "win/result.h"

#include <windows.h>

namespace win {

// Ends `process` with `exit_code` and waits, at most `timeout_ms`, until it
// has ended. Fails only when the end is not seen: the wait failed or timed
// out. A process that had already ended makes TerminateProcess fail
// (ERROR_ACCESS_DENIED on Windows) and the wait return at once, which is
// success: the process is gone.
Status terminate_and_wait(HANDLE process, UINT exit_code, DWORD timeout_ms = INFINITE);

}  // namespace win
