// The synthetic head, voxel by voxel from its position in surface RAS.
#include "tests/support/head_volume.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "base/owned.h"
#include "tests/support/support.h"

namespace testing_support {

namespace {

struct Ras {
  double r, a, s; // mm
};

// Normalized ellipsoidal radius: 1 on the surface, below 1 inside.
double ellipsoid(const Ras& p, const Ras& centre, const Ras& semi) {
  const double x = (p.r - centre.r) / semi.r, y = (p.a - centre.a) / semi.a,
               z = (p.s - centre.s) / semi.s;
  return std::sqrt(x * x + y * y + z * z);
}

// The order of tests sets precedence. The eyes come first and so appear even outside the head
// ellipsoid. Then the normalized radius picks the shell: (0.93, 1] is scalp and (0.86, 0.93] is
// skull. Inside those come the ventricles, and everything else is brain.
unsigned char intensity(const Ras& p) {
  for (const double side : {-1.0, 1.0})
    if (ellipsoid(p, {32 * side, 78, -15}, {12, 12, 12}) <= 1)
      return 210; // eyes
  const double d = ellipsoid(p, {0, 0, 10}, {75, 95, 85});
  if (d > 1.0)
    return 0;
  if (d > 0.93)
    return 170; // scalp
  if (d > 0.86)
    return 25; // skull
  for (const double side : {-1.0, 1.0})
    if (ellipsoid(p, {8 * side, 5, 15}, {5, 20, 9}) <= 1)
      return 35; // ventricles
  const double texture = std::sin(p.r * 0.21) * std::cos(p.a * 0.17) * std::sin(p.s * 0.23);
  // The texture lies in [-1, 1], so brain bytes fall in 75..145.
  return static_cast<unsigned char>(110 + 35 * texture);
}

} // namespace

unsigned char synthetic_head_voxel(int size, float voxel_mm, int x, int y, int z) {
  const double half = size / 2.0;
  // Voxel x runs to the left, y runs down and z runs forward. With size 256 and 1 mm voxels, voxel
  // (128, 128, 128) sits at the RAS origin.
  return intensity({-(x - half) * voxel_mm, (z - half) * voxel_mm, -(y - half) * voxel_mm});
}

VxmFile synthetic_head(int size, float voxel_mm) {
  VxmFile f;
  f.header.width = f.header.height = f.header.depth = size;
  f.header.size = {voxel_mm, voxel_mm, voxel_mm};
  f.data.resize(static_cast<std::size_t>(size) * size * size);
  std::size_t k = 0;
  for (int z = 0; z < size; ++z)
    for (int y = 0; y < size; ++y)
      for (int x = 0; x < size; ++x)
        f.data[k++] = synthetic_head_voxel(size, voxel_mm, x, y, z);
  return f;
}

std::string write_synthetic_head(const std::string& stem, VxmFile header, int size, float voxel_mm,
                                 bool gzipped) {
  header.header.width = header.header.height = header.header.depth = size;
  header.header.size = {voxel_mm, voxel_mm, voxel_mm};
  const std::string plain = stem + ".vxm";
  write_vxm(plain, header);
  // Appends the voxel bytes after the header that write_vxm wrote, one z slice at a time, x
  // fastest, in the same order as synthetic_head's data.
  OwnedFile f{std::fopen(plain.c_str(), "ab")};
  std::vector<unsigned char> slice(static_cast<std::size_t>(size) * static_cast<std::size_t>(size));
  for (int z = 0; z < size; ++z) {
    std::size_t k = 0;
    for (int y = 0; y < size; ++y)
      for (int x = 0; x < size; ++x)
        slice[k++] = synthetic_head_voxel(size, voxel_mm, x, y, z);
    std::fwrite(slice.data(), 1, slice.size(), f.get());
  }
  // Closing flushes the file before gzip reads it.
  f.reset();
  if (!gzipped)
    return plain;
  // gzip -n leaves out name and time, so the compressed bytes depend only on the content; only the
  // .vxz file remains.
  const RunResult gz = run_program(find_program("gzip"), {"-c", "-n", "--", plain});
  unlink(plain.c_str());
  write_text(stem + ".vxz", gz.out);
  return stem + ".vxz";
}

} // namespace testing_support
