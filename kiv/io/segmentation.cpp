// Segmentation volumes: integer labels per voxel, looked up by position.
#include "kiv/io/segmentation.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "base/owned.h"
#include "err/errors.h"
#include "kiv/io/mri_io.h"
#include "kiv/misc.h"
#include "kiv/num/transforms.h"

namespace {

using Seg = Owned<kivSegmentation, kiv_free_segmentation>;
using Mri = Owned<kivMRIdata, kiv_mri_free>;

const char* name_of(const char* filename) { return filename ? filename : ""; }

// A float voxel holds a label when it is a whole number within the 32-bit
// range (which also keeps NaN and infinities out).
bool whole_int(double v) { return v >= INT_MIN && v <= INT_MAX && v == std::floor(v); }

// Calls f with the labels as the record holds them (a typed pointer).
template <class F> decltype(auto) with_voxels(const kivSegmentation& seg, F&& f) {
  switch (seg.voxel_type) {
  case VXM_TYPE_UCHAR:
    return f(static_cast<const unsigned char*>(seg.voxels));
  case VXM_TYPE_SHORT:
    return f(static_cast<const short*>(seg.voxels));
  default:
    return f(static_cast<const int*>(seg.voxels));
  }
}

// Copies the voxels into seg->voxels: integer ones as they are, floats as
// ints, refusing values that are no label.
// With `take`, integer voxels are taken over from the volume (whose data
// becomes null) rather than copied: a 256^3 volume is read once, not twice.
int copy_labels(const kivMRIvolume& vol, kivSegmentation* seg, const char* filename,
                kivMRIvolume* take) {
  const std::size_t n = static_cast<std::size_t>(seg->dims[0]) * seg->dims[1] * seg->dims[2];
  return kiv_visit_voxels(vol, [&](auto values, auto) -> int {
    if (values.size() < n) {
      err_printf_set_error("The segmentation %s holds fewer voxels than its dimensions say.",
                           name_of(filename));
      return -1;
    }
    using T = typename decltype(values)::value_type;
    constexpr bool integral = std::is_integral_v<T>;
    using Held = std::conditional_t<integral, T, int>;
    seg->voxel_type = integral ? vol.type : VXM_TYPE_INT;
    if (integral && take) {
      seg->voxels = take->data;
      take->data = nullptr;
      return 0;
    }
    seg->voxels = std::malloc(std::max<std::size_t>(n, 1) * sizeof(Held));
    if (!seg->voxels) {
      err_set_memory_error("Cannot allocate a segmentation.");
      return -1;
    }
    auto* held = static_cast<Held*>(seg->voxels);
    if constexpr (integral) {
      std::copy(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(n), held);
      return 0;
    }
    for (std::size_t k = 0; k < n; ++k) {
      const double v = static_cast<double>(values[k]);
      if (!whole_int(v)) {
        const std::size_t nx = static_cast<std::size_t>(seg->dims[0]);
        const std::size_t ny = static_cast<std::size_t>(seg->dims[1]);
        err_printf_set_error("The segmentation %s holds %g at voxel (%zu, %zu, %zu); its voxels "
                             "must hold integer labels.",
                             name_of(filename), v, k % nx, k / nx % ny, k / (nx * ny));
        return -1;
      }
      held[k] = static_cast<int>(v);
    }
    return 0;
  });
}

// How many voxels hold each value of a byte or short type, by value (as
// unsigned). Most of a segmentation is long runs of one label, the
// background above all: a block that holds one value is counted at once,
// found by comparing whole words. Other voxels go to four tables in
// turn, so that a run does not wait on one counter's last increment.
template <class T> std::vector<long long> value_counts(const T* labels, std::size_t n) {
  using U = std::make_unsigned_t<T>;
  constexpr std::size_t kValues = std::size_t{1} << (8 * sizeof(T));
  constexpr std::size_t kBlock = 64 / sizeof(T);
  constexpr std::uint64_t kSpread = sizeof(T) == 1 ? 0x0101010101010101u : 0x0001000100010001u;
  std::vector<std::uint32_t> lanes(4 * kValues, 0);
  std::vector<long long> table(kValues, 0);
  std::uint32_t* lane[4] = {lanes.data(), lanes.data() + kValues, lanes.data() + 2 * kValues,
                            lanes.data() + 3 * kValues};
  std::size_t k = 0;
  // Lane counts stay below 2^32: they are added up and cleared every so
  // many blocks.
  constexpr std::size_t kFlush = std::size_t{1} << 24;
  for (std::size_t flushed = 0; k + kBlock <= n; k += kBlock) {
    const T* b = labels + k;
    std::uint64_t words[8];
    std::memcpy(words, b, sizeof words);
    const std::uint64_t first = kSpread * static_cast<U>(b[0]);
    std::uint64_t differ = 0;
    for (const std::uint64_t w : words)
      differ |= w ^ first;
    if (differ == 0) {
      table[static_cast<U>(b[0])] += static_cast<long long>(kBlock);
    } else {
      for (std::size_t j = 0; j < kBlock; j += 4)
        for (std::size_t l = 0; l < 4; ++l)
          ++lane[l][static_cast<U>(b[j + l])];
    }
    if (k - flushed >= kFlush) {
      for (std::size_t v = 0; v < lanes.size(); ++v)
        table[v % kValues] += lanes[v];
      std::fill(lanes.begin(), lanes.end(), 0);
      flushed = k;
    }
  }
  for (; k < n; ++k)
    ++table[static_cast<U>(labels[k])];
  for (std::size_t v = 0; v < lanes.size(); ++v)
    table[v % kValues] += lanes[v];
  return table;
}

// The distinct labels and their voxel counts; runs of one label, common in
// a segmentation, cost one map lookup each (bytes and shorts are counted
// in a table of all their values).
int count_labels(kivSegmentation* seg, std::size_t n) {
  std::map<int, long long> counts;
  with_voxels(*seg, [&](const auto* labels) {
    using T = std::remove_cv_t<std::remove_pointer_t<decltype(labels)>>;
    if constexpr (sizeof(T) <= 2) {
      const std::vector<long long> table = value_counts(labels, n);
      for (std::size_t v = 0; v < table.size(); ++v)
        if (table[v] > 0)
          counts[static_cast<T>(v)] = table[v];
      return;
    }
    for (std::size_t k = 0; k < n;) {
      const auto label = labels[k];
      std::size_t end = k + 1;
      while (end < n && labels[end] == label)
        ++end;
      counts[label] += static_cast<long long>(end - k);
      k = end;
    }
  });
  seg->npresent = static_cast<int>(counts.size());
  seg->present = static_cast<int*>(std::malloc(counts.size() * sizeof(int)));
  seg->counts = static_cast<long long*>(std::malloc(counts.size() * sizeof(long long)));
  if (!seg->present || !seg->counts) {
    err_set_memory_error("Cannot allocate the list of labels of a segmentation.");
    return -1;
  }
  int j = 0;
  for (const auto& [label, count] : counts) {
    seg->present[j] = label;
    seg->counts[j++] = count;
  }
  return 0;
}

const kivMRIvolume* current_volume(const kivMRIdata* mri) {
  if (!mri->volumes || mri->nvol <= 0)
    return nullptr;
  const int k = mri->current_vol >= 0 && mri->current_vol < mri->nvol ? mri->current_vol : 0;
  return mri->volumes[k];
}

// A set of chosen labels, asked about voxel after voxel: runs of one label
// reuse the last answer.
class Chosen {
public:
  Chosen(const int* labels, int n) : set_(labels, labels + std::max(n, 0)) {
    std::sort(set_.begin(), set_.end());
    last_in_ = std::binary_search(set_.begin(), set_.end(), last_);
  }
  bool operator()(int label) {
    if (label != last_) {
      last_ = label;
      last_in_ = std::binary_search(set_.begin(), set_.end(), label);
    }
    return last_in_;
  }

private:
  std::vector<int> set_;
  int last_ = 0;
  bool last_in_ = false;
};

} // namespace

