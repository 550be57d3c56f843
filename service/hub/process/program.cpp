#include "service/hub/process/program.h"

#include "service/hub/process/capture.h"
#include "service/hub/process/child_slot.h"
#include "service/hub/process/launch.h"
#include "service/hub/process/launch_policy.h"
#include "service/hub/process/log_ring.h"
#include "service/hub/process/verify.h"

namespace service::hub::process {

base::Status<std::string> start_program(std::string_view path, std::string_view arg) {
    Verdict verdict = verify_launch_target(path);
    if (!verdict.ok()) return std::move(verdict.error().message);
    win::OwnedFile verified = std::move(verdict.value().file);
    // Refused like a wrong digest: before the running child is stopped, and
    // nothing enters the log ring.
    if (auto refused = launch_refusal(path, arg, verified.get())) return std::move(*refused);

    // Held from the stop of the previous child through the store of the new
    // one: an overlapping start waits here instead of launching a child that
    // the slot could not hold.
    SlotLock held = lock_child_slot();
    stop_child(held);
    LaunchResult launched = launch_child(path, arg, std::move(verified));
    if (!launched.ok()) {
        push_log(launched.error().text);
        return std::move(launched.error().text);
    }
    ChildProcess& child = launched.value();
    child.capture = start_capture(std::move(child.stderr_pipe));
    store_child(held, std::move(child));
    return std::nullopt;
}

void stop_program() { stop_child(); }

}  // namespace service::hub::process
