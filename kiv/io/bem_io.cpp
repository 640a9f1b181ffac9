// BEM surfaces from tagged files. A BEM file holds a VESKB_BEM block
// (optionally with VESK_BEM_COORD_FRAME) and one VESKB_BEM_SURF block per
// surface:
//   tag                   data                    required
//   VESK_SURF_ID          int                     no (block then never chosen by id)
//   VESK_COORD_FRAME      int                     no
//   VESK_SURF_NNODE       int                     yes
//   VESK_SURF_NTRI        int                     yes
//   VESK_SURF_NODES       float matrix nnode x 3  yes, metres
//   VESK_SURF_NORMALS     float matrix nnode x 3  no
//   VESK_SURF_TRIANGLES   int matrix ntri x 3     yes, vertex numbers from 1
//   VESK_SURF_SIGMA       float                   no
// Tags are found by kind, in any order.
#include "kiv/io/bem_io.h"

#include <cstdlib>

#include "base/owned.h"
#include "err/errors.h"
#include "kiv/geom/geometry.h"
#include "vesk/vesk.h"

namespace {

using VeskHandle = Owned<veskFile, vesk_close>;
using TagHandle = Owned<veskTag, vesk_free_tag>;
using NodeList = Malloced<veskDirNode*>;
using FloatMatrix = Owned<float*, kiv_free_cmatrix>;
using IntMatrix = Owned<int*, kiv_free_icmatrix>;

void release(float** m) { kiv_free_cmatrix(m); }
void release(int** m) { kiv_free_icmatrix(m); }

bool has_tag(const veskDirNode* node, int kind) {
  for (int k = 0; k < node->nent; ++k)
    if (node->dir[k].kind == kind)
      return true;
  return false;
}

// One 4-byte value of the node's first tag of `kind`; -1 when the tag is
// missing, unreadable or too short to hold the value.
template <class T> int read_scalar(veskFile* file, veskDirNode* node, int kind, T* value) {
  TagHandle tag{vesk_dir_tree_get_tag(file, node, kind)};
  if (!tag)
    return -1;
  if (!tag->data || tag->size < static_cast<vesk_int_t>(sizeof(T))) {
    err_printf_set_error("Tag %d in %s does not hold a value", kind, file->file_name);
    return -1;
  }
  *value = *static_cast<const T*>(tag->data);
  return 0;
}

// The first surface block, or the first with VESK_SURF_ID == which.
int choose_surface(veskFile* file, veskDirNode** surfs, int which, veskDirNode** chosen) {
  for (int k = 0; surfs[k]; ++k) {
    if (which < 0) {
      *chosen = surfs[k];
      return 0;
    }
    if (!has_tag(surfs[k], VESK_SURF_ID))
      continue;
    int id = 0;
    if (read_scalar(file, surfs[k], VESK_SURF_ID, &id) != 0)
      return -1;
    if (id == which) {
      *chosen = surfs[k];
      return 0;
    }
  }
  err_printf_set_error("Desired surface not found in %s", file->file_name);
  return -1;
}

// A dense matrix whose dimensions must be rows x 3: rows or columns beyond
// what the counts say would otherwise be addressed by later steps.
template <class T, T** (*Get)(veskTag*)>
T** read_matrix(veskFile* file, veskDirNode* node, int kind, int rows, const char* what) {
  TagHandle tag{vesk_dir_tree_get_tag(file, node, kind)};
  if (!tag)
    return nullptr;
  Malloced<vesk_int_t> dims{vesk_get_matrix_dims(tag.get())};
  if (!dims)
    return nullptr;
  T** m = Get(tag.get());
  if (!m)
    return nullptr;
  const vesk_int_t* d = dims.get();
  if (d[0] == 2 && d[1] == 3 && d[2] == rows)
    return m;
  release(m);
  err_printf_set_error("%s matrix of %d x %d in %s does not match the count %d", what, d[2], d[1],
                       file->file_name, rows);
  return nullptr;
}

struct BemData {
  int nnode = 0;
  int ntri = 0;
  int frame = VESKV_COORD_MRI;
  float sigma = -1.0f;
  FloatMatrix nodes;
  FloatMatrix normals;
  IntMatrix tris;
};

// File numbers 1 ... nnode become 0-based; anything else is refused.
int zero_base_triangles(const char* name, BemData* b) {
  int** t = b->tris.get();
  for (int p = 0; p < b->ntri; ++p)
    for (int c = 0; c < 3; ++c) {
      if (t[p][c] < 1 || t[p][c] > b->nnode) {
        err_printf_set_error("Illegal vertex number %d in triangle %d of %s (nnode = %d)", t[p][c],
                             p + 1, name, b->nnode);
        return -1;
      }
      t[p][c] -= 1;
    }
  return 0;
}

int read_frame(veskFile* file, veskDirNode* node, int* frame) {
  if (has_tag(node, VESK_COORD_FRAME))
    return read_scalar(file, node, VESK_COORD_FRAME, frame);
  if (has_tag(node, VESK_BEM_COORD_FRAME))
    return read_scalar(file, node, VESK_BEM_COORD_FRAME, frame);
  return 0;
}

int read_surface(veskFile* file, veskDirNode* node, BemData* b) {
  if (read_scalar(file, node, VESK_SURF_NNODE, &b->nnode) != 0 ||
      read_scalar(file, node, VESK_SURF_NTRI, &b->ntri) != 0)
    return -1;
  b->nodes.reset(
      read_matrix<float, vesk_get_float_matrix>(file, node, VESK_SURF_NODES, b->nnode, "Node"));
  if (!b->nodes)
    return -1;
  if (has_tag(node, VESK_SURF_NORMALS)) {
    b->normals.reset(read_matrix<float, vesk_get_float_matrix>(file, node, VESK_SURF_NORMALS,
                                                               b->nnode, "Normal"));
    if (!b->normals)
      return -1;
  }
  b->tris.reset(
      read_matrix<int, vesk_get_int_matrix>(file, node, VESK_SURF_TRIANGLES, b->ntri, "Triangle"));
  if (!b->tris)
    return -1;
  if (read_frame(file, node, &b->frame) != 0)
    return -1;
  if (has_tag(node, VESK_SURF_SIGMA) && read_scalar(file, node, VESK_SURF_SIGMA, &b->sigma) != 0)
    return -1;
  return zero_base_triangles(file->file_name, b);
}

// Steps 1-6: everything the record needs, read while the file is open.
int read_bem_file(const char* name, int which, BemData* b) {
  VeskHandle file{vesk_open(name)};
  if (!file)
    return -1;
  NodeList bems{vesk_dir_tree_find(file->dirtree, VESKB_BEM)};
  if (!bems)
    return -1;
  if (bems.get()[0] && has_tag(bems.get()[0], VESK_BEM_COORD_FRAME) &&
      read_scalar(file.get(), bems.get()[0], VESK_BEM_COORD_FRAME, &b->frame) != 0)
    return -1;
  NodeList surfs{vesk_dir_tree_find(file->dirtree, VESKB_BEM_SURF)};
  if (!surfs)
    return -1;
  if (!surfs.get()[0]) {
    err_printf_set_error("No BEM surfaces found in %s", name);
    return -1;
  }
  veskDirNode* chosen = nullptr;
  if (choose_surface(file.get(), surfs.get(), which, &chosen) != 0)
    return -1;
  return read_surface(file.get(), chosen, b);
}

int add_geometry(kivSurface* s, int add_geometry, int tolerant, bool had_normals) {
  if (add_geometry)
    return kiv_source_space_add_geometry_info(s, had_normals ? 0 : 1, tolerant);
  return had_normals ? kiv_add_triangle_data(s) : kiv_add_vertex_normals(s);
}

} // namespace

