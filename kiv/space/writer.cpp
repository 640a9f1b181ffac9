// Source-space files: one VESKB_SOURCE_SPACE block per source space inside
// a VESKB_KIV block, followed by the tag directory.
//
// Tags of a source-space block, in order, each under its condition:
//   VESK_SOURCE_TYPE (type != -1), VESK_SOURCE_ID (id != -1),
//   VESK_SUBJECT_NAME (non-empty), VESK_COORD_FRAME,
//   VESK_SOURCE_NPOINTS, VESK_SOURCE_POINTS, VESK_SOURCE_NORMALS (n x 3),
//   all points only: VESK_SOURCE_SELECTION + VESK_SOURCE_NUSE (nuse > 0),
//     VESK_SOURCE_NTRI + VESK_SOURCE_TRIANGLES (1-based), VESK_SOURCE_NUSE_TRI
//     + VESK_SOURCE_USE_TRIANGLES, VESK_SOURCE_NEAREST + VESK_SOURCE_NEAREST_DIST,
//     VESK_SOURCE_DIST (lower triangle) + VESK_SOURCE_DIST_LIMIT,
//   volume grids: VESK_SOURCE_NNEIGHBORS, VESK_SOURCE_NEIGHBORS,
//     all points only: VESK_COORD_TRANS (grid) + VESK_SOURCE_VOXEL_DIMS, and the
//     VESKB_MRI_VOLUME block (MRI transformations, VESK_MRI_VOLUME_NAME,
//     VESK_SOURCE_INTERPOLATOR, VESK_MRI_WIDTH/HEIGHT/DEPTH),
//   in both forms: VESK_COORD_TRANS surface RAS -> MNI Talairach
//     (MRI_RAS_MNI_tal_t, when present; it describes the frame, not the
//     points, so a selection keeps it),
//   last, a grid restricted to labels (readers that skip unknown kinds lose
//   nothing else): VESK_SOURCE_LABELS (one per point written), then, with a
//   table, VESK_SOURCE_LABEL_IDS, VESK_SOURCE_LABEL_NAMES (a name per line),
//   VESK_SOURCE_LABEL_COLORS (nlabel x 4).
// The selected-only form writes the points in use only and renumbers the
// grid neighbours among them (-1 for a neighbour not in use).
#include "kiv/space/source_space_file.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/owned.h"
#include "err/errors.h"
#include "kiv/num/sparse.h"
#include "vesk/vesk.h"

