// Source spaces as values: made from arrays, copied, restricted, pickled,
// and painted into images through the exporter's own code. The package's
// Python side (kiv/_values.py) gives these their public names.
//
// A pickled space is a dict of plain numbers, strings and numpy arrays,
// each the record's own bits: a round trip gives the same record, field by
// field. The derived triangle geometry of a surface is made again on the
// way back by the library's own code, from the same triangles.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/owned.h"
#include "base/version.h"
#include "err/errors.h"
#include "kiv/build/roads.h"
#include "kiv/geom/geometry.h"
#include "kiv/geom/interpolator.h"
#include "kiv/io/nifti_export.h"
#include "kiv/misc.h"
#include "kiv/num/matrix.h"
#include "kiv/num/sparse.h"
#include "kiv/num/transforms.h"
#include "kiv/space/source_space_copy.h"
#include "python/src/records.h"

namespace kivpy {
namespace {

// Converts a library source-space record to Python values and back, and builds new records from
// arrays. state_of turns each field into plain numbers, bytes, tuples or numpy copies. from_state
// rebuilds a record from that dict: fill_from_state restores the fields, then remake_geometry has
// the library rebuild the triangle geometry. from_arrays builds a discrete or grid space,
// restrict_copy copies a space and takes points out of use, and to_volume and write_nifti paint a
// space with the exporter. Each library step runs inside run_library, whose -1 raises the pending
// error. share wraps a record with kiv_free_source_space and gives an empty pointer for null.
SpacePtr share(kivSourceSpace* s) { return s ? SpacePtr(s, kiv_free_source_space) : SpacePtr(); }

// Negative counts become 0, so a damaged count cannot turn into a huge size_t. For example,
// count_of(-3) is 0 and count_of(5) is 5.
std::size_t count_of(int n) { return n > 0 ? static_cast<std::size_t>(n) : 0; }

// --- the record's parts as arrays and back -----------------------------------------

template <class T> py::array_t<T> copy_of(const T* data, std::vector<py::ssize_t> shape) {
  py::array_t<T> a(shape);
  // The copy is skipped for an empty shape, so data may be null when nothing is read. Otherwise
  // the product of the shape is read from data in one block: {4, 3} copies 12 values.
  if (a.size() > 0)
    std::memcpy(a.mutable_data(), data, static_cast<std::size_t>(a.size()) * sizeof(T));
  return a;
}

// A null pointer becomes None, which state_values and state_string turn back into a null field.
template <class T> py::object optional_copy(const T* data, std::vector<py::ssize_t> shape) {
  return data ? py::object(copy_of(data, std::move(shape))) : py::none();
}

// rows × cols values are read in one block starting at m[0], so this relies on the rows lying
// contiguously after the first row. A null matrix or zero rows gives None.
template <class T> py::object rows_copy(T* const* m, int rows, int cols) {
  return m && rows > 0 ? py::object(copy_of(m[0], {rows, cols})) : py::none();
}

// An array of the state, as T, with exactly `count` values.
template <class T> py::array_t<T> state_array(const py::handle& h, std::size_t count) {
  // forcecast converts any numeric dtype to T in C order. A None or an unconvertible object gives
  // a null array, which is refused like a wrong size. For cm (count 3), a 4-element array raises
  // ValueError.
  auto a = py::array_t<T, py::array::c_style | py::array::forcecast>::ensure(h);
  if (!a || static_cast<std::size_t>(a.size()) != count)
    throw py::value_error("not a pickled kiv.SourceSpace: an array has the wrong size");
  return a;
}

template <class T> T* state_values(const py::handle& h, std::size_t count) {
  if (h.is_none())
    return nullptr;
  const auto a = state_array<T>(h, count);
  // At least one element is allocated, so a zero count still gives a non-null buffer and stays
  // distinct from None. The buffer is stored into the record by the caller.
  auto* out = static_cast<T*>(std::malloc(std::max<std::size_t>(count, 1) * sizeof(T)));
  if (!out)
    throw std::bad_alloc();
  if (count > 0)
    std::memcpy(out, a.data(), count * sizeof(T));
  return out;
}

// A (rows, 3) matrix of the state in the library's own allocation (`make`).
template <class T> T** state_matrix(const py::handle& h, int rows, T** (*make)(int, int)) {
  // None, or a row count of zero or less, leaves the field null even if an array was given.
  if (h.is_none() || rows <= 0)
    return nullptr;
  const auto a = state_array<T>(h, count_of(rows) * 3);
  // The matrix comes from the library's allocator (kiv_cmatrix or kiv_imatrix), so the record
  // holds it like the ones its readers make. The single memcpy into m[0] again takes the rows to
  // be contiguous.
  T** m = make(rows, 3);
  if (!m)
    throw std::bad_alloc();
  std::memcpy(m[0], a.data(), count_of(rows) * 3 * sizeof(T));
  return m;
}

float** state_rows(const py::handle& h, int rows) { return state_matrix(h, rows, kiv_cmatrix); }

int** state_irows(const py::handle& h, int rows) { return state_matrix(h, rows, kiv_imatrix); }

py::object transform_state(const veskCoordTrans* t) {
  if (!t)
    return py::none();
  // The tuple is (from, to, rot 3×3, move 3, invrot 3×3, invmove 3). transform_from_state reads it
  // back by position.
  return py::make_tuple(t->from, t->to, copy_of(&t->rot[0][0], {3, 3}), copy_of(t->move, {3}),
                        copy_of(&t->invrot[0][0], {3, 3}), copy_of(t->invmove, {3}));
}

veskCoordTrans* transform_from_state(const py::handle& h) {
  if (h.is_none())
    return nullptr;
  const auto t = h.cast<py::tuple>();
  // Malloced frees the block if any cast below throws before release() hands it to the record.
  Malloced<veskCoordTrans> out{
      static_cast<veskCoordTrans*>(std::calloc(1, sizeof(veskCoordTrans)))};
  if (!out)
    throw std::bad_alloc();
  out->from = t[0].cast<int>();
  out->to = t[1].cast<int>();
  // state_array checks for exactly 9 values, matching the 3×3 float field that sizeof out->rot
  // covers.
  std::memcpy(out->rot, state_array<float>(t[2], 9).data(), sizeof out->rot);
  std::memcpy(out->move, state_array<float>(t[3], 3).data(), sizeof out->move);
  std::memcpy(out->invrot, state_array<float>(t[4], 9).data(), sizeof out->invrot);
  std::memcpy(out->invmove, state_array<float>(t[5], 3).data(), sizeof out->invmove);
  return out.release();
}

py::object sparse_state(const kivSparseMatrix* a) {
  if (!a)
    return py::none();
  // Pointer count: with row-compressed coding there is one pointer per row plus one, otherwise one
  // per column plus one. For example, RCS with m = 5 gives 6 pointers.
  const int nptr = (a->coding == VESKT_CODING_RCS ? a->m : a->n) + 1;
  return py::make_tuple(a->coding, a->m, a->n, copy_of(a->data, {a->nz}), copy_of(a->inds, {a->nz}),
                        copy_of(a->ptrs, {nptr}), a->sorted, a->canonical);
}

kivSparseMatrix* sparse_from_state(const py::handle& h) {
  if (h.is_none())
    return nullptr;
  const auto t = h.cast<py::tuple>();
  const int coding = t[0].cast<int>(), m = t[1].cast<int>(), n = t[2].cast<int>();
  const auto data = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(t[3]);
  if (!data)
    throw py::value_error("not a pickled kiv.SourceSpace: bad sparse matrix");
  // The number of nonzeros is taken from the data array itself; the index array must then match it
  // exactly.
  const int nz = static_cast<int>(data.size());
  const std::size_t nptr = count_of(coding == VESKT_CODING_RCS ? m : n) + 1;
  const auto inds = state_array<int>(t[4], count_of(nz));
  const auto ptrs = state_array<int>(t[5], nptr);
  // The record is allocated by the library for these sizes. The sorted and canonical flags are
  // restored verbatim rather than recomputed.
  kivSparseMatrix* a = kiv_alloc_sparse(coding, m, n, nz);
  if (!a)
    throw std::bad_alloc();
  std::memcpy(a->data, data.data(), count_of(nz) * sizeof(float));
  std::memcpy(a->inds, inds.data(), count_of(nz) * sizeof(int));
  std::memcpy(a->ptrs, ptrs.data(), nptr * sizeof(int));
  a->sorted = t[6].cast<int>();
  a->canonical = t[7].cast<int>();
  return a;
}

// Whether the neighbour rows of the points out of use are one shared row,
// as the grid builder lays them out.
bool grid_layout(const kivSourceSpace& s) {
  // Without in-use flags or a shared block, the layout cannot be the grid one.
  if (!s.neighbor_block || !s.inuse)
    return false;
  const int* shared = nullptr;
  for (int k = 0; k < s.np; ++k) {
    // Every point, in use or not, must have exactly kGridNeighbors slots.
    if (s.nneighbor_vert[k] != kGridNeighbors)
      return false;
    if (s.inuse[k])
      continue;
    // Every out-of-use point must point at the same row. If no point is out of use, shared stays
    // null and the final test gives false, since neighbor_block is non-null here.
    if (shared && s.neighbor_vert[k] != shared)
      return false;
    shared = s.neighbor_vert[k];
  }
  // The shared row must be the block itself, not just any common row.
  return shared == s.neighbor_block;
}

py::object neighbor_state(const kivSourceSpace& s) {
  if (!s.neighbor_vert || !s.nneighbor_vert)
    return py::none();
  const bool grid = grid_layout(s);
  std::size_t total = 0;
  // In grid layout the shared row of the out-of-use points is not stored. With K = kGridNeighbors,
  // 200 points in use out of 1000 store 200·K values, not 1000·K.
  for (int k = 0; k < s.np; ++k)
    total += grid && !s.inuse[k] ? 0 : count_of(s.nneighbor_vert[k]);
  py::array_t<int> rows(static_cast<py::ssize_t>(total));
  int* out = rows.mutable_data();
  for (int k = 0; k < s.np; ++k)
    if (!(grid && !s.inuse[k]))
      out = std::copy(s.neighbor_vert[k], s.neighbor_vert[k] + s.nneighbor_vert[k], out);
  // The state is (grid flag, per-point counts, flat rows in point order). The counts are kept for
  // every point so the reader can rebuild the layout.
  return py::make_tuple(grid, copy_of(s.nneighbor_vert, {s.np}), rows);
}

void neighbors_from_state(const py::handle& h, kivSourceSpace* s) {
  if (h.is_none())
    return;
  const auto t = h.cast<py::tuple>();
  const bool grid = t[0].cast<bool>();
  // The counts must have one entry per point, so s->np must be set before this runs.
  const auto counts = state_array<int>(t[1], count_of(s->np));
  std::size_t total = 0;
  for (int k = 0; k < s->np; ++k) {
    // A negative count is refused. In grid mode every count must be kGridNeighbors, or the grid
    // allocator's layout would not match the stored rows.
    if (counts.data()[k] < 0 || (grid && counts.data()[k] != kGridNeighbors))
      throw py::value_error("not a pickled kiv.SourceSpace: bad neighbour counts");
    // This reads s->inuse, so the in-use flags must be filled before the neighbours;
    // fill_from_state keeps that order.
    total += grid && !s->inuse[k] ? 0 : count_of(counts.data()[k]);
  }
  const auto rows = state_array<int>(t[2], total);
  // The allocator lays out the rows by mode and counts. In grid mode nothing is copied into the
  // rows of out-of-use points; they keep what the allocator gave them.
  if (kiv_alloc_neighbor_rows(s, grid ? KIV_NEIGHBORS_GRID : KIV_NEIGHBORS_COUNTED,
                              counts.data()) != 0)
    throw std::bad_alloc();
  const int* in = rows.data();
  for (int k = 0; k < s->np; ++k)
    if (!(grid && !s->inuse[k])) {
      std::copy(in, in + counts.data()[k], s->neighbor_vert[k]);
      in += counts.data()[k];
    }
}

// What the geometry of a surface was made of: 0 none, 1 triangle data, 2
// the whole geometry (neighbours of triangles and vertices, distances).
int geometry_level(const kivSourceSpace& s) {
  // from_state uses this level to choose which library call rebuilds the geometry.
  if (s.neighbor_tri || s.vert_dist)
    return 2;
  return s.tris ? 1 : 0;
}

py::dict state_of(const SourceSpace& x) {
  const kivSourceSpace& s = x.r();
  py::dict d;
  // from_state accepts only version 1 and refuses any other with ValueError.
  d["version"] = 1;
  d["write_all"] = x.write_all;
  d["made_by"] = x.made_by;
  // File names as bytes: they need not be UTF-8.
  d["mri_path"] = py::bytes(x.mri_path);
  const Bounding& b = x.bounding;
  // The order (bem, surf, sphere, r0, rad) is read back by position in from_state.
  d["bounding"] = py::make_tuple(py::bytes(b.bem), py::bytes(b.surf), b.sphere,
                                 py::make_tuple(b.r0[0], b.r0[1], b.r0[2]), b.rad);
  d["type"] = s.type;
  d["id"] = s.id;
  d["subject"] = s.subject ? py::object(py::bytes(s.subject)) : py::none();
  d["coord_frame"] = s.coord_frame;
  d["np"] = s.np;
  d["cm"] = copy_of(s.cm, {3});
  d["rr"] = rows_copy(s.rr, s.np, 3);
  d["nn"] = rows_copy(s.nn, s.np, 3);
  d["inuse"] = optional_copy(s.inuse, {s.np});
  d["vertno"] = optional_copy(s.vertno, {s.np});
  d["nuse"] = s.nuse;
  d["neighbors"] = neighbor_state(s);
  d["itris"] = rows_copy(s.itris, s.ntri, 3);
  d["ntri"] = s.ntri;
  d["use_itris"] = rows_copy(s.use_itris, s.nuse_tri, 3);
  d["nuse_tri"] = s.nuse_tri;
  d["geometry"] = geometry_level(s);
  d["tot_area"] = s.tot_area;
  // Only the nearest index and distance are stored. fill_from_state sets each entry's own vertex
  // number back to its position and its last member to null.
  if (s.nearest) {
    std::vector<int> near(count_of(s.np));
    std::vector<float> dist(count_of(s.np));
    for (int k = 0; k < s.np; ++k) {
      near[count_of(k)] = s.nearest[k].nearest;
      dist[count_of(k)] = s.nearest[k].dist;
    }
    d["nearest"] = py::make_tuple(copy_of(near.data(), {s.np}), copy_of(dist.data(), {s.np}));
  } else {
    d["nearest"] = py::none();
  }
  d["dist"] = sparse_state(s.dist);
  d["dist_limit"] = s.dist_limit;
  d["curv"] = optional_copy(s.curv, {s.np});
  d["val"] = optional_copy(s.val, {s.np});
  d["voxel_surf_RAS_t"] = transform_state(s.voxel_surf_RAS_t);
  d["vol_dims"] = py::make_tuple(s.vol_dims[0], s.vol_dims[1], s.vol_dims[2]);
  d["voxel_size"] = copy_of(s.voxel_size, {3});
  d["interpolator"] = sparse_state(s.interpolator);
  d["MRI_volume"] = s.MRI_volume ? py::object(py::bytes(s.MRI_volume)) : py::none();
  d["MRI_voxel_surf_RAS_t"] = transform_state(s.MRI_voxel_surf_RAS_t);
  d["MRI_surf_RAS_RAS_t"] = transform_state(s.MRI_surf_RAS_RAS_t);
  d["MRI_vol_dims"] = py::make_tuple(s.MRI_vol_dims[0], s.MRI_vol_dims[1], s.MRI_vol_dims[2]);
  d["labels"] = optional_copy(s.labels, {s.np});
  py::list table;
  // A null table is skipped whatever nlabel says.
  for (int k = 0; s.label_table && k < s.nlabel; ++k) {
    const kivLabel& l = s.label_table[k];
    table.append(py::make_tuple(l.id, l.name ? py::object(py::bytes(l.name)) : py::none(),
                                py::make_tuple(l.rgba[0], l.rgba[1], l.rgba[2], l.rgba[3])));
  }
  // None and an empty list stay distinct, so a table with zero labels survives the round trip.
  d["label_table"] = s.label_table ? py::object(table) : py::none();
  d["MRI_RAS_MNI_tal_t"] = transform_state(s.MRI_RAS_MNI_tal_t);
  return d;
}

// None gives a null field. Otherwise a bytes or str value is copied with the library's strdup, so
// the record holds its own string.
char* state_string(const py::handle& h) {
  if (h.is_none())
    return nullptr;
  char* s = kiv_strdup(h.cast<std::string>().c_str());
  if (!s)
    throw std::bad_alloc();
  return s;
}

void dims_from_state(const py::handle& h, int dims[3]) {
  const auto t = h.cast<py::tuple>();
  for (int c = 0; c < 3; ++c)
    dims[c] = t[static_cast<std::size_t>(c)].cast<int>();
}

// The record of a state; the geometry of a surface is made again by the
// library, then its normals and centre set back to the state's bits.
void fill_from_state(const py::dict& d, kivSourceSpace* s) {
  // Precondition: s->np is already set (from_state does this). The arrays below are sized from it.
  s->type = d["type"].cast<int>();
  s->id = d["id"].cast<int>();
  s->subject = state_string(d["subject"]);
  s->coord_frame = d["coord_frame"].cast<int>();
  const auto np = count_of(s->np);
  std::memcpy(s->cm, state_array<float>(d["cm"], 3).data(), sizeof s->cm);
  s->rr = state_rows(d["rr"], s->np);
  s->nn = state_rows(d["nn"], s->np);
  // The in-use flags are filled before neighbors_from_state, which reads them.
  s->inuse = state_values<int>(d["inuse"], np);
  s->vertno = state_values<int>(d["vertno"], np);
  s->nuse = d["nuse"].cast<int>();
  // nuse must lie in [0, np]. For example, nuse 12 with np 10 is refused.
  if (s->nuse < 0 || s->nuse > s->np)
    throw py::value_error("not a pickled kiv.SourceSpace: bad count of points in use");
  neighbors_from_state(d["neighbors"], s);
  s->ntri = d["ntri"].cast<int>();
  // A triangle count of zero or less leaves the triangle array null even if rows were stored.
  s->itris = state_irows(d["itris"], s->ntri);
  s->nuse_tri = d["nuse_tri"].cast<int>();
  s->use_itris = state_irows(d["use_itris"], s->nuse_tri);
  const py::object near = d["nearest"];
  if (!near.is_none()) {
    const auto t = near.cast<py::tuple>();
    const auto idx = state_array<int>(t[0], np);
    const auto dist = state_array<float>(t[1], np);
    s->nearest =
        static_cast<kivNearest*>(std::calloc(std::max<std::size_t>(np, 1), sizeof(kivNearest)));
    if (!s->nearest)
      throw std::bad_alloc();
    for (int k = 0; k < s->np; ++k)
      s->nearest[k] = {k, idx.data()[k], dist.data()[k], nullptr};
  }
  s->dist = sparse_from_state(d["dist"]);
  s->dist_limit = d["dist_limit"].cast<float>();
  s->curv = state_values<float>(d["curv"], np);
  s->val = state_values<float>(d["val"], np);
  s->voxel_surf_RAS_t = transform_from_state(d["voxel_surf_RAS_t"]);
  dims_from_state(d["vol_dims"], s->vol_dims);
  std::memcpy(s->voxel_size, state_array<float>(d["voxel_size"], 3).data(), sizeof s->voxel_size);
  s->interpolator = sparse_from_state(d["interpolator"]);
  s->MRI_volume = state_string(d["MRI_volume"]);
  s->MRI_voxel_surf_RAS_t = transform_from_state(d["MRI_voxel_surf_RAS_t"]);
  s->MRI_surf_RAS_RAS_t = transform_from_state(d["MRI_surf_RAS_RAS_t"]);
  dims_from_state(d["MRI_vol_dims"], s->MRI_vol_dims);
  s->labels = state_values<int>(d["labels"], np);
  const py::object table = d["label_table"];
  if (!table.is_none()) {
    const auto list = table.cast<py::list>();
    const auto n = list.size();
    // At least one label slot is allocated, so an empty list still gives a non-null table,
    // matching the None-or-list distinction in state_of.
    s->label_table =
        static_cast<kivLabel*>(std::calloc(std::max<std::size_t>(n, 1), sizeof(kivLabel)));
    if (!s->label_table)
      throw std::bad_alloc();
    s->nlabel = static_cast<int>(n);
    for (std::size_t k = 0; k < n; ++k) {
      const auto l = list[k].cast<py::tuple>();
      s->label_table[k].id = l[0].cast<int>();
      s->label_table[k].name = state_string(l[1]);
      const auto rgba = l[2].cast<py::tuple>();
      for (std::size_t c = 0; c < 4; ++c)
        s->label_table[k].rgba[c] = rgba[c].cast<int>();
    }
  }
  s->MRI_RAS_MNI_tal_t = transform_from_state(d["MRI_RAS_MNI_tal_t"]);
}

// The geometry of a surface, made as its reader made it; the normals and
// centre are the state's own bits again afterwards.
int remake_geometry(kivSourceSpace* s, int level, float** nn, const float cm[3], float tot_area) {
  if (level == 0)
    return 0;
  // Level 2 asks for the full geometry, level 1 only the triangle data. Either call fails with -1,
  // which run_library raises.
  if ((level == 2 ? kiv_source_space_add_geometry_info(s, 0, 1) : kiv_add_triangle_data(s)) != 0)
    return -1;
  // nn is a copy read from the state apart from s->nn, so whatever the library wrote into s->nn is
  // replaced by the stored bits.
  if (nn && s->nn)
    std::memcpy(s->nn[0], nn[0], count_of(s->np) * 3 * sizeof(float));
  std::memcpy(s->cm, cm, sizeof s->cm);
  s->tot_area = tot_area;
  return 0;
}

SourceSpace from_state(const py::dict& d) {
  // A dict without "version", or with another version, is refused before anything is allocated.
  if (!d.contains("version") || d["version"].cast<int>() != 1)
    throw py::value_error("not a pickled kiv.SourceSpace of this version of kiv");
  const int np = d["np"].cast<int>();
  if (np < 0)
    throw py::value_error("not a pickled kiv.SourceSpace: negative point count");
  // The record is made empty and np is set afterwards. fill_from_state allocates every array from
  // the state, not from the constructor.
  SpacePtr s = share(kiv_new_source_space(0));
  if (!s)
    throw std::bad_alloc();
  s->np = np;
  fill_from_state(d, s.get());
  const int level = d["geometry"].cast<int>();
  if (level > 0) {
    // The stored normals are read a second time, because the rebuild may overwrite the record's
    // own copy. Owned frees this copy when from_state returns.
    const Owned<float*, kiv_free_cmatrix> nn{state_rows(d["nn"], np)};
    float cm[3];
    std::memcpy(cm, state_array<float>(d["cm"], 3).data(), sizeof cm);
    const float area = d["tot_area"].cast<float>();
    // false is mode 0 (kReportWarnings), so only warnings are handed on. A -1 from the rebuild
    // raises the pending error.
    run_library(false, [&] { return remake_geometry(s.get(), level, nn.get(), cm, area); });
  }
  // mri_path and bounding start empty and are read only if the dict has them, so a state without
  // those keys still loads.
  SourceSpace x{
      std::move(s), d["write_all"].cast<bool>(), d["made_by"].cast<std::string>(), {}, {}};
  // What the package knows beside the record: the MRI's path, the outline.
  if (d.contains("mri_path"))
    x.mri_path = d["mri_path"].cast<std::string>();
  if (d.contains("bounding")) {
    const auto b = d["bounding"].cast<py::tuple>();
    x.bounding.bem = b[0].cast<std::string>();
    x.bounding.surf = b[1].cast<std::string>();
    x.bounding.sphere = b[2].cast<bool>();
    const auto r0 = b[3].cast<py::tuple>();
    for (int c = 0; c < 3; ++c)
      x.bounding.r0[c] = r0[c].cast<float>();
    x.bounding.rad = b[4].cast<float>();
  }
  return x;
}

// --- made from arrays ------------------------------------------------------------

template <class T> using CArray = py::array_t<T, py::array::c_style | py::array::forcecast>;

// The grid's transformation from its 4 x 4 matrix (metres), with the
// inverse the grid builder computes for its own.
int grid_transform(const double* affine, kivSourceSpace* s) {
  // Malloced and Owned free the transform and the 4×4 work matrix on every early return.
  Malloced<veskCoordTrans> t{static_cast<veskCoordTrans*>(std::calloc(1, sizeof(veskCoordTrans)))};
  const Owned<float*, kiv_free_cmatrix> m{kiv_cmatrix(4, 4)};
  if (!t || !m) {
    err_set_memory_error("Cannot allocate the grid transformation");
    return -1;
  }
  t->from = VESKV_COORD_MRI_VOXEL;
  t->to = VESKV_COORD_MRI;
  // The affine is read row-major: value 4·i + j goes to row i, column j.
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      m.get()[i][j] = static_cast<float>(affine[4 * i + j]);
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j)
      t->rot[i][j] = m.get()[i][j];
    t->move[i] = m.get()[i][3];
  }
  for (int c = 0; c < 3; ++c) {
    const float col[3] = {t->rot[0][c], t->rot[1][c], t->rot[2][c]};
    // Each voxel size is the length of a column of the rotation part. For example, a column
    // (0.002, 0, 0) gives 2 mm in metres.
    s->voxel_size[c] = std::sqrt(col[0] * col[0] + col[1] * col[1] + col[2] * col[2]);
  }
  // The inversion runs in place on m, whose top three rows then give the inverse's rotation and
  // translation. A singular affine is reported as an error.
  if (!kiv_lu_invert(m.get(), 4)) {
    err_set_error("The grid affine cannot be inverted");
    return -1;
  }
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j)
      t->invrot[i][j] = m.get()[i][j];
    t->invmove[i] = m.get()[i][3];
  }
  // The record takes the transform only once everything has succeeded.
  s->voxel_surf_RAS_t = t.release();
  return 0;
}

