#pragma once
// The launch of a verified file as the child process, its standard error in
// a new pipe, its other standard handles the service's own.

#include "service/hub/process/child_slot.h"
#include "service/hub/process/failure.h"
#include "win/handle.h"

#include <string_view>

namespace service::hub::process {

using LaunchResult = LaunchStep<ChildProcess>;

// Runs the file that `verified` is open on (the handle through which
// verification hashed it) with `arg` as its one argument; `path` (UTF-8,
// exactly as the client sent it) is only the first word of a program's
// command line. The child is resumed only once its image is that file (for
// a script, the system's interpreter). `verified` is closed before the call
// returns, on success and on failure, except that a launched script's record
// keeps it. Never waits for the child.
LaunchResult launch_child(std::string_view path, std::string_view arg, win::OwnedFile verified);

}  // namespace service::hub::process