namespace {

// The record of the volume's current frame; with `take`, its integer
// voxels are taken over (the volume is the caller's to drop).
kivSegmentation* segmentation_of(const kivMRIdata* mri, const char* filename, bool take) {
  if (!mri)
    return nullptr;
  if (mri->nframes > 1) {
    err_printf_set_error("The segmentation %s has %d frames; a segmentation has one.",
                         name_of(filename), mri->nframes);
    return nullptr;
  }
  if (!mri->voxel_surf_RAS_t) {
    err_printf_set_error("The segmentation %s has no voxel to surface RAS transformation.",
                         name_of(filename));
    return nullptr;
  }
  const kivMRIvolume* vol = current_volume(mri);
  if (!vol || !vol->data) {
    err_printf_set_error("The segmentation %s holds no voxels.", name_of(filename));
    return nullptr;
  }
  Seg seg{static_cast<kivSegmentation*>(std::calloc(1, sizeof(kivSegmentation)))};
  if (!seg) {
    err_set_memory_error("Cannot allocate a segmentation.");
    return nullptr;
  }
  seg->dims[0] = mri->width;
  seg->dims[1] = mri->height;
  seg->dims[2] = mri->depth;
  const std::size_t n = static_cast<std::size_t>(mri->width) * mri->height * mri->depth;
  seg->filename = kiv_strdup(name_of(filename));
  seg->voxel_surf_RAS_t = vesk_dup_transform(mri->voxel_surf_RAS_t);
  if (!seg->filename || !seg->voxel_surf_RAS_t) {
    err_set_memory_error("Cannot allocate a segmentation.");
    return nullptr;
  }
  try {
    if (copy_labels(*vol, seg.get(), filename, take ? const_cast<kivMRIvolume*>(vol) : nullptr) !=
            0 ||
        count_labels(seg.get(), n) != 0)
      return nullptr;
  } catch (const std::bad_alloc&) {
    err_set_memory_error("Cannot allocate the list of labels of a segmentation.");
    return nullptr;
  }
  return seg.release();
}

} // namespace