void number_points_in_use(kivSourceSpace* s) {
  // The in-use point numbers go first in vertno and the rest are zeroed. For example, inuse
  // {1,0,1,1} gives nuse 3 and vertno {0,2,3,0}.
  s->nuse = 0;
  for (int k = 0; k < s->np; ++k)
    if (s->inuse[k])
      s->vertno[s->nuse++] = k;
  for (int k = s->nuse; k < s->np; ++k)
    s->vertno[k] = 0;
}

// The checked inputs of one from_arrays call. The pointers borrow from numpy arrays that must
// outlive space_from_arrays.
struct Arrays {
  const float* rr;
  const float* nn;  // null: +z
  const int* inuse; // null: all
  int np;
  const int* dims;      // null: discrete
  const double* affine; // 16 values, row-major
  int frame;
};

kivSourceSpace* space_from_arrays(const Arrays& a) {
  // Owned frees the partly built record on each failing return.
  Owned<kivSourceSpace, kiv_free_source_space> s{kiv_new_source_space(a.np)};
  if (!s)
    return nullptr;
  s->type = a.dims ? VESKV_SPACE_VOLUME : VESKV_SPACE_DISCRETE;
  s->coord_frame = a.frame;
  const auto np = count_of(a.np);
  std::memcpy(s->rr[0], a.rr, np * 3 * sizeof(float));
  for (std::size_t k = 0; k < np; ++k) {
    for (std::size_t c = 0; c < 3; ++c)
      s->nn[k][c] = a.nn ? a.nn[3 * k + c] : (c == 2 ? 1.0f : 0.0f);
    // Any nonzero flag becomes 1, so 5 and -1 both mean in use.
    s->inuse[k] = a.inuse ? (a.inuse[k] != 0 ? 1 : 0) : 1;
  }
  number_points_in_use(s.get());
  if (a.dims) {
    std::memcpy(s->vol_dims, a.dims, sizeof s->vol_dims);
    // A grid also needs its voxel transformation and the builder's neighbour rows. A failure in
    // either returns null, and the caller turns that into -1.
    if (grid_transform(a.affine, s.get()) != 0 || kiv_fill_grid_neighbors(s.get()) != 0)
      return nullptr;
  }
  return s.release();
}