namespace {

// Neighbour entries written at a time.
constexpr std::size_t kNeighborPiece = 16384;

// The loops over every point of a fine grid (tens of millions) look at the
// cancel flag once per this many points (a power of two).
constexpr int kPointsPerCheck = 1 << 16;

bool cancelled_at(int k) { return (k & (kPointsPerCheck - 1)) == 0 && err_check_cancel() != 0; }

// A tag's size is a 32-bit signed byte count.
bool fits_one_tag(long long bytes) {
  if (bytes <= INT32_MAX)
    return true;
  err_set_error("The source space is too large to be saved in one file.");
  return false;
}

template <class T> int write_array(veskWriter out, int kind, vesk_int_t type, std::vector<T>& v) {
  const long long bytes = 4LL * static_cast<long long>(v.size());
  if (!fits_one_tag(bytes))
    return -1;
  veskTag tag{kind, type, static_cast<vesk_int_t>(bytes), 0, v.empty() ? nullptr : v.data()};
  return vesk_write_tag(out, &tag) < 0 ? -1 : 0;
}

int write_rows(veskWriter out, int kind, float** rows, int n) {
  if (!fits_one_tag(12LL * n + 12))
    return -1;
  return vesk_write_float_matrix(out, kind, rows, n, 3) < 0 ? -1 : 0;
}

// A 1-based copy of an n x 3 triangle matrix.
int write_triangles(veskWriter out, int count_kind, int kind, int** itris, int n) {
  if (!fits_one_tag(12LL * n + 12))
    return -1;
  Owned<int*, kiv_free_icmatrix> tris{kiv_imatrix(n, 3)};
  if (!tris)
    return -1;
  for (int k = 0; k < n; ++k)
    for (int j = 0; j < 3; ++j)
      tris.get()[k][j] = itris[k][j] + 1;
  if (vesk_write_int_tag(out, count_kind, n) < 0)
    return -1;
  return vesk_write_int_matrix(out, kind, tris.get(), n, 3) < 0 ? -1 : 0;
}

// Points in use, in increasing order; -1 when their number is not nuse.
int selected_points(const kivSourceSpace* ss, std::vector<int>& sel) {
  if (ss->inuse && ss->nuse > 0)
    sel.reserve(static_cast<std::size_t>(ss->nuse));
  if (ss->inuse)
    for (int k = 0; k < ss->np; ++k) {
      if (cancelled_at(k))
        return -1;
      if (ss->inuse[k])
        sel.push_back(k);
    }
  if (static_cast<int>(sel.size()) != ss->nuse) {
    err_set_error("The number of points in use does not match the selection of the source space");
    return -1;
  }
  return 0;
}

int write_header_tags(veskWriter out, const kivSourceSpace* ss) {
  if (ss->type != -1 && vesk_write_int_tag(out, VESK_SOURCE_TYPE, ss->type) < 0)
    return -1;
  if (ss->id != -1 && vesk_write_int_tag(out, VESK_SOURCE_ID, ss->id) < 0)
    return -1;
  if (ss->subject && ss->subject[0] &&
      vesk_write_string_tag(out, VESK_SUBJECT_NAME, ss->subject) < 0)
    return -1;
  return vesk_write_int_tag(out, VESK_COORD_FRAME, ss->coord_frame) < 0 ? -1 : 0;
}

int write_selected_points(veskWriter out, kivSourceSpace* ss, const std::vector<int>& sel) {
  std::vector<float*> rr, nn;
  // Reserved: regrowing tens of millions of pointers is a long step that
  // nothing could stop.
  rr.reserve(sel.size());
  nn.reserve(sel.size());
  for (int k : sel) {
    if (cancelled_at(static_cast<int>(rr.size())))
      return -1;
    rr.push_back(ss->rr[k]);
    nn.push_back(ss->nn[k]);
  }
  const int n = static_cast<int>(sel.size());
  if (vesk_write_int_tag(out, VESK_SOURCE_NPOINTS, ss->nuse) < 0)
    return -1;
  if (write_rows(out, VESK_SOURCE_POINTS, rr.data(), n) != 0)
    return -1;
  return write_rows(out, VESK_SOURCE_NORMALS, nn.data(), n);
}

// In vertex order; the record's own array is only read, so that a record
// shared by threads can be written by all of them at once.
int write_nearest(veskWriter out, const kivSourceSpace* ss) {
  std::vector<kivNearest> sorted(ss->nearest, ss->nearest + ss->np);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const kivNearest& a, const kivNearest& b) { return a.vert < b.vert; });
  std::vector<vesk_int_t> nearest;
  std::vector<vesk_float_t> dist;
  for (const kivNearest& n : sorted) {
    nearest.push_back(n.nearest);
    dist.push_back(n.dist);
  }
  if (write_array(out, VESK_SOURCE_NEAREST, VESKT_INT, nearest) != 0)
    return -1;
  return write_array(out, VESK_SOURCE_NEAREST_DIST, VESKT_FLOAT, dist);
}

int write_distances(veskWriter out, const kivSourceSpace* ss) {
  Owned<kivSparseMatrix, kiv_free_sparse> lower{kiv_pick_lower_triangle_rcs(ss->dist)};
  if (!lower)
    return -1;
  if (vesk_write_float_sparse_matrix(out, VESK_SOURCE_DIST, lower.get()) != 0)
    return -1;
  return vesk_write_float_tag(out, VESK_SOURCE_DIST_LIMIT, ss->dist_limit) < 0 ? -1 : 0;
}

int write_all_points(veskWriter out, kivSourceSpace* ss) {
  if (vesk_write_int_tag(out, VESK_SOURCE_NPOINTS, ss->np) < 0)
    return -1;
  if (write_rows(out, VESK_SOURCE_POINTS, ss->rr, ss->np) != 0)
    return -1;
  if (write_rows(out, VESK_SOURCE_NORMALS, ss->nn, ss->np) != 0)
    return -1;
  if (ss->nuse > 0 && ss->inuse) {
    std::vector<vesk_int_t> flags(ss->inuse, ss->inuse + ss->np);
    if (write_array(out, VESK_SOURCE_SELECTION, VESKT_INT, flags) != 0)
      return -1;
    if (vesk_write_int_tag(out, VESK_SOURCE_NUSE, ss->nuse) < 0)
      return -1;
  }
  if (ss->ntri > 0 && ss->itris &&
      write_triangles(out, VESK_SOURCE_NTRI, VESK_SOURCE_TRIANGLES, ss->itris, ss->ntri) != 0)
    return -1;
  if (ss->nuse_tri > 0 && ss->use_itris &&
      write_triangles(out, VESK_SOURCE_NUSE_TRI, VESK_SOURCE_USE_TRIANGLES, ss->use_itris,
                      ss->nuse_tri) != 0)
    return -1;
  if (ss->nearest && write_nearest(out, ss) != 0)
    return -1;
  if (ss->dist && write_distances(out, ss) != 0)
    return -1;
  return 0;
}

