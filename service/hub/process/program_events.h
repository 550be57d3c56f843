#pragma once
// The program's lifetime in the Application log, under the service's event
// source and message table; refused starts at most RefusalsPerSecond a
// second, starts and stops at most LifecycleEventsPerMinute a minute, every
// other event always (program_log.h).

#include "service/hub/process/program_log.h"

#include <mutex>
#include <string_view>

namespace service::hub::process {

// The budget of one log, and the order of its events.
struct ProgramEvents {
    std::mutex mutex;
    EventBudget budget;
};

// The service's own log of program events.
ProgramEvents& service_events();

// Writes `text` as `event`, unless its budget is spent (admit_event); the
// first event after a second in which refusals were left out is preceded by
// one that counts them, and the first after a minute in which starts and
// stops were folded by their summary. A failure to write is ignored: the
// log is for administrators, and no request fails for it.
void report_program_event(ProgramEvents& events, ProgramEvent event, std::string_view text);

}  // namespace service::hub::process
