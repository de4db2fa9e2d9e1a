/*
 * Checks when a descriptor budget admits sockets, connections and publishers, and when it refuses
 * them to protect its reserve. The budgets are built from a limit and a count already in use,
 * chosen so that the boundary lies a known number of descriptors away. Sockets open in the test
 * process count too, so openSocketCount() is subtracted when that distance must be exact.
 */
#include "net/DescriptorBudget.hh"

#include <gtest/gtest.h>

#include <memory>

#include "net/SocketRoutines.hh"

namespace {

TEST(DescriptorBudget, KeepsFivePercentOfTheLimitInReserveAndNeverLessThanSixteen) {
    struct Case {
        size_t limit;
        size_t reserve;
    };
    // 5% of 1024 is 51.2, rounded down to 51. For 100 it would be 5, so the minimum of 16 applies,
    // as it does for a limit of 0.
    for (const Case& c : {Case{1024, 51}, Case{20000, 1000}, Case{100, 16}, Case{0, 16}}) {
        EXPECT_EQ(DescriptorBudget(c.limit, 0).reserve(), c.reserve) << c.limit;
    }
}

TEST(DescriptorBudget, WithoutALimitAdmitsEverything) {
    // A limit of 0 means no limit, so neither the million in use nor the promise below leads to a
    // refusal.
    DescriptorBudget budget(0, 1000000);
    EXPECT_TRUE(budget.promise(1000));
    EXPECT_TRUE(budget.admitsConnection());
    EXPECT_EQ(budget.publishersThatFit(), SIZE_MAX);
}

// A budget with room for exactly `room` more descriptors before its reserve.
std::unique_ptr<DescriptorBudget> budgetWithRoom(size_t room) {
    constexpr size_t kLimit = 2000;
    const size_t reserve = DescriptorBudget(kLimit, 0).reserve();
    // The reserve is 100 here, so with a room of 10 and 3 sockets open the count in use is 2000 -
    // 100 - 10 - 3 = 1887. Opening or closing a socket after this point would shift the room.
    return std::make_unique<DescriptorBudget>(kLimit, kLimit - reserve - room - openSocketCount());
}

TEST(DescriptorBudget, PromisesStopAtTheReserveAndReleasedOnesCanBePromisedAgain) {
    // The room holds the sockets of two publishers but not their two connections, so only one
    // whole publisher fits.
    std::unique_ptr<DescriptorBudget> budget = budgetWithRoom(2 * DescriptorBudget::kSocketsPerPublisher);
    EXPECT_EQ(budget->publishersThatFit(), 1u);  // five descriptors each, with the connection
    EXPECT_TRUE(budget->promise(DescriptorBudget::kSocketsPerPublisher));
    EXPECT_TRUE(budget->promise(DescriptorBudget::kSocketsPerPublisher));
    EXPECT_FALSE(budget->promise(1));
    EXPECT_FALSE(budget->admitsSockets(1));
    // Connections may still use half of the reserve.
    EXPECT_TRUE(budget->admitsConnection());
    budget->release(DescriptorBudget::kSocketsPerTrack);
    EXPECT_TRUE(budget->promise(DescriptorBudget::kSocketsPerTrack));
    // Releasing more than was promised leaves nothing promised, not a wrapped count.
    budget->release(1000);
    EXPECT_TRUE(budget->promise(2 * DescriptorBudget::kSocketsPerPublisher));
}

TEST(DescriptorBudget, ConnectionsStopAtHalfTheReserve) {
    constexpr size_t kLimit = 2000;
    const size_t half = DescriptorBudget(kLimit, 0).reserve() / 2;
    // Half of the reserve is 50, so connections may fill the budget up to 1950. With 1949 in use
    // one more just fits; with 1950 in use, as in the second budget, it doesn't.
    DescriptorBudget atTheLine(kLimit, kLimit - half - 1 - openSocketCount());
    EXPECT_TRUE(atTheLine.admitsConnection());
    DescriptorBudget past(kLimit, kLimit - half - openSocketCount());
    EXPECT_FALSE(past.admitsConnection());
}

}  // namespace
