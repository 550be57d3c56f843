#pragma once
// The program's lifetime in the Application log, under the service's event
// source and message table; refused starts at most RefusalsPerSecond a
// second, every other event always (program_log.h).

#include "service/hub/event_source.h"
#include "service/hub/process/program_log.h"

#include <mutex>
#include <string_view>

namespace service::hub::process {

// The refusals' budget of one log, and the order of its events.
struct ProgramEvents {
    // The event source they are written under: the service's own; a test's
    // own in tests, so that they never appear as the service's.
    const wchar_t* source = EventSource;
    std::mutex mutex;
    EventBudget refusals;
};

// The service's own log of program events.
ProgramEvents& service_events();

// Writes `text` as `event`, unless it is a refusal and the second's budget
// is spent; the first event after a second in which refusals were left out
// is preceded by one that counts them. A failure to write is ignored: the
// log is for administrators, and no request fails for it.
void report_program_event(ProgramEvents& events, ProgramEvent event, std::string_view text);

}  // namespace service::hub::process