// Neighbour counts and entries; with `sel` only the selected points, their
// neighbours renumbered among them.
int write_neighbors(veskWriter out, const kivSourceSpace* ss, const std::vector<int>* sel) {
  std::vector<int> newnum;
  if (sel) {
    // Filled in runs: the first touch of a fine grid's table is long.
    newnum.reserve(static_cast<std::size_t>(ss->np));
    for (int k = 0; k < ss->np; k += kPointsPerCheck) {
      if (err_check_cancel() != 0)
        return -1;
      newnum.insert(newnum.end(), static_cast<std::size_t>(std::min(kPointsPerCheck, ss->np - k)),
                    -1);
    }
    for (std::size_t j = 0; j < sel->size(); ++j)
      if (cancelled_at(static_cast<int>(j)))
        return -1;
      else
        newnum[static_cast<std::size_t>((*sel)[j])] = static_cast<int>(j);
  }
  const auto kept = [&](int k) { return !sel || newnum[static_cast<std::size_t>(k)] >= 0; };
  long long total = 0;
  std::vector<vesk_int_t> counts;
  counts.reserve(sel ? sel->size() : static_cast<std::size_t>(ss->np));
  for (int k = 0; k < ss->np; ++k)
    if (cancelled_at(k))
      return -1;
    else if (kept(k)) {
      counts.push_back(ss->nneighbor_vert[k]);
      total += std::max(ss->nneighbor_vert[k], 0);
    }
  if (write_array(out, VESK_SOURCE_NNEIGHBORS, VESKT_INT, counts) != 0 || !fits_one_tag(4 * total))
    return -1;
  // The entries go out through a small buffer: a fine grid has tens of
  // millions of them, which would otherwise be held once more at the peak.
  veskTag tag{VESK_SOURCE_NEIGHBORS, VESKT_INT, static_cast<vesk_int_t>(4 * total), 0, nullptr};
  if (vesk_write_tag_info(out, &tag) < 0)
    return -1;
  std::vector<vesk_int_t> piece;
  piece.reserve(kNeighborPiece);
  const auto flush = [&] {
    const int rc = vesk_write_ints(out, piece.data(), static_cast<long long>(piece.size()));
    piece.clear();
    return rc;
  };
  for (int k = 0; k < ss->np; ++k) {
    if (!kept(k))
      continue;
    for (int j = 0; j < ss->nneighbor_vert[k]; ++j) {
      const int nb = ss->neighbor_vert[k][j];
      piece.push_back(!sel                     ? nb
                      : nb < 0 || nb >= ss->np ? -1
                                               : newnum[static_cast<std::size_t>(nb)]);
      if (piece.size() == kNeighborPiece && flush() != 0)
        return -1;
    }
  }
  return flush();
}

int write_mri_block(veskWriter out, kivSourceSpace* ss, const kivMatrixSource* interpolator) {
  if (vesk_start_block(out, VESKB_MRI_VOLUME) < 0)
    return -1;
  if (ss->MRI_surf_RAS_RAS_t && vesk_write_coord_trans(out, ss->MRI_surf_RAS_RAS_t) < 0)
    return -1;
  if (ss->MRI_voxel_surf_RAS_t && vesk_write_coord_trans(out, ss->MRI_voxel_surf_RAS_t) < 0)
    return -1;
  if (vesk_write_string_tag(out, VESK_MRI_VOLUME_NAME, ss->MRI_volume) < 0)
    return -1;
  if ((interpolator
           ? interpolator->write(interpolator->state, out, VESK_SOURCE_INTERPOLATOR)
           : vesk_write_float_sparse_matrix(out, VESK_SOURCE_INTERPOLATOR, ss->interpolator)) != 0)
    return -1;
  if (ss->MRI_vol_dims[0] > 0 && ss->MRI_vol_dims[1] > 0 && ss->MRI_vol_dims[2] > 0) {
    if (vesk_write_int_tag(out, VESK_MRI_WIDTH, ss->MRI_vol_dims[0]) < 0)
      return -1;
    if (vesk_write_int_tag(out, VESK_MRI_HEIGHT, ss->MRI_vol_dims[1]) < 0)
      return -1;
    if (vesk_write_int_tag(out, VESK_MRI_DEPTH, ss->MRI_vol_dims[2]) < 0)
      return -1;
  }
  return vesk_end_block(out, VESKB_MRI_VOLUME) < 0 ? -1 : 0;
}