int frame_number(const py::object& f) {
  // The frame is accepted as one of two names or as their two integer codes. Anything else raises
  // ValueError with its repr.
  if (py::isinstance<py::str>(f)) {
    const std::string name = f.cast<std::string>();
    if (name == "mri")
      return VESKV_COORD_MRI;
    if (name == "head")
      return VESKV_COORD_HEAD;
  } else if (py::isinstance<py::int_>(f)) {
    const int n = f.cast<int>();
    if (n == VESKV_COORD_MRI || n == VESKV_COORD_HEAD)
      return n;
  }
  throw py::value_error("coord_frame must be \"mri\" or \"head\", not " +
                        py::repr(f).cast<std::string>());
}

SourceSpace from_arrays(const py::object& rr_in, const py::object& nn_in,
                        const py::object& inuse_in, const py::object& shape_in,
                        const py::object& affine_in, const py::object& frame_in,
                        const std::string& made_by) {
  const auto rr = CArray<float>::ensure(rr_in);
  // The points are converted to C-ordered float32. There must be at least one point, and no more
  // than fit an int.
  if (!rr || rr.ndim() != 2 || rr.shape(1) != 3 || rr.shape(0) < 1 || rr.shape(0) > INT_MAX)
    throw py::value_error("rr must be an (n, 3) array of positions, n >= 1");
  const int np = static_cast<int>(rr.shape(0));
  // A default array is an empty one, not a null: what was given is tracked apart.
  CArray<float> nn;
  const float* nn_data = nullptr;
  if (!nn_in.is_none()) {
    nn = CArray<float>::ensure(nn_in);
    if (!nn || nn.ndim() != 2 || nn.shape(0) != np || nn.shape(1) != 3)
      throw py::value_error("nn must be an (n, 3) array like rr");
    nn_data = nn.data();
  }
  CArray<int> inuse;
  const int* inuse_data = nullptr;
  if (!inuse_in.is_none()) {
    inuse = CArray<int>::ensure(inuse_in);
    if (!inuse || inuse.ndim() != 1 || inuse.shape(0) != np)
      throw py::value_error("inuse must hold one flag per point of rr");
    inuse_data = inuse.data();
  }
  // grid_shape and grid_affine come together or not at all.
  if (shape_in.is_none() != affine_in.is_none())
    throw py::value_error("a grid needs both grid_shape and grid_affine");
  const int frame = frame_number(frame_in);
  std::vector<int> dims;
  CArray<double> affine;
  const double* affine_data = nullptr;
  if (!shape_in.is_none()) {
    dims = shape_in.cast<std::vector<int>>();
    affine = CArray<double>::ensure(affine_in);
    // The product is formed in long long so large shapes cannot overflow int. For example, 2000³ =
    // 8·10⁹ exceeds INT_MAX but still compares correctly.
    if (dims.size() != 3 || dims[0] < 1 || dims[1] < 1 || dims[2] < 1 ||
        static_cast<long long>(dims[0]) * dims[1] * dims[2] != np)
      throw py::value_error("grid_shape must be three positive sizes whose product is the " +
                            std::to_string(np) + " points of rr");
    if (!affine || affine.ndim() != 2 || affine.shape(0) != 4 || affine.shape(1) != 4)
      throw py::value_error("grid_affine must be a 4 x 4 matrix (grid indices to metres)");
    // A grid's affine maps indices to MRI coordinates, so the head frame is refused.
    if (frame != VESKV_COORD_MRI)
      throw py::value_error("a grid lies in MRI coordinates: coord_frame must be \"mri\"");
    affine_data = affine.data();
  }
  // The CArray objects above stay alive through the call, so the pointers in a remain valid inside
  // the lambda.
  const Arrays a{rr.data(),   nn_data, inuse_data, np, dims.empty() ? nullptr : dims.data(),
                 affine_data, frame};
  SpacePtr s;
  // All checks above run before the library is entered. A null result returns -1, which raises the
  // pending error.
  run_library(false, [&] {
    s = share(space_from_arrays(a));
    return s ? 0 : -1;
  });
  return SourceSpace{std::move(s), true, made_by, {}, {}};
}

