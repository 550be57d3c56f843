#pragma once
// The launch of a verified file as the child process, its standard error in
// a new pipe, its other standard handles the service's own.

#include "service/hub/process/child_slot.h"
#include "service/hub/process/failure.h"
#include "service/hub/process/request.h"
#include "service/hub/process/verify.h"

namespace service::hub::process {

using LaunchResult = StartStep<ChildProcess>;

// Runs the verified file (by its final path, through the handle that
// verification hashed it with) with the request's argument as its one
// argument; the request's path, exactly as the client wrote it, is only the
// first word of a program's command line. A NUL in either is refused here,
// before anything is asked of the system. The child is resumed only once
// its image is that file (for a script, the system's interpreter). The
// target's handles close before the call returns, on success and on
// failure, except that a launched script's record keeps its file. Never
// waits for the child.
LaunchResult launch_child(const StartRequest& request, VerifiedTarget target);

}  // namespace service::hub::process
