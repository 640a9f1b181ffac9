// Reading source-space files back: every VESKB_SOURCE_SPACE block of a file,
// wherever it is nested, as a kivSourceSpace.
//
// Required in each block: VESK_SOURCE_NPOINTS, VESK_SOURCE_POINTS and
// VESK_SOURCE_NORMALS (npoints x 3). Everything else is optional:
//   - VESK_COORD_FRAME defaults to the MRI frame;
//   - triangles come from VESK_SOURCE_NTRI/TRIANGLES or VESK_SURF_NTRI/
//     TRIANGLES, 1-based in the file;
//   - without VESK_SOURCE_NUSE a volume source space has every point in use
//     and any other kind none; vertno lists the points in use;
//   - the distance matrix is read only with VESK_SOURCE_DIST_LIMIT, and its
//     stored lower triangle is mirrored into the full matrix;
//   - a volume's neighbour counts must match its points and entries;
//   - transformations are recognised by their frames, never by their order;
//     a surface RAS -> MNI Talairach one in the block, of any kind of
//     source space, is kept in MRI_RAS_MNI_tal_t;
//   - the MRI file name and interpolator sit in a VESKB_MRI_VOLUME block, or
//     in older files directly in the source-space block (VESK_SOURCE_MRI_FILE).
//   - a grid restricted to labels carries one label per point
//     (VESK_SOURCE_LABELS) and the table of its labels (VESK_SOURCE_LABEL_IDS,
//     _NAMES, a name per line, and _COLORS, nlabel x 4); every nonzero label
//     of a point must be in the table.
// Every array is checked against the point count before it is used, so a
// damaged file is refused with a message instead of being read past its end.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/owned.h"
#include "err/errors.h"
#include "kiv/misc.h"
#include "kiv/num/sparse.h"
#include "kiv/space/source_space_file.h"
#include "vesk/vesk.h"