// --- copies and restrictions ------------------------------------------------------

SourceSpace copy_space(const SourceSpace& x) {
  SpacePtr s;
  run_library(false, [&] {
    // The library makes the deep copy. The package's own fields (write_all, made_by, MRI path,
    // bounding) are carried over by value.
    s = share(kiv_copy_source_space(x.s.get()));
    return s ? 0 : -1;
  });
  return SourceSpace{std::move(s), x.write_all, x.made_by, x.mri_path, x.bounding};
}

// The grid's interpolator made again for the points now in use, from the
// geometries the record keeps: the tool's matrix for that selection.
int remake_interpolator(kivSourceSpace* s) {
  // A space without an interpolator has nothing to remake.
  if (!s->interpolator)
    return 0;
  if (!s->voxel_surf_RAS_t || !s->MRI_voxel_surf_RAS_t) {
    err_set_error("The source space's interpolator cannot be made again: the grid or the MRI "
                  "has no voxel transformation");
    return -1;
  }
  const InterpolatorGeometry geom{{s->vol_dims[0], s->vol_dims[1], s->vol_dims[2]},
                                  s->inuse,
                                  s->voxel_surf_RAS_t,
                                  {s->MRI_vol_dims[0], s->MRI_vol_dims[1], s->MRI_vol_dims[2]},
                                  s->MRI_voxel_surf_RAS_t};
  int nuse = 0;
  // The new matrix replaces the old only after it is made, so a failure leaves the old
  // interpolator in place.
  kivSparseMatrix* m = make_interpolator_matrix(geom, &nuse);
  if (!m)
    return -1;
  kiv_free_sparse(s->interpolator);
  s->interpolator = m;
  return 0;
}

