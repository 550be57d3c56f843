#include "service/hub/process/program.h"

#include "service/hub/process/capture.h"
#include "service/hub/process/child_slot.h"
#include "service/hub/process/launch.h"
#include "service/hub/process/launch_policy.h"
#include "service/hub/process/log_ring.h"
#include "service/hub/process/program_events.h"
#include "service/hub/process/request.h"
#include "service/hub/process/verify.h"
#include "win/utf.h"

namespace service::hub::process {
namespace {

constexpr std::string_view ServiceEndingText = "The service is stopping: no program is started.";

constexpr std::string_view ClientGoneText = "The program is not started: its client has gone.";

bool has_nul(std::wstring_view text) { return text.find(L'\0') != std::wstring_view::npos; }

// The client's texts as the wide calls take them, converted here once. The
// control layer's JSON reader refuses ill-formed UTF-8 and lone surrogates,
// so no request through it fails here; a caller that skips it gets the
// conversion's failure, before anything is opened or stopped.
StartStep<StartRequest> start_request(std::string_view path, std::string_view arg) {
    auto wide_path = win::utf8_to_wide(path);
    auto wide_arg = win::utf8_to_wide(arg);
    if (!wide_path || !wide_arg)
        return as_start_failure(win::Failure{"MultiByteToWideChar", ERROR_NO_UNICODE_TRANSLATION});
    const bool path_has_nul = has_nul(*wide_path);
    const bool arg_has_nul = has_nul(*wide_arg);
    return StartRequest{std::move(*wide_path), std::move(*wide_arg), path_has_nul, arg_has_nul};
}

// The events of a launch whose program the slot holds. An event that cannot
// be put together for want of memory is lost; the launch stands.
void report_launch(std::string_view path, DWORD id, std::size_t arg_size,
                   const std::optional<std::string>& unrecorded) noexcept {
    try {
        report_program_event(service_events(), ProgramEvent::Started, launch_event_text(path, id, arg_size));
        if (unrecorded) report_program_event(service_events(), ProgramEvent::NotAdopted, unrecorded_event_text(id, *unrecorded));
    } catch (...) {
        // Only allocation throws here.
    }
}

base::Status<std::string> start_verified(std::string_view path, std::string_view arg, const StartWatch& watch) {
    auto request = start_request(path, arg);
    if (!request.ok()) return std::move(request.error().text);
    auto verified = verify_launch_target(request.value(), watch);
    if (!verified.ok()) return std::move(verified.error().text);
    VerifiedTarget& target = verified.value();
    // Refused like a wrong digest: before the running child is stopped, and
    // nothing enters the log ring.
    if (auto refused = launch_refusal(request.value(), target)) return std::move(refused->text);

    // What the new program's capture needs of the heap is taken before
    // anything is stopped or launched: once the program runs, nothing may
    // fail before the slot holds it, or it would run on outside the slot and
    // the next start would launch a second one beside it.
    Capture capture = prepare_capture();
    // Held from the stop of the previous child through the store of the new
    // one: an overlapping start waits here instead of launching a child that
    // the slot could not hold, and the service's end waits here for the
    // launch under way. Every stop that waits has the slot before this
    // start, so that a stop waits for the one launch under way at most.
    ChildSlot::Lock held = ChildSlot::lock();
    if (ChildSlot::closed(held)) return std::string(ServiceEndingText);
    // Nobody would learn of a program started for a client that has gone,
    // nor be able to tell why theirs was replaced.
    if (watch.client_gone()) return std::string(ClientGoneText);
    ChildSlot::stop(held, StopCause::Replacement);
    // Recorded where the slot says (the installation's key), so that the
    // next instance of the service finds the program again.
    LaunchResult launched = launch_child(request.value(), std::move(target), ChildSlot::recording(held));
    if (!launched.ok()) {
        // A failure of the launch itself, after the stop: the ring tells it
        // too, since the child that ran before is gone.
        push_log(launched.error().text);
        return std::move(launched.error().text);
    }
    Launched& result = launched.value();
    const DWORD id = GetProcessId(result.child.process.get());
    begin_capture(capture, std::move(result.child.stderr_pipe));
    result.child.capture = std::move(capture);
    ChildSlot::store(held, std::move(result.child));
    report_launch(path, id, arg.size(), result.unrecorded);
    return std::nullopt;
}

}  // namespace

base::Status<std::string> start_program(std::string_view path, std::string_view arg, const StartWatch& watch) {
    base::Status<std::string> refused = start_verified(path, arg, watch);
    if (refused) report_program_event(service_events(), ProgramEvent::StartRefused, refusal_event_text(*refused));
    return refused;
}

void stop_program() {
    ChildSlot::Lock held = ChildSlot::lock_first();
    ChildSlot::stop(held, StopCause::StopRequest);
}

struct StopsQueued::Place {
    base::PriorityMutex::FirstInLine in_line = ChildSlot::first_in_line();
};

StopsQueued::StopsQueued() : place_(std::make_unique<Place>()) {}

StopsQueued::~StopsQueued() = default;

void adopt_program() {
    ChildSlot::Lock held = ChildSlot::lock();
    ChildSlot::adopt_recorded_program(held, ChildSlot::recording(held).store);
}

void end_launches() {
    ChildSlot::Lock held = ChildSlot::lock_first();
    ChildSlot::close(held);
}

}  // namespace service::hub::process