kivSurface* kiv_read_bem_surface(const char* name, int which, int add_geom, float* sigmap,
                                 int tolerant) {
  BemData b;
  if (read_bem_file(name, which, &b) != 0)
    return nullptr;
  Owned<kivSurface, kiv_free_source_space> s{kiv_new_source_space(0)};
  if (!s)
    return nullptr;
  const bool had_normals = b.normals != nullptr;
  s->np = b.nnode;
  s->rr = b.nodes.release();
  s->nn = b.normals.release();
  s->ntri = b.ntri;
  s->itris = b.tris.release();
  s->id = which;
  s->coord_frame = b.frame;
  const std::size_t n = s->np > 0 ? static_cast<std::size_t>(s->np) : 1;
  s->inuse = static_cast<int*>(std::calloc(n, sizeof(int)));
  s->vertno = static_cast<int*>(std::calloc(n, sizeof(int)));
  if (!s->inuse || !s->vertno) {
    err_set_memory_error("Cannot allocate the vertex arrays of a surface.");
    return nullptr;
  }
  if (add_geometry(s.get(), add_geom, tolerant, had_normals) != 0)
    return nullptr;
  s->nuse = s->np;
  for (int k = 0; k < s->np; ++k) {
    s->inuse[k] = 1;
    s->vertno[k] = k;
  }
  if (sigmap)
    *sigmap = b.sigma;
  return s.release();
}
