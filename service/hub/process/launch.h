#pragma once
// The launch of a verified file as the child process, its standard error in
// a new pipe, its other standard handles the service's own.

#include "service/hub/process/child_process.h"
#include "service/hub/process/failure.h"
#include "service/hub/process/record_store.h"
#include "service/hub/process/request.h"
#include "service/hub/process/verify.h"

#include <optional>
#include <string>

namespace service::hub::process {

// Where a launch stands: once the record names the child, once the job's
// handle and the pipe's read end are placed in it and once their values are recorded (the child still
// suspended), after the resume, once the child may outlive the service, and
// once its record is adoptable.
enum class LaunchStep { Named, Placed, Recorded, Resumed, Outlives, Adoptable };

// Where the launch records the child for the next instance of the service,
// and what runs after each step: nothing in the service; a test ends its
// process there, as a fail-fast end would.
struct LaunchRecording {
    RecordStore store;
    void (*after_step)(LaunchStep) = nullptr;
};

struct Launched {
    ChildProcess child;
    // Why the child could not be recorded: it then ends with the service,
    // as the job's kill-on-close makes it. None once it is adoptable.
    std::optional<std::string> unrecorded;
};

using LaunchResult = StartStep<Launched>;

// Runs the verified file (by its final path, through the handle that
// verification hashed it with) with the request's argument as its one
// argument; the request's path, exactly as the client wrote it, is only the
// first word of a program's command line. The child is resumed only once
// its image is that file (for a script, the system's interpreter), and it
// outlives the service only once it is recorded in `recording.store`. The
// target's handles close before the call returns, on success and on
// failure, except that a launched script's record keeps its file. Never
// waits for the child.
LaunchResult launch_child(const StartRequest& request, VerifiedTarget target, const LaunchRecording& recording);

}  // namespace service::hub::process