namespace {

using Tag = Owned<veskTag, vesk_free_tag>;
using Space = Owned<kivSourceSpace, kiv_free_source_space>;

// find_transform refuses a transformation tag whose size is not a positive whole multiple of this
// record size.
constexpr int kTransSize = 104; // bytes of one veskCoordTrans on disk

// A negative count becomes zero, so a bad count never turns into a huge unsigned allocation size.
std::size_t count_of(int n) { return n > 0 ? static_cast<std::size_t>(n) : 0; }

// Only the block's own directory is searched, not its child blocks, and the first entry of the
// kind wins; null means the kind is absent.
const veskDirEntry* find_entry(const veskDirNode* node, int kind) {
  for (int k = 0; k < node->nent; ++k)
    if (node->dir[k].kind == kind)
      return &node->dir[k];
  return nullptr;
}

// Allocates a zeroed tag record and fills it from the entry's file position; if the read fails,
// the Owned wrapper releases the record and null is returned.
Tag read_entry(veskFile* f, const veskDirEntry* e) {
  Tag tag{static_cast<veskTag*>(std::calloc(1, sizeof(veskTag)))};
  if (!tag) {
    err_set_memory_error("Cannot allocate a tag record");
    return nullptr;
  }
  if (vesk_read_this_tag_ext(f, e->pos, tag.get()) < 0)
    return nullptr;
  return tag;
}

// 1 with the block's first tag of `kind`, 0 when there is none, -1 on failure.
int optional_tag(veskFile* f, const veskDirNode* node, int kind, Tag& tag) {
  const veskDirEntry* e = find_entry(node, kind);
  if (!e)
    return 0;
  // The tag is read from the file only once its entry is known, so an absent kind costs no read.
  tag = read_entry(f, e);
  return tag ? 1 : -1;
}

// The same, but a missing tag is a failure with the library's message.
int required_tag(veskFile* f, veskDirNode* node, int kind, Tag& tag) {
  // Uses the library lookup, not find_entry, so the library's own "not found" message is what
  // callers report, as the Refusals test expects for a missing point count.
  tag.reset(vesk_dir_tree_get_tag(f, node, kind));
  return tag ? 1 : -1;
}

// Names the tag kind and its explanation, and returns -1 so callers can return its result
// directly.
int bad_tag(const veskTag& tag) {
  err_printf_set_error("Unexpected data type or size in tag %d (%s) of a source space.", tag.kind,
                       vesk_get_tag_explanation(tag.kind));
  return -1;
}

// Accepts only an integer tag with at least one value and takes the first value; any further
// values are ignored.
int int_value(const veskTag& tag, int* v) {
  if (tag.type != VESKT_INT || tag.size < 4 || !tag.data)
    return bad_tag(tag);
  *v = static_cast<const vesk_int_t*>(tag.data)[0];
  return 0;
}

// Failure goes out through rc because every float is a valid result; the 0 returned on failure
// means nothing by itself.
float float_value(const veskTag& tag, int* rc) {
  if (tag.type != VESKT_FLOAT || tag.size < 4 || !tag.data) {
    *rc = bad_tag(tag);
    return 0;
  }
  *rc = 0;
  return static_cast<const vesk_float_t*>(tag.data)[0];
}

// An optional single integer; `v` keeps its value when the tag is absent.
int optional_int(veskFile* f, const veskDirNode* node, int kind, int* v) {
  Tag tag;
  // Absence (0) and read failure (-1) pass through unchanged; a present tag of the wrong type
  // becomes -1.
  const int found = optional_tag(f, node, kind, tag);
  if (found <= 0)
    return found;
  return int_value(*tag, v) == 0 ? 1 : -1;
}

// Takes over the data of a tag that holds exactly n values of `type`.
template <class T> T* take_array(veskTag& tag, vesk_int_t type, int n) {
  // The byte size must be exactly four per value, so an array for more or fewer points than n is
  // refused instead of being read past or cut short.
  if (tag.type != type || tag.size != 4LL * n || (n > 0 && !tag.data)) {
    bad_tag(tag);
    return nullptr;
  }
  // An empty array still yields a one-element allocation, so null from here means failure to the
  // caller.
  if (n == 0)
    return static_cast<T*>(std::calloc(1, sizeof(T)));
  T* data = static_cast<T*>(tag.data);
  // Ownership moves to the caller: clearing tag.data stops the tag from still holding the buffer
  // when its Owned wrapper releases it.
  tag.data = nullptr;
  return data;
}

// A dense rows x 3 matrix; any other shape is refused.
template <class T> T** take_rows(veskTag& tag, int rows, T** (*get)(veskTag*)) {
  Malloced<vesk_int_t> dims{vesk_get_matrix_dims(&tag)};
  if (!dims)
    return nullptr;
  // dims[0] is the number of dimensions and must be 2, then 3 columns and `rows` rows; points(out,
  // 3, 2) in the tests writes 2 rows for np 3 and is refused here.
  if (dims.get()[0] != 2 || dims.get()[1] != 3 || dims.get()[2] != rows) {
    err_printf_set_error("Matrix in tag %d of a source space should be %d x 3.", tag.kind, rows);
    return nullptr;
  }
  return get(&tag);
}

// Both matrices must have np rows, so read_header must already have set np.
int read_points(veskFile* f, veskDirNode* node, kivSourceSpace* s) {
  Tag tag;
  if (required_tag(f, node, VESK_SOURCE_POINTS, tag) < 0)
    return -1;
  if (!(s->rr = take_rows(*tag, s->np, vesk_get_float_matrix)))
    return -1;
  if (required_tag(f, node, VESK_SOURCE_NORMALS, tag) < 0)
    return -1;
  return (s->nn = take_rows(*tag, s->np, vesk_get_float_matrix)) ? 0 : -1;
}

// Triangles, 0-based in memory; every vertex number must name a point.
int read_triangles(veskFile* f, const veskDirNode* node, int count_kind, int kind, int np,
                   int* ntri, int*** itris) {
  // A missing count tag means there are no triangles of this kind: 0 is returned and ntri and
  // itris stay untouched.
  int n = 0;
  const int has_count = optional_int(f, node, count_kind, &n);
  if (has_count <= 0)
    return has_count;
  Tag tag;
  if (required_tag(f, const_cast<veskDirNode*>(node), kind, tag) < 0)
    return -1;
  int** tris = take_rows(*tag, n, vesk_get_int_matrix);
  if (!tris)
    return -1;
  // The owner frees the matrix on every early return; release hands it over only after every
  // vertex has passed.
  Owned<int*, kiv_free_icmatrix> owner{tris};
  for (int k = 0; k < n; ++k)
    for (int j = 0; j < 3; ++j)
      if (--tris[k][j] < 0 || tris[k][j] >= np) {
        err_set_error("Triangle vertex number out of range in the source space file.");
        return -1;
      }
  *ntri = n;
  *itris = owner.release();
  return 0;
}

int read_all_triangles(veskFile* f, const veskDirNode* node, kivSourceSpace* s) {
  // The source-space kinds win: the surface kinds are used only when VESK_SOURCE_NTRI is absent,
  // and the choice depends on the count tag alone.
  const bool own = find_entry(node, VESK_SOURCE_NTRI) != nullptr;
  if (read_triangles(f, node, own ? VESK_SOURCE_NTRI : VESK_SURF_NTRI,
                     own ? VESK_SOURCE_TRIANGLES : VESK_SURF_TRIANGLES, s->np, &s->ntri,
                     &s->itris) < 0)
    return -1;
  // The triangles of the points in use are optional on their own, and their vertices are checked
  // against np, not against the points in use.
  return read_triangles(f, node, VESK_SOURCE_NUSE_TRI, VESK_SOURCE_USE_TRIANGLES, s->np,
                        &s->nuse_tri, &s->use_itris);
}

int read_selection(veskFile* f, veskDirNode* node, kivSourceSpace* s) {
  // Both arrays cover all np points; only the first nuse slots of vertno get filled.
  s->inuse = static_cast<int*>(std::calloc(count_of(s->np), sizeof(int)));
  s->vertno = static_cast<int*>(std::calloc(count_of(s->np), sizeof(int)));
  if (!s->inuse || !s->vertno) {
    err_set_memory_error("Cannot allocate the selection of a source space");
    return -1;
  }
  int nuse = 0;
  const int has_nuse = optional_int(f, node, VESK_SOURCE_NUSE, &nuse);
  if (has_nuse < 0)
    return -1;
  // Without a stored count the selection comes from the type alone: a volume has every point in
  // use, any other kind none.
  if (has_nuse == 0) {
    const int all = s->type == VESKV_SPACE_VOLUME;
    for (int k = 0; k < s->np; ++k)
      s->inuse[k] = all;
  } else {
    Tag tag;
    if (required_tag(f, node, VESK_SOURCE_SELECTION, tag) < 0)
      return -1;
    // The selection must hold exactly np integers; its buffer replaces the zeroed default array.
    int* flags = take_array<int>(*tag, VESKT_INT, s->np);
    if (!flags)
      return -1;
    std::free(s->inuse);
    s->inuse = flags;
  }
  // vertno lists the in-use indices in ascending order: flags {0, 1, 0, 1} give nuse 2 and vertno
  // 1, 3.
  s->nuse = 0;
  for (int k = 0; k < s->np; ++k)
    if (s->inuse[k])
      s->vertno[s->nuse++] = k;
  // The stored count is compared only when it was present; any nonzero flag counts as in use.
  if (has_nuse && nuse != s->nuse) {
    err_set_error("Inconsistent selection data in file.");
    return -1;
  }
  return 0;
}

int read_nearest(veskFile* f, veskDirNode* node, kivSourceSpace* s) {
  Tag near_tag, dist_tag;
  // The nearest-vertex data are optional, but once the indices are present the distances are
  // required, and both must hold np values.
  const int found = optional_tag(f, node, VESK_SOURCE_NEAREST, near_tag);
  if (found <= 0)
    return found;
  if (required_tag(f, node, VESK_SOURCE_NEAREST_DIST, dist_tag) < 0)
    return -1;
  Malloced<int> nearest{take_array<int>(*near_tag, VESKT_INT, s->np)};
  Malloced<float> dist{take_array<float>(*dist_tag, VESKT_FLOAT, s->np)};
  if (!nearest || !dist)
    return -1;
  s->nearest = static_cast<kivNearest*>(std::calloc(count_of(s->np), sizeof(kivNearest)));
  if (!s->nearest) {
    err_set_memory_error("Cannot allocate the nearest-vertex data of a source space");
    return -1;
  }
  // Each record gets the point's own index, the stored nearest index and distance, and a null last
  // member.
  for (int k = 0; k < s->np; ++k)
    s->nearest[k] = {k, nearest.get()[k], dist.get()[k], nullptr};
  return 0;
}

// The full symmetric matrix from its stored lower triangle.
kivSparseMatrix* mirror_lower_triangle(const kivSparseMatrix* lower) {
  // The result is built square with the same coding, so anything other than a square
  // row-compressed matrix is refused.
  if (lower->coding != VESKT_CODING_RCS || lower->m != lower->n) {
    err_set_error("The distance matrix in the file is not a square row-compressed matrix.");
    return nullptr;
  }
  // Row i gets its own stored entries first and then, as later rows are visited, its mirrored
  // ones. If every stored column is at most its row and the stored rows are ascending, the result
  // rows stay ascending.
  const auto n = static_cast<std::size_t>(lower->m);
  std::vector<std::vector<int>> cols(n);
  std::vector<std::vector<float>> vals(n);
  for (std::size_t i = 0; i < n; ++i)
    for (int p = lower->ptrs[i]; p < lower->ptrs[i + 1]; ++p) {
      const auto j = static_cast<std::size_t>(lower->inds[p]);
      cols[i].push_back(static_cast<int>(j));
      vals[i].push_back(lower->data[p]);
      // A diagonal entry is added once; any other stored (i, j) is also added as (j, i), so a
      // stored (2, 0) of 0.03 appears at both (2, 0) and (0, 2).
      if (j == i)
        continue;
      cols[j].push_back(static_cast<int>(i));
      vals[j].push_back(lower->data[p]);
    }
  // Per-row counts plus pointers into the vectors are the form kiv_create_sparse_rcs takes; the
  // vectors outlive the call.
  std::vector<int> nnz(n);
  std::vector<int*> colp(n);
  std::vector<float*> valp(n);
  for (std::size_t i = 0; i < n; ++i) {
    nnz[i] = static_cast<int>(cols[i].size());
    colp[i] = cols[i].data();
    valp[i] = vals[i].data();
  }
  return kiv_create_sparse_rcs(lower->m, lower->n, nnz.data(), colp.data(), valp.data());
}

int read_distances(veskFile* f, veskDirNode* node, kivSourceSpace* s) {
  Tag tag;
  // The limit tag switches the matrix on: without it nothing is read, even when VESK_SOURCE_DIST
  // is present.
  const int found = optional_tag(f, node, VESK_SOURCE_DIST_LIMIT, tag);
  if (found <= 0)
    return found;
  int rc = 0;
  s->dist_limit = float_value(*tag, &rc);
  if (rc != 0 || required_tag(f, node, VESK_SOURCE_DIST, tag) < 0)
    return -1;
  Owned<kivSparseMatrix, kiv_free_sparse> lower{vesk_get_float_sparse_matrix(tag.get())};
  if (!lower)
    return -1;
  // Only the row count is compared with np here; mirror_lower_triangle checks that the matrix is
  // square.
  if (lower->m != s->np) {
    err_set_error("The distance matrix in the file does not match the number of points.");
    return -1;
  }
  return (s->dist = mirror_lower_triangle(lower.get())) ? 0 : -1;
}

int inconsistent_neighbors() {
  err_set_error("Inconsistent neighborhood data in file.");
  return -1;
}

int read_neighbors(veskFile* f, veskDirNode* node, kivSourceSpace* s) {
  Tag counts_tag, entries_tag;
  // Both tags are looked up before any check, so a read failure of either is reported first.
  const int has_counts = optional_tag(f, node, VESK_SOURCE_NNEIGHBORS, counts_tag);
  const int has_entries = optional_tag(f, node, VESK_SOURCE_NEIGHBORS, entries_tag);
  if (has_counts < 0 || has_entries < 0)
    return -1;
  // Neither tag is fine; one without the other is refused.
  if (!has_counts && !has_entries)
    return 0;
  if (!has_counts || !has_entries)
    return inconsistent_neighbors();
  const veskTag& ct = *counts_tag;
  const veskTag& et = *entries_tag;
  // Sizes must be whole integers; the entries tag may have size 0 and no data.
  if (ct.type != VESKT_INT || et.type != VESKT_INT || ct.size % 4 || et.size % 4)
    return inconsistent_neighbors();
  if (ct.size / 4 != s->np)
    return inconsistent_neighbors();
  const auto* counts = static_cast<const vesk_int_t*>(ct.data);
  const auto* entries = static_cast<const vesk_int_t*>(et.data);
  // The sum is kept in a long long so that large counts cannot overflow before it is compared with
  // the entry count; counts {1, 1} with entries {1, 0, -1} give 2 against 3 and are refused.
  long long total = 0;
  for (int k = 0; k < s->np; ++k) {
    if (counts[k] < 0)
      return inconsistent_neighbors();
    total += counts[k];
  }
  if (total != et.size / 4)
    return inconsistent_neighbors();
  // Each entry must be -1 or an index below np: for two points, {1, 2} is refused.
  for (long long e = 0; e < total; ++e)
    if (entries[e] < -1 || entries[e] >= s->np)
      return inconsistent_neighbors();
  // The rows are sized from the counts, and the entries are then copied as one block in file
  // order.
  if (kiv_alloc_neighbor_rows(s, KIV_NEIGHBORS_COUNTED, counts) != 0)
    return -1;
  // No entries copy nothing: the entries tag may have no data at all.
  if (total > 0)
    std::memcpy(s->neighbor_block, entries, static_cast<std::size_t>(total) * sizeof(int));
  return 0;
}

// The transformation between the two frames found in the block's own
// transformation tags, turned around when it is stored the other way.
int find_transform(veskFile* f, const veskDirNode* node, int from, int to, veskCoordTrans** out) {
  // Every transformation in each of the block's own transformation tags is tried in file order;
  // the first one that joins the two frames, in either direction, is taken.
  for (int k = 0; k < node->nent; ++k) {
    if (node->dir[k].kind != VESK_COORD_TRANS)
      continue;
    Tag tag = read_entry(f, &node->dir[k]);
    if (!tag)
      return -1;
    // A transformation tag of another type, or one whose size is not a whole number of records,
    // fails the read even if it would not have matched.
    if (tag->type != VESKT_COORD_TRANS_STRUCT || tag->size < kTransSize || tag->size % kTransSize)
      return bad_tag(*tag);
    const auto* t = static_cast<const veskCoordTrans*>(tag->data);
    for (int j = 0; j < tag->size / kTransSize; ++j) {
      veskCoordTrans found = t[j];
      // A transformation stored from `to` to `from` is turned around by swapping its forward and
      // inverse parts; a stored MRI-to-voxel scale of 200 comes back as voxel to MRI with rotation
      // 1/200 = 0.005.
      if (found.from == to && found.to == from) {
        found = {from, to, {}, {}, {}, {}};
        std::memcpy(found.rot, t[j].invrot, sizeof found.rot);
        std::memcpy(found.move, t[j].invmove, sizeof found.move);
        std::memcpy(found.invrot, t[j].rot, sizeof found.invrot);
        std::memcpy(found.invmove, t[j].move, sizeof found.invmove);
      } else if (found.from != from || found.to != to) {
        continue;
      }
      *out = static_cast<veskCoordTrans*>(std::malloc(sizeof(veskCoordTrans)));
      if (!*out) {
        err_set_memory_error("Cannot allocate a coordinate transformation");
        return -1;
      }
      **out = found;
      return 1;
    }
  }
  // When nothing matches, *out keeps its value, so callers test the field for null afterwards.
  return 0;
}

int read_grid(veskFile* f, veskDirNode* node, kivSourceSpace* s) {
  // The transformation is read first because the voxel sizes below are derived from it.
  if (find_transform(f, node, VESKV_COORD_MRI_VOXEL, VESKV_COORD_MRI, &s->voxel_surf_RAS_t) < 0)
    return -1;
  // The spacing is not stored: it is the length of each axis of the grid.
  if (s->voxel_surf_RAS_t)
    for (int c = 0; c < 3; ++c) {
      const auto& r = s->voxel_surf_RAS_t->rot;
      // The length of axis c is the norm of rotation column c, so a diagonal rotation of 0.005
      // gives 0.005 on every axis.
      s->voxel_size[c] = std::sqrt(r[0][c] * r[0][c] + r[1][c] * r[1][c] + r[2][c] * r[2][c]);
    }
  Tag tag;
  // The voxel dimensions are optional, but when present they must be exactly three integers.
  const int found = optional_tag(f, node, VESK_SOURCE_VOXEL_DIMS, tag);
  if (found <= 0)
    return found;
  Malloced<int> dims{take_array<int>(*tag, VESKT_INT, 3)};
  if (!dims)
    return -1;
  std::memcpy(s->vol_dims, dims.get(), sizeof s->vol_dims);
  return 0;
}

// Returns 1 when read and 0 when absent, leaving *out untouched; a string tag without data gives
// an empty copy.
int read_string(veskFile* f, const veskDirNode* node, int kind, char** out) {
  Tag tag;
  const int found = optional_tag(f, node, kind, tag);
  if (found <= 0)
    return found;
  if (tag->type != VESKT_STRING)
    return bad_tag(*tag);
  *out = kiv_strdup(tag->data ? static_cast<const char*>(tag->data) : "");
  return 1;
}

int read_interpolator(veskFile* f, const veskDirNode* node, kivSourceSpace* s) {
  Tag tag;
  const int found = optional_tag(f, node, VESK_SOURCE_INTERPOLATOR, tag);
  if (found <= 0)
    return found;
  s->interpolator = vesk_get_float_sparse_matrix(tag.get());
  if (!s->interpolator)
    return -1;
  // For row-compressed coding the column count n is compared with np; for any other coding the row
  // count m is.
  const int columns =
      s->interpolator->coding == VESKT_CODING_RCS ? s->interpolator->n : s->interpolator->m;
  if (columns != s->np) {
    err_set_error("The interpolator in the file does not match the number of points.");
    return -1;
  }
  return 0;
}

// Only this child block's own tags are looked at; the name, interpolator and sizes are each
// optional there.
int read_mri_block(veskFile* f, const veskDirNode* mri, kivSourceSpace* s, bool interpolator) {
  if (find_transform(f, mri, VESKV_COORD_MRI_VOXEL, VESKV_COORD_MRI, &s->MRI_voxel_surf_RAS_t) <
          0 ||
      find_transform(f, mri, VESKV_COORD_MRI, VESKV_COORD_RAS, &s->MRI_surf_RAS_RAS_t) < 0)
    return -1;
  if (read_string(f, mri, VESK_MRI_VOLUME_NAME, &s->MRI_volume) < 0)
    return -1;
  if (interpolator && read_interpolator(f, mri, s) < 0)
    return -1;
  // Any width, height or depth absent from the block keeps its previous value.
  const int kinds[3] = {VESK_MRI_WIDTH, VESK_MRI_HEIGHT, VESK_MRI_DEPTH};
  for (int c = 0; c < 3; ++c)
    if (optional_int(f, mri, kinds[c], &s->MRI_vol_dims[c]) < 0)
      return -1;
  return 0;
}

int read_mri(veskFile* f, const veskDirNode* node, kivSourceSpace* s, bool interpolator) {
  // Only the first MRI volume child is read. When there is one, the source-space block's own tags
  // are not consulted for the MRI name or the interpolator.
  for (int k = 0; k < node->nchild; ++k)
    if (node->children[k]->type == VESKB_MRI_VOLUME)
      return read_mri_block(f, node->children[k], s, interpolator);
  // In older files VESK_SOURCE_MRI_FILE is preferred, and VESK_MRI_VOLUME_NAME is tried only when
  // it is absent.
  int found = read_string(f, node, VESK_SOURCE_MRI_FILE, &s->MRI_volume);
  if (found == 0)
    found = read_string(f, node, VESK_MRI_VOLUME_NAME, &s->MRI_volume);
  if (found < 0)
    return -1;
  return interpolator ? read_interpolator(f, node, s) : 0;
}

int bad_labels(const char* what) {
  err_printf_set_error("Inconsistent label data in the source space file: %s.", what);
  return -1;
}

// The names of the table, a name per line: exactly nlabel of them.
int read_label_names(veskFile* f, const veskDirNode* node, kivSourceSpace* s) {
  // When the tag is absent, read_string leaves raw null.
  Malloced<char> text;
  char* raw = nullptr;
  if (read_string(f, node, VESK_SOURCE_LABEL_NAMES, &raw) < 0)
    return -1;
  text.reset(raw);
  const char* p = text ? text.get() : "";
  // A missing names tag is accepted only for a one-label table, whose single name is then empty.
  if (!text && s->nlabel > 1)
    return bad_labels("the label names are missing");
  // Every name but the last must end in a newline and the last must not: with one label, "a\nb" is
  // refused as too many names, and with two labels, "a" as too few.
  for (int j = 0; j < s->nlabel; ++j) {
    const char* end = std::strchr(p, '\n');
    if (!end && j + 1 < s->nlabel)
      return bad_labels("fewer label names than labels");
    if (end && j + 1 == s->nlabel)
      return bad_labels("more label names than labels");
    // The last name runs to the end of the string; the others stop before their newline.
    const std::size_t len = end ? static_cast<std::size_t>(end - p) : std::strlen(p);
    s->label_table[j].name = static_cast<char*>(std::malloc(len + 1));
    if (!s->label_table[j].name) {
      err_set_memory_error("Cannot allocate the label names of a source space");
      return -1;
    }
    std::memcpy(s->label_table[j].name, p, len);
    s->label_table[j].name[len] = '\0';
    p = end ? end + 1 : p + len;
  }
  return 0;
}

int read_label_table(veskFile* f, const veskDirNode* node, kivSourceSpace* s) {
  Tag ids_tag, colors_tag;
  const int has_ids = optional_tag(f, node, VESK_SOURCE_LABEL_IDS, ids_tag);
  // The colours are fetched with the numbers so that either read failure ends the read before
  // anything is built.
  if (has_ids < 0 || optional_tag(f, node, VESK_SOURCE_LABEL_COLORS, colors_tag) < 0)
    return -1;
  // Without the numbers, neither colours nor names may be present.
  if (!has_ids)
    return colors_tag || find_entry(node, VESK_SOURCE_LABEL_NAMES)
               ? bad_labels("label names or colours without their numbers")
               : 0;
  // At least one number is required, so nlabel is always positive past this point.
  if (ids_tag->type != VESKT_INT || ids_tag->size <= 0 || ids_tag->size % 4 || !ids_tag->data)
    return bad_labels("the label numbers are not a list of integers");
  const int n = ids_tag->size / 4;
  const auto* ids = static_cast<const vesk_int_t*>(ids_tag->data);
  Owned<int*, kiv_free_icmatrix> colors;
  if (colors_tag) {
    Malloced<vesk_int_t> dims{vesk_get_matrix_dims(colors_tag.get())};
    if (!dims)
      return -1;
    // The colours must be an integer matrix of one row of 4 per number, checked before the matrix
    // is taken.
    if (dims.get()[0] != 2 || dims.get()[1] != 4 || dims.get()[2] != n)
      return bad_labels("the label colours are not one row of 4 per label");
    if (!(colors = Owned<int*, kiv_free_icmatrix>{vesk_get_int_matrix(colors_tag.get())}))
      return -1;
  }
  s->label_table = static_cast<kivLabel*>(std::calloc(count_of(n), sizeof(kivLabel)));
  if (!s->label_table) {
    err_set_memory_error("Cannot allocate the label table of a source space");
    return -1;
  }
  // nlabel is set before the entries are checked, so it matches the allocated table even when a
  // check below fails.
  s->nlabel = n;
  for (int j = 0; j < n; ++j) {
    s->label_table[j].id = ids[j];
    // Each number is compared with all earlier ones, so the first repeat is reported before any
    // colour of its row is checked.
    for (int k = 0; k < j; ++k)
      if (ids[k] == ids[j])
        return bad_labels("a label number is given twice");
    for (int c = 0; c < 4; ++c) {
      // Without colours, every component is 255.
      const int v = colors ? colors.get()[j][c] : 255;
      if (v < 0 || v > 255)
        return bad_labels("a label colour is outside 0 ... 255");
      s->label_table[j].rgba[c] = v;
    }
  }
  // The names come last; each one is stored into the table built above.
  return read_label_names(f, node, s);
}

int read_labels(veskFile* f, const veskDirNode* node, kivSourceSpace* s) {
  Tag tag;
  // The per-point labels are the anchor: a table is read only when they exist.
  const int found = optional_tag(f, node, VESK_SOURCE_LABELS, tag);
  if (found < 0)
    return -1;
  if (found == 0)
    return find_entry(node, VESK_SOURCE_LABEL_IDS) ? bad_labels("a label table without labels") : 0;
  // The per-point count is checked here, so a wrong size gets the label message rather than
  // take_array's generic one.
  if (tag->type != VESKT_INT || tag->size != 4LL * s->np)
    return bad_labels("not one label per point");
  if (read_label_table(f, node, s) != 0)
    return -1;
  s->labels = take_array<int>(*tag, VESKT_INT, s->np);
  if (!s->labels)
    return -1;
  // Without a table, the per-point labels are kept unchecked.
  if (!s->label_table)
    return 0;
  // Labels come in runs: the last one found is looked at first.
  int last = 0;
  for (int k = 0; k < s->np; ++k) {
    const int label = s->labels[k];
    // Label 0 means no label and is never looked up, and a repeat of the previous label skips the
    // scan; labels {5, 5, 0, 3} look up 5 and 3 only.
    if (label == 0 || label == last)
      continue;
    int j = 0;
    while (j < s->nlabel && s->label_table[j].id != label)
      ++j;
    if (j == s->nlabel)
      return bad_labels("a point has a label that the table does not hold");
    last = label;
  }
  return 0;
}

int read_header(veskFile* f, veskDirNode* node, kivSourceSpace* s) {
  Tag tag;
  if (required_tag(f, node, VESK_SOURCE_NPOINTS, tag) < 0 || int_value(*tag, &s->np) < 0)
    return -1;
  // np must be positive; every later array check relies on it.
  if (s->np <= 0) {
    err_printf_set_error("Bad number of points (%d) in a source space of the file.", s->np);
    return -1;
  }
  // Type, id and frame keep the values the new record starts with when their tags are absent; the
  // tests read these back as id -1 and the MRI frame.
  if (optional_int(f, node, VESK_SOURCE_TYPE, &s->type) < 0 ||
      optional_int(f, node, VESK_SOURCE_ID, &s->id) < 0 ||
      optional_int(f, node, VESK_COORD_FRAME, &s->coord_frame) < 0)
    return -1;
  return read_string(f, node, VESK_SUBJECT_NAME, &s->subject) < 0 ? -1 : 0;
}

kivSourceSpace* read_one(veskFile* f, veskDirNode* node, bool interpolator) {
  Space s{kiv_new_source_space(0)};
  // The header comes first because np and the type govern every later check; the selection default
  // depends on that type.
  if (!s || read_header(f, node, s.get()) != 0 || read_points(f, node, s.get()) != 0 ||
      read_all_triangles(f, node, s.get()) != 0 || read_selection(f, node, s.get()) != 0 ||
      read_nearest(f, node, s.get()) != 0 || read_distances(f, node, s.get()) != 0)
    return nullptr;
  // Neighbours and grid data are read only for volumes; other kinds ignore these tags.
  if (s->type == VESKV_SPACE_VOLUME &&
      (read_neighbors(f, node, s.get()) != 0 || read_grid(f, node, s.get()) != 0))
    return nullptr;
  // The Talairach transformation is looked for in the source-space block itself, whatever the
  // kind; the labels are read last.
  if (read_mri(f, node, s.get(), interpolator) != 0 ||
      find_transform(f, node, VESKV_COORD_MRI, VESKV_COORD_MNI_TAL, &s->MRI_RAS_MNI_tal_t) < 0 ||
      read_labels(f, node, s.get()) != 0)
    return nullptr;
  // Any failure above returns null and the Space owner frees the partly read record; success hands
  // it to the caller.
  return s.release();
}

} // namespace

