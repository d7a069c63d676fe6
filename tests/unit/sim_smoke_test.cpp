/*
 * Checks that a newly added computer already holds the initial shared record and a net A address
 * before any load.
 */
#include <gtest/gtest.h>

#include "platform/sim/sim_platform.h"

using namespace veltram;

TEST(SimWorld, FreshComputerHoldsTheInitialRecord) {
    sim::World w;
    sim::Computer* c = w.AddComputer();
    EXPECT_EQ(c->Shared.BasePort, 3300);
    EXPECT_EQ(c->Shared.FirstLoadPending, 1);
    EXPECT_EQ(c->Shared.IsVmbNode, 1);
    EXPECT_EQ(c->ConfigValue("IPAddress_Net1"), "198.51.100.1");
}
