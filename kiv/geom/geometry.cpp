// Surface geometry: per-triangle data, vertex normals, the triangles and
// distinct vertices around each vertex, neighbour distances and the centre
// of mass, with repair of small topological defects. Everything is computed
// in single precision, in place in the record; progress and warnings are
// reported (err_report).
#include "kiv/geom/geometry.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "base/owned.h"
#include "err/errors.h"

namespace {

// Componentwise a - b into out; out may not alias a or b only in cross, here each component is
// read before it is written.
void sub(const float* a, const float* b, float* out) {
  for (int j = 0; j < 3; ++j)
    out[j] = a[j] - b[j];
}

// Right-handed cross product: x = (1,0,0) crossed with y = (0,1,0) gives z = (0,0,1), so corners
// counter-clockwise seen from a side give a normal pointing to that side.
void cross(const float* a, const float* b, float* out) {
  out[0] = a[1] * b[2] - a[2] * b[1];
  out[1] = a[2] * b[0] - a[0] * b[2];
  out[2] = a[0] * b[1] - a[1] * b[0];
}

float len(const float* a) { return std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]); }

// A zero vector is left as it is, so a vertex whose summed normals cancel or are absent keeps (0,
// 0, 0) instead of becoming NaN.
void normalize(float* a) {
  const float l = len(a);
  if (l > 0.0f)
    for (int j = 0; j < 3; ++j)
      a[j] = a[j] / l;
}

// r1, r2 and r3 are pointers into the rows of rr, not copies, so later moves of the vertices show
// through them while r12, r13, nn, area, cent, ey and ex stay as computed here. For corners
// (1,1,0), (4,1,0), (1,5,0): r12 = (3,0,0), r13 = (0,4,0), their cross is (0,0,12), so nn =
// (0,0,1) and area = 12 / 2 = 6.
void fill_triangle(kivTriangle* t, int* vert, float** rr) {
  t->vert = vert;
  t->r1 = rr[vert[0]];
  t->r2 = rr[vert[1]];
  t->r3 = rr[vert[2]];
  sub(t->r2, t->r1, t->r12);
  sub(t->r3, t->r1, t->r13);
  cross(t->r12, t->r13, t->nn);
  const float size = len(t->nn);
  // A triangle of zero area keeps the zero vector as its normal.
  if (size > 0.0f)
    for (int j = 0; j < 3; ++j)
      t->nn[j] = t->nn[j] / size;
  t->area = size / 2.0f;
  for (int j = 0; j < 3; ++j)
    t->cent[j] = (t->r2[j] + t->r1[j] + t->r3[j]) / 3.0f;
  // A zero-length edge to the third corner would divide by zero; dividing by 1 instead leaves ey
  // as the zero vector.
  float l13 = len(t->r13);
  if (l13 == 0.0f)
    l13 = 1.0f;
  for (int j = 0; j < 3; ++j)
    t->ey[j] = t->r13[j] / l13;
  // ex = ey x nn completes the in-plane frame: with ey = (0,1,0) and nn = (0,0,1), ex = (1,0,0).
  cross(t->ey, t->nn, t->ex);
}

// New triangles for the ntri rows of itris; tot_area gets their sum when
// given. Null when memory runs out, with the error pending.
kivTriangle* make_triangles(int** itris, int ntri, float** rr, float* tot_area) {
  // calloc zeroes every record before fill_triangle writes it; callers pass ntri > 0.
  auto* tris =
      static_cast<kivTriangle*>(std::calloc(static_cast<std::size_t>(ntri), sizeof(kivTriangle)));
  if (!tris) {
    kiv_matrix_out_of_memory(ntri, 1);
    return nullptr;
  }
  if (tot_area)
    *tot_area = 0.0f;
  for (int p = 0; p < ntri; ++p) {
    fill_triangle(&tris[p], itris[p], rr);
    if (tot_area)
      *tot_area += tris[p].area;
  }
  return tris;
}

// Null when memory runs out, with the error pending.
template <class T> T* alloc_array(int n, bool zero) {
  // A count of zero or less still asks for one element, so an empty request returns a pointer and
  // is not mistaken for a failure.
  const std::size_t count = n > 0 ? static_cast<std::size_t>(n) : 1;
  void* p = zero ? std::calloc(count, sizeof(T)) : std::malloc(count * sizeof(T));
  if (!p)
    kiv_matrix_out_of_memory(n, 1);
  return static_cast<T*>(p);
}

