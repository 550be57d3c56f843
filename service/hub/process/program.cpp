#include "service/hub/process/program.h"

#include "service/hub/process/capture.h"
#include "service/hub/process/child_slot.h"
#include "service/hub/process/launch.h"
#include "service/hub/process/launch_policy.h"
#include "service/hub/process/log_ring.h"
#include "service/hub/process/program_events.h"
#include "service/hub/process/record_store.h"
#include "service/hub/process/request.h"
#include "service/hub/process/verify.h"
#include "win/utf.h"

#include <condition_variable>
#include <mutex>

namespace service::hub::process {
namespace {

constexpr std::string_view ServiceEndingText = "The service is stopping: no program is started.";

constexpr std::string_view ClientGoneText = "The program is not started: its client has gone.";

// Stops (and the service's end) waiting for the slot's lock. The lock lets
// any of its waiters have it next, so a stop could lose it to one queued
// start after another; a start that has verified its file lets every stop
// that waits go first, and a stop then waits for no more than the launch
// under way.
struct StopsWaiting {
    std::mutex mutex;
    std::condition_variable none_left;
    unsigned count = 0;
};

StopsWaiting& stops_waiting() {
    static StopsWaiting stops;
    return stops;
}

// Counts a stop as waiting for as long as it lives: from before it asks for
// the slot's lock to after it has let it go.
class StopTurn {
public:
    StopTurn() {
        const std::lock_guard lock(stops_.mutex);
        ++stops_.count;
    }
    StopTurn(const StopTurn&) = delete;
    StopTurn& operator=(const StopTurn&) = delete;
    ~StopTurn() {
        const std::lock_guard lock(stops_.mutex);
        if (--stops_.count == 0) stops_.none_left.notify_all();
    }

private:
    StopsWaiting& stops_ = stops_waiting();
};

void let_stops_go_first() {
    StopsWaiting& stops = stops_waiting();
    std::unique_lock lock(stops.mutex);
    stops.none_left.wait(lock, [&] { return stops.count == 0; });
}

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

base::Status<std::string> start_verified(std::string_view path, std::string_view arg, const StartWatch& watch) {
    auto request = start_request(path, arg);
    if (!request.ok()) return std::move(request.error().text);
    auto verified = verify_launch_target(request.value(), watch);
    if (!verified.ok()) return std::move(verified.error().text);
    VerifiedTarget& target = verified.value();
    // Refused like a wrong digest: before the running child is stopped, and
    // nothing enters the log ring.
    if (auto refused = launch_refusal(request.value(), target)) return std::move(refused->text);

    // Held from the stop of the previous child through the store of the new
    // one: an overlapping start waits here instead of launching a child that
    // the slot could not hold, and the service's end waits here for the
    // launch under way.
    let_stops_go_first();
    ChildSlot::Lock held = ChildSlot::lock();
    if (ChildSlot::closed(held)) return std::string(ServiceEndingText);
    // Nobody would learn of a program started for a client that has gone,
    // nor be able to tell why theirs was replaced.
    if (watch.client_gone()) return std::string(ClientGoneText);
    ChildSlot::stop(held, StopCause::Replacement);
    // Recorded in the installation's key, so that the next instance of the
    // service finds the program again.
    LaunchResult launched = launch_child(request.value(), std::move(target), LaunchRecording{machine_record_store()});
    if (!launched.ok()) {
        // A failure of the launch itself, after the stop: the ring tells it
        // too, since the child that ran before is gone.
        push_log(launched.error().text);
        return std::move(launched.error().text);
    }
    ChildProcess& child = launched.value().child;
    child.capture = start_capture(std::move(child.stderr_pipe));
    const DWORD id = GetProcessId(child.process.get());
    report_program_event(service_events(), ProgramEvent::Started, launch_event_text(path, id, arg.size()));
    if (const auto& why = launched.value().unrecorded) {
        report_program_event(service_events(), ProgramEvent::NotAdopted, unrecorded_event_text(id, *why));
    }
    ChildSlot::store(held, std::move(child));
    return std::nullopt;
}

}  // namespace

base::Status<std::string> start_program(std::string_view path, std::string_view arg, const StartWatch& watch) {
    base::Status<std::string> refused = start_verified(path, arg, watch);
    if (refused) report_program_event(service_events(), ProgramEvent::StartRefused, refusal_event_text(*refused));
    return refused;
}

void stop_program() {
    const StopTurn turn;
    ChildSlot::Lock held = ChildSlot::lock();
    ChildSlot::stop(held, StopCause::StopRequest);
}

void adopt_program() {
    ChildSlot::Lock held = ChildSlot::lock();
    ChildSlot::adopt_recorded_program(held, machine_record_store());
}

void end_launches() {
    const StopTurn turn;
    ChildSlot::Lock held = ChildSlot::lock();
    ChildSlot::close(held);
}

}  // namespace service::hub::process