// A null list is allowed; each of the first nspace records is freed, then the list itself.
void kiv_free_source_spaces(kivSourceSpace** spaces, int nspace) {
  if (!spaces)
    return;
  for (int k = 0; k < nspace; ++k)
    kiv_free_source_space(spaces[k]);
  std::free(spaces);
}

// Reads everything, including interpolators.
int kiv_read_source_spaces(const char* name, kivSourceSpace*** spacesp, int* nspacep) {
  return kiv_read_source_spaces_part(name, spacesp, nspacep, 0);
}

int kiv_read_source_spaces_part(const char* name, kivSourceSpace*** spacesp, int* nspacep,
                                int skip) {
  // The file is closed by its owner on every return.
  Owned<veskFile, vesk_close> file{vesk_open(name)};
  if (!file)
    return -1;
  Malloced<veskDirNode*> nodes{vesk_dir_tree_find(file->dirtree, VESKB_SOURCE_SPACE)};
  if (!nodes)
    return -1;
  int n = 0;
  // The found blocks arrive as a null-terminated list, counted here.
  while (nodes.get()[n])
    ++n;
  // At least one slot is allocated, so calloc is never asked for zero elements when no block was
  // found.
  auto** spaces =
      static_cast<kivSourceSpace**>(std::calloc(count_of(n > 0 ? n : 1), sizeof(kivSourceSpace*)));
  if (!spaces) {
    err_set_memory_error("Cannot allocate the list of source spaces");
    return -1;
  }
  // The skip flag decides only whether interpolators are read.
  for (int k = 0; k < n; ++k)
    if (!(spaces[k] =
              read_one(file.get(), nodes.get()[k], (skip & KIV_READ_SKIP_INTERPOLATOR) == 0))) {
      // A failure frees the k spaces already read together with the list, and leaves both outputs
      // unset.
      kiv_free_source_spaces(spaces, k);
      return -1;
    }
  *spacesp = spaces;
  *nspacep = n;
  return 0;
}