// The rows pointer is taken by reference and set to null, so a later call on the same field frees
// nothing twice; n must be the row count the array was built with.
template <class T> void free_rows(T**& rows, int n) {
  if (!rows)
    return;
  for (int k = 0; k < n; ++k)
    std::free(rows[k]);
  std::free(rows);
  rows = nullptr;
}

// Old normals are discarded and an np x 3 zeroed matrix is made, because the triangle normals are
// summed into it afterwards.
int fresh_normals(kivSurface* s) {
  kiv_free_cmatrix(s->nn);
  s->nn = kiv_cmatrix(s->np, 3);
  if (!s->nn)
    return -1;
  for (int k = 0; k < s->np; ++k)
    for (int j = 0; j < 3; ++j)
      s->nn[k][j] = 0.0f;
  return 0;
}

// With np <= 0, rr is never read, so a null rr is accepted and cm is (0, 0, 0).
void mean_position(float** rr, int np, float cm[3]) {
  cm[0] = cm[1] = cm[2] = 0.0f;
  if (np <= 0)
    return;
  for (int k = 0; k < np; ++k)
    for (int j = 0; j < 3; ++j)
      cm[j] += rr[k][j];
  for (int j = 0; j < 3; ++j)
    cm[j] = cm[j] / np;
}

// Tallies filled by repair_defects and vertex_neighbors, printed by report after all other
// progress lines.
struct Counts {
  int defects = 0;
  int wrong_neighbors = 0;
  int no_triangles = 0;
};

// A null border flags no vertex.
bool on_border(const int* border, int k) { return border && border[k]; }

// Steps 2 and 6: the triangles of each vertex, in increasing order, and the
// accumulated triangle normals. The rows are sized exactly by counting first.
int triangle_neighbors(kivSurface* s, int do_normals) {
  // Two passes: the first counts the triangles of each vertex in room, the second fills rows of
  // exactly that size, using nneighbor_tri (zeroed by calloc) as the write cursor, so it ends
  // equal to room. Triangles are visited by increasing index, which keeps each row sorted. A
  // triangle with a repeated corner, such as {0, 0, 1}, appears twice in that vertex's row. On
  // failure -1 leaves the rows made so far in s.
  free_rows(s->neighbor_tri, s->np);
  std::free(s->nneighbor_tri);
  s->neighbor_tri = alloc_array<int*>(s->np, true);
  s->nneighbor_tri = s->neighbor_tri ? alloc_array<int>(s->np, true) : nullptr;
  const Malloced<int> room{s->nneighbor_tri ? alloc_array<int>(s->np, true) : nullptr};
  if (!room)
    return -1;
  for (int p = 0; p < s->ntri; ++p)
    for (int c = 0; c < 3; ++c)
      ++room.get()[s->itris[p][c]];
  for (int k = 0; k < s->np; ++k)
    if (room.get()[k] > 0 && !(s->neighbor_tri[k] = alloc_array<int>(room.get()[k], false)))
      return -1;
  for (int p = 0; p < s->ntri; ++p) {
    const kivTriangle& t = s->tris[p];
    for (int c = 0; c < 3; ++c) {
      const int v = s->itris[p][c];
      // Triangle normals are already unit length, so each triangle adds the same weight whatever
      // its area; a zero-area triangle adds nothing.
      if (do_normals)
        for (int j = 0; j < 3; ++j)
          s->nn[v][j] += t.nn[j];
      s->neighbor_tri[v][s->nneighbor_tri[v]++] = p;
    }
  }
  return 0;
}

// Step 7: a vertex on only one or two triangles cannot be part of a closed
// surface; it is dropped from the triangle lists.
void repair_defects(kivSurface* s, const int* border, Counts* n) {
  // Without a border array, a vertex in one or two triangles loses its triangle list; a single
  // triangle gives 3 defects. With any border array, no vertex is repaired, and only vertices with
  // no triangles that are not flagged are counted.
  for (int k = 0; k < s->np; ++k) {
    const int ntri = s->nneighbor_tri[k];
    if (ntri == 0) {
      if (!on_border(border, k))
        ++n->no_triangles;
    } else if (ntri < 3 && !border) {
      ++n->defects;
      std::free(s->neighbor_tri[k]);
      s->neighbor_tri[k] = nullptr;
      s->nneighbor_tri[k] = 0;
    }
  }
}

// Vertices left with no triangles are skipped. When normals were not recomputed, this only
// rescales the existing nn, e.g. (2, 0, 0) to (1, 0, 0).
void normalize_vertex_normals(kivSurface* s) {
  if (!s->nn)
    return;
  for (int k = 0; k < s->np; ++k)
    if (s->nneighbor_tri[k] > 0)
      normalize(s->nn[k]);
}