// Neighbour slots that name a point out of use, or belong to one, emptied:
// for a volume space that holds its points in use only (no whole grid to
// make the slots from again), the rule by which the grid builder fills them.
void drop_neighbors_out_of_use(kivSourceSpace* s) {
  // Each slot of an out-of-use point is set to -1, as is each slot naming one. The range test
  // comes first, so slots already -1 are left alone.
  for (int k = 0; k < s->np; ++k) {
    int* row = s->neighbor_vert[k];
    for (int j = 0; row && j < s->nneighbor_vert[k]; ++j)
      if (!s->inuse[k] || (row[j] >= 0 && row[j] < s->np && !s->inuse[row[j]]))
        row[j] = -1;
  }
}

bool whole_grid(const kivSourceSpace& s) {
  // A space whose points fill its whole grid, with a grid transformation, can have its neighbours
  // rebuilt by the grid builder.
  return s.voxel_surf_RAS_t &&
         static_cast<long long>(s.vol_dims[0]) * s.vol_dims[1] * s.vol_dims[2] == s.np;
}

// Keeps in use only the points with a nonzero `keep` (np flags) that were
// in use: counts, numbers, a grid's neighbours and interpolator follow.
int restrict_space(kivSourceSpace* s, const unsigned char* keep) {
  // keep only clears flags: a point already out of use is never brought back.
  for (int k = 0; k < s->np; ++k)
    if (!keep[k])
      s->inuse[k] = 0;
  number_points_in_use(s);
  // A volume space with neighbours either rebuilds them from the whole grid or blanks the slots of
  // points dropped from use.
  if (s->type == VESKV_SPACE_VOLUME && s->neighbor_vert && s->nneighbor_vert) {
    if (!whole_grid(*s))
      drop_neighbors_out_of_use(s);
    else if (kiv_fill_grid_neighbors(s) != 0)
      return -1;
  }
  return remake_interpolator(s);
}