int write_grid(veskWriter out, kivSourceSpace* ss, const std::vector<int>* sel,
               const kivMatrixSource* interpolator) {
  if (write_neighbors(out, ss, sel) != 0)
    return -1;
  const bool has_mri = (interpolator || ss->interpolator) && ss->MRI_volume;
  if (sel) {
    if (!has_mri)
      return 0;
    err_set_error("Cannot write the interpolator for selection yet");
    return -1;
  }
  if (ss->voxel_surf_RAS_t) {
    if (vesk_write_coord_trans(out, ss->voxel_surf_RAS_t) < 0)
      return -1;
    std::vector<vesk_int_t> dims(ss->vol_dims, ss->vol_dims + 3);
    if (write_array(out, VESK_SOURCE_VOXEL_DIMS, VESKT_INT, dims) != 0)
      return -1;
  }
  return has_mri ? write_mri_block(out, ss, interpolator) : 0;
}

// The names of the label table, one per line (names hold no newline).
std::string label_names(const kivSourceSpace* ss) {
  std::string names;
  for (int j = 0; j < ss->nlabel; ++j)
    names += (j ? "\n" : "") + std::string(ss->label_table[j].name ? ss->label_table[j].name : "");
  return names;
}

int write_labels(veskWriter out, const kivSourceSpace* ss, const std::vector<int>* sel) {
  std::vector<vesk_int_t> labels;
  if (sel)
    for (int k : *sel)
      labels.push_back(ss->labels[k]);
  else
    labels.assign(ss->labels, ss->labels + ss->np);
  if (write_array(out, VESK_SOURCE_LABELS, VESKT_INT, labels) != 0)
    return -1;
  if (ss->nlabel <= 0 || !ss->label_table)
    return 0;
  std::vector<vesk_int_t> ids;
  Owned<int*, kiv_free_icmatrix> colors{kiv_imatrix(ss->nlabel, 4)};
  if (!colors)
    return -1;
  for (int j = 0; j < ss->nlabel; ++j) {
    ids.push_back(ss->label_table[j].id);
    for (int c = 0; c < 4; ++c)
      colors.get()[j][c] = ss->label_table[j].rgba[c];
  }
  if (write_array(out, VESK_SOURCE_LABEL_IDS, VESKT_INT, ids) != 0 ||
      vesk_write_string_tag(out, VESK_SOURCE_LABEL_NAMES, label_names(ss).c_str()) < 0)
    return -1;
  return vesk_write_int_matrix(out, VESK_SOURCE_LABEL_COLORS, colors.get(), ss->nlabel, 4) < 0 ? -1
                                                                                               : 0;
}

void remove_file(const char* name) { unlink(name); }

// One VESKB_SOURCE_SPACE block; `interpolator`, when given, in place of
// the record's own.
int write_one(veskWriter out, kivSourceSpace* ss, int write_all,
              const kivMatrixSource* interpolator) {
  if (ss->np <= 0) {
    err_set_error("No points in the source space being saved");
    return -1;
  }
  if (vesk_start_block(out, VESKB_SOURCE_SPACE) < 0)
    return -1;
  if (write_header_tags(out, ss) != 0)
    return -1;
  std::vector<int> sel;
  if (!write_all) {
    if (ss->nuse == 0) {
      err_set_error("No vertices in use. Cannot write active-only vertices from this source space");
      return -1;
    }
    if (selected_points(ss, sel) != 0 || write_selected_points(out, ss, sel) != 0)
      return -1;
  } else if (write_all_points(out, ss) != 0) {
    return -1;
  }
  if (ss->type == VESKV_SPACE_VOLUME && ss->neighbor_vert && ss->nneighbor_vert &&
      write_grid(out, ss, write_all ? nullptr : &sel, interpolator) != 0)
    return -1;
  if (ss->MRI_RAS_MNI_tal_t && vesk_write_coord_trans(out, ss->MRI_RAS_MNI_tal_t) < 0)
    return -1;
  if (ss->labels && write_labels(out, ss, write_all ? nullptr : &sel) != 0)
    return -1;
  return vesk_end_block(out, VESKB_SOURCE_SPACE) < 0 ? -1 : 0;
}

