// Surface / source-space records.
#include "kiv/space/source_space.h"

#include <algorithm>
#include <cstdlib>

#include "err/errors.h"
#include "kiv/num/sparse.h"
#include "kiv/parallel.h"

namespace {

// Frees each of the n rows and then the row array. A null array is ignored, and null rows are
// harmless because std::free accepts null.
template <class T> void free_rows(T** rows, int n) {
  if (!rows)
    return;
  for (int k = 0; k < n; ++k)
    std::free(rows[k]);
  std::free(rows);
}

// Same walk for a patch list, with each entry released by kiv_free_patch.
void free_patches(kivPatchInfo** patches, int npatch) {
  if (!patches)
    return;
  for (int k = 0; k < npatch; ++k)
    kiv_free_patch(patches[k]);
  std::free(patches);
}

} // namespace

// calloc leaves every pointer null and every count zero, so kiv_free_source_space can release the
// record at any stage of building. With np of zero or less, the point arrays stay null.
kivSourceSpace* kiv_new_source_space(int np) {
  auto* s = static_cast<kivSourceSpace*>(std::calloc(1, sizeof(kivSourceSpace)));
  if (!s) {
    kiv_matrix_out_of_memory(1, 1);
    return nullptr;
  }
  s->type = VESKV_SPACE_SURFACE;
  s->id = -1;
  s->coord_frame = VESKV_COORD_MRI;
  s->np = np;
  s->dist_limit = -1.0f;
  if (np > 0) {
    // Each allocation is tried only when the one before succeeded, so that
    // the message names the first that failed.
    s->rr = kiv_cmatrix(np, 3);
    s->nn = s->rr ? kiv_cmatrix(np, 3) : nullptr;
    if (!s->nn) {
      kiv_free_source_space(s);
      return nullptr;
    }
    // Cleared although every producer fills them: a half-built record is
    // then still safe to write or inspect.
    s->inuse = static_cast<int*>(std::calloc(static_cast<std::size_t>(np), sizeof(int)));
    s->vertno = static_cast<int*>(std::calloc(static_cast<std::size_t>(np), sizeof(int)));
    if (!s->inuse || !s->vertno) {
      kiv_matrix_out_of_memory(np, 1);
      kiv_free_source_space(s);
      return nullptr;
    }
  }
  return s;
}

// Each entry owns its name. With null labels the loop does nothing, and freeing null is a no-op.
void kiv_free_labels(kivLabel* labels, int n) {
  for (int k = 0; k < n && labels; k++)
    std::free(labels[k].name);
  std::free(labels);
}

void kiv_free_source_space(kivSourceSpace* s) {
  if (!s)
    return;
  std::free(s->subject);
  kiv_free_vol_geom(s->vol_geom);
  kiv_free_vxm_tag_group(s->vxm_tags);
  kiv_free_cmatrix(s->rr);
  kiv_free_cmatrix(s->nn);
  std::free(s->inuse);
  std::free(s->vertno);
  // The neighbour, distance and triangle-neighbour rows are all walked as np rows, so np must
  // still count the rows they were made with.
  kiv_free_neighbor_rows(s);
  free_rows(s->vert_dist, s->np);
  std::free(s->tris);
  kiv_free_icmatrix(s->itris);
  std::free(s->use_tris);
  kiv_free_icmatrix(s->use_itris);
  free_rows(s->neighbor_tri, s->np);
  std::free(s->nneighbor_tri);
  std::free(s->nearest);
  free_patches(s->patches, s->npatch);
  kiv_free_sparse(s->dist);
  std::free(s->curv);
  std::free(s->val);
  std::free(s->voxel_surf_RAS_t);
  kiv_free_sparse(s->interpolator);
  std::free(s->MRI_volume);
  std::free(s->MRI_voxel_surf_RAS_t);
  std::free(s->MRI_surf_RAS_RAS_t);
  std::free(s->labels);
  kiv_free_labels(s->label_table, s->nlabel);
  std::free(s->MRI_RAS_MNI_tal_t);
  // The caller's data goes to its release function only when both are set; data with no function
  // is left alone.
  if (s->user_data && s->user_data_free)
    s->user_data_free(s->user_data);
  std::free(s);
}

