// Counting the voxels of a row that get interpolator entries takes short
// cuts (runs of one cell, steps found once for all rows, binary searches)
// whose exactness rests on rounding bounds. Any disagreement with locating
// every voxel would size the matrix wrongly, so each input is a geometry
// and every row of it is counted both ways; a difference aborts.
//
// Input: dimensions (a first byte with the highest values asks for long
// rows), then 24 numbers (the volume's rotation and move, the
// grid's inverse rotation and move), each a byte that says how it is made
// (a raw float, one of a few telling values, or a small fraction) and its
// data, then bytes of grid points in use.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "kiv/geom/interpolator_locate.h"

namespace {

class Bytes {
public:
  Bytes(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}
  std::uint8_t byte() { return p_ < end_ ? *p_++ : 0; }
  float number() {
    static const float telling[] = {0.0f,
                                    -0.0f,
                                    1.0f,
                                    -1.0f,
                                    0.25f,
                                    -0.25f,
                                    0.5f,
                                    1e-6f,
                                    3e38f,
                                    -3e38f,
                                    0.001f,
                                    200.0f,
                                    1e-40f,
                                    std::numeric_limits<float>::infinity(),
                                    std::numeric_limits<float>::quiet_NaN(),
                                    1.52588e-05f};
    const std::uint8_t how = byte();
    switch (how % 4) {
    case 0: {
      std::uint8_t raw[4] = {byte(), byte(), byte(), byte()};
      float f;
      std::memcpy(&f, raw, sizeof f);
      return f;
    }
    case 1:
      return telling[(how >> 2) % (sizeof telling / sizeof telling[0])];
    default: // a small fraction, often a whole number or a power of two
      return static_cast<float>(static_cast<std::int8_t>(byte())) /
             static_cast<float>(1 + (how >> 2));
    }
  }

private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes in(data, size);
  int mri_dims[3], grid_dims[3];
  for (int& d : mri_dims)
    d = 1 + in.byte() % 48;
  // Now and then long rows (2^14 to 2^17 voxels) in a thin volume, where
  // steps are reused far along a row and binary searches run long.
  if (mri_dims[0] > 44) {
    mri_dims[0] = 1 << (8 + mri_dims[0] % 13);
    mri_dims[1] = 1 + mri_dims[1] % 2;
    mri_dims[2] = 1 + mri_dims[2] % 2;
  }
  for (int& d : grid_dims)
    d = 1 + in.byte() % 12;
  veskCoordTrans mri{}, grid{};
  for (auto& row : mri.rot)
    for (float& v : row)
      v = in.number();
  for (float& v : mri.move)
    v = in.number();
  for (auto& row : grid.invrot)
    for (float& v : row)
      v = in.number();
  for (float& v : grid.invmove)
    v = in.number();
  std::vector<int> use(static_cast<std::size_t>(grid_dims[0]) * grid_dims[1] * grid_dims[2]);
  for (std::size_t k = 0; k < use.size(); k += 8) {
    const std::uint8_t bits = in.byte();
    for (std::size_t j = 0; j < 8 && k + j < use.size(); ++j)
      use[k + j] = bits == 0 ? 1 : (bits >> j) & 1;
  }
  const InterpolatorGeometry geom{{grid_dims[0], grid_dims[1], grid_dims[2]},
                                  use.data(),
                                  &grid,
                                  {mri_dims[0], mri_dims[1], mri_dims[2]},
                                  &mri};
  const kiv_interp::Locator loc(geom);
  kiv_interp::Cell cell;
  for (int z = 0; z < mri_dims[2]; ++z)
    for (int y = 0; y < mri_dims[1]; ++y) {
      const kiv_interp::VoxelToGrid::Row r = loc.row(y, z);
      long long want = 0;
      for (int x = 0; x < mri_dims[0]; ++x)
        want += loc.locate(r, x, &cell) ? 1 : 0;
      if (loc.count(y, z) != want)
        std::abort();
    }
  return 0;
}
