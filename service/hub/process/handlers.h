#pragma once
// The handlers of `start`, `stop` and `logs`. Every outcome is a 200 reply
// with a plain-text body from which the client reads success or failure.
// `start` and `stop` drive the process hub, which is Windows only; the host
// build (benchmarks) has stand-ins that launch nothing.

#include "http/message.h"
#include "service/hub/control/start_params.h"

#include <string>

namespace hub {

// Verifies `params.path` and checks what the program must also be
// (launch_policy.h); once accepted, ends any running child, launches the
// file with `params.arg` and captures its standard error. The body is empty
// on success, else the refusal or the launch failure text.
http::Reply handle_start(StartParams params);

// Ends the program, the child and every process of its job (exit code 1),
// and waits until none is left and its output is in the ring. Empty body.
http::Reply handle_stop();

// The log ring's entries, joined, with Content-Type "text/plain".
http::Reply handle_logs();

}  // namespace hub
