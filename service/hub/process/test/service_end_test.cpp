// The service's end waits for a launch under way and lets no start launch
// after it. A test executable of its own: the end closes the process-wide
// slot for good.

#include "service/hub/process/child_slot.h"
#include "service/hub/process/program.h"
#include "service/hub/process/test/child_run.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace service::hub::process {
namespace {

using namespace std::chrono_literals;
using namespace test;

TEST(ServiceEnd, WaitsForALaunchUnderWayThenRefusesEveryStart) {
    use_test_home();
    std::future<void> ended;
    {
        // A start holds the slot's lock from its stop through its store:
        // held here, it stands for a launch under way.
        ChildSlot::Lock launching = ChildSlot::lock();
        ended = std::async(std::launch::async, end_launches);
        EXPECT_EQ(ended.wait_for(500ms), std::future_status::timeout) << "the end did not wait for the launch";
    }
    ASSERT_EQ(ended.wait_for(30s), std::future_status::ready);

    // Verified and accepted, then refused: nothing is launched.
    EXPECT_EQ(start_program(narrow(demo_child_path()), "sleep:600000"),
              std::optional<std::string>("The service is stopping: no program is started."));
    EXPECT_FALSE(stored_child_process());
}

}  // namespace
}  // namespace service::hub::process