SourceSpace restrict_copy(const SourceSpace& x, const py::object& which,
                          const std::string& made_by) {
  const kivSourceSpace& r = x.r();
  // Surface spaces are refused before any copy.
  if (r.type == VESKV_SPACE_SURFACE)
    throw py::value_error("restrict() takes volume and discrete source spaces; a surface's "
                          "triangles of the points in use would be left behind");
  if (!r.inuse)
    throw py::value_error("the source space has no in-use flags");
  std::vector<unsigned char> keep(count_of(r.np), 0);
  const py::array a = py::array::ensure(which);
  if (!a || a.ndim() != 1)
    throw py::value_error("restrict() takes a boolean mask of the np points or point numbers");
  // A boolean mask must have exactly np entries.
  if (a.dtype().kind() == 'b') {
    if (a.shape(0) != r.np)
      throw py::value_error("the mask has " + std::to_string(a.shape(0)) +
                            " entries, but the source space has " + std::to_string(r.np) +
                            " points");
    const auto m = CArray<bool>::ensure(a);
    for (int k = 0; k < r.np; ++k)
      keep[count_of(k)] = m.data()[k] ? 1 : 0;
  } else if (a.dtype().kind() == 'i' || a.dtype().kind() == 'u' || a.size() == 0) {
    // Conversion to long long lets signed and unsigned dtypes share one range check.
    const auto idx = CArray<long long>::ensure(a);
    for (py::ssize_t j = 0; j < idx.size(); ++j) {
      const long long k = idx.data()[j];
      if (k < 0 || k >= r.np)
        throw py::index_error("point number " + std::to_string(k) + " is out of range for " +
                              std::to_string(r.np) + " points");
      keep[static_cast<std::size_t>(k)] = 1;
    }
  } else {
    throw py::value_error("restrict() takes a boolean mask of the np points or point numbers");
  }
  SpacePtr s;
  // The restriction works on a fresh copy, so the given space is never changed. On failure the
  // half-restricted copy is dropped before -1 raises.
  run_library(false, [&] {
    s = share(kiv_copy_source_space(x.s.get()));
    if (!s)
      return -1;
    if (restrict_space(s.get(), keep.data()) != 0) {
      s.reset();
      return -1;
    }
    return 0;
  });
  return SourceSpace{std::move(s), x.write_all, made_by, x.mri_path, x.bounding};
}

