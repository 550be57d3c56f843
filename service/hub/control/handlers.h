#pragma once
// The handlers of `start`, `stop` and `logs`. Every outcome is a 200 reply
// with a plain-text body from which the client reads success or failure.
// `start` and `stop` drive the process hub, which is Windows only; the host
// build (benchmarks) has stand-ins that launch nothing.

#include "http/message.h"
#include "service/hub/control/start_params.h"

#include <string>

namespace hub {

// Verifies `params.path`; once accepted, ends any running child, launches
// the file with `params.arg` and captures its standard error. The body is
// empty on success, else the refusal or the launch failure text.
http::Reply handle_start(StartParams params);

// Terminates the child (exit code 1) and waits for its end. Empty body.
http::Reply handle_stop();

// The log ring's entries, joined, with Content-Type "text/plain".
http::Reply handle_logs();

}  // namespace hub