// Appends v to the row unless it is k itself or already listed. -1 when the
// strict form meets a vertex for which the row has no room.
int add_neighbor(kivSurface* s, int k, int v, int* found, const int* border, int strict) {
  if (v == k)
    return 0;
  int* row = s->neighbor_vert[k];
  for (int q = 0; q < *found; ++q)
    if (row[q] == v)
      return 0;
  if (*found < s->nneighbor_vert[k]) {
    row[(*found)++] = v;
    return 0;
  }
  if (on_border(border, k))
    return 0;
  if (strict) {
    err_printf_set_error("Too many neighbors for vertex %d.", k);
    return -1;
  }
  err_report(ERR_WARNING, "\tWarning: Too many neighbors for vertex %d\n", k);
  return 0;
}

// Steps 10 and 11: the distinct vertices of each vertex's triangles, in
// triangle order (not a ring around the vertex).
int vertex_neighbors(kivSurface* s, const int* border, int strict, Counts* n) {
  // Capacity is the triangle count, plus one for a border vertex, because a vertex inside a closed
  // surface with n triangles has n distinct neighbours, and one on an open edge has one more.
  // Vertices emptied by repair keep a null row and zero count. A row that ends with fewer distinct
  // vertices than its capacity is shortened and counted: a triangle listed twice gives its three
  // corners four triangles but three neighbours each.
  kiv_free_neighbor_rows(s);
  s->neighbor_vert = alloc_array<int*>(s->np, true);
  s->nneighbor_vert = s->neighbor_vert ? alloc_array<int>(s->np, true) : nullptr;
  if (!s->nneighbor_vert)
    return -1;
  for (int k = 0; k < s->np; ++k) {
    const int ntri = s->nneighbor_tri[k];
    if (ntri == 0)
      continue;
    const int room = ntri + (on_border(border, k) ? 1 : 0);
    if (!(s->neighbor_vert[k] = alloc_array<int>(room, false)))
      return -1;
    s->nneighbor_vert[k] = room;
  }
  for (int k = 0; k < s->np; ++k) {
    int found = 0;
    for (int q = 0; q < s->nneighbor_tri[k]; ++q) {
      const int* vert = s->itris[s->neighbor_tri[k][q]];
      for (int c = 0; c < 3; ++c)
        if (add_neighbor(s, k, vert[c], &found, border, strict) != 0)
          return -1;
    }
    if (found != s->nneighbor_vert[k]) {
      s->nneighbor_vert[k] = found;
      ++n->wrong_neighbors;
    }
  }
  return 0;
}

// Step 12: distance to each neighbour; -1 for an empty slot of a grid.
int neighbor_distances(kivSurface* s) {
  // Nothing is done without neighbour lists. Every vertex gets a row, even an empty one (one
  // element, see alloc_array). ndist counts every slot including -1 ones: two grid points with two
  // slots each report 4.
  if (!s->neighbor_vert || !s->nneighbor_vert)
    return 0;
  free_rows(s->vert_dist, s->np);
  s->vert_dist = alloc_array<float*>(s->np, true);
  if (!s->vert_dist)
    return -1;
  for (int k = 0; k < s->np; ++k)
    if (!(s->vert_dist[k] = alloc_array<float>(s->nneighbor_vert[k], false)))
      return -1;
  err_report(ERR_INFO, "\tDistances between neighboring vertices...");
  int ndist = 0;
  for (int k = 0; k < s->np; ++k) {
    for (int q = 0; q < s->nneighbor_vert[k]; ++q) {
      const int v = s->neighbor_vert[k][q];
      float d = -1.0f;
      if (v >= 0) {
        float diff[3];
        sub(s->rr[v], s->rr[k], diff);
        d = len(diff);
      }
      s->vert_dist[k][q] = d;
      ++ndist;
    }
  }
  err_report(ERR_INFO, "[%d distances done]\n", ndist);
  return 0;
}

// Each warning appears only for a nonzero count.
void report(const Counts& n) {
  if (n.defects > 0)
    err_report(ERR_WARNING, "\tWarning: %d topological defects were fixed.\n", n.defects);
  if (n.wrong_neighbors > 0)
    err_report(ERR_WARNING,
               "\tWarning: %d vertices had incorrect number of distinct neighbors (fixed).\n",
               n.wrong_neighbors);
  if (n.no_triangles > 0)
    err_report(ERR_WARNING,
               "\tWarning: %d vertices did not have any neighboring triangles (fixed)\n",
               n.no_triangles);
}