// --- images ------------------------------------------------------------------------

struct ImageRequest {
  int at;
  int values;
  std::vector<float> given;
  float empty;
};

ImageRequest image_request(const std::string& at, const std::string& kind, const py::object& given,
                           double empty) {
  // q.given stays empty for "inuse" and "index", so its data() may be null with a size of 0.
  ImageRequest q{};
  if (at == "grid")
    q.at = KIV_NIFTI_AT_GRID;
  else if (at == "mri")
    q.at = KIV_NIFTI_AT_MRI;
  else
    throw py::value_error("at must be \"grid\" or \"mri\", not " +
                          py::repr(py::str(at)).cast<std::string>());
  if (kind == "inuse") {
    q.values = KIV_NIFTI_VALUES_INUSE;
  } else if (kind == "index") {
    q.values = KIV_NIFTI_VALUES_INDEX;
  } else {
    q.values = KIV_NIFTI_VALUES_GIVEN;
    const auto v = CArray<float>::ensure(given);
    q.given.assign(v.data(), v.data() + v.size());
  }
  q.empty = static_cast<float>(empty);
  return q;
}

// The image's voxels as an array indexed [x, y, z] that owns the image.
py::tuple image_arrays(kivNiftiImage* image) {
  // The owner is made first, so the image is freed even if a later step throws.
  const std::shared_ptr<kivNiftiImage> owner(image, kiv_free_nifti_image);
  const kivNiftiVolume& v = *kiv_nifti_image_volume(image);
  const py::dtype dt = v.datatype == KIV_NIFTI_UINT8   ? py::dtype::of<std::uint8_t>()
                       : v.datatype == KIV_NIFTI_INT32 ? py::dtype::of<std::int32_t>()
                                                       : py::dtype::of<float>();
  const py::ssize_t item = dt.itemsize();
  // The capsule keeps its own reference to the image, so the numpy array keeps the voxels alive
  // after this function returns.
  auto* keep = new std::shared_ptr<kivNiftiImage>(owner);
  const py::capsule base(keep,
                         [](void* p) { delete static_cast<std::shared_ptr<kivNiftiImage>*>(p); });
  // x varies fastest. For float dims (4, 5, 6), the strides are (4, 16, 80) bytes, giving an [x,
  // y, z] view without a copy.
  const py::array data(dt, {v.dims[0], v.dims[1], v.dims[2]},
                       {item, item * v.dims[0], item * v.dims[0] * v.dims[1]}, v.data, base);
  py::array_t<double> affine({4, 4});
  auto m = affine.mutable_unchecked<2>();
  // The image keeps a 3×4 affine; the fourth row (0, 0, 0, 1) is added here.
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      m(i, j) = i < 3 ? v.affine[i][j] : (j == 3 ? 1.0 : 0.0);
  return py::make_tuple(data, affine, v.xform_code);
}

