/*
 * Decides which program events are written to the log and builds the texts of those events.
 * admit_event is given the time and a budget that keeps two windows, one for refused starts and
 * one for starts and stops; it answers whether to write the event and hands over the counts of
 * earlier ones that were held back. The text functions below it keep no state. Nothing here takes
 * a lock, so calls that share a budget must be serialized by the caller.
 */
#include "service/hub/process/program_log.h"

#include <chrono>
#include <utility>

namespace service::hub::process {

namespace {

constexpr std::uint64_t WindowMilliseconds = 1000;
constexpr std::uint64_t LifecycleWindowMilliseconds = 60'000;

bool is_lifecycle(ProgramEvent event) {
    return event == ProgramEvent::Started || event == ProgramEvent::Stopped || event == ProgramEvent::Ended;
}

// Folds the event, unless the minute's budget has room or it is the
// minute's first of its kind.
bool admit_lifecycle(LifecycleWindow& window, ProgramEvent event, std::uint64_t now_ms) {
    // A minute runs from the first start or stop that opens it, not from a clock's full minute.
    // The reset also empties `folded`, so admit_event has to take those counts out before it calls
    // this.
    if (!window.started || now_ms - window.window_start_ms >= LifecycleWindowMilliseconds)
        window = LifecycleWindow{now_ms, 0, true, false, false, {}};
    const bool start = event == ProgramEvent::Started;
    // Stopped and Ended share one flag and one counter: both are stops here.
    bool& wrote_kind = start ? window.wrote_start : window.wrote_stop;
    // The second condition lets an event through after the budget is spent: if starts alone used
    // it up, the minute's first stop is still written, and the next stop is folded.
    if (window.written < LifecycleEventsPerMinute || !wrote_kind) {
        ++window.written;
        wrote_kind = true;
        return true;
    }
    FoldedLifecycle& folded = window.folded;
    // Tested before the counter below is raised, so that only the first folded event sets the
    // beginning of the span.
    if (folded.empty()) folded.first_ms = now_ms;
    folded.last_ms = now_ms;
    ++(start ? folded.started : folded.stopped);
    return false;
}

// `value` must be below 100: 7 gives "07", 42 gives "42".
std::string two_digits(unsigned value) {
    return std::string{static_cast<char>('0' + value / 10), static_cast<char>('0' + value % 10)};
}

std::string counted(std::uint64_t n, std::string_view one, std::string_view many) {
    return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

// The list has no full stop of its own; the callers end the sentence.
std::string exit_list(std::span<const ProcessExitText> exits) {
    if (exits.empty()) return "no process was running";
    std::string list;
    for (const ProcessExitText& exit : exits) {
        if (!list.empty()) list += ", ";
        list += "process " + std::to_string(exit.id) + " exit code " + std::to_string(exit.exit_code);
    }
    return list;
}

}  // namespace

EventAdmission admit_event(EventBudget& budget, ProgramEvent event, std::uint64_t now_ms) {
    EventAdmission admission;
    RefusalWindow& refusals = budget.refusals;
    // With a window opened at 5000, a refusal at 5999 still counts in it and one at 6000 opens the
    // next.
    const bool second_over = !refusals.started || now_ms - refusals.window_start_ms >= WindowMilliseconds;
    // An event of any kind collects the count, and the exchange leaves zero behind, so it is
    // reported once even though only a refusal restarts the window.
    if (second_over) admission.left_out_before = std::exchange(refusals.left_out, 0);
    LifecycleWindow& lifecycle = budget.lifecycle;
    // Must come before admit_lifecycle, which overwrites the expired window together with its
    // counts.
    if (lifecycle.started && now_ms - lifecycle.window_start_ms >= LifecycleWindowMilliseconds)
        admission.folded_before = std::exchange(lifecycle.folded, FoldedLifecycle{});
    if (is_lifecycle(event)) {
        admission.write = admit_lifecycle(lifecycle, event, now_ms);
        return admission;
    }
    if (event != ProgramEvent::StartRefused) {
        admission.write = true;
        return admission;
    }
    if (second_over) refusals = RefusalWindow{now_ms, 0, 0, true};
    if (refusals.written < RefusalsPerSecond) {
        ++refusals.written;
        admission.write = true;
    } else {
        ++refusals.left_out;
    }
    return admission;
}

// The argument appears only by its length in bytes, never by its text.
std::string launch_event_text(std::string_view path, std::uint32_t process_id, std::size_t arg_length) {
    return "Program started: " + std::string(path) + ", process id " + std::to_string(process_id) + ", argument of " +
           std::to_string(arg_length) + (arg_length == 1 ? " byte." : " bytes.");
}

std::string refusal_event_text(std::string_view reply) { return "Start refused: " + std::string(reply); }

std::string stop_event_text(StopCause cause, std::span<const ProcessExitText> exits) {
    const std::string_view lead =
        cause == StopCause::StopRequest ? "Program stopped by a stop request: " : "Program stopped for a new start: ";
    return std::string(lead) + exit_list(exits) + ".";
}

// The span covers the by-value parameter, which outlives the call that reads it.
std::string ended_event_text(ProcessExitText exit) { return "Program ended by itself: " + exit_list({&exit, 1}) + "."; }

std::string adoption_event_text(std::span<const std::uint32_t> process_ids) {
    std::string ids;
    for (std::uint32_t id : process_ids) {
        if (!ids.empty()) ids += ", ";
        ids += std::to_string(id);
    }
    return "Program of an earlier instance of the service adopted: process ids " + ids + ".";
}

std::string no_adoption_event_text(std::string_view why) { return "No program adopted: " + std::string(why) + "."; }

std::string unadopted_end_event_text(std::uint32_t process_id) {
    return "Program of an earlier instance of the service ended while the service was not running: process " +
           std::to_string(process_id) + ".";
}

std::string unrecorded_event_text(std::uint32_t process_id, std::string_view why) {
    return "Program started, but it cannot be found again after a restart of the service, so it ends with the "
           "service: process " +
           std::to_string(process_id) + ", " + std::string(why) + ".";
}

std::string unfinished_launch_event_text(std::uint32_t process_id, std::span<const ProcessExitText> exits) {
    return "No program adopted: the recorded process " + std::to_string(process_id) +
           " was never confirmed as started (its launch did not finish); it was ended: " + exit_list(exits) + ".";
}

std::string record_kept_event_text(std::string_view why) {
    return "Program of an earlier instance of the service not adopted, its record kept: " + std::string(why) + ".";
}

// Only the counts are read from `folded`; the caller passes both ends of the span as UTC
// milliseconds.
std::string folded_event_text(const FoldedLifecycle& folded, std::uint64_t first_utc_ms, std::uint64_t last_utc_ms) {
    return "Program events folded: " + counted(folded.started, "start", "starts") + " and " +
           counted(folded.stopped, "stop", "stops") + " from " + utc_text(first_utc_ms) + " to " +
           utc_text(last_utc_ms) + " UTC, more than " + std::to_string(LifecycleEventsPerMinute) + " in one minute.";
}

// Counts from 1970-01-01 and drops the milliseconds: 90'061'001 is one day, one hour, one minute
// and one second, so it gives "1970-01-02 01:01:01".
std::string utc_text(std::uint64_t utc_ms) {
    using namespace std::chrono;
    const sys_time<milliseconds> at{milliseconds(utc_ms)};
    const sys_days day = floor<days>(at);
    const year_month_day date(day);
    const hh_mm_ss time(floor<seconds>(at - day));
    return std::to_string(static_cast<int>(date.year())) + "-" + two_digits(static_cast<unsigned>(date.month())) + "-" +
           two_digits(static_cast<unsigned>(date.day())) + " " +
           two_digits(static_cast<unsigned>(time.hours().count())) + ":" +
           two_digits(static_cast<unsigned>(time.minutes().count())) + ":" +
           two_digits(static_cast<unsigned>(time.seconds().count()));
}

std::string left_out_event_text(std::uint64_t left_out) {
    return std::to_string(left_out) + " refused starts left out of the log: more than " +
           std::to_string(RefusalsPerSecond) + " in one second.";
}

}  // namespace service::hub::process
