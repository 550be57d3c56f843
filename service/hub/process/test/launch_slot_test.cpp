// A launched program is in the slot before anything can fail: every
// allocation after the program runs, failed in turn. A test executable of
// its own: it replaces the global operator new.

#include "service/hub/process/allowed_digest.h"
#include "service/hub/process/program.h"
#include "service/hub/process/test/child_run.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

namespace {

// Which allocation of the launching thread, counted from the launch's
// resume of the program, fails; 0 for none.
int fail_allocation_after_resume = 0;
thread_local int allocations_until_failure = 0;
thread_local bool allocation_failed = false;

void arm_at_resume(service::hub::process::LaunchStep step) {
    if (step == service::hub::process::LaunchStep::Resumed) allocations_until_failure = fail_allocation_after_resume;
}

}  // namespace

void* operator new(std::size_t size) {
    if (allocations_until_failure > 0 && --allocations_until_failure == 0) {
        allocation_failed = true;
        throw std::bad_alloc();
    }
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}

void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace service::hub::process {
namespace {

using namespace test;

// Enough for every allocation between the resume and the slot's store
// (the end watch, the event texts) many times over.
constexpr int MostAllocationsTried = 200;

TEST(LaunchIntoSlot, NoAllocationThatFailsAfterTheProgramRunsLeavesItOutsideTheSlot) {
    if (sha256_of_file(demo_child_path()) != std::optional<std::string>(AllowedDigest)) {
        GTEST_SKIP() << "the build allows another program than the demo child";
    }
    use_test_home(arm_at_resume);
    const std::string demo = narrow(demo_child_path());
    bool reached_the_end = false;
    for (int failing = 1; failing <= MostAllocationsTried && !reached_the_end; ++failing) {
        fail_allocation_after_resume = failing;
        allocation_failed = false;
        try {
            static_cast<void>(start_program(demo, "sleep:600000"));
        } catch (const std::bad_alloc&) {
            // What the client then reads is the control layer's concern; the
            // program must be in the slot all the same.
        }
        fail_allocation_after_resume = 0;
        allocations_until_failure = 0;
        reached_the_end = !allocation_failed;
        EXPECT_TRUE(stored_child_process()) << "allocation " << failing << " after the resume";
        // The next start replaces the program the slot holds.
        EXPECT_EQ(start_program(demo, "sleep:600000"), std::nullopt);
        EXPECT_EQ(live_children(), 1) << "allocation " << failing << " after the resume left a second program";
    }
    EXPECT_TRUE(reached_the_end) << "more than " << MostAllocationsTried << " allocations after the resume";
    stop_program();
    EXPECT_EQ(live_children(), 0);
}

}  // namespace
}  // namespace service::hub::process
