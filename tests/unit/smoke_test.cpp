/*
 * Checks that a new machine, before any load, has IP 0.
 */
#include <gtest/gtest.h>

#include "machine/machine.h"

TEST(Machine, StartsZeroed) {
    tabula::NullHost host;
    auto m = tabula::create_machine(host);
    EXPECT_EQ(m->instruction_pointer, 0);
}
