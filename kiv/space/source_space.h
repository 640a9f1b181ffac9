// The one record for surfaces and source spaces, built from dense
// row-pointer matrices.
#pragma once

#include "kiv/num/matrix.h"
#include "kiv/space/labels.h"
#include "kiv/space/vol_geom.h"
#include "vesk/vesk_types.h"

using kivUserFreeFunc = void (*)(void*);

struct kivTriangle {
  int* vert; // the triangle's row of itris (not owned)
  float* r1; // rows of rr (not owned)
  float* r2;
  float* r3;
  float r12[3];
  float r13[3];
  float nn[3];
  float area;
  float cent[3];
  float ex[3];
  float ey[3];
};

struct kivPatchInfo {
  int vert;
  int* memb_vert; // owned
  int nmemb;
  float area;
  float ave_nn[3];
  float dev_nn;
};

struct kivNearest {
  int vert;
  int nearest;
  float dist;
  kivPatchInfo* patch; // not owned
};

struct kivSurfaceOrVolume {
  int type;
  char* subject;
  int id;
  int coord_frame;
  kivVolGeom* vol_geom;
  void* vxm_tags; // kivVXMtagGroup
  int np;
  float** rr; // np x 3, metres
  float** nn; // np x 3
  float cm[3];
  int* inuse;
  int* vertno;
  int nuse;
  int** neighbor_vert; // np rows, each owned, or all in neighbor_block
  int* nneighbor_vert;
  int* neighbor_block; // when set, holds every row of neighbor_vert; the rows
                       // of a grid's points out of use may all be one row
  float** vert_dist;   // np rows, each owned
  int ntri;
  kivTriangle* tris;
  int** itris; // ntri x 3, 0-based
  float tot_area;
  int nuse_tri;
  kivTriangle* use_tris;
  int** use_itris;
  int** neighbor_tri; // np rows, each owned
  int* nneighbor_tri;
  kivNearest* nearest;
  kivPatchInfo** patches;
  int npatch;
  kivSparseMatrix* dist;
  float dist_limit;
  float* curv;
  float* val;
  veskCoordTrans* voxel_surf_RAS_t;
  int vol_dims[3];
  float voxel_size[3];
  kivSparseMatrix* interpolator;
  char* MRI_volume;
  veskCoordTrans* MRI_voxel_surf_RAS_t;
  veskCoordTrans* MRI_surf_RAS_RAS_t;
  int MRI_vol_dims[3];
  // A grid restricted to segmentation labels: each point's label number (np
  // entries, 0 where unlabelled; null when the space has none) and the
  // chosen labels, in the order they were asked for.
  int* labels;
  int nlabel;
  kivLabel* label_table; // nlabel entries, each name owned
  // surface RAS (VESKV_COORD_MRI) -> MNI Talairach (VESKV_COORD_MNI_TAL),
  // or null when the space was made without a subject-to-template transform
  veskCoordTrans* MRI_RAS_MNI_tal_t;
  void* user_data;
  kivUserFreeFunc user_data_free;
};
using kivSurface = kivSurfaceOrVolume;
using kivSourceSpace = kivSurfaceOrVolume;

/// Every point of a volume source space has kGridNeighbors neighbour slots
/// (neighbor_vert); slot j holds the point kGridNeighborSlots[j] = (dx, dy,
/// dz) grid steps away, or -1 where that lies outside the grid. The order
/// is kept in the file, so the grid builder that fills the slots and every
/// reader that looks one up by direction must agree on it: the six face
/// neighbours, the rest of the plane below, the diagonals of the own plane,
/// the rest of the plane above.
inline constexpr int kGridNeighbors = 26;
inline constexpr int kGridNeighborSlots[kGridNeighbors][3] = {
    {0, 0, -1}, {1, 0, 0},  {0, 1, 0},   {-1, 0, 0},  {0, -1, 0},   {0, 0, 1},   {1, 0, -1},
    {1, 1, -1}, {0, 1, -1}, {-1, 1, -1}, {-1, 0, -1}, {-1, -1, -1}, {0, -1, -1}, {1, -1, -1},
    {1, 1, 0},  {-1, 1, 0}, {-1, -1, 0}, {1, -1, 0},  {1, 0, 1},    {1, 1, 1},   {0, 1, 1},
    {-1, 1, 1}, {-1, 0, 1}, {-1, -1, 1}, {0, -1, 1},  {1, -1, 1},
};

/// A surface patch: the surface and one border flag per vertex of it.
struct kivSurfacePatch {
  kivSurface* s;
  int* border;
};

/// New record; np > 0 allocates rr, nn (np x 3), inuse, vertno (np).
/// Null when memory runs out, with the allocator's pending error.
kivSourceSpace* kiv_new_source_space(int np);
/// Releases the record and everything it owns; null is ignored.
void kiv_free_source_space(kivSourceSpace* s);

/// Releases the neighbour rows and their counts, however they were made,
/// and clears the fields.
void kiv_free_neighbor_rows(kivSourceSpace* s);

/// How the neighbour rows of a source space are laid out.
enum kivNeighborLayout {
  KIV_NEIGHBORS_COUNTED, ///< row k holds counts[k] entries
  /// kGridNeighbors slots for each point in use, and one row of -1 that
  /// every point out of use shares (most points of a fine grid's box lie
  /// outside the surface)
  KIV_NEIGHBORS_GRID,
};

/// Makes the neighbour counts (nneighbor_vert) and rows (neighbor_vert) of
/// every point, the rows placed in one block: millions of grid points would
/// otherwise cost as many allocations. `counts` (np entries, none negative)
/// is read for KIV_NEIGHBORS_COUNTED only. The rows are left to be filled,
/// except the shared row of a grid. 0, or -1 with the error pending.
int kiv_alloc_neighbor_rows(kivSourceSpace* s, kivNeighborLayout layout, const int* counts);

/// New patch record; null when memory runs out, with the error pending.
kivPatchInfo* kiv_new_patch(void);
void kiv_free_patch(kivPatchInfo* p);
