// What the Python tests need from the C++ side:
//   kiv_python_support inputs DIR       writes the test inputs into DIR
//   kiv_python_support dump FILE DIR    the library's own read of FILE, field
//                                       by field, into DIR
// The inputs: a BEM file (inner skull of radius 70 mm and a scalp), the same
// inner skull as a Brellix triangle file, and a 64^3, 4 mm synthetic head as
// .vxm, .vxz, .nii and .nii.gz.
// The dump: for source space k, k.txt lists "scalar NAME VALUE", "string
// NAME VALUE" and "array NAME DTYPE COUNT" lines; each array's values are in
// k.NAME.bin in host byte order (dtype i4 or f4). Transformations are arrays
// of 24 floats (rot, move, invrot, invmove) with scalars NAME.from and
// NAME.to; sparse matrices are NAME.data, NAME.inds and NAME.ptrs with
// scalars NAME.coding, NAME.m, NAME.n.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "err/errors.h"
#include "kiv/space/source_space_file.h"
#include "tests/support/head_volume.h"
#include "tests/support/nifti_files.h"
#include "tests/support/support.h"
#include "tests/support/surface_files.h"
#include "tests/support/vxm_files.h"

using namespace testing_support;

namespace {

constexpr int kHeadSize = 64;
constexpr float kHeadVoxelMm = 4.0f;

void write_inputs(const std::string& dir) {
  BemSurface scalp;
  scalp.mesh = make_icosphere(2, 0.095f);
  scalp.id = 4;
  BemSurface inner;
  inner.mesh = make_icosphere(3, 0.07f);
  inner.id = 1;
  inner.sigma = 0.3f;
  write_bem_file(dir + "/bem.vsk", BemFile{{scalp, inner}});
  write_bytes(dir + "/inner.tri", triangle_file_bytes(inner.mesh, "created by the tests"));

  const VxmFile head = synthetic_head(kHeadSize, kHeadVoxelMm);
  write_vxm(dir + "/head.vxm", head);
  write_vxz(dir + "/head.vxz", head);
  // The same voxels in NIfTI, the volume's centre at the origin.
  NiftiFile nii = centred_cube(kHeadSize, kHeadVoxelMm);
  nii.data = head.data;
  write_nii(dir + "/head.nii", nii);
  write_nii_gz(dir + "/head.nii.gz", nii);
}

class Dump {
public:
  Dump(const std::string& dir, int k)
      : stem_(dir + "/" + std::to_string(k)), txt_(stem_ + ".txt") {}

  void scalar(const std::string& name, double v) { txt_ << "scalar " << name << ' ' << v << '\n'; }
  void string(const std::string& name, const char* s) {
    if (s)
      txt_ << "string " << name << ' ' << s << '\n';
  }
  template <class T> void array(const std::string& name, const T* v, long long n) {
    if (!v)
      return;
    txt_ << "array " << name << ' ' << (std::is_same_v<T, float> ? "f4" : "i4") << ' ' << n << '\n';
    std::ofstream bin(stem_ + "." + name + ".bin", std::ios::binary);
    bin.write(reinterpret_cast<const char*>(v), static_cast<std::streamsize>(n * sizeof(T)));
  }
  void transform(const std::string& name, const veskCoordTrans* t) {
    if (!t)
      return;
    scalar(name + ".from", t->from);
    scalar(name + ".to", t->to);
    std::vector<float> v;
    v.insert(v.end(), &t->rot[0][0], &t->rot[0][0] + 9);
    v.insert(v.end(), t->move, t->move + 3);
    v.insert(v.end(), &t->invrot[0][0], &t->invrot[0][0] + 9);
    v.insert(v.end(), t->invmove, t->invmove + 3);
    array(name, v.data(), 24);
  }
  void sparse(const std::string& name, const kivSparseMatrix* a) {
    if (!a)
      return;
    scalar(name + ".coding", a->coding == VESKT_CODING_RCS ? 1 : 0);
    scalar(name + ".m", a->m);
    scalar(name + ".n", a->n);
    array(name + ".data", a->data, a->nz);
    array(name + ".inds", a->inds, a->nz);
    array(name + ".ptrs", a->ptrs, (a->coding == VESKT_CODING_RCS ? a->m : a->n) + 1LL);
  }

private:
  std::string stem_;
  std::ofstream txt_;
};

void dump_space(const std::string& dir, int k, const kivSourceSpace& s) {
  Dump d(dir, k);
  d.scalar("type", s.type);
  d.scalar("id", s.id);
  d.scalar("coord_frame", s.coord_frame);
  d.scalar("np", s.np);
  d.scalar("nuse", s.nuse);
  d.scalar("ntri", s.ntri);
  d.scalar("nuse_tri", s.nuse_tri);
  d.scalar("dist_limit", s.dist_limit);
  d.string("subject", s.subject);
  d.string("mri_volume", s.MRI_volume);
  d.array("rr", s.rr ? s.rr[0] : nullptr, 3LL * s.np);
  d.array("nn", s.nn ? s.nn[0] : nullptr, 3LL * s.np);
  d.array("inuse", s.inuse, s.np);
  d.array("vertno", s.vertno, s.nuse);
  d.array("tris", s.itris ? s.itris[0] : nullptr, 3LL * s.ntri);
  d.array("use_tris", s.use_itris ? s.use_itris[0] : nullptr, 3LL * s.nuse_tri);
  if (s.nneighbor_vert && s.neighbor_vert) {
    std::vector<int> flat;
    for (int p = 0; p < s.np; ++p)
      flat.insert(flat.end(), s.neighbor_vert[p], s.neighbor_vert[p] + s.nneighbor_vert[p]);
    d.array("neighbor_counts", s.nneighbor_vert, s.np);
    d.array("neighbors", flat.data(), static_cast<long long>(flat.size()));
  }
  d.array("vol_dims", s.vol_dims, 3);
  d.array("voxel_size", s.voxel_size, 3);
  d.array("mri_dims", s.MRI_vol_dims, 3);
  d.transform("voxel_surf_RAS_t", s.voxel_surf_RAS_t);
  d.transform("mri_voxel_surf_RAS_t", s.MRI_voxel_surf_RAS_t);
  d.transform("mri_surf_RAS_RAS_t", s.MRI_surf_RAS_RAS_t);
  d.sparse("interpolator", s.interpolator);
  d.sparse("dist", s.dist);
}

int dump(const std::string& file, const std::string& dir) {
  kivSourceSpace** spaces = nullptr;
  int n = 0;
  if (kiv_read_source_spaces(file.c_str(), &spaces, &n) != 0) {
    err_print_error();
    return 1;
  }
  for (int k = 0; k < n; ++k)
    dump_space(dir, k, *spaces[k]);
  kiv_free_source_spaces(spaces, n);
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "inputs") {
    write_inputs(args[1]);
    return 0;
  }
  if (args.size() == 3 && args[0] == "dump")
    return dump(args[1], args[2]);
  std::fprintf(stderr, "usage: %s inputs DIR | dump FILE DIR\n", argv[0]);
  return 2;
}