// `interpolators`, when given, holds one entry (or null) per source space.
int write_file(veskWriter out, kivSourceSpace** spaces, int nspace, int write_all,
               const kivMatrixSource* const* interpolators) {
  if (vesk_start_file(out) < 0 || vesk_start_block(out, VESKB_KIV) < 0)
    return -1;
  for (int k = 0; k < nspace; ++k)
    if (write_one(out, spaces[k], write_all, interpolators ? interpolators[k] : nullptr) != 0)
      return -1;
  if (vesk_end_block(out, VESKB_KIV) < 0 || vesk_end_file(out) < 0)
    return -1;
  return 0;
}

// write_file with the stream named, so that a failed write says `name`.
int write_named(std::FILE* out, const char* name, kivSourceSpace** spaces, int nspace,
                int write_all, const kivMatrixSource* const* interpolators) {
  return write_file(veskWriter{out, name}, spaces, nspace, write_all, interpolators);
}

int write_new_file(const char* name, kivSourceSpace** spaces, int nspace, int write_all,
                   const kivMatrixSource* const* interpolators) {
  std::FILE* out = std::fopen(name, "w+");
  if (!out) {
    err_set_file_error(name);
    return -1;
  }
  if (write_named(out, name, spaces, nspace, write_all, interpolators) != 0) {
    std::fclose(out);
    remove_file(name);
    return -1;
  }
  // Data still buffered may fail to reach the disk only now.
  if (std::fclose(out) != 0) {
    err_set_file_error(name);
    remove_file(name);
    return -1;
  }
  if (vesk_add_dir(name) != 0) {
    remove_file(name);
    return -1;
  }
  return 0;
}

// --- the size of a file, counted without writing it -------------------------
// Mirrors what write_one and write_file put out, tag by tag, under the same
// conditions, so that a file too large for its 32-bit positions is found
// before anything is made.
class FileCount {
public:
  void tag(long long bytes) {
    bytes_ += VESK_TAG_INFO_SIZE + bytes;
    ++tags_;
  }
  void ints(int n) {
    for (int k = 0; k < n; ++k)
      tag(4);
  }
  // A dense n x 3 matrix: the values and the trailer (two dimensions, their count).
  void rows(long long n) { tag(12 * n + 12); }
  long long bytes() const { return bytes_; }
  // The directory of the tags so far, with its terminating entry.
  long long directory() const {
    return VESK_TAG_INFO_SIZE + static_cast<long long>(sizeof(veskDirEntry)) * (tags_ + 1);
  }

private:
  long long bytes_ = 0;
  long long tags_ = 0;
};

long long in_use(const kivSourceSpace* ss) {
  long long n = 0;
  if (ss->inuse)
    for (int k = 0; k < ss->np; ++k)
      n += ss->inuse[k] ? 1 : 0;
  return n;
}

// Entries of the lower triangle (column <= row) of a row-compressed matrix.
long long lower_entries(const kivSparseMatrix* m) {
  long long nz = 0;
  if (m->coding == VESKT_CODING_RCS)
    for (int i = 0; i < m->m; ++i)
      for (int j = m->ptrs[i]; j < m->ptrs[i + 1]; ++j)
        nz += m->inds[j] <= i ? 1 : 0;
  return nz;
}

void count_all_points(FileCount& c, const kivSourceSpace* ss) {
  c.ints(1);
  c.rows(ss->np);
  c.rows(ss->np);
  if (ss->nuse > 0 && ss->inuse) {
    c.tag(4LL * ss->np);
    c.ints(1);
  }
  if (ss->ntri > 0 && ss->itris) {
    c.ints(1);
    c.rows(ss->ntri);
  }
  if (ss->nuse_tri > 0 && ss->use_itris) {
    c.ints(1);
    c.rows(ss->nuse_tri);
  }
  if (ss->nearest) {
    c.tag(4LL * ss->np);
    c.tag(4LL * ss->np);
  }
  if (ss->dist) {
    c.tag(vesk_sparse_matrix_tag_size(VESKT_CODING_RCS, ss->dist->m, ss->dist->n,
                                      lower_entries(ss->dist)));
    c.ints(1);
  }
}

