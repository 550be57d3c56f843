#pragma once
// The pipe that carries a child's standard error to the service.

#include "win/handle.h"
#include "win/result.h"

namespace service::hub::process {

inline constexpr ULONG ErrorPipeQuota = 65536;

struct ErrorPipe {
    // The service's end: GENERIC_READ | SYNCHRONIZE, overlapped, not inheritable.
    win::OwnedHandle read;
    // The child's end: GENERIC_WRITE | SYNCHRONIZE | FILE_READ_ATTRIBUTES,
    // synchronous, inheritable, not shared.
    win::OwnedHandle write;
};

// One byte-stream pipe instance without a name, so that no other process
// can open it. A failure names the native call that failed, with its status
// as a Win32 error code.
win::Result<ErrorPipe> create_error_pipe();

}  // namespace service::hub::process
