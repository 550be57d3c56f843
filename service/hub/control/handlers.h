#pragma once
// The handlers of `start`, `stop` and `logs`. Every outcome is a 200 reply
// with a plain-text body from which the client reads success or failure;
// the process hub does the work (program.h, log_ring.h).

#include "http/message.h"
#include "service/hub/control/start_params.h"

namespace service::hub::control {

// The body is empty on success, else the refusal or the launch failure text
// (start_program). The work gives up once the request's client has gone or
// StartDeadline has passed since it began (process/start_watch.h).
http::Reply handle_start(const StartParams& params, const http::RequestLife& life = {});

// Ends the program, the child and every process of its job (exit code 1),
// and waits until none is left and its output is in the ring. Empty body.
http::Reply handle_stop();

// The log ring's entries, joined, with Content-Type "text/plain".
http::Reply handle_logs();

}  // namespace service::hub::control
