// Percentiles count every voxel of the frame once: bytes and 16-bit values
// through a histogram, wider types through a partial sort of a copy.
#include "kiv/plot/mri_slice.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <type_traits>
#include <vector>

namespace {

constexpr double kLowPercentile = 0.01;
constexpr double kHighPercentile = 0.995;

std::size_t voxel_count(const kivMRIvolume& v) {
  return static_cast<std::size_t>(v.width) * static_cast<std::size_t>(v.height) *
         static_cast<std::size_t>(v.depth);
}

std::size_t rank_of(double p, std::size_t n) {
  return static_cast<std::size_t>(std::floor(p * static_cast<double>(n - 1)));
}

// Ranks through a histogram of the values offset by `offset`.
template <class T, std::size_t N>
GreyWindow window_by_histogram(const T* data, std::size_t n, long offset) {
  std::vector<std::size_t> counts(N, 0);
  // Through a plain pointer: a volume of 2^31 voxels takes seconds in a
  // build where every vector access is a call.
  std::size_t* const count = counts.data();
  for (std::size_t k = 0; k < n; ++k)
    ++count[static_cast<std::size_t>(static_cast<long>(data[k]) + offset)];
  const std::size_t ranks[2] = {rank_of(kLowPercentile, n), rank_of(kHighPercentile, n)};
  float found[2] = {0, 0};
  for (int r = 0; r < 2; ++r) {
    std::size_t below = 0;
    for (std::size_t b = 0; b < N; ++b) {
      below += counts[b];
      if (below > ranks[r]) {
        found[r] = static_cast<float>(static_cast<long>(b) - offset);
        break;
      }
    }
  }
  return {found[0], found[1]};
}

template <class T> GreyWindow window_by_sorting(const T* data, std::size_t n) {
  std::vector<float> v;
  v.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    const float x = static_cast<float>(data[k]);
    if (std::isfinite(x))
      v.push_back(x);
  }
  if (v.empty())
    return {0, 0};
  const auto at = [&v](double p) {
    const auto it = v.begin() + static_cast<std::ptrdiff_t>(rank_of(p, v.size()));
    std::nth_element(v.begin(), it, v.end());
    return *it;
  };
  const float lo = at(kLowPercentile);
  return {lo, at(kHighPercentile)};
}

// Bytes and 16-bit values through a histogram, wider types by sorting.
template <class T> GreyWindow window_of(std::span<const T> v) {
  if constexpr (std::is_same_v<T, unsigned char>)
    return window_by_histogram<unsigned char, 256>(v.data(), v.size(), 0);
  else if constexpr (std::is_same_v<T, short>)
    return window_by_histogram<short, 65536>(v.data(), v.size(), 32768);
  else
    return window_by_sorting(v.data(), v.size());
}

GreyWindow raw_window(const kivMRIvolume& vol) {
  const std::size_t n = voxel_count(vol);
  if (n == 0 || !vol.data)
    return {0, 0};
  return kiv_visit_voxels(
      vol, [n](auto values, auto) { return window_of(std::span(values.data(), n)); });
}

float voxel_value(const kivMRIvolume& vol, const int at[3]) {
  // The offset is counted in size_t: it reaches INT_MAX for the largest
  // volumes the reader takes.
  const std::size_t k = (static_cast<std::size_t>(at[2]) * static_cast<std::size_t>(vol.height) +
                         static_cast<std::size_t>(at[1])) *
                            static_cast<std::size_t>(vol.width) +
                        static_cast<std::size_t>(at[0]);
  return kiv_visit_voxels(vol,
                          [k](auto values, auto) { return static_cast<float>(values.data()[k]); });
}

float nearest(const kivMRIvolume& vol, const float vox[3]) {
  const int dims[3] = {vol.width, vol.height, vol.depth};
  int at[3];
  if (!nearest_voxel(dims, vox, at))
    return std::numeric_limits<float>::quiet_NaN();
  return voxel_value(vol, at);
}

float trilinear(const kivMRIvolume& vol, const float vox[3]) {
  const int dims[3] = {vol.width, vol.height, vol.depth};
  TrilinearCell cell;
  if (!trilinear_cell(dims, vox, &cell))
    return std::numeric_limits<float>::quiet_NaN();
  const float* frac = cell.frac;
  float along_z[2];
  for (int k = 0; k < 2; ++k) {
    const int z = k ? cell.high[2] : cell.low[2];
    const int c00[3] = {cell.low[0], cell.low[1], z}, c10[3] = {cell.high[0], cell.low[1], z};
    const int c01[3] = {cell.low[0], cell.high[1], z}, c11[3] = {cell.high[0], cell.high[1], z};
    const float y0 = (1 - frac[0]) * voxel_value(vol, c00) + frac[0] * voxel_value(vol, c10);
    const float y1 = (1 - frac[0]) * voxel_value(vol, c01) + frac[0] * voxel_value(vol, c11);
    along_z[k] = (1 - frac[1]) * y0 + frac[1] * y1;
  }
  return (1 - frac[2]) * along_z[0] + frac[2] * along_z[1];
}

} // namespace

// Bounds in double, where every int and every float is exact: a float
// bound such as float(dims - 1) rounds up above 2^24 and let the last
// voxel pass as interior, so that the cell reached one past the block.
bool nearest_voxel(const int dims[3], const float vox[3], int at[3]) {
  for (int c = 0; c < 3; ++c) {
    const double r = std::floor(static_cast<double>(vox[c]) + 0.5);
    // NaN fails both comparisons.
    if (!(r >= 0.0 && r < static_cast<double>(dims[c])))
      return false;
    at[c] = static_cast<int>(r);
  }
  return true;
}

bool trilinear_cell(const int dims[3], const float vox[3], TrilinearCell* cell) {
  for (int c = 0; c < 3; ++c) {
    const double v = vox[c];
    if (!(v >= 0.0 && v <= static_cast<double>(dims[c]) - 1.0))
      return false;
    const double fl = std::floor(v);
    cell->low[c] = static_cast<int>(fl);
    cell->high[c] = std::min(cell->low[c] + 1, dims[c] - 1);
    cell->frac[c] = static_cast<float>(v - fl);
  }
  return true;
}

GreyWindow grey_window(const kivMRIvolume& vol) {
  GreyWindow w = raw_window(vol);
  if (!(w.hi > w.lo))
    w.hi = w.lo + 1.0f;
  return w;
}

float sample_voxel(const kivMRIvolume& vol, const float vox[3], Resampling how) {
  return how == Resampling::Nearest ? nearest(vol, vox) : trilinear(vol, vox);
}

unsigned char grey_level(const GreyWindow& w, float v) {
  if (std::isnan(v))
    return 0;
  const float t = (v - w.lo) / (w.hi - w.lo);
  const float clamped = std::clamp(t, 0.0f, 1.0f);
  return static_cast<unsigned char>(std::lround(clamped * 255.0f));
}
