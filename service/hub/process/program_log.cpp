#include "service/hub/process/program_log.h"

#include <utility>

namespace service::hub::process {

namespace {

constexpr std::uint64_t WindowMilliseconds = 1000;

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
    const bool second_over = !budget.started || now_ms - budget.window_start_ms >= WindowMilliseconds;
    if (second_over) {
        admission.left_out_before = std::exchange(budget.left_out, 0);
    }
    if (event != ProgramEvent::StartRefused) {
        admission.write = true;
        return admission;
    }
    if (second_over) budget = EventBudget{now_ms, 0, 0, true};
    if (budget.written < RefusalsPerSecond) {
        ++budget.written;
        admission.write = true;
    } else {
        ++budget.left_out;
    }
    return admission;
}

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

std::string left_out_event_text(std::uint64_t left_out) {
    return std::to_string(left_out) + " refused starts left out of the log: more than " +
           std::to_string(RefusalsPerSecond) + " in one second.";
}

}  // namespace service::hub::process
