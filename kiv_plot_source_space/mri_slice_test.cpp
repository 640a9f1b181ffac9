// Grey window and resampling of MRI volumes of every voxel type.
#include "kiv_plot_source_space/mri_slice.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <numeric>
#include <vector>

#include "base/owned.h"
#include "err/errors.h"

namespace {

using Volume = Owned<kivMRIvolume, kiv_mri_free_volume>;

// A width x height x depth volume of `type` holding values[k] at voxel k
// (x fastest).
Volume make_volume(int type, int width, int height, int depth, const std::vector<int>& values) {
  kivMRIdata mri{};
  mri.type = type;
  mri.width = width;
  mri.height = height;
  mri.depth = depth;
  Volume v{kiv_mri_new_volume(&mri)};
  for (std::size_t k = 0; k < values.size(); ++k)
    switch (type) {
    case VXM_TYPE_UCHAR:
      static_cast<unsigned char*>(v->data)[k] = static_cast<unsigned char>(values[k]);
      break;
    case VXM_TYPE_SHORT:
      static_cast<short*>(v->data)[k] = static_cast<short>(values[k]);
      break;
    case VXM_TYPE_INT:
      static_cast<int*>(v->data)[k] = values[k];
      break;
    default:
      static_cast<float*>(v->data)[k] = static_cast<float>(values[k]);
    }
  return v;
}

// 1000 voxels valued 0 ... 999 in a scrambled order: the 1st percentile is
// rank floor(0.01 * 999) = 9, the 99.5th rank floor(0.995 * 999) = 994.
std::vector<int> scrambled() {
  std::vector<int> v(1000);
  for (int k = 0; k < 1000; ++k)
    v[k] = (k * 357) % 1000;
  return v;
}

TEST(PlotMriSlice, WindowIsTheSameForEveryType) {
  for (const int type : {VXM_TYPE_SHORT, VXM_TYPE_INT, VXM_TYPE_FLOAT}) {
    SCOPED_TRACE(type);
    const Volume v = make_volume(type, 10, 10, 10, scrambled());
    const GreyWindow w = grey_window(*v);
    EXPECT_EQ(9.0f, w.lo);
    EXPECT_EQ(994.0f, w.hi);
  }
  // Bytes: 0 ... 249 four times over; ranks 9 and 994 of the sorted values.
  std::vector<int> bytes(1000);
  for (int k = 0; k < 1000; ++k)
    bytes[k] = (k * 357) % 250;
  const GreyWindow w = grey_window(*make_volume(VXM_TYPE_UCHAR, 10, 10, 10, bytes));
  EXPECT_EQ(2.0f, w.lo);
  EXPECT_EQ(248.0f, w.hi);
}

TEST(PlotMriSlice, WindowOfNegativeAndConstantVolumes) {
  std::vector<int> neg = scrambled();
  for (int& x : neg)
    x -= 2000;
  const GreyWindow n = grey_window(*make_volume(VXM_TYPE_SHORT, 10, 10, 10, neg));
  EXPECT_EQ(-1991.0f, n.lo);
  EXPECT_EQ(-1006.0f, n.hi);
  // A constant volume: its value black, anything brighter white.
  const GreyWindow c = grey_window(*make_volume(VXM_TYPE_UCHAR, 2, 2, 2, std::vector<int>(8, 7)));
  EXPECT_EQ(7.0f, c.lo);
  EXPECT_EQ(8.0f, c.hi);
  EXPECT_EQ(0, grey_level(c, 7.0f));
  EXPECT_EQ(255, grey_level(c, 9.0f));
}

TEST(PlotMriSlice, ResamplingAtCentresBetweenAndOutside) {
  // 2 x 2 x 2 voxels valued 0 ... 7 (value = x + 2y + 4z).
  std::vector<int> values(8);
  std::iota(values.begin(), values.end(), 0);
  for (const int type : {VXM_TYPE_UCHAR, VXM_TYPE_SHORT, VXM_TYPE_INT, VXM_TYPE_FLOAT}) {
    SCOPED_TRACE(type);
    const Volume v = make_volume(type, 2, 2, 2, values);
    struct Case {
      float at[3];
      float nearest, trilinear; // NaN: outside
    };
    const float out = NAN;
    const Case cases[] = {
        {{0, 0, 0}, 0, 0},
        {{1, 1, 1}, 7, 7},
        {{1, 0, 1}, 5, 5},
        {{0.5f, 0.5f, 0.5f}, 7, 3.5f}, // nearest rounds halves up
        {{0.25f, 0, 0.75f}, 4, 3.25f}, // 0.25 * 1 + 0.75 * 4
        {{1.4f, 0, 0}, 1, out},        // nearest voxel still inside
        {{-0.6f, 0, 0}, out, out},
        {{0, 0, 2.0f}, out, out},
        {{NAN, 0, 0}, out, out},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.at[0] << " " << c.at[1] << " " << c.at[2]);
      const float n = sample_voxel(*v, c.at, Resampling::Nearest);
      const float t = sample_voxel(*v, c.at, Resampling::Trilinear);
      if (std::isnan(c.nearest))
        EXPECT_TRUE(std::isnan(n));
      else
        EXPECT_FLOAT_EQ(c.nearest, n);
      if (std::isnan(c.trilinear))
        EXPECT_TRUE(std::isnan(t));
      else
        EXPECT_FLOAT_EQ(c.trilinear, t);
    }
  }
}

TEST(PlotMriSlice, GreyLevels) {
  const GreyWindow w{10, 20};
  EXPECT_EQ(0, grey_level(w, 5));
  EXPECT_EQ(0, grey_level(w, 10));
  EXPECT_EQ(128, grey_level(w, 15)); // 127.5 rounds up
  EXPECT_EQ(255, grey_level(w, 20));
  EXPECT_EQ(255, grey_level(w, 1e30f));
  EXPECT_EQ(0, grey_level(w, NAN));
}

} // namespace
