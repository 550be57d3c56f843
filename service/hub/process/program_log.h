#pragma once
// The program's lifetime as the Application log tells it: the texts of its
// events, and the budget that keeps a flood of requests from flooding the
// log. Free of <windows.h>, so that both are tested natively.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace service::hub::process {

// What the log tells of the program's lifetime.
enum class ProgramEvent { Started, StartRefused, Stopped, Ended, Adopted, NotAdopted };

// Refused starts written in one second before the rest of that second's are
// left out and counted. Any local client can ask for a refusal cheaply; the
// other events come only with a launch, a stop or a start of the service,
// whose own cost bounds their rate, and are always written, so that a flood
// of refusals never hides them.
inline constexpr unsigned RefusalsPerSecond = 10;

// One second's count of refused starts, the second starting with its first
// refusal.
struct EventBudget {
    std::uint64_t window_start_ms = 0;
    unsigned written = 0;
    std::uint64_t left_out = 0;
    bool started = false;
};

struct EventAdmission {
    bool write = false;
    // Events left out in the second that has just ended; written as one
    // event before this one.
    std::uint64_t left_out_before = 0;
};

// Whether `event` at `now_ms` (a monotonic clock) may be written: any event
// but a refusal always is. The count of refusals left out in a second that
// has ended comes with the next event of any kind.
EventAdmission admit_event(EventBudget& budget, ProgramEvent event, std::uint64_t now_ms);

struct ProcessExitText {
    std::uint32_t id = 0;
    std::uint32_t exit_code = 0;
};

enum class StopCause { StopRequest, Replacement };

// "Program started: <path>, process id <id>, argument of <n> bytes." The
// argument itself is never written: it may hold a secret, and any
// authenticated user can read the Application log.
std::string launch_event_text(std::string_view path, std::uint32_t process_id, std::size_t arg_length);
// "Start refused: <the reply's text>"
std::string refusal_event_text(std::string_view reply);
// "Program stopped by a stop request: process 12 exit code 1, ..." or
// "Program stopped for a new start: ..."; "no process was running" when the
// list is empty.
std::string stop_event_text(StopCause cause, std::span<const ProcessExitText> exits);
// "Program ended by itself: process 12 exit code 0."
std::string ended_event_text(ProcessExitText exit);
// "Program of an earlier instance of the service adopted: process ids 12, 14."
std::string adoption_event_text(std::span<const std::uint32_t> process_ids);
// "No program adopted: <why>."
std::string no_adoption_event_text(std::string_view why);
// "Program of an earlier instance of the service ended while the service was
// not running: process 12."
std::string unadopted_end_event_text(std::uint32_t process_id);
// "Program started, but it cannot be found again after a restart of the
// service, so it ends with the service: process 12, <why>."
std::string unrecorded_event_text(std::uint32_t process_id, std::string_view why);
// "No program adopted: the recorded process 12 was never confirmed as
// started (its launch did not finish); it was ended: process 12 exit code 1."
std::string unfinished_launch_event_text(std::uint32_t process_id, std::span<const ProcessExitText> exits);
// "Program of an earlier instance of the service not adopted, its record
// kept: <why>."
std::string record_kept_event_text(std::string_view why);
// "<n> refused starts left out of the log: more than 10 in one second."
std::string left_out_event_text(std::uint64_t left_out);

}  // namespace service::hub::process