// Order matters: nn must be zeroed before triangle_neighbors adds into it; triangle records must
// exist for their normals and areas; the zero-size warnings come before the progress line; repair
// precedes normalising so dropped vertices are skipped; vertex neighbours are read from the
// repaired triangle rows, and distances from those. The zero-area test is exact, so only truly
// degenerate triangles warn.
int add_surface_geometry(kivSurface* s, int do_normals, const int* border, int strict) {
  if ((do_normals && fresh_normals(s) != 0) || kiv_add_triangle_data(s) != 0 ||
      triangle_neighbors(s, do_normals) != 0)
    return -1;
  for (int p = 0; p < s->ntri; ++p)
    if (s->tris[p].area == 0.0f)
      err_report(ERR_WARNING, "\tWarning : zero size triangle # %d\n", p);
  err_report(ERR_INFO, "\tTriangle %snormals and neighboring triangles...",
             do_normals ? "and vertex " : "");
  Counts n;
  repair_defects(s, border, &n);
  normalize_vertex_normals(s);
  err_report(ERR_INFO, "[done]\n");
  err_report(ERR_INFO, "\tVertex neighbors...");
  if (vertex_neighbors(s, border, strict, &n) != 0)
    return -1;
  err_report(ERR_INFO, "[done]\n");
  if (neighbor_distances(s) != 0)
    return -1;
  mean_position(s->rr, s->np, s->cm);
  report(n);
  return 0;
}

// Null records and types other than surface or volume return 0 untouched. A volume record only
// gets distances, from neighbour lists it must already hold.
int add_geometry(kivSurface* s, int do_normals, const int* border, int strict) {
  if (!s)
    return 0;
  if (s->type == VESKV_SPACE_VOLUME)
    return neighbor_distances(s);
  if (s->type != VESKV_SPACE_SURFACE)
    return 0;
  return add_surface_geometry(s, do_normals, border, strict);
}

} // namespace

// Old records are freed first, so repeated calls rebuild. When itris is null or ntri is 0, tris
// stays null and tot_area keeps its previous value. use_tris is built on the same rr but never
// adds to tot_area.
int kiv_add_triangle_data(kivSurface* s) {
  if (!s || s->type != VESKV_SPACE_SURFACE)
    return 0;
  std::free(s->tris);
  s->tris = nullptr;
  std::free(s->use_tris);
  s->use_tris = nullptr;
  if (s->itris && s->ntri > 0 &&
      !(s->tris = make_triangles(s->itris, s->ntri, s->rr, &s->tot_area)))
    return -1;
  if (s->use_itris && s->nuse_tri > 0 &&
      !(s->use_tris = make_triangles(s->use_itris, s->nuse_tri, s->rr, nullptr)))
    return -1;
  return 0;
}

// Unlike the full geometry pass, no vertex is repaired and no neighbour list is built; every
// vertex is normalised, and one without triangles keeps (0, 0, 0).
int kiv_add_vertex_normals(kivSurface* s) {
  if (!s || s->type != VESKV_SPACE_SURFACE)
    return 0;
  if (fresh_normals(s) != 0 || kiv_add_triangle_data(s) != 0)
    return -1;
  for (int p = 0; p < s->ntri; ++p) {
    const kivTriangle& t = s->tris[p];
    for (int c = 0; c < 3; ++c)
      for (int j = 0; j < 3; ++j)
        s->nn[t.vert[c]][j] += t.nn[j];
  }
  for (int k = 0; k < s->np; ++k)
    normalize(s->nn[k]);
  mean_position(s->rr, s->np, s->cm);
  return 0;
}

// tolerant is turned into the strict flag add_neighbor expects; no border is used.
int kiv_source_space_add_geometry_info(kivSurface* s, int do_normals, int tolerant) {
  return add_geometry(s, do_normals, nullptr, tolerant ? 0 : 1);
}

// A patch always gets recomputed normals and the strict check, with its border flags suppressing
// repair and extending neighbour capacity.
int kiv_surface_patch_add_geometry_info(kivSurfacePatch* p) {
  if (!p)
    return 0;
  return add_geometry(p->s, 1, p->border, 1);
}

void kiv_compute_cm(float** rr, int np, float cm[3]) { mean_position(rr, np, cm); }

void kiv_compute_surface_cm(kivSurface* s) {
  if (!s)
    return;
  mean_position(s->rr, s->np, s->cm);
}
