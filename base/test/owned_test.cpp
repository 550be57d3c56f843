// The owner's moves, resets and put() against a resource kind that records
// every release, so that a double release or a leak shows as a wrong log.

#include "base/owned.h"

#include <gtest/gtest.h>

#include <vector>

namespace base {
namespace {

std::vector<int> released;

struct CountedTraits {
    using value_type = int;
    static int empty() noexcept { return -1; }
    static bool is_valid(int v) noexcept { return v >= 0; }
    static void close(int v) noexcept { released.push_back(v); }
};
using Counted = Owned<CountedTraits>;

// What a C creator with an out-parameter does.
void create(int* out, int value) { *out = value; }

class OwnedTest : public ::testing::Test {
protected:
    void SetUp() override { released.clear(); }
};

TEST_F(OwnedTest, PutReleasesWhatIsHeldAndTakesWhatTheCreatorWrites) {
    Counted owner(1);
    create(owner.put(), 2);
    EXPECT_EQ(released, std::vector<int>{1});
    EXPECT_EQ(owner.get(), 2);
    owner.reset();
    EXPECT_EQ(released, (std::vector<int>{1, 2}));
    EXPECT_FALSE(owner);
}

TEST_F(OwnedTest, APutLeftUnfilledStaysEmpty) {
    Counted owner(3);
    [[maybe_unused]] int* slot = owner.put();
    EXPECT_EQ(owner.get(), -1);
    EXPECT_FALSE(owner);
    EXPECT_EQ(released, std::vector<int>{3});
}

TEST_F(OwnedTest, MovesReleaseEachValueOnce) {
    {
        Counted a(4);
        Counted b(std::move(a));
        EXPECT_FALSE(a);  // NOLINT(bugprone-use-after-move): a moved-from owner is empty, as promised
        Counted c(5);
        c = std::move(b);
        EXPECT_EQ(released, std::vector<int>{5});
        EXPECT_EQ(c.get(), 4);
    }
    EXPECT_EQ(released, (std::vector<int>{5, 4}));
}

TEST_F(OwnedTest, ReleaseHandsOverWithoutClosingAndInvalidValuesAreNeverClosed) {
    Counted owner(6);
    EXPECT_EQ(owner.release(), 6);
    owner.reset(-7);
    EXPECT_FALSE(owner);
    owner.reset();
    EXPECT_TRUE(released.empty());
}

int freed = 0;
void free_int(int* p) {
    ++freed;
    delete p;
}

TEST(OwnedPointer, ReleasesThroughTheLibrarysCall) {
    freed = 0;
    {
        OwnedPointer<int, free_int> p(new int(8));
        EXPECT_TRUE(p);
        OwnedPointer<int, free_int> none;
        EXPECT_FALSE(none);
    }
    EXPECT_EQ(freed, 1);
}

}  // namespace
}  // namespace base