void count_mri_block(FileCount& c, const kivSourceSpace* ss, long long interpolator_bytes) {
  constexpr long long kTransform = sizeof(veskCoordTrans);
  c.ints(1);
  if (ss->MRI_surf_RAS_RAS_t)
    c.tag(kTransform);
  if (ss->MRI_voxel_surf_RAS_t)
    c.tag(kTransform);
  if (ss->MRI_volume[0])
    c.tag(static_cast<long long>(std::strlen(ss->MRI_volume)));
  const kivSparseMatrix* m = ss->interpolator;
  c.tag(interpolator_bytes >= 0 ? interpolator_bytes
                                : vesk_sparse_matrix_tag_size(m->coding, m->m, m->n, m->nz));
  if (ss->MRI_vol_dims[0] > 0 && ss->MRI_vol_dims[1] > 0 && ss->MRI_vol_dims[2] > 0)
    c.ints(3);
  c.ints(1);
}

void count_grid(FileCount& c, const kivSourceSpace* ss, int write_all,
                long long interpolator_bytes) {
  long long points = 0, entries = 0;
  for (int k = 0; k < ss->np; ++k)
    if (write_all || (ss->inuse && ss->inuse[k])) {
      ++points;
      entries += std::max(ss->nneighbor_vert[k], 0);
    }
  c.tag(4 * points);
  c.tag(4 * entries);
  if (!write_all)
    return;
  if (ss->voxel_surf_RAS_t) {
    c.tag(sizeof(veskCoordTrans));
    c.tag(12);
  }
  if ((interpolator_bytes >= 0 || ss->interpolator) && ss->MRI_volume)
    count_mri_block(c, ss, interpolator_bytes);
}

void count_one(FileCount& c, const kivSourceSpace* ss, int write_all,
               long long interpolator_bytes) {
  c.ints(1);
  c.ints((ss->type != -1 ? 1 : 0) + (ss->id != -1 ? 1 : 0) + 1);
  if (ss->subject && ss->subject[0])
    c.tag(static_cast<long long>(std::strlen(ss->subject)));
  if (!write_all) {
    c.ints(1);
    c.rows(in_use(ss));
    c.rows(in_use(ss));
  } else {
    count_all_points(c, ss);
  }
  if (ss->type == VESKV_SPACE_VOLUME && ss->neighbor_vert && ss->nneighbor_vert)
    count_grid(c, ss, write_all, interpolator_bytes);
  if (ss->MRI_RAS_MNI_tal_t)
    c.tag(sizeof(veskCoordTrans));
  if (ss->labels) {
    c.tag(4 * (write_all ? ss->np : in_use(ss)));
    if (ss->nlabel > 0 && ss->label_table) {
      c.tag(4LL * ss->nlabel);
      if (const std::string names = label_names(ss); !names.empty())
        c.tag(static_cast<long long>(names.size()));
      c.tag(16LL * ss->nlabel + 12);
    }
  }
  c.ints(1);
}

} // namespace

int kiv_write_one_source_space(std::FILE* out, kivSourceSpace* ss, int write_all) {
  return write_one(out, ss, write_all, nullptr);
}

int kiv_write_source_spaces(const char* name, kivSourceSpace** spaces, int nspace, int write_all) {
  return write_new_file(name, spaces, nspace, write_all, nullptr);
}

int kiv_write_source_space_with(const char* name, kivSourceSpace* ss, int write_all,
                                const kivMatrixSource* interpolator) {
  kivSourceSpace* spaces[1] = {ss};
  const kivMatrixSource* interpolators[1] = {interpolator};
  return write_new_file(name, spaces, 1, write_all, interpolators);
}

long long kiv_source_spaces_file_bytes(kivSourceSpace* const* spaces, int nspace, int write_all,
                                       const long long* interpolator_bytes,
                                       long long* directory_bytes) {
  FileCount c;
  c.tag(sizeof(veskId));
  c.ints(3); // the directory pointer, the free list, the block start
  for (int k = 0; k < nspace; ++k)
    count_one(c, spaces[k], write_all, interpolator_bytes ? interpolator_bytes[k] : -1);
  c.ints(1);
  c.tag(0);
  if (directory_bytes)
    *directory_bytes = c.directory();
  return c.bytes();
}

int kiv_write_source_spaces_stream(std::FILE* out, const char* name, kivSourceSpace** spaces,
                                   int nspace, int write_all,
                                   const kivMatrixSource* const* interpolators) {
  if (write_named(out, name, spaces, nspace, write_all, interpolators) != 0)
    return -1;
  return vesk_add_dir_stream(out, name);
}
