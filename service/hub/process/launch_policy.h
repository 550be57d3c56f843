#pragma once
// What a verified program must also be before it is started, checked after
// its digest and before anything changes (the running child is not touched
// and nothing enters the log ring): it lies in folders only trusted
// accounts can change, a program image is not named as a batch script, and
// its command line reaches a program that reads it in the ANSI code page as
// it was written.

#include "service/hub/process/failure.h"
#include "service/hub/process/request.h"
#include "service/hub/process/verify.h"

namespace service::hub::process {

// Nothing when the start may go on; otherwise the refusal. The folders that
// were checked stay open in `target` until it is released.
StartStatus launch_refusal(const StartRequest& request, VerifiedTarget& target);

}  // namespace service::hub::process