kivSegmentation* kiv_read_segmentation(const char* filename) {
  const Mri mri{kiv_mri_read_labels(filename)};
  if (!mri)
    return nullptr;
  return segmentation_of(mri.get(), filename, true);
}

kivSegmentation* kiv_segmentation_from_mri(const kivMRIdata* mri, const char* filename) {
  return segmentation_of(mri, filename, false);
}

void kiv_free_segmentation(kivSegmentation* seg) {
  if (!seg)
    return;
  std::free(seg->filename);
  std::free(seg->voxel_surf_RAS_t);
  std::free(seg->voxels);
  std::free(seg->present);
  std::free(seg->counts);
  std::free(seg);
}

int kiv_segmentation_voxel_of(const kivSegmentation* seg, const float r[3], int ijk[3]) {
  if (!seg || !seg->voxel_surf_RAS_t)
    return 0;
  float v[3] = {r[0], r[1], r[2]};
  vesk_coord_trans_inv(v, seg->voxel_surf_RAS_t, 1);
  int found[3];
  for (int j = 0; j < 3; ++j) {
    const double i = std::floor(static_cast<double>(v[j]) + 0.5);
    // Also false for NaN.
    if (!(i >= 0 && i < seg->dims[j]))
      return 0;
    found[j] = static_cast<int>(i);
  }
  std::copy(found, found + 3, ijk);
  return 1;
}

int kiv_segmentation_label_at(const kivSegmentation* seg, const float r[3], int outside) {
  int ijk[3];
  if (!kiv_segmentation_voxel_of(seg, r, ijk))
    return outside;
  const long long nx = seg->dims[0];
  const long long ny = seg->dims[1];
  return kiv_segmentation_voxel_label(seg, ijk[0] + nx * (ijk[1] + ny * ijk[2]));
}

int kiv_segmentation_voxel_label(const kivSegmentation* seg, long long k) {
  return with_voxels(*seg, [&](const auto* labels) { return static_cast<int>(labels[k]); });
}

int kiv_segmentation_has_label(const kivSegmentation* seg, int label) {
  return seg && std::binary_search(seg->present, seg->present + seg->npresent, label) ? 1 : 0;
}

int kiv_segmentation_require_labels(const kivSegmentation* seg, const int* labels, int nlabel) try {
  for (int k = 0; k < nlabel; ++k) {
    if (kiv_segmentation_has_label(seg, labels[k]))
      continue;
    std::string held;
    for (int j = 0; seg && j < seg->npresent; ++j)
      held += (j ? ", " : "") + std::to_string(seg->present[j]);
    err_printf_set_error("The segmentation %s holds no voxel of label %d; the labels it holds "
                         "are: %s.",
                         seg ? seg->filename : "", labels[k], held.c_str());
    return -1;
  }
  return 0;
} catch (const std::bad_alloc&) {
  err_set_memory_error("Cannot allocate the list of labels of a segmentation.");
  return -1;
}

long long kiv_segmentation_label_box(const kivSegmentation* seg, const int* labels, int nlabel,
                                     double lo[3], double hi[3]) try {
  if (!seg || !seg->voxel_surf_RAS_t)
    return -1;
  const veskCoordTrans& t = *seg->voxel_surf_RAS_t;
  Chosen chosen(labels, nlabel);
  double clo[3] = {INFINITY, INFINITY, INFINITY}, chi[3] = {-INFINITY, -INFINITY, -INFINITY};
  long long count = 0;
  // Centres are linear in x along a row: the extremes over the chosen
  // voxels of a row lie at its first and last one.
  auto take = [&](int x, int y, int z) {
    for (int j = 0; j < 3; ++j) {
      const double c = double{t.rot[j][0]} * x + double{t.rot[j][1]} * y + double{t.rot[j][2]} * z +
                       double{t.move[j]};
      clo[j] = std::min(clo[j], c);
      chi[j] = std::max(chi[j], c);
    }
  };
  with_voxels(*seg, [&](const auto* v) {
    for (int z = 0; z < seg->dims[2]; ++z)
      for (int y = 0; y < seg->dims[1]; ++y, v += seg->dims[0]) {
        int first = -1, last = -1;
        for (int x = 0; x < seg->dims[0]; ++x)
          if (chosen(v[x])) {
            first = first < 0 ? x : first;
            last = x;
            ++count;
          }
        if (first >= 0) {
          take(first, y, z);
          take(last, y, z);
        }
      }
  });
  if (count == 0) {
    err_printf_set_error("The segmentation %s holds none of the chosen labels.", seg->filename);
    return -1;
  }
  // A voxel reaches half a step along each voxel axis from its centre.
  for (int j = 0; j < 3; ++j) {
    const double half = 0.5 * (std::fabs(double{t.rot[j][0]}) + std::fabs(double{t.rot[j][1]}) +
                               std::fabs(double{t.rot[j][2]}));
    lo[j] = clo[j] - half;
    hi[j] = chi[j] + half;
  }
  return count;
} catch (const std::bad_alloc&) {
  err_set_memory_error("Cannot allocate the list of chosen labels.");
  return -1;
}
