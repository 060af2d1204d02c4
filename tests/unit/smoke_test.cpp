/*
 * Pins the ABI number, so a change to it fails here.
 */
#include <gtest/gtest.h>

#include "tavrik.h"

TEST(Smoke, AbiVersion) { EXPECT_EQ(tavrik_abi_version(), 65541u); }
