/*
 * Requests termination, then lets the wait alone decide the result.
 */
#include "win/process.h"

namespace win {

Status terminate_and_wait(HANDLE process, UINT exit_code, DWORD timeout_ms) {
    TerminateProcess(process, exit_code);
    switch (WaitForSingleObject(process, timeout_ms)) {
    case WAIT_OBJECT_0: return std::nullopt;
    // A timeout sets no last error, so the wait's own result serves as the code.
    case WAIT_TIMEOUT: return Failure{"WaitForSingleObject", WAIT_TIMEOUT};
    default: return failed_call("WaitForSingleObject");
    }
}

}  // namespace win
