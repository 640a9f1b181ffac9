// Grey window and resampling of MRI volumes of every voxel type.
#include "kiv/plot/mri_slice.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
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

// A voxel block that ends right where an inaccessible page starts, so that
// a read past its end stops the test in every build. Pages never written
// cost no memory: a block of 2 GB maps without being there.
class GuardedBlock {
public:
  explicit GuardedBlock(std::size_t nbytes) {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t data_bytes = (nbytes + page - 1) / page * page;
    size_ = data_bytes + page;
    void* base =
        mmap(nullptr, size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED)
      return;
    base_ = static_cast<unsigned char*>(base);
    if (mprotect(base_, data_bytes, PROT_READ | PROT_WRITE) != 0)
      return;
    data_ = base_ + data_bytes - nbytes;
  }
  ~GuardedBlock() {
    if (base_)
      munmap(base_, size_);
  }
  GuardedBlock(const GuardedBlock&) = delete;
  GuardedBlock& operator=(const GuardedBlock&) = delete;
  unsigned char* data() const { return data_; } // null when the mapping failed

private:
  unsigned char* base_ = nullptr;
  unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
};

std::size_t voxel_bytes(int type) {
  switch (type) {
  case VXM_TYPE_UCHAR:
    return 1;
  case VXM_TYPE_SHORT:
    return 2;
  default:
    return 4;
  }
}

void put_voxel(int type, unsigned char* at, int value) {
  const short s = static_cast<short>(value);
  const float f = static_cast<float>(value);
  switch (type) {
  case VXM_TYPE_UCHAR:
    *at = static_cast<unsigned char>(value);
    return;
  case VXM_TYPE_SHORT:
    std::memcpy(at, &s, sizeof s);
    return;
  case VXM_TYPE_INT:
    std::memcpy(at, &value, sizeof value);
    return;
  default:
    std::memcpy(at, &f, sizeof f);
  }
}

// The largest float that is a voxel index of an axis of n voxels.
float last_float_index(int n) {
  float v = static_cast<float>(n - 1);
  while (static_cast<double>(v) > n - 1.0)
    v = std::nextafter(v, 0.0f);
  return v;
}

// Positions along one axis of n voxels around both ends, where a float
// bound rounds: the last index as float (which may round up past it), its
// neighbours, the far edge, and outside on both sides.
std::vector<float> probes(int n) {
  const float last = static_cast<float>(n - 1);
  return {0.0f,
          0.25f,
          -0.25f,
          -0.5f,
          -0.75f,
          last,
          std::nextafter(last, 0.0f),
          std::nextafter(last, 1e30f),
          last_float_index(n),
          static_cast<float>(n) - 0.5f,
          std::nextafter(static_cast<float>(n) - 0.5f, 0.0f),
          static_cast<float>(n),
          NAN};
}

// Inside as exact arithmetic has it, for each resampling.
bool inside_trilinear(const int dims[3], const float vox[3]) {
  for (int c = 0; c < 3; ++c)
    if (!(vox[c] >= 0.0f && static_cast<double>(vox[c]) <= dims[c] - 1.0))
      return false;
  return true;
}

bool inside_nearest(const int dims[3], const float vox[3]) {
  for (int c = 0; c < 3; ++c) {
    const double r = std::floor(static_cast<double>(vox[c]) + 0.5);
    if (!(r >= 0.0 && r < dims[c]))
      return false;
  }
  return true;
}

// At the largest dimensions the reader takes (a frame of at most INT_MAX
// bytes), along each axis: every sample either lies in the volume and
// reads a voxel of the block, or is NaN, exactly where exact arithmetic
// puts the volume's edge. A voxel at the last float index holds a marker
// that both resamplings find there.
TEST(PlotMriSlice, SamplesStayInsideTheLargestVolumes) {
  struct Case {
    int type;
    int dims[3];
  };
  const Case cases[] = {
      {VXM_TYPE_UCHAR, {INT_MAX, 1, 1}},
      {VXM_TYPE_UCHAR, {1, INT_MAX, 1}},
      {VXM_TYPE_UCHAR, {1, 1, INT_MAX}},
      {VXM_TYPE_UCHAR, {16777220, 2, 2}}, // float(16777219) is 16777220
      {VXM_TYPE_SHORT, {INT_MAX / 2, 1, 1}},
      {VXM_TYPE_SHORT, {1, 1, INT_MAX / 2}},
      {VXM_TYPE_INT, {1, INT_MAX / 4, 1}},
      {VXM_TYPE_FLOAT, {INT_MAX / 4, 1, 1}},
      {VXM_TYPE_FLOAT, {2, 2, (1 << 25) + 3}},
  };
  constexpr int kMarker = 77;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "type " << c.type << ", " << c.dims[0] << " x "
                                      << c.dims[1] << " x " << c.dims[2]);
    const std::size_t nvox = static_cast<std::size_t>(c.dims[0]) * c.dims[1] * c.dims[2];
    const GuardedBlock block(nvox * voxel_bytes(c.type));
    ASSERT_NE(nullptr, block.data());
    kivMRIvolume vol{};
    vol.type = c.type;
    vol.width = c.dims[0];
    vol.height = c.dims[1];
    vol.depth = c.dims[2];
    vol.data = block.data();
    // The marker sits on the far corner of the other axes.
    int mark[3];
    for (int a = 0; a < 3; ++a)
      mark[a] = static_cast<int>(last_float_index(c.dims[a]));
    const std::size_t k =
        (static_cast<std::size_t>(mark[2]) * c.dims[1] + mark[1]) * c.dims[0] + mark[0];
    put_voxel(c.type, block.data() + k * voxel_bytes(c.type), kMarker);
    const float at_mark[3] = {static_cast<float>(mark[0]), static_cast<float>(mark[1]),
                              static_cast<float>(mark[2])};
    EXPECT_EQ(kMarker, sample_voxel(vol, at_mark, Resampling::Nearest));
    EXPECT_EQ(kMarker, sample_voxel(vol, at_mark, Resampling::Trilinear));

    const std::vector<float> along[3] = {probes(c.dims[0]), probes(c.dims[1]), probes(c.dims[2])};
    for (const float x : along[0])
      for (const float y : along[1])
        for (const float z : along[2]) {
          const float vox[3] = {x, y, z};
          const float n = sample_voxel(vol, vox, Resampling::Nearest);
          const float t = sample_voxel(vol, vox, Resampling::Trilinear);
          ASSERT_EQ(inside_nearest(c.dims, vox), !std::isnan(n)) << x << " " << y << " " << z;
          ASSERT_EQ(inside_trilinear(c.dims, vox), !std::isnan(t)) << x << " " << y << " " << z;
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
