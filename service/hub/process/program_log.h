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
// left out and counted. Any local client can ask for a refusal cheaply, and
// the events of the program's life are kept apart from them, so that a
// flood of refusals never hides those.
inline constexpr unsigned RefusalsPerSecond = 10;

// Lifecycle events (a program started, stopped, or ended by itself) written
// in one minute before the rest of that minute's are folded into one
// summary. A client that repeats `start` causes two a launch, as fast as
// launches go, which would roll the Application log over; twenty a minute
// is ten launches with their stops, more than anyone starts the program by
// hand. The first start and the first stop of each minute are always
// written in full. Adoption's events come once per start of the service and
// are always written.
inline constexpr unsigned LifecycleEventsPerMinute = 20;

// The lifecycle events folded into one summary: how many, and when the
// first and the last came (a monotonic clock).
struct FoldedLifecycle {
    std::uint64_t started = 0;
    std::uint64_t stopped = 0;  // stopped, or ended by itself
    std::uint64_t first_ms = 0;
    std::uint64_t last_ms = 0;

    bool empty() const { return started + stopped == 0; }
};

// One minute's lifecycle events, the minute starting with its first event.
struct LifecycleWindow {
    std::uint64_t window_start_ms = 0;
    unsigned written = 0;
    bool started = false;
    bool wrote_start = false;
    bool wrote_stop = false;
    FoldedLifecycle folded;
};

// One second's count of refused starts, the second starting with its first
// refusal.
struct RefusalWindow {
    std::uint64_t window_start_ms = 0;
    unsigned written = 0;
    std::uint64_t left_out = 0;
    bool started = false;
};

struct EventBudget {
    RefusalWindow refusals;
    LifecycleWindow lifecycle;
};

struct EventAdmission {
    bool write = false;
    // Events left out in the second that has just ended; written as one
    // event before this one.
    std::uint64_t left_out_before = 0;
    // Lifecycle events folded in the minute that has just ended; written as
    // one summary before this one.
    FoldedLifecycle folded_before;
};

// Whether `event` at `now_ms` (a monotonic clock) may be written: a refusal
// within its second's budget, a lifecycle event within its minute's (or the
// first start or stop of the minute), any other event always. What was left
// out in a second or a minute that has ended comes with the next event of
// any kind.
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
// "Program events folded: 30 starts and 29 stops from 2026-12-18 04:50:01
// to 2026-12-18 04:50:59 UTC, more than 20 in one minute." The times are
// milliseconds since 1970-01-01 UTC.
std::string folded_event_text(const FoldedLifecycle& folded, std::uint64_t first_utc_ms, std::uint64_t last_utc_ms);
// "2026-12-18 04:50:01": milliseconds since 1970-01-01 UTC, to the second.
std::string utc_text(std::uint64_t utc_ms);

}  // namespace service::hub::process
