// Percentiles count every voxel of the frame once: bytes and 16-bit values
// through a histogram, wider types through a partial sort of a copy.
#include "kiv_plot_source_space/mri_slice.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <type_traits>
#include <vector>

namespace {

// The grey window runs from the value at the 1st percentile to the value at the 99.5th.
constexpr double kLowPercentile = 0.01;
constexpr double kHighPercentile = 0.995;

std::size_t voxel_count(const kivMRIvolume& v) {
  return static_cast<std::size_t>(v.width) * static_cast<std::size_t>(v.height) *
         static_cast<std::size_t>(v.depth);
}

// This is the index of the p-quantile among n sorted values, rounded down; n must be positive. For
// example, p = 0.995 and n = 1000 give floor(994.005) = 994.
std::size_t rank_of(double p, std::size_t n) {
  return static_cast<std::size_t>(std::floor(p * static_cast<double>(n - 1)));
}

// Ranks through a histogram of the values offset by `offset`.
template <class T, std::size_t N>
GreyWindow window_by_histogram(const T* data, std::size_t n, long offset) {
  std::vector<std::size_t> counts(N, 0);
  for (std::size_t k = 0; k < n; ++k)
    ++counts[static_cast<std::size_t>(static_cast<long>(data[k]) + offset)];
  const std::size_t ranks[2] = {rank_of(kLowPercentile, n), rank_of(kHighPercentile, n)};
  float found[2] = {0, 0};
  for (int r = 0; r < 2; ++r) {
    std::size_t below = 0;
    for (std::size_t b = 0; b < N; ++b) {
      below += counts[b];
      // The first bin whose running count exceeds the rank holds that rank's value. For example,
      // rank 0 gives the lowest value present.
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
    // NaN and infinite values are dropped, so ranks here count only the finite voxels, unlike the
    // histogram path.
    if (std::isfinite(x))
      v.push_back(x);
  }
  if (v.empty())
    return {0, 0};
  const auto at = [&v](double p) {
    const auto it = v.begin() + static_cast<std::ptrdiff_t>(rank_of(p, v.size()));
    // nth_element partly reorders the copy on each call; the second call works on that reordered
    // copy.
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
  return kiv_visit_voxels(vol, [](auto values, auto) { return window_of(values); });
}

float voxel_value(const kivMRIvolume& vol, int x, int y, int z) {
  return kiv_visit_voxels(vol,
                          [=](auto, auto slices) { return static_cast<float>(slices[z][y][x]); });
}

float nearest(const kivMRIvolume& vol, const float vox[3]) {
  const int dims[3] = {vol.width, vol.height, vol.depth};
  int at[3];
  for (int c = 0; c < 3; ++c) {
    // Rounding goes to the nearest voxel, with halves rounded up: 2.5 gives 3, and -0.5 gives 0.
    const float r = std::floor(vox[c] + 0.5f);
    // Compared as floats first, so that far-off or NaN positions never
    // reach an integer.
    if (!(r >= 0.0f && r < static_cast<float>(dims[c])))
      return std::numeric_limits<float>::quiet_NaN();
    at[c] = static_cast<int>(r);
  }
  return voxel_value(vol, at[0], at[1], at[2]);
}

float trilinear(const kivMRIvolume& vol, const float vox[3]) {
  const int dims[3] = {vol.width, vol.height, vol.depth};
  int low[3], high[3];
  float frac[3];
  for (int c = 0; c < 3; ++c) {
    // Positions must lie between 0 and dim - 1 inclusive. At the upper edge, high is clamped to
    // low; for example, with a dimension of 4, position 3.0 gives low = high = 3 and frac = 0.
    if (!(vox[c] >= 0.0f && vox[c] <= static_cast<float>(dims[c] - 1)))
      return std::numeric_limits<float>::quiet_NaN();
    const float fl = std::floor(vox[c]);
    low[c] = static_cast<int>(fl);
    high[c] = std::min(low[c] + 1, dims[c] - 1);
    frac[c] = vox[c] - fl;
  }
  float along_z[2];
  for (int k = 0; k < 2; ++k) {
    const int z = k ? high[2] : low[2];
    const float y0 = (1 - frac[0]) * voxel_value(vol, low[0], low[1], z) +
                     frac[0] * voxel_value(vol, high[0], low[1], z);
    const float y1 = (1 - frac[0]) * voxel_value(vol, low[0], high[1], z) +
                     frac[0] * voxel_value(vol, high[0], high[1], z);
    along_z[k] = (1 - frac[1]) * y0 + frac[1] * y1;
  }
  // The blend runs along x first, then y, then z.
  return (1 - frac[2]) * along_z[0] + frac[2] * along_z[1];
}

} // namespace

GreyWindow grey_window(const kivMRIvolume& vol) {
  GreyWindow w = raw_window(vol);
  // A flat image, where hi equals lo, is widened to a span of 1, so grey_level never divides by
  // zero.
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
  // For example, with lo 0 and hi 200, a value of 100 gives t = 0.5 and level lround(127.5) = 128.
  // A NaN sample, as from outside the volume, is drawn black.
  const float t = (v - w.lo) / (w.hi - w.lo);
  const float clamped = std::clamp(t, 0.0f, 1.0f);
  return static_cast<unsigned char>(std::lround(clamped * 255.0f));
}
