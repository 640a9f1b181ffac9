// Source-space records and files for tests.
#include "tests/support/source_space_files.h"

#include <cmath>
#include <cstdlib>
#include <sstream>

#include "err/errors.h"
#include "kiv/num/transforms.h"
#include "kiv/space/source_space_file.h"
#include "vesk/vesk.h"

namespace testing_support {

const int kNeighborSlots[26][3] = {
    {0, 0, -1}, {1, 0, 0},  {0, 1, 0},   {-1, 0, 0},  {0, -1, 0},   {0, 0, 1},   {1, 0, -1},
    {1, 1, -1}, {0, 1, -1}, {-1, 1, -1}, {-1, 0, -1}, {-1, -1, -1}, {0, -1, -1}, {1, -1, -1},
    {1, 1, 0},  {-1, 1, 0}, {-1, -1, 0}, {1, -1, 0},  {1, 0, 1},    {1, 1, 1},   {0, 1, 1},
    {-1, 1, 1}, {-1, 0, 1}, {-1, -1, 1}, {0, -1, 1},  {1, -1, 1}};

kivSourceSpace* make_grid_space(int nx, int ny, int nz, float step,
                                const std::vector<int>& in_use) {
  const int np = nx * ny * nz;
  kivSourceSpace* s = kiv_new_source_space(np);
  s->type = VESKV_SPACE_VOLUME;
  s->neighbor_vert = static_cast<int**>(std::calloc(static_cast<std::size_t>(np), sizeof(int*)));
  s->nneighbor_vert = static_cast<int*>(std::calloc(static_cast<std::size_t>(np), sizeof(int)));
  // With an empty in_use every point starts in use; otherwise all start out of use and only the
  // listed indices are set.
  for (int k = 0; k < np; ++k)
    s->inuse[k] = in_use.empty();
  for (int k : in_use)
    s->inuse[k] = 1;
  s->nuse = in_use.empty() ? np : static_cast<int>(in_use.size());
  for (int k = 0; k < np; ++k) {
    // Index k splits as x + nx * (y + ny * z): with nx 3 and ny 2, k 7 gives (1, 0, 1).
    const int idx[3] = {k % nx, k / nx % ny, k / (nx * ny)};
    const int dims[3] = {nx, ny, nz};
    for (int c = 0; c < 3; ++c) {
      s->rr[k][c] = static_cast<float>(idx[c]) * step;
      s->nn[k][c] = c == 2 ? 1.0f : 0.0f;
    }
    s->vertno[k] = k;
    s->nneighbor_vert[k] = 26;
    s->neighbor_vert[k] = static_cast<int*>(std::malloc(26 * sizeof(int)));
    for (int j = 0; j < 26; ++j) {
      // A point out of use gets -1 in all 26 slots; for one in use, a slot stays -1 when its
      // displacement leaves the grid or lands on a point out of use.
      bool inside = s->inuse[k] != 0;
      for (int c = 0; c < 3; ++c) {
        const int v = idx[c] + kNeighborSlots[j][c];
        inside = inside && v >= 0 && v < dims[c];
      }
      // This flat index is only valid when inside is true; the && keeps inuse from being read at
      // it otherwise.
      const int nb =
          k + kNeighborSlots[j][0] + kNeighborSlots[j][1] * nx + kNeighborSlots[j][2] * nx * ny;
      s->neighbor_vert[k][j] = inside && s->inuse[nb] ? nb : -1;
    }
  }
  // A diagonal scaling by step with no translation maps index (i, j, k) to (i, j, k) * step, the
  // positions written to rr above.
  const float rot[3][3] = {{step, 0, 0}, {0, step, 0}, {0, 0, step}};
  const float move[3] = {0, 0, 0};
  s->voxel_surf_RAS_t = vesk_make_transform2(VESKV_COORD_MRI_VOXEL, VESKV_COORD_MRI, rot, move);
  s->vol_dims[0] = nx;
  s->vol_dims[1] = ny;
  s->vol_dims[2] = nz;
  for (float& v : s->voxel_size)
    v = step;
  return s;
}

std::vector<veskDirEntry> scan_tags(const std::string& path) {
  std::vector<veskDirEntry> out;
  Owned<veskFile, vesk_close> f{vesk_open(path.c_str())};
  if (!f)
    return out;
  // Stops at the directory's size or at the first entry of kind -1, so the terminating entry is
  // never included.
  for (int k = 0; k < f->nent && f->dir[k].kind != -1; ++k)
    out.push_back(f->dir[k]);
  return out;
}

std::vector<int> tag_kinds(const std::string& path) {
  std::vector<int> kinds;
  for (const veskDirEntry& e : scan_tags(path))
    kinds.push_back(e.kind);
  return kinds;
}

ReadBack read_source_space_file(const std::string& path) {
  ReadBack rb;
  kivSourceSpace** spaces = nullptr;
  int n = 0;
  err_clear_error();
  if (kiv_read_source_spaces(path.c_str(), &spaces, &n) != 0) {
    rb.error = err_get_error() ? err_get_error() : "(no message)";
    return rb;
  }
  // Each SourceSpace takes over its space; only the array holding the pointers is freed here.
  for (int k = 0; k < n; ++k)
    rb.spaces.emplace_back(spaces[k]);
  std::free(spaces);
  return rb;
}

std::string grid_invariant_violation(const kivSourceSpace* s) {
  std::ostringstream why;
  int nuse = 0;
  for (int k = 0; k < s->np; ++k)
    nuse += s->inuse[k] != 0;
  if (nuse != s->nuse)
    why << "nuse " << s->nuse << " but " << nuse << " points in use";
  // When the count already disagrees, this loop does not run, so only the first broken invariant
  // is reported.
  for (int k = 0; k < s->np && why.str().empty(); ++k) {
    if (!s->neighbor_vert || !s->nneighbor_vert) {
      why << "no neighbours";
      break;
    }
    for (int j = 0; j < s->nneighbor_vert[k]; ++j) {
      const int nb = s->neighbor_vert[k][j];
      if (nb == -1)
        continue;
      // Any slot other than -1 must name an index inside the grid, and both that point and point k
      // must be in use.
      if (nb < 0 || nb >= s->np || !s->inuse[nb] || !s->inuse[k]) {
        why << "point " << k << " slot " << j << " names " << nb;
        break;
      }
    }
  }
  if (!why.str().empty())
    return why.str();
  // Multiplying in long long keeps large dims from overflowing int before the comparison.
  if (static_cast<long long>(s->vol_dims[0]) * s->vol_dims[1] * s->vol_dims[2] != s->np)
    return "vol_dims do not multiply to np";
  if (!s->voxel_surf_RAS_t)
    return "no grid transformation";
  // With x fastest, point vol_dims[0] - 1 is the last of the first row; each mapped coordinate may
  // differ from rr by at most 1e-6.
  const float corners[2][3] = {{0, 0, 0}, {static_cast<float>(s->vol_dims[0] - 1), 0, 0}};
  const int points[2] = {0, s->vol_dims[0] - 1};
  for (int c = 0; c < 2; ++c) {
    float r[3] = {corners[c][0], corners[c][1], corners[c][2]};
    vesk_coord_trans(r, s->voxel_surf_RAS_t, 1);
    for (int j = 0; j < 3; ++j)
      if (std::fabs(r[j] - s->rr[points[c]][j]) > 1e-6f)
        return "the grid transformation misses point " + std::to_string(points[c]);
  }
  return "";
}

std::string selected_neighbor_violation(const kivSourceSpace* s) {
  if (!s->neighbor_vert || !s->nneighbor_vert)
    return "no neighbours";
  for (int k = 0; k < s->np; ++k) {
    // Points out of use are not treated apart here: each must still have 26 slots, each -1 or an
    // index below np.
    if (s->nneighbor_vert[k] != 26)
      return "point " + std::to_string(k) + " lacks 26 slots";
    for (int j = 0; j < 26; ++j) {
      const int nb = s->neighbor_vert[k][j];
      if (nb < -1 || nb >= s->np)
        return "point " + std::to_string(k) + " names " + std::to_string(nb);
    }
  }
  return "";
}

} // namespace testing_support