kivPatchInfo* kiv_new_patch(void) {
  auto* p = static_cast<kivPatchInfo*>(std::calloc(1, sizeof(kivPatchInfo)));
  if (!p) {
    kiv_matrix_out_of_memory(1, 1);
    return nullptr;
  }
  p->vert = -1;
  return p;
}

void kiv_free_patch(kivPatchInfo* p) {
  if (!p)
    return;
  std::free(p->memb_vert);
  std::free(p);
}

// s must not be null. When a block is set, every row points inside it, so the block and the
// row-pointer array are the only allocations. Clearing the fields makes a second call, or a later
// kiv_free_source_space, harmless.
void kiv_free_neighbor_rows(kivSourceSpace* s) {
  if (s->neighbor_block) {
    std::free(s->neighbor_block);
    std::free(s->neighbor_vert);
  } else {
    free_rows(s->neighbor_vert, s->np);
  }
  std::free(s->nneighbor_vert);
  s->neighbor_block = nullptr;
  s->neighbor_vert = nullptr;
  s->nneighbor_vert = nullptr;
}

int kiv_alloc_neighbor_rows(kivSourceSpace* s, kivNeighborLayout layout, const int* counts) {
  const bool grid = layout == KIV_NEIGHBORS_GRID;
  const auto np = static_cast<std::size_t>(std::max(s->np, 0));
  std::size_t total = 0;
  // A grid needs one row of kGridNeighbors slots per point in use, plus the shared row: 200 points
  // in use give (200 + 1) * 26 = 5226 ints. Otherwise the total is the sum of counts.
  if (grid)
    total = (static_cast<std::size_t>(
                 std::count_if(s->inuse, s->inuse + np, [](int u) { return u != 0; })) +
             1) *
            kGridNeighbors;
  else
    for (std::size_t k = 0; k < np; ++k)
      total += static_cast<std::size_t>(counts[k]);
  s->nneighbor_vert = static_cast<int*>(std::malloc(std::max<std::size_t>(np, 1) * sizeof(int)));
  s->neighbor_vert = static_cast<int**>(std::calloc(std::max<std::size_t>(np, 1), sizeof(int*)));
  s->neighbor_block = static_cast<int*>(std::malloc(std::max<std::size_t>(total, 1) * sizeof(int)));
  // On failure, whatever did succeed stays in the fields, where kiv_free_neighbor_rows or the
  // record's release frees it.
  if (!s->nneighbor_vert || !s->neighbor_vert || !s->neighbor_block) {
    err_set_memory_error(grid ? "Cannot allocate the neighbor table of the grid."
                              : "Cannot allocate the neighbor table of a source space");
    return -1;
  }
  // Filled once from end to end right after: fewer, larger page faults.
  kiv_prefer_huge_pages(s->neighbor_block, total * sizeof(int));
  int* row = s->neighbor_block;
  int* const shared = row;
  if (grid) {
    std::fill_n(shared, kGridNeighbors, -1);
    row += kGridNeighbors;
  }
  for (std::size_t k = 0; k < np; ++k) {
    // Every grid point reports kGridNeighbors entries, in use or not. The rows of points out of
    // use all alias the shared row of -1, so a write through one of them changes all of them.
    s->nneighbor_vert[k] = grid ? kGridNeighbors : counts[k];
    if (grid && !s->inuse[k]) {
      s->neighbor_vert[k] = shared;
      continue;
    }
    s->neighbor_vert[k] = row;
    // Rows follow one another: counts {2, 0, 3} put them at offsets 0, 2 and 2 of a 5-int block,
    // so a zero-count row shares its address with the next.
    row += s->nneighbor_vert[k];
  }
  return 0;
}