constexpr const char* kWhat = "source space";

int frame_code(const std::string& frame) {
  // Only the names "native" and "mni" are accepted.
  if (frame == "native" || frame == "mni")
    return frame == "mni" ? KIV_NIFTI_FRAME_MNI : KIV_NIFTI_FRAME_NATIVE;
  throw py::value_error("frame must be \"native\" or \"mni\", not " +
                        py::repr(py::str(frame)).cast<std::string>());
}

py::tuple to_volume(const SourceSpace& x, const std::string& at, const std::string& kind,
                    const py::object& given, double empty, const std::string& frame) {
  const ImageRequest q = image_request(at, kind, given, empty);
  const int code = frame_code(frame);
  kivNiftiImage* image = nullptr;
  run_library(false, [&] {
    image = kiv_source_space_nifti_image_empty(x.s.get(), q.at, q.values, q.given.data(),
                                               static_cast<int>(q.given.size()), q.empty, kWhat,
                                               nullptr);
    // If the frame conversion fails, the image is freed here and -1 raises. run_library returns
    // only with a non-null image, which image_arrays then owns.
    if (image && kiv_nifti_image_to_frame(image, x.s.get(), code, kWhat) != 0) {
      kiv_free_nifti_image(image);
      image = nullptr;
    }
    return image ? 0 : -1;
  });
  return image_arrays(image);
}

void write_nifti(const std::string& path, const SourceSpace& x, const std::string& at,
                 const std::string& kind, const py::object& given, double empty,
                 const std::string& descrip, const std::string& frame) {
  const ImageRequest q = image_request(at, kind, given, empty);
  const int code = frame_code(frame);
  // The same request as to_volume, but the exporter writes the file itself with the description
  // and frame code.
  run_library(false, [&] {
    return kiv_write_source_space_nifti(x.s.get(), path.c_str(), q.at, q.values, q.given.data(),
                                        static_cast<int>(q.given.size()), q.empty, kWhat,
                                        descrip.c_str(), nullptr, code);
  });
}

// --- transformations and volumes ---------------------------------------------------

py::object volume_affine(const Volume& v) {
  const kivMRIdata& m = *v.m;
  // A volume without a voxel transformation has no affine and gives None.
  if (!m.voxel_surf_RAS_t)
    return py::none();
  const int dims[3] = {m.width, m.height, m.depth};
  double a[3][4];
  int code = 0;
  // The library fills the top three rows from the dimensions and both transformations. The bottom
  // row is added below.
  kiv_nifti_world_affine(dims, m.voxel_surf_RAS_t, 1, m.surf_RAS_RAS_t, a, &code);
  py::array_t<double> out({4, 4});
  auto o = out.mutable_unchecked<2>();
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      o(i, j) = i < 3 ? a[i][j] : (j == 3 ? 1.0 : 0.0);
  return out;
}

Transform make_transform(int from, int to, const py::object& matrix, const py::object& inverse) {
  const auto m = CArray<double>::ensure(matrix);
  const auto i = CArray<double>::ensure(inverse);
  // Both matrices must be 4×4; they are converted to float64 in C order.
  if (!m || !i || m.ndim() != 2 || m.shape(0) != 4 || m.shape(1) != 4 || i.ndim() != 2 ||
      i.shape(0) != 4 || i.shape(1) != 4)
    throw py::value_error("a transform's matrix and inverse are 4 x 4");
  py::array_t<double> mc({4, 4}), ic({4, 4});
  // ensure may return the caller's own array, so both are copied. Later changes to those arrays
  // cannot reach the Transform.
  std::memcpy(mc.mutable_data(), m.data(), 16 * sizeof(double));
  std::memcpy(ic.mutable_data(), i.data(), 16 * sizeof(double));
  return Transform{from, to, mc, ic};
}

} // namespace

void define_values(py::module_& m) {
  m.attr("__version__") = kProjectVersion;
  // The SourceSpace class must already be registered (py::type::of fails otherwise). Methods are
  // added to that class rather than defining it again.
  auto space = py::reinterpret_borrow<py::class_<SourceSpace>>(py::type::of<SourceSpace>());
  space.def("_state", &state_of)
      .def("_copy", &copy_space)
      .def("_restrict", &restrict_copy, py::arg("which"), py::arg("made_by"))
      .def("_to_volume", &to_volume, py::arg("at"), py::arg("kind"), py::arg("given"),
           py::arg("empty"), py::arg("frame") = "native");
  // The module-level factories return SourceSpace values, which pybind11 wraps in the registered
  // class.
  m.def("_space_from_state", &from_state, py::arg("state"));
  m.def("_from_arrays", &from_arrays, py::arg("rr"), py::arg("nn"), py::arg("inuse"),
        py::arg("grid_shape"), py::arg("grid_affine"), py::arg("coord_frame"), py::arg("made_by"));
  m.def("_write_nifti", &write_nifti, py::arg("path"), py::arg("src"), py::arg("at"),
        py::arg("kind"), py::arg("given"), py::arg("empty"), py::arg("descrip"),
        py::arg("frame") = "native");
  m.def("_volume_affine", &volume_affine, py::arg("volume"));
  m.def("_transform", &make_transform, py::arg("from_frame"), py::arg("to_frame"),
        py::arg("matrix"), py::arg("inverse"));
}

} // namespace kivpy
