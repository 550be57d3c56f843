/*
 * Feeds admit_event tables of events with given millisecond times and checks, event by event, what
 * it lets through and what it reports as held back. One table covers refusals and their limit per
 * second, the other covers starts and stops and their limit per minute. Each case begins with an
 * EventBudget of its own, which carries the state from one event to the next, so the order of
 * events within a case matters. No clock is read: all times come from the tables. The last tests
 * compare the event texts word for word.
 */
#include "service/hub/process/program_log.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace service::hub::process {
namespace {

// One-letter names keep the event columns below lined up with the times and results they belong
// to.
constexpr ProgramEvent R = ProgramEvent::StartRefused;
constexpr ProgramEvent S = ProgramEvent::Started;
constexpr ProgramEvent T = ProgramEvent::Stopped;

// The vectors run in parallel: index i in each describes the same event. The test loops over
// times_ms and reads the others without a bounds check, so a new case needs equal lengths
// throughout, except that events may be empty.
struct BudgetCase {
    const char* why;
    std::vector<std::uint64_t> times_ms;  // one event at each
    std::vector<ProgramEvent> events;     // empty: refusals only
    std::vector<bool> written;
    // The count expected to come with each event, not a running total. In the second case the
    // events at 10 and 500 are left out, so the one at 1000 carries 2.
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
     {true, true, true, true, true, true, true, true, true, true, true,
      true, true, true, true, true, true, true, true, true, true},
     {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
};

TEST(EventBudget, WritesTenRefusalsASecondCountsTheRestAndAlwaysWritesTheOthers) {
    for (const BudgetCase& c : BudgetCases) {
        // A new budget for each case, or refusals spent in one case would change the results of
        // the next.
        EventBudget budget;
        for (std::size_t i = 0; i < c.times_ms.size(); ++i) {
            const ProgramEvent event = c.events.empty() ? R : c.events[i];
            const EventAdmission admission = admit_event(budget, event, c.times_ms[i]);
            // The case's text and the event's index go into the message, since one test body
            // serves the whole table.
            EXPECT_EQ(admission.write, c.written[i]) << c.why << ", event " << i;
            EXPECT_EQ(admission.left_out_before, c.left_out_before[i]) << c.why << ", event " << i;
        }
    }
}

struct TimedEvent {
    std::uint64_t ms;
    ProgramEvent event;
};

// `n` lifecycle events from `from_ms`, one a millisecond: a start, its
// stop, and so on.
std::vector<TimedEvent> launches(unsigned n, std::uint64_t from_ms) {
    // Even offsets are starts and odd ones stops, so launches(24, 0) gives twelve of each and ends
    // with a stop at 23. With twenty written, the events at 20 to 23 are left over: two starts and
    // two stops, as the second case expects.
    std::vector<TimedEvent> events;
    for (unsigned i = 0; i < n; ++i) events.push_back({from_ms + i, i % 2 == 0 ? S : T});
    return events;
}

// Appends without sorting, so the caller has to give `more` times that follow those of `events`.
std::vector<TimedEvent> then(std::vector<TimedEvent> events, std::vector<TimedEvent> more) {
    events.insert(events.end(), more.begin(), more.end());
    return events;
}

struct LifecycleCase {
    const char* why;
    std::vector<TimedEvent> events;
    // Counts written events of every kind, refusals and adoptions included. In the refusal case,
    // 10 of the 30 refusals and all 20 lifecycle events make 30.
    unsigned written;                     // how many of them are written
    // Matched by time and kind, so events alike in both can't be told apart: {0, S} stands for all
    // 25 starts at 0, and the count in `written` settles how many of them got through.
    std::vector<TimedEvent> not_written;  // which are folded (a subset)
    // An index into events, not a time. After launches(24, 0), which fills 0 to 23, the event at
    // 60'000 has index 24.
    std::size_t summary_with;             // the event the summary comes with; SIZE_MAX: none
    FoldedLifecycle summary;
};

// No event has this index, so a case that uses it requires an empty summary with every one of its
// events.
constexpr std::size_t None = SIZE_MAX;

// Twenty starts and stops a minute, the minute starting with its first; the
// rest folded into one summary that comes with the first event of a later
// minute; the first start and the first stop of a minute always written.
const LifecycleCase LifecycleCases[] = {
    {"twenty in a minute are written", launches(20, 0), 20, {}, None, {}},
    {"the rest of the minute is folded and summed up with the first event of the next",
     then(launches(24, 0), {{60'000, S}}),
     21,
     {{20, S}, {21, T}, {22, S}, {23, T}},
     24,
     {2, 2, 20, 23}},
    {"the minute starts with its first event, not on a fixed grid",
     then(launches(20, 500), {{59'000, S}, {60'499, T}, {60'500, S}}),
     21,
     {{59'000, S}, {60'499, T}},
     22,
     {1, 1, 59'000, 60'499}},
    {"the first stop of a minute is written when starts have spent its budget",
     then(std::vector<TimedEvent>(25, {0, S}), {{1, T}, {2, T}}),
     21,
     {{0, S}, {2, T}},
     None,
     {}},
    {"the summary comes with a refusal too, and only once",
     then(launches(22, 0), {{60'001, R}, {60'002, S}}),
     22,
     {{20, S}, {21, T}},
     22,
     {1, 1, 20, 21}},
    {"refusals spend nothing of the lifecycle budget",
     then(std::vector<TimedEvent>(30, {0, R}), launches(20, 1)),
     30,
     {{0, R}},
     None,
     {}},
    {"adoption is always written",
     then(launches(20, 0), {{30, ProgramEvent::Adopted}, {31, ProgramEvent::NotAdopted}, {32, S}}),
     22,
     {{32, S}},
     None,
     {}},
};

// TimedEvent declares no comparison of its own, and the lookup in not_written needs one.
bool same(const TimedEvent& a, const TimedEvent& b) { return a.ms == b.ms && a.event == b.event; }

// Checks in one direction for each event, that whatever was left out is listed, and then compares
// the total written. The total is what notices an event written that should have been folded.
TEST(EventBudget, FoldsStartsAndStopsPastTwentyAMinuteAndAlwaysWritesTheFirstOfEach) {
    for (const LifecycleCase& c : LifecycleCases) {
        EventBudget budget;
        unsigned written = 0;
        for (std::size_t i = 0; i < c.events.size(); ++i) {
            const EventAdmission admission = admit_event(budget, c.events[i].event, c.events[i].ms);
            written += admission.write ? 1 : 0;
            bool expected_folded = false;
            for (const TimedEvent& f : c.not_written) expected_folded = expected_folded || same(f, c.events[i]);
            if (!admission.write) {
                EXPECT_TRUE(expected_folded) << c.why << ", event " << i << " was left out";
            }
            const FoldedLifecycle& got = admission.folded_before;
            if (i == c.summary_with) {
                EXPECT_EQ(got.started, c.summary.started) << c.why;
                EXPECT_EQ(got.stopped, c.summary.stopped) << c.why;
                EXPECT_EQ(got.first_ms, c.summary.first_ms) << c.why;
                EXPECT_EQ(got.last_ms, c.summary.last_ms) << c.why;
            } else {
                // Runs for every event but the expected one, so a summary that comes early, late
                // or a second time fails here.
                EXPECT_TRUE(got.empty()) << c.why << ", a summary came with event " << i;
            }
        }
        EXPECT_EQ(written, c.written) << c.why;
    }
}

TEST(ProgramEventText, TellsTheFoldedEventsWithTheirTimes) {
    // 2026-12-18 04:50:01.250 and 04:50:59.999 UTC
    constexpr std::uint64_t First = 1'797'569'401'250;
    constexpr std::uint64_t Last = 1'797'569'459'999;
    EXPECT_EQ(folded_event_text({30, 29, 0, 0}, First, Last),
              "Program events folded: 30 starts and 29 stops from 2026-12-18 04:50:01 to 2026-12-18 04:50:59 UTC, "
              "more than 20 in one minute.");
    // One takes the singular and zero the plural; time 0 is the start of 1970.
    EXPECT_EQ(folded_event_text({1, 0, 0, 0}, 0, 0),
              "Program events folded: 1 start and 0 stops from 1970-01-01 00:00:00 to 1970-01-01 00:00:00 UTC, more "
              "than 20 in one minute.");
    // 2000 is divisible by 100 but also by 400, so it has a 29 February.
    EXPECT_EQ(utc_text(951'782'400'000), "2000-02-29 00:00:00");  // a leap day
}

// The function is handed only the argument's length, so the argument's text cannot reach the log.
// The second call checks the singular for a length of 1.
TEST(ProgramEventText, NamesTheArgumentByItsLengthOnly) {
    const std::string text = launch_event_text("C:\\kestova\\demo_child.exe", 412, 11);
    EXPECT_EQ(text, "Program started: C:\\kestova\\demo_child.exe, process id 412, argument of 11 bytes.");
    EXPECT_EQ(launch_event_text("C:\\p.exe", 7, 1), "Program started: C:\\p.exe, process id 7, argument of 1 byte.");
}

// Exit codes are printed as plain numbers, even 259, which Windows also uses to mean a process is
// still running. An empty list gets a sentence of its own instead of an empty enumeration.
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
