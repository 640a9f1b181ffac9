// Deep copies of source-space records. Each part is copied into the new
// record as soon as it is made, so that a failure part way leaves a record
// that kiv_free_source_space releases as it is.
#include "kiv/space/source_space_copy.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "base/owned.h"
#include "err/errors.h"
#include "kiv/misc.h"
#include "kiv/num/sparse.h"
#include "kiv/num/transforms.h"
#include "kiv/parallel.h"

namespace {

using Space = Owned<kivSourceSpace, kiv_free_source_space>;

// Negative counts are treated as zero, so nothing is copied for them.
std::size_t count_of(int n) { return n > 0 ? static_cast<std::size_t>(n) : 0; }

// n values of `from` in a malloc'ed array of their own; null for null (or
// nothing to copy). *ok drops to false when memory runs out.
template <class T> T* dup_array(const T* from, std::size_t n, bool* ok) {
  // Once *ok is false, every later call returns null at once, so a run of copies needs no check
  // between them. At least one element is allocated, so a non-null source of length zero still
  // gives a non-null copy.
  if (!from || !*ok)
    return nullptr;
  auto* to = static_cast<T*>(std::malloc(std::max<std::size_t>(n, 1) * sizeof(T)));
  if (!to) {
    *ok = false;
    return nullptr;
  }
  if (n > 0) {
    // Written once from end to end: fewer, larger page faults.
    kiv_prefer_huge_pages(to, n * sizeof(T));
    std::memcpy(to, from, n * sizeof(T));
  }
  return to;
}

// One memcpy from m[0] to to[0] copies rows * cols values, which needs each matrix's rows to lie
// back to back in one block. Zero rows give null without marking a failure.
float** dup_cmatrix(float* const* m, int rows, int cols, bool* ok) {
  if (!m || !*ok || rows <= 0)
    return nullptr;
  float** to = kiv_cmatrix(rows, cols);
  if (!to) {
    *ok = false;
    return nullptr;
  }
  kiv_prefer_huge_pages(to[0], count_of(rows) * count_of(cols) * sizeof(float));
  std::memcpy(to[0], m[0], count_of(rows) * count_of(cols) * sizeof(float));
  return to;
}

// The same single-block copy for an int matrix.
int** dup_imatrix(int* const* m, int rows, int cols, bool* ok) {
  if (!m || !*ok || rows <= 0)
    return nullptr;
  int** to = kiv_imatrix(rows, cols);
  if (!to) {
    *ok = false;
    return nullptr;
  }
  std::memcpy(to[0], m[0], count_of(rows) * count_of(cols) * sizeof(int));
  return to;
}

// *ok becomes whether the copy was made.
veskCoordTrans* dup_transform(const veskCoordTrans* t, bool* ok) {
  if (!t || !*ok)
    return nullptr;
  veskCoordTrans* to = vesk_dup_transform(t);
  *ok = to != nullptr;
  return to;
}

char* dup_string(const char* s, bool* ok) {
  if (!s || !*ok)
    return nullptr;
  char* to = kiv_strdup(s);
  *ok = to != nullptr;
  return to;
}

kivSparseMatrix* dup_sparse(const kivSparseMatrix* a, bool* ok) {
  if (!a || !*ok)
    return nullptr;
  kivSparseMatrix* to = kiv_alloc_sparse(a->coding, a->m, a->n, a->nz);
  if (!to) {
    *ok = false;
    return nullptr;
  }
  // ptrs holds one entry per compressed row (RCS) or column, plus one: an RCS matrix of 4 x 7 has
  // 5.
  const std::size_t nptr = count_of(a->coding == VESKT_CODING_RCS ? a->m : a->n) + 1;
  std::memcpy(to->data, a->data, count_of(a->nz) * sizeof(float));
  std::memcpy(to->inds, a->inds, count_of(a->nz) * sizeof(int));
  std::memcpy(to->ptrs, a->ptrs, nptr * sizeof(int));
  to->sorted = a->sorted;
  to->canonical = a->canonical;
  return to;
}

// Rows of `counts[k]` values each, every row its own allocation.
template <class T> T** dup_rows(T* const* rows, const int* counts, int n, bool* ok) {
  if (!rows || !*ok)
    return nullptr;
  // calloc leaves every row null, and the loop stops at the first failure, so rows not reached
  // stay null. Null source rows stay null, and with no counts every row is copied with zero
  // length.
  auto** to = static_cast<T**>(std::calloc(std::max<std::size_t>(count_of(n), 1), sizeof(T*)));
  if (!to) {
    *ok = false;
    return nullptr;
  }
  for (int k = 0; k < n && *ok; ++k)
    to[k] = dup_array(rows[k], count_of(counts ? counts[k] : 0), ok);
  return to;
}

// The neighbour rows, in one block as in `s` when they are: each row at the
// same offset, so rows that shared one share one again.
int copy_neighbors(const kivSourceSpace& s, kivSourceSpace* to) {
  // With no table there is nothing to copy, and that is not a failure.
  if (!s.neighbor_vert || !s.nneighbor_vert)
    return 0;
  bool ok = true;
  to->nneighbor_vert = dup_array(s.nneighbor_vert, count_of(s.np), &ok);
  if (!s.neighbor_block) {
    to->neighbor_vert = dup_rows(s.neighbor_vert, s.nneighbor_vert, s.np, &ok);
    return ok ? 0 : -1;
  }
  std::size_t total = 0;
  // The block is copied up to the furthest end of any row: a grid row at offset 26 with 26 slots
  // ends at 52.
  for (int k = 0; k < s.np; ++k)
    if (s.neighbor_vert[k])
      total = std::max(total, static_cast<std::size_t>(s.neighbor_vert[k] - s.neighbor_block) +
                                  count_of(s.nneighbor_vert[k]));
  to->neighbor_block = dup_array(s.neighbor_block, total, &ok);
  if (ok)
    to->neighbor_vert =
        static_cast<int**>(std::calloc(std::max<std::size_t>(count_of(s.np), 1), sizeof(int*)));
  if (!ok || !to->neighbor_vert)
    return -1;
  // Null rows stay null; each other row moves by its offset into the copied block.
  for (int k = 0; k < s.np; ++k)
    to->neighbor_vert[k] =
        s.neighbor_vert[k] ? to->neighbor_block + (s.neighbor_vert[k] - s.neighbor_block) : nullptr;
  return 0;
}

// Triangle records point into their vertex rows and positions: the copy's
// point into the copy's.
kivTriangle* dup_triangles(const kivTriangle* tris, int ntri, const kivSourceSpace& s,
                           int* const* from_itris, kivSourceSpace* to, int* const* to_itris,
                           bool* ok) {
  kivTriangle* out = dup_array(tris, count_of(ntri), ok);
  if (!out)
    return nullptr;
  // A position pointer moves by its offset from rr[0], which needs rr's rows in one block.
  auto moved = [&](float* r) { return r && s.rr && to->rr ? to->rr[0] + (r - s.rr[0]) : r; };
  for (int k = 0; k < ntri; ++k) {
    kivTriangle& t = out[k];
    if (t.vert && from_itris && to_itris)
      t.vert = to_itris[0] + (t.vert - from_itris[0]);
    t.r1 = moved(t.r1);
    t.r2 = moved(t.r2);
    t.r3 = moved(t.r3);
  }
  return out;
}

int copy_patches(const kivSourceSpace& s, kivSourceSpace* to) {
  bool ok = true;
  if (s.patches) {
    // calloc leaves every entry null, and npatch is set at once, so the record's release walks the
    // list whatever gets copied.
    to->patches = static_cast<kivPatchInfo**>(
        std::calloc(std::max<std::size_t>(count_of(s.npatch), 1), sizeof(kivPatchInfo*)));
    if (!to->patches)
      return -1;
    to->npatch = s.npatch;
    for (int k = 0; k < s.npatch && ok; ++k) {
      if (!s.patches[k])
        continue;
      to->patches[k] = dup_array(s.patches[k], 1, &ok);
      if (ok) {
        // dup_array copied the source's memb_vert pointer. It is cleared before its own copy so
        // that a failure there does not leave the record owning the source's array.
        to->patches[k]->memb_vert = nullptr;
        to->patches[k]->memb_vert =
            dup_array(s.patches[k]->memb_vert, count_of(s.patches[k]->nmemb), &ok);
      }
    }
  }
  // When a patch copy failed, ok is already false, so this gives null and the function fails.
  to->nearest = dup_array(s.nearest, count_of(s.np), &ok);
  if (!ok)
    return -1;
  if (to->nearest) {
    // A nearest-point record names its patch by address.
    std::unordered_map<const kivPatchInfo*, kivPatchInfo*> patch_of;
    // Maps each source patch address to its copy; an address not among the source's patches
    // becomes null.
    for (int k = 0; s.patches && k < s.npatch; ++k)
      patch_of[s.patches[k]] = to->patches[k];
    for (int k = 0; k < s.np; ++k)
      if (to->nearest[k].patch) {
        const auto p = patch_of.find(to->nearest[k].patch);
        to->nearest[k].patch = p == patch_of.end() ? nullptr : p->second;
      }
  }
  return 0;
}

kivVXMtagGroup* dup_tag_group(const kivVXMtagGroup* g, bool* ok) {
  if (!g || !*ok)
    return nullptr;
  auto* to = static_cast<kivVXMtagGroup*>(std::calloc(1, sizeof(kivVXMtagGroup)));
  if (!to) {
    *ok = false;
    return nullptr;
  }
  to->tags = static_cast<kivVXMtag**>(
      std::calloc(std::max<std::size_t>(count_of(g->ntags), 1), sizeof(kivVXMtag*)));
  if (!to->tags) {
    std::free(to);
    *ok = false;
    return nullptr;
  }
  // ntags is set once the list exists, so the record's release walks the entries copied so far. If
  // the list itself cannot be made, the group is freed above.
  to->ntags = g->ntags;
  for (int k = 0; k < g->ntags && *ok; ++k) {
    const kivVXMtag* t = g->tags[k];
    if (!t)
      continue;
    to->tags[k] = static_cast<kivVXMtag*>(std::calloc(1, sizeof(kivVXMtag)));
    if (!to->tags[k]) {
      *ok = false;
      break;
    }
    to->tags[k]->tag = t->tag;
    to->tags[k]->len = t->len;
    if (!t->data)
      continue;
    // A volume-geometry tag's data is a kivVolGeom and gets a deep copy. Any other data is copied
    // as len + 1 bytes, e.g. 11 for a len of 10.
    if (t->tag == VXM_TAG_VOL_GEOM) {
      to->tags[k]->data = kiv_dup_vol_geom(static_cast<const kivVolGeom*>(t->data));
      *ok = to->tags[k]->data != nullptr;
    } else {
      to->tags[k]->data =
          dup_array(static_cast<const char*>(t->data), static_cast<std::size_t>(t->len) + 1, ok);
    }
  }
  return to;
}

// The names are copied once the table is the record's, which then
// releases whatever was copied of them.
void copy_labels(const kivSourceSpace& s, kivSourceSpace* to, bool* ok) {
  // dup_array copied the source's name pointers, so each is cleared before nlabel lets the
  // record's release see them.
  to->label_table = dup_array(s.label_table, count_of(s.nlabel), ok);
  if (!to->label_table)
    return;
  to->nlabel = s.nlabel;
  for (int k = 0; k < s.nlabel; ++k)
    to->label_table[k].name = nullptr;
  for (int k = 0; k < s.nlabel && *ok; ++k)
    to->label_table[k].name = dup_string(s.label_table[k].name, ok);
}

// Plain numbers first: the arrays follow, each set to null until copied.
void copy_numbers(const kivSourceSpace& s, kivSourceSpace* to) {
  *to = s;
  // The struct copy above also copied every pointer. Each owned one must be cleared before any
  // step can fail, or releasing the copy would free the source's memory. npatch and nlabel count
  // only what the copy holds, and user data is not carried over.
  to->subject = nullptr;
  to->vol_geom = nullptr;
  to->vxm_tags = nullptr;
  to->rr = to->nn = nullptr;
  to->inuse = to->vertno = nullptr;
  to->neighbor_vert = nullptr;
  to->nneighbor_vert = nullptr;
  to->neighbor_block = nullptr;
  to->vert_dist = nullptr;
  to->tris = nullptr;
  to->itris = nullptr;
  to->use_tris = nullptr;
  to->use_itris = nullptr;
  to->neighbor_tri = nullptr;
  to->nneighbor_tri = nullptr;
  to->nearest = nullptr;
  to->patches = nullptr;
  to->npatch = 0;
  to->dist = nullptr;
  to->curv = to->val = nullptr;
  to->voxel_surf_RAS_t = nullptr;
  to->interpolator = nullptr;
  to->MRI_volume = nullptr;
  to->MRI_voxel_surf_RAS_t = nullptr;
  to->MRI_surf_RAS_RAS_t = nullptr;
  to->labels = nullptr;
  to->nlabel = 0;
  to->label_table = nullptr;
  to->MRI_RAS_MNI_tal_t = nullptr;
  to->user_data = nullptr;
  to->user_data_free = nullptr;
}

int copy_parts(const kivSourceSpace& s, kivSourceSpace* to) {
  // Order matters: rr and both itris matrices come before the triangles rebased into them, and the
  // neighbour counts come before vert_dist, which is sized by them.
  bool ok = true;
  const std::size_t np = count_of(s.np);
  to->subject = dup_string(s.subject, &ok);
  if (s.vol_geom && ok)
    ok = (to->vol_geom = kiv_dup_vol_geom(s.vol_geom)) != nullptr;
  to->vxm_tags = dup_tag_group(static_cast<const kivVXMtagGroup*>(s.vxm_tags), &ok);
  to->rr = dup_cmatrix(s.rr, s.np, 3, &ok);
  to->nn = dup_cmatrix(s.nn, s.np, 3, &ok);
  to->inuse = dup_array(s.inuse, np, &ok);
  to->vertno = dup_array(s.vertno, np, &ok);
  // copy_neighbors and copy_patches keep their own ok flags, so their result is checked here
  // before the run of copies goes on.
  if (!ok || copy_neighbors(s, to) != 0)
    return -1;
  // Distances to the neighbours: as many as the point has neighbours.
  to->vert_dist = dup_rows(s.vert_dist, s.nneighbor_vert, s.np, &ok);
  to->itris = dup_imatrix(s.itris, s.ntri, 3, &ok);
  to->use_itris = dup_imatrix(s.use_itris, s.nuse_tri, 3, &ok);
  to->tris = dup_triangles(s.tris, s.ntri, s, s.itris, to, to->itris, &ok);
  to->use_tris = dup_triangles(s.use_tris, s.nuse_tri, s, s.use_itris, to, to->use_itris, &ok);
  to->nneighbor_tri = dup_array(s.nneighbor_tri, np, &ok);
  if (ok && s.neighbor_tri)
    to->neighbor_tri = dup_rows(s.neighbor_tri, s.nneighbor_tri, s.np, &ok);
  if (!ok || copy_patches(s, to) != 0)
    return -1;
  to->dist = dup_sparse(s.dist, &ok);
  to->curv = dup_array(s.curv, np, &ok);
  to->val = dup_array(s.val, np, &ok);
  to->voxel_surf_RAS_t = dup_transform(s.voxel_surf_RAS_t, &ok);
  to->interpolator = dup_sparse(s.interpolator, &ok);
  to->MRI_volume = dup_string(s.MRI_volume, &ok);
  to->MRI_voxel_surf_RAS_t = dup_transform(s.MRI_voxel_surf_RAS_t, &ok);
  to->MRI_surf_RAS_RAS_t = dup_transform(s.MRI_surf_RAS_RAS_t, &ok);
  to->labels = dup_array(s.labels, np, &ok);
  copy_labels(s, to, &ok);
  to->MRI_RAS_MNI_tal_t = dup_transform(s.MRI_RAS_MNI_tal_t, &ok);
  return ok ? 0 : -1;
}

} // namespace

kivSourceSpace* kiv_copy_source_space(const kivSourceSpace* s) {
  if (!s) {
    // A null source is an error, not an empty copy.
    err_set_error("No source space to copy");
    return nullptr;
  }
  // Owned releases the record with kiv_free_source_space on every early return. calloc leaves each
  // field null until copy_numbers fills it.
  Space to{static_cast<kivSourceSpace*>(std::calloc(1, sizeof(kivSourceSpace)))};
  if (!to) {
    err_set_memory_error("Cannot copy the source space");
    return nullptr;
  }
  copy_numbers(*s, to.get());
  if (copy_parts(*s, to.get()) != 0) {
    // A row list made part way holds nulls past the failure; the record's
    // release frees those as it frees any row.
    err_set_memory_error("Cannot copy the source space");
    return nullptr;
  }
  // The caller owns the copy and releases it with kiv_free_source_space.
  return to.release();
}
