#include "service/hub/process/program.h"

#include "service/hub/process/capture.h"
#include "service/hub/process/child_slot.h"
#include "service/hub/process/launch.h"
#include "service/hub/process/launch_policy.h"
#include "service/hub/process/log_ring.h"
#include "service/hub/process/verify.h"

namespace service::hub::process {

namespace {

base::Status<std::string> start_verified(std::string_view path, std::string_view arg) {
    Verdict verdict = verify_launch_target(path);
    if (!verdict.ok()) return std::move(verdict.error().message);
    win::OwnedFile verified = std::move(verdict.value().file);
    // Refused like a wrong digest: before the running child is stopped, and
    // nothing enters the log ring.
    if (auto refused = launch_refusal(path, arg, verified.get())) return std::move(*refused);

    // Held from the stop of the previous child through the store of the new
    // one: an overlapping start waits here instead of launching a child that
    // the slot could not hold.
    ChildSlot::Lock held = ChildSlot::lock();
    ChildSlot::stop(held, StopCause::Replacement);
    LaunchResult launched = launch_child(path, arg, std::move(verified));
    if (!launched.ok()) {
        push_log(launched.error().text);
        return std::move(launched.error().text);
    }
    ChildProcess& child = launched.value();
    child.capture = start_capture(std::move(child.stderr_pipe));
    ChildSlot::report(ProgramEvent::Started, launch_event_text(path, GetProcessId(child.process.get()), arg.size()));
    ChildSlot::store(held, std::move(child));
    return std::nullopt;
}

}  // namespace

base::Status<std::string> start_program(std::string_view path, std::string_view arg) {
    base::Status<std::string> refused = start_verified(path, arg);
    if (refused) ChildSlot::report(ProgramEvent::StartRefused, refusal_event_text(*refused));
    return refused;
}

void stop_program() { ChildSlot::stop(StopCause::StopRequest); }

void adopt_program() { ChildSlot::adopt_recorded_program(); }

}  // namespace service::hub::process
