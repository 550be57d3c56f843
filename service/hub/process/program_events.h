#pragma once
// The program's lifetime in the Application log, under the event source and
// message table of the service's fatal reports, at most EventsPerSecond
// events a second (program_log.h).

#include "service/hub/process/program_log.h"

#include <mutex>
#include <string_view>

namespace service::hub::process {

enum class ProgramEvent { Started, StartRefused, Stopped, Ended, Adopted, NotAdopted };

// The budget that all of one process's program events share.
struct ProgramEvents {
    std::mutex mutex;
    EventBudget budget;
};

// Writes `text` as `event`, unless the second's budget is spent; the first
// event after a second in which some were left out is preceded by one that
// counts them. A failure to write is ignored: the log is for administrators,
// and no request fails for it.
void report_program_event(ProgramEvents& events, ProgramEvent event, std::string_view text);

}  // namespace service::hub::process
