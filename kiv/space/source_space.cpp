// Surface / source-space records and dense row-pointer matrices.
#include "kiv/space/source_space.h"

#include <cstdio>
#include <cstdlib>

#include "kiv/num/sparse.h"

namespace {

// Out of memory in a matrix allocator is fatal by design: callers never
// test the result.
[[noreturn]] void out_of_memory(const char* what, int nr, int nc) {
  std::fprintf(stderr, what, nr, nc);
  std::fprintf(stderr, "Cannot continue. Sorry.\n");
  std::exit(1);
}

template <class T> T** alloc_matrix(int nr, int nc) {
  const std::size_t rows = nr > 0 ? static_cast<std::size_t>(nr) : 0;
  const std::size_t cols = nc > 0 ? static_cast<std::size_t>(nc) : 0;
  // One row pointer at least, so that m[0] names the block even for 0 rows.
  auto** m = static_cast<T**>(std::malloc((rows ? rows : 1) * sizeof(T*)));
  if (!m)
    out_of_memory("Failed to allocate memory pointers for a %d x %d matrix\n", nr, nc);
  const std::size_t n = rows * cols;
  auto* blk = static_cast<T*>(std::malloc((n ? n : 1) * sizeof(T)));
  if (!blk) {
    std::free(m);
    out_of_memory("Failed to allocate memory for a %d x %d matrix\n", nr, nc);
  }
  m[0] = blk;
  for (std::size_t i = 1; i < rows; ++i)
    m[i] = blk + i * cols;
  return m;
}

template <class T> void free_matrix(T** m) {
  if (!m)
    return;
  std::free(m[0]);
  std::free(m);
}

template <class T> void free_rows(T** rows, int n) {
  if (!rows)
    return;
  for (int k = 0; k < n; ++k)
    std::free(rows[k]);
  std::free(rows);
}

void free_patches(kivPatchInfo** patches, int npatch) {
  if (!patches)
    return;
  for (int k = 0; k < npatch; ++k)
    kiv_free_patch(patches[k]);
  std::free(patches);
}

} // namespace

float** kiv_cmatrix(int nr, int nc) { return alloc_matrix<float>(nr, nc); }
int** kiv_imatrix(int nr, int nc) { return alloc_matrix<int>(nr, nc); }
void kiv_free_cmatrix(float** m) { free_matrix(m); }
void kiv_free_icmatrix(int** m) { free_matrix(m); }

kivSourceSpace* kiv_new_source_space(int np) {
  auto* s = static_cast<kivSourceSpace*>(std::calloc(1, sizeof(kivSourceSpace)));
  if (!s)
    out_of_memory("Failed to allocate memory for a %d x %d matrix\n", 1, 1);
  s->type = VESKV_SPACE_SURFACE;
  s->id = -1;
  s->coord_frame = VESKV_COORD_MRI;
  s->np = np;
  s->dist_limit = -1.0f;
  if (np > 0) {
    s->rr = kiv_cmatrix(np, 3);
    s->nn = kiv_cmatrix(np, 3);
    // Cleared although every producer fills them: a half-built record is
    // then still safe to write or inspect.
    s->inuse = static_cast<int*>(std::calloc(static_cast<std::size_t>(np), sizeof(int)));
    s->vertno = static_cast<int*>(std::calloc(static_cast<std::size_t>(np), sizeof(int)));
    if (!s->inuse || !s->vertno)
      out_of_memory("Failed to allocate memory for a %d x %d matrix\n", np, 1);
  }
  return s;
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
  free_rows(s->neighbor_vert, s->np);
  std::free(s->nneighbor_vert);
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
  if (s->user_data && s->user_data_free)
    s->user_data_free(s->user_data);
  std::free(s);
}

kivPatchInfo* kiv_new_patch(void) {
  auto* p = static_cast<kivPatchInfo*>(std::calloc(1, sizeof(kivPatchInfo)));
  if (!p)
    out_of_memory("Failed to allocate memory for a %d x %d matrix\n", 1, 1);
  p->vert = -1;
  return p;
}

void kiv_free_patch(kivPatchInfo* p) {
  if (!p)
    return;
  std::free(p->memb_vert);
  std::free(p);
}
