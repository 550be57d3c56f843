#include "service/hub/process/child_slot.h"

#include "service/hub/process/adoption.h"
#include "service/hub/process/program_events.h"
#include "win/process.h"
#include "win/result.h"

#include <utility>
#include <variant>
#include <vector>

namespace service::hub::process {
namespace {

std::vector<ProcessExitText> exit_texts(const std::vector<ProcessExit>& exits) {
    std::vector<ProcessExitText> texts;
    for (const ProcessExit& exit : exits) texts.push_back({exit.id, exit.exit_code});
    return texts;
}

// The watch's thread: reports the end of the child's first process, unless
// a stop made that end or the watch is released first.
DWORD WINAPI report_end(void* context) noexcept {
    auto& state = *static_cast<EndWatchState*>(context);
    const HANDLE waits[] = {state.process, state.cancel.get()};
    if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) return 0;
    if (state.settled.exchange(true)) return 0;  // a stop made this end, and reports it
    DWORD code = 0;
    if (!GetExitCodeProcess(state.process, &code)) return 0;
    try {
        report_program_event(*state.events, ProgramEvent::Ended, ended_event_text({state.process_id, code}));
    } catch (...) {
        // An event that cannot be put together for want of memory is lost;
        // the program's end is no less handled by the next stop.
    }
    return 0;
}

// Watches for the end of `child`'s first process. Without a watch (no
// memory, event or thread for it) the program runs as before; only the event
// of an end by itself is missing.
void watch_for_end(ChildProcess& child, ProgramEvents& events) noexcept {
    std::unique_ptr<EndWatchState> state;
    try {
        state = std::make_unique<EndWatchState>();
    } catch (...) {
        return;
    }
    state->process_id = GetProcessId(child.process.get());
    state->process = child.process.get();
    state->cancel.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    state->events = &events;
    if (!state->cancel) return;
    win::OwnedHandle thread(CreateThread(nullptr, 0, report_end, state.get(), 0, nullptr));
    if (!thread) return;
    child.watch.state = std::move(state);
    child.watch.thread = std::move(thread);
}

void end_child(ChildProcess child, StopCause cause, ProgramEvents& events) {
    // Claimed here, so that the watch does not report as an end by itself
    // the end that this stop makes; it may have reported one already.
    if (child.watch.state) static_cast<void>(child.watch.state->settled.exchange(true));
    // Those still running are the ones the stop ends; without their list
    // (no memory for it) the stop goes on, and only its event names none.
    std::vector<JobProcess> running;
    try {
        running = job_processes(child.job);
    } catch (...) {
        running.clear();
    }
    if (!end_job(child.job)) {
        // Outcome ignored: a stop ends what it can and never fails.
        static_cast<void>(win::terminate_and_wait(child.process.get(), 1));
    }
    // The program's processes are gone, and what they wrote is in the pipe.
    stop_capture(child.capture);
    if (child.record) forget_adoption_record(*child.record);
    try {
        report_program_event(events, ProgramEvent::Stopped, stop_event_text(cause, exit_texts(exits_of(running))));
    } catch (...) {
        // The stop is made whether or not its event can be put together.
    }
    // `child` goes out of scope here and closes every handle it holds.
}

std::vector<std::uint32_t> ids_of(const std::vector<JobProcess>& processes) {
    std::vector<std::uint32_t> ids;
    for (const JobProcess& process : processes) ids.push_back(process.id);
    return ids;
}

// The event that tells what an earlier instance's record led to, except an
// adoption; none for an empty record.
void report_unadopted(const RecordedProgram& found, ProgramEvents& events) {
    if (const auto* ended = std::get_if<RecordedProgramEnded>(&found)) {
        report_program_event(events, ProgramEvent::Ended, unadopted_end_event_text(ended->process_id));
    } else if (const auto* mismatch = std::get_if<RecordMismatch>(&found)) {
        report_program_event(events, ProgramEvent::NotAdopted, no_adoption_event_text(mismatch->why));
    } else if (const auto* kept = std::get_if<RecordKept>(&found)) {
        report_program_event(events, ProgramEvent::NotAdopted, record_kept_event_text(kept->why));
    } else if (const auto* unfinished = std::get_if<UnfinishedLaunchEnded>(&found)) {
        report_program_event(events, ProgramEvent::NotAdopted,
                             unfinished_launch_event_text(unfinished->process_id, exit_texts(unfinished->exits)));
    }
}

}  // namespace

ChildSlot& ChildSlot::process_wide() {
    static ChildSlot slot;
    return slot;
}

ChildSlot::Lock ChildSlot::lock() {
    base::PriorityMutex& mutex = process_wide().mutex_;
    mutex.lock();
    return Lock(mutex, std::adopt_lock);
}

ChildSlot::Lock ChildSlot::lock_first() {
    base::PriorityMutex& mutex = process_wide().mutex_;
    mutex.lock_first();
    return Lock(mutex, std::adopt_lock);
}

base::PriorityMutex::FirstInLine ChildSlot::first_in_line() {
    return base::PriorityMutex::FirstInLine(process_wide().mutex_);
}

void ChildSlot::stop(Lock&, StopCause cause) {
    ChildSlot& slot = process_wide();
    std::optional<ChildProcess> child = std::exchange(slot.child_, std::nullopt);
    if (child) end_child(std::move(*child), cause, service_events());
}

void ChildSlot::store(Lock&, ChildProcess child) noexcept { process_wide().hold(std::move(child)); }

const LaunchRecording& ChildSlot::recording(Lock&) { return process_wide().recording_; }

void ChildSlot::hold(ChildProcess child) noexcept {
    watch_for_end(child, service_events());
    child_ = std::move(child);
}

void ChildSlot::adopt_recorded_program(Lock&, const RecordStore& store) {
    RecordedProgram found = find_recorded_program(store);
    auto* child = std::get_if<ChildProcess>(&found);
    if (!child) {
        report_unadopted(found, service_events());
        return;
    }
    // It reads on from the pipe that the program's process kept open.
    if (child->stderr_pipe) child->capture = start_capture(std::move(child->stderr_pipe));
    // Held first: an event that cannot be put together for want of memory
    // must not cost the slot its program, or the next start would run a
    // second one beside it.
    ChildSlot& slot = process_wide();
    slot.hold(std::move(*child));
    try {
        report_program_event(service_events(), ProgramEvent::Adopted,
                             adoption_event_text(ids_of(job_processes(slot.child_->job))));
    } catch (...) {
        // The adoption stands without its event.
    }
}

void ChildSlot::close(Lock&) { process_wide().closed_ = true; }

bool ChildSlot::closed(Lock&) { return process_wide().closed_; }

}  // namespace service::hub::process
