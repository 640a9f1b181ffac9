// Names of the coordinate frames, as listings and reports print them.
#include <gtest/gtest.h>

#include "vesk/vesk.h"

TEST(Frames, Names) {
  EXPECT_STREQ("MRI voxel", vesk_coord_frame_name(2001));
  EXPECT_STREQ("MRI (surface RAS)", vesk_coord_frame_name(5));
  EXPECT_STREQ("RAS (non-zero origin)", vesk_coord_frame_name(2002));
  EXPECT_STREQ("unknown", vesk_coord_frame_name(9999));
  EXPECT_STREQ("unknown", vesk_coord_frame_name(-1));
}
