#include "service/hub/process/program_log.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace service::hub::process {
namespace {

constexpr ProgramEvent R = ProgramEvent::StartRefused;
constexpr ProgramEvent S = ProgramEvent::Started;
constexpr ProgramEvent T = ProgramEvent::Stopped;

struct BudgetCase {
    const char* why;
    std::vector<std::uint64_t> times_ms;  // one event at each
    std::vector<ProgramEvent> events;     // empty: refusals only
    std::vector<bool> written;
    std::vector<std::uint64_t> left_out_before;
};

// Ten refusals in the second that starts with the first, the rest counted
// and told with the first event of a later second; every other event is
// written whatever the refusals have spent.
const BudgetCase BudgetCases[] = {
    {"ten in one second are all written",
     {0, 1, 2, 3, 4, 5, 6, 7, 8, 999},
     {},
     {true, true, true, true, true, true, true, true, true, true},
     {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    {"the eleventh and twelfth are left out and counted a second later",
     {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 500, 1000},
     {},
     {true, true, true, true, true, true, true, true, true, true, false, false, true},
     {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}},
    {"the second starts with its first event, not on a fixed grid",
     {500, 500, 500, 500, 500, 500, 500, 500, 500, 500, 1400, 1500},
     {},
     {true, true, true, true, true, true, true, true, true, true, false, true},
     {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
    {"a quiet gap reports the count once, then nothing more",
     {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 60000, 60001},
     {},
     {true, true, true, true, true, true, true, true, true, true, false, true, true},
     {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}},
    {"a burst of refusals leaves a start and a stop in the same second written",
     {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4},
     {R, R, R, R, R, R, R, R, R, R, R, S, R, T},
     {true, true, true, true, true, true, true, true, true, true, false, true, false, true},
     {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    {"the count comes with the first event of a later second, whatever its kind, and only once",
     {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1000, 1001},
     {R, R, R, R, R, R, R, R, R, R, R, S, R},
     {true, true, true, true, true, true, true, true, true, true, false, true, true},
     {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}},
    {"events other than refusals spend nothing of the budget",
     {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
     {S, T, S, T, S, T, S, T, S, T, S, R, R, R, R, R, R, R, R, R, R},
     {true, true, true, true, true, true, true, true, true, true, true, true, true, true, true, true, true, true, true, true,
      true},
     {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
};

TEST(EventBudget, WritesTenRefusalsASecondCountsTheRestAndAlwaysWritesTheOthers) {
    for (const BudgetCase& c : BudgetCases) {
        EventBudget budget;
        for (std::size_t i = 0; i < c.times_ms.size(); ++i) {
            const ProgramEvent event = c.events.empty() ? R : c.events[i];
            const EventAdmission admission = admit_event(budget, event, c.times_ms[i]);
            EXPECT_EQ(admission.write, c.written[i]) << c.why << ", event " << i;
            EXPECT_EQ(admission.left_out_before, c.left_out_before[i]) << c.why << ", event " << i;
        }
    }
}

TEST(ProgramEventText, NamesTheArgumentByItsLengthOnly) {
    const std::string text = launch_event_text("C:\\kestova\\demo_child.exe", 412, 11);
    EXPECT_EQ(text, "Program started: C:\\kestova\\demo_child.exe, process id 412, argument of 11 bytes.");
    EXPECT_EQ(launch_event_text("C:\\p.exe", 7, 1), "Program started: C:\\p.exe, process id 7, argument of 1 byte.");
}

TEST(ProgramEventText, ListsEveryProcessOfAStop) {
    const ProcessExitText exits[] = {{412, 1}, {418, 259}};
    EXPECT_EQ(stop_event_text(StopCause::StopRequest, exits),
              "Program stopped by a stop request: process 412 exit code 1, process 418 exit code 259.");
    EXPECT_EQ(stop_event_text(StopCause::Replacement, {}), "Program stopped for a new start: no process was running.");
    const std::uint32_t ids[] = {412, 418};
    EXPECT_EQ(adoption_event_text(ids), "Program of an earlier instance of the service adopted: process ids 412, 418.");
}

}  // namespace
}  // namespace service::hub::process
