// Writes the seed corpora of the fuzz targets: small valid files of every
// format the readers take, made with the same writers as the tests. With a
// second directory, also the regression inputs made by hand rather than
// found (fuzz/regressions).
//   make_fuzz_seeds <directory> [<regressions>]  -> <directory>/<target>/<name>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "base/owned.h"
#include "kiv/num/transforms.h"
#include "kiv/space/source_space.h"
#include "kiv/space/source_space_file.h"
#include "tests/support/closed_surfaces.h"
#include "tests/support/nifti_files.h"
#include "tests/support/source_space_files.h"
#include "tests/support/support.h"
#include "tests/support/surface_files.h"
#include "tests/support/vesk_fixtures.h"
#include "tests/support/vxm_files.h"

namespace ts = testing_support;

namespace {

std::string g_root;

std::string dir_of(const std::string& target) {
  const std::string d = g_root + "/" + target;
  mkdir(d.c_str(), 0755);
  return d;
}

void put(const std::string& target, const std::string& name, const ts::Bytes& bytes) {
  ts::write_bytes(dir_of(target) + "/" + name, bytes);
}

ts::Bytes be64(std::int64_t v) {
  ts::Bytes out(8);
  be::store<std::int64_t>(v, out.data());
  return out;
}

const char* const kGeometry = "valid = 1  # volume info valid\n"
                              "filename = t1.vxm\n"
                              "volume = 4 4 4\n"
                              "voxelsize = 1.0000 1.0000 1.2000\n"
                              "xras   = -1.0000 0.0000 0.0000\n"
                              "yras   = 0.0000 0.0000 -1.0000\n"
                              "zras   = 0.0000 1.0000 0.0000\n"
                              "cras   = 1.5000 -2.0000 3.0000\n";

// Items of every length form, ending with id 0.
ts::Bytes tag_block() {
  ts::Bytes b = ts::vol_geom_item(kGeometry);
  b = ts::concat(b, ts::be_words({30, 6}));
  b = ts::concat(b, {'x', 'f', '.', 'l', 't'});
  b = ts::concat(b, ts::be_words({4}));
  b = ts::concat(b, be64(0));
  b = ts::concat(b, ts::be_words({7}));
  b = ts::concat(b, ts::be_words({2, 42, 1}));
  b = ts::concat(b, ts::be_words({99}));
  b = ts::concat(b, be64(3));
  b = ts::concat(b, {'a', 'b', 'c'});
  return ts::concat(b, ts::be_words({0}));
}

void vxm_tags_seeds() {
  put("vxm_tags_fuzz", "block", tag_block());
  put("vxm_tags_fuzz", "geometry_only", ts::vol_geom_item(kGeometry));
}

// The volume reader tells NIfTI-1 from .vxm by the first bytes, so NIfTI
// files seed the same target: each geometry source and both byte orders.
void nifti_seeds() {
  ts::NiftiFile n;
  n.data = ts::nifti_values(std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}, false);
  put("vxm_fuzz", "nifti_sform_uint8", ts::nifti_bytes(n));
  n.header.big_endian = true;
  n.header.sform_code = 0;
  n.header.qform_code = 1;
  n.header.pixdim = {-1, 2, 2, 2, 1, 0, 0, 0};
  n.header.quatern = {0.5f, 0.5f, 0.5f};
  n.header.dim = {4, 2, 2, 2, 2, 1, 1, 1};
  n.header.datatype = ts::kNiftiInt16;
  n.header.bitpix = 16;
  n.data = ts::nifti_values(std::vector<std::int16_t>(16, -7), true);
  put("vxm_fuzz", "nifti_qform_int16_4d_be", ts::nifti_bytes(n));
  n = {};
  n.header.sform_code = 0;
  n.header.datatype = ts::kNiftiFloat64;
  n.header.bitpix = 64;
  n.header.scl_slope = 2;
  n.header.scl_inter = 1;
  n.data = ts::nifti_values(std::vector<double>(8, 0.25), false);
  put("vxm_fuzz", "nifti_pixdim_float64_scaled", ts::nifti_bytes(n));
}

void vxm_seeds() {
  ts::VxmFile f;
  f.data = ts::vxm_uchars({1, 2, 3, 4, 5, 6, 7, 8});
  put("vxm_fuzz", "uchar", ts::vxm_bytes(f));
  f.header.type = 4;
  f.header.nframes = 2;
  f.data = ts::vxm_shorts({1, -2, 3, -4, 5, -6, 7, -8, 9, 10, 11, 12, 13, 14, 15, 16});
  f.scan = std::array<float, 5>{2.0f, 30.0f, 0.01f, 1.0f, 256.0f};
  f.trailer = tag_block();
  put("vxm_fuzz", "short_two_frames_tags", ts::vxm_bytes(f));
  // Compressed content under a plain name is decompressed all the same.
  put("vxm_fuzz", "short_two_frames_tags_gzip", ts::gzip_bytes(ts::vxm_bytes(f)));
  f = {};
  f.header.type = 3;
  f.header.width = 3;
  f.header.ras_good = 0;
  f.data = ts::vxm_floats(std::vector<float>(12, 0.5f));
  put("vxm_fuzz", "float_no_geometry", ts::vxm_bytes(f));
  nifti_seeds();
}

void brellix_seeds() {
  const ts::Mesh m = ts::octahedron_mesh(0.05f);
  put("brellix_fuzz", "triangles", ts::triangle_file_bytes(m, "created by seeds"));
  put("brellix_fuzz", "triangles_tags",
      ts::triangle_file_bytes(m, "", ts::concat(ts::vol_geom_item(kGeometry), ts::be_words({0}))));
  ts::QuadMesh q;
  q.verts = {{0, 0, 0}, {0.01f, 0, 0}, {0.01f, 0.01f, 0}, {0, 0.01f, 0}};
  q.quads = {{0, 1, 2, 3}, {1, 2, 3, 0}};
  put("brellix_fuzz", "quad", ts::quad_file_bytes(ts::QuadFormat::kHundredths, q));
  put("brellix_fuzz", "new_quad", ts::quad_file_bytes(ts::QuadFormat::kFloat, q));
  put("brellix_fuzz", "curv_new", ts::curvature_file_bytes({0.5f, -1.5f, 2.0f}, true));
  put("brellix_fuzz", "curv_old", ts::curvature_file_bytes({0.5f, -1.5f, 2.0f}, false));
}

ts::BemSurface bem_surface(const ts::Mesh& m) {
  ts::BemSurface s;
  s.mesh = m;
  return s;
}

ts::Bytes bem_bytes(const ts::BemFile& f) {
  const ts::TempDir tmp;
  ts::write_bem_file(tmp.file("bem.vsk"), f);
  return ts::read_bytes(tmp.file("bem.vsk"));
}

void bem_seeds() {
  ts::BemFile one;
  one.surfaces.push_back(bem_surface(ts::octahedron_mesh(0.08f)));
  put("bem_fuzz", "inner_skull", bem_bytes(one));
  ts::BemFile three;
  three.surfaces.push_back(bem_surface(ts::octahedron_mesh(0.09f)));
  three.surfaces.back().id = 4;
  three.surfaces.back().sigma = 0.3f;
  three.surfaces.push_back(bem_surface(ts::cube_mesh(0.05f)));
  three.surfaces.back().normals = ts::radial_normals(ts::cube_mesh(0.05f));
  three.surfaces.back().frame = 4;
  put("bem_fuzz", "two_surfaces_normals", bem_bytes(three));
}

ts::Bytes spaces_bytes(std::vector<kivSourceSpace*> spaces, int write_all) {
  const ts::TempDir tmp;
  const std::string name = tmp.file("src.vsk");
  if (kiv_write_source_spaces(name.c_str(), spaces.data(), static_cast<int>(spaces.size()),
                              write_all) != 0)
    return {};
  return ts::read_bytes(name);
}

ts::Bytes space_bytes(kivSourceSpace* s, int write_all) { return spaces_bytes({s}, write_all); }

void source_space_seeds() {
  ts::SourceSpace grid{ts::make_grid_space(3, 2, 2, 0.01f, {0, 3, 5, 7})};
  put("source_space_fuzz", "grid_selected", space_bytes(grid.get(), 0));
  put("source_space_fuzz", "grid_all", space_bytes(grid.get(), 1));
  // Neighbour lists that are all empty: the entries tag has no data.
  ts::SourceSpace lonely{ts::make_grid_space(2, 1, 1, 0.01f)};
  for (int k = 0; k < lonely->np; ++k)
    lonely->nneighbor_vert[k] = 0;
  put("source_space_fuzz", "grid_no_neighbours", space_bytes(lonely.get(), 1));
  ts::SourceSpace surf{ts::surface_from_mesh(ts::octahedron_mesh(0.07f))};
  put("source_space_fuzz", "surface", space_bytes(surf.get(), 1));
  // A grid restricted to labels: a label per point and the labels' table.
  grid->labels = static_cast<int*>(std::calloc(static_cast<std::size_t>(grid->np), sizeof(int)));
  for (int k = 0; k < grid->np; ++k)
    grid->labels[k] = grid->inuse[k] ? 17 + k % 2 : 0;
  grid->nlabel = 2;
  grid->label_table = static_cast<kivLabel*>(std::calloc(2, sizeof(kivLabel)));
  grid->label_table[0] = {17, strdup("Left-Hippocampus"), {220, 216, 20, 0}};
  grid->label_table[1] = {18, strdup("Left-Amygdala"), {103, 255, 255, 0}};
  put("source_space_fuzz", "grid_labels_selected", space_bytes(grid.get(), 0));
  put("source_space_fuzz", "grid_labels_all", space_bytes(grid.get(), 1));
}

void vesk_seeds() {
  put("vesk_file_fuzz", "small", ts::small_vesk_file().bytes());
  ts::VeskBytes with_dir = ts::small_vesk_file();
  with_dir.put_dir();
  put("vesk_file_fuzz", "small_dir", with_dir.bytes());
  ts::SourceSpace grid{ts::make_grid_space(2, 2, 2, 0.01f)};
  put("vesk_file_fuzz", "grid", space_bytes(grid.get(), 1));
  ts::BemFile one;
  one.surfaces.push_back(bem_surface(ts::octahedron_mesh(0.08f)));
  put("vesk_file_fuzz", "bem", bem_bytes(one));
}

void value_file_seeds() {
  const std::string plain = "1\n-2.5\n3e-3\n";
  put("value_file_fuzz", "plain", ts::Bytes(plain.begin(), plain.end()));
  const std::string words = "# stat\n1 2\t+inf\r\n% done\nnan -nan 4 # four\n";
  put("value_file_fuzz", "comments_and_words", ts::Bytes(words.begin(), words.end()));
}

void text_table_seeds() {
  const std::string lut = "# labels\n0 Unknown 0 0 0 0\n17\tLeft-Hippocampus 220 216 20 0\n"
                          "53 Right-Hippocampus 220 216 20 0 # right\n\n";
  put("label_table_fuzz", "table", ts::Bytes(lut.begin(), lut.end()));
  const std::string xfm = "MNI Transform File\n% made by hand\n\nTransform_Type = Linear;\n"
                          "Linear_Transform =\n 1.05 0.01 -0.02 -1.3\n -0.01 1.02 0.04 -17.8\n"
                          " 0.02 -0.03 1.12 20.5;\n";
  put("mni_xfm_fuzz", "linear", ts::Bytes(xfm.begin(), xfm.end()));
}

void position_seeds() {
  put("position_fuzz", "three",
      {'1', '0', ' ', '2', '0', ' ', '3', '0', '\n', '#', ' ', 'c', '\n', '1', ' ', '2', '\n', '3',
       '\n'});
  const std::string six = "1 2 3 0 0 2\n\"4\" 5 6 % note\n1 0 0\r\n";
  put("position_fuzz", "six", ts::Bytes(six.begin(), six.end()));
}

// One input of the picture target: option words (one per line), a volume
// part (a .vxm header and a voxel pattern, or nothing) and a source-space
// file.
ts::Bytes plot_input(const std::string& words, const ts::Bytes& volume, const ts::Bytes& space) {
  ts::Bytes out(2 + words.size() + 4);
  be::store<std::uint16_t>(static_cast<std::uint16_t>(words.size()), out.data());
  std::copy(words.begin(), words.end(), out.begin() + 2);
  be::store<std::uint32_t>(static_cast<std::uint32_t>(volume.size()),
                           out.data() + 2 + words.size());
  return ts::concat(ts::concat(out, volume), space);
}

// A grid moved by `by` metres, its transformation with it.
void move_grid(kivSourceSpace* s, const std::array<float, 3>& by) {
  for (int k = 0; k < s->np; ++k)
    for (int c = 0; c < 3; ++c)
      s->rr[k][c] += by[c];
  float rot[3][3], move[3];
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j)
      rot[i][j] = s->voxel_surf_RAS_t->rot[i][j];
    move[i] = s->voxel_surf_RAS_t->move[i] + by[i];
  }
  std::free(s->voxel_surf_RAS_t);
  s->voxel_surf_RAS_t = vesk_make_transform2(VESKV_COORD_MRI_VOXEL, VESKV_COORD_MRI, rot, move);
}

void plot_seeds() {
  // An 8^3 MRI of 2 mm voxels around the origin; the grid from 0 to 8 mm
  // reaches past its edge; an octahedron as the outline.
  ts::VxmFile mri;
  mri.header.width = mri.header.height = mri.header.depth = 8;
  mri.header.size = {2, 2, 2};
  mri.data = {0, 40, 200, 90, 255, 10, 120};
  ts::SourceSpace grid{ts::make_grid_space(3, 3, 3, 0.004f)};
  ts::SourceSpace outline{ts::surface_from_mesh(ts::octahedron_mesh(0.012f))};
  const ts::Bytes both = spaces_bytes({grid.get(), outline.get()}, 1);
  put("plot_fuzz", "grid_over_mri", plot_input("", ts::vxm_bytes(mri), both));
  mri.header.type = 4;
  mri.header.nframes = 2;
  put("plot_fuzz", "nearest_two_slices_short_mri",
      plot_input("--interp\nnearest\n--slices\n2\n--rad\n70mm", ts::vxm_bytes(mri), both));
  // Rotated axes, unequal voxels, floats; a grid kept selected-only, whose
  // planes come from its neighbours.
  mri = {};
  mri.header.type = 3;
  mri.header.width = 6;
  mri.header.height = 5;
  mri.header.depth = 4;
  mri.header.size = {3, 2.5f, 4};
  mri.header.x_ras = {0, 1, 0};
  mri.header.y_ras = {0, 0, 1};
  mri.header.z_ras = {1, 0, 0};
  mri.data = ts::vxm_floats({1.5f, -3, 1e6f, 0});
  ts::SourceSpace some{ts::make_grid_space(3, 3, 2, 0.003f, {0, 1, 3, 4, 9, 13})};
  put("plot_fuzz", "selected_grid_float_mri",
      plot_input("--origin\n1:2:3\n--slices\n3", ts::vxm_bytes(mri), space_bytes(some.get(), 0)));
  ts::SourceSpace points{ts::make_grid_space(2, 2, 1, 0.01f)};
  points->type = VESKV_SPACE_DISCRETE;
  put("plot_fuzz", "discrete", plot_input("", {}, space_bytes(points.get(), 1)));
}

// The inputs of the two faults of the picture program that were found by
// hand. A volume 16777220 voxels wide (2 x 2 across) with its x axis along
// S in 1 mm voxels, under a grid across its far end: float(16777219), the
// bound once compared in float, let voxel x 16777220 pass as the last one,
// and trilinear resampling read one byte past the 67108880-byte block. And
// the numbers that once passed as a radius of infinity or of 0, and as 16
// slices.
void plot_regressions(const std::string& root) {
  const std::string dir = root + "/plot_fuzz";
  mkdir(dir.c_str(), 0755);
  ts::VxmFile wide;
  wide.header.width = 16777220;
  wide.header.height = wide.header.depth = 2;
  wide.header.size = {1, 100, 100};
  wide.header.x_ras = {0, 0, 1};
  wide.header.y_ras = {1, 0, 0};
  wide.header.z_ras = {0, 1, 0};
  ts::SourceSpace grid{ts::make_grid_space(3, 3, 3, 0.001f)};
  move_grid(grid.get(), {-0.05f, -0.05f, 8388.607f});
  ts::write_bytes(dir + "/wide_volume_trilinear",
                  plot_input("", ts::vxm_bytes(wide), space_bytes(grid.get(), 1)));
  ts::SourceSpace small{ts::make_grid_space(2, 2, 2, 0.005f)};
  const ts::Bytes space = space_bytes(small.get(), 1);
  ts::write_bytes(dir + "/radius_1e300", plot_input("--rad\n1e300", {}, space));
  ts::write_bytes(dir + "/radius_1e-300", plot_input("--rad\n1e-300", {}, space));
  ts::write_bytes(dir + "/slices_0x10", plot_input("--slices\n0x10", {}, space));
}

// Volumes whose size alone rules them out, and the value files that were
// taken wrongly or held whole.
void size_regressions(const std::string& root) {
  const std::string vxm = root + "/vxm_fuzz";
  mkdir(vxm.c_str(), 0755);
  ts::VxmFile column;
  column.header.width = column.header.height = 1;
  column.header.depth = 2147483647;
  ts::write_bytes(vxm + "/column_1x1x2147483647_vxz", ts::gzip_bytes(ts::vxm_bytes(column)));
  ts::NiftiFile slab = ts::centred_cube(1, 1.0f);
  slab.header.dim = {3, 1, 32767, 32767, 1, 1, 1, 1};
  ts::write_bytes(vxm + "/slab_1x32767x32767_nii_gz", ts::gzip_bytes(ts::nifti_bytes(slab)));
  // The header of a volume whose interpolator fits one tag but not the file.
  ts::write_bytes(vxm + "/cube_812_header_nii", ts::nifti_bytes(ts::centred_cube(812, 25.0f)));
  const std::string values = root + "/value_file_fuzz";
  mkdir(values.c_str(), 0755);
  const std::string beyond = "1\n1e999\n-1e999 1e39\n";
  ts::write_bytes(values + "/beyond_double", ts::Bytes(beyond.begin(), beyond.end()));
  std::string many = "\n"; // the first byte: keep 11
  for (int k = 0; k < 4096; ++k)
    many += "1.5 ";
  ts::write_bytes(values + "/more_than_kept", ts::Bytes(many.begin(), many.end()));
}

// A geometry for the row counter: dimensions, then each of the 24 numbers
// as a raw float (a zero byte, then the float's own bytes), then no use
// bits (every grid point in use).
ts::Bytes count_input(std::array<std::uint8_t, 6> dims, const std::array<float, 24>& numbers) {
  ts::Bytes out(dims.begin(), dims.end());
  for (const float v : numbers) {
    std::uint8_t raw[4];
    std::memcpy(raw, &v, sizeof raw);
    out.push_back(0);
    out.insert(out.end(), raw, raw + 4);
  }
  return out;
}

void interpolator_count_seeds() {
  const char* const t = "interpolator_count_fuzz";
  // Voxels stored left to right, inferior, anterior under a grid whose
  // inverse is not exactly diagonal, as the program makes it.
  put(t, "head_volume",
      count_input({40, 40, 40, 9, 9, 9}, {-0.0005f,
                                          0,
                                          0,
                                          0,
                                          0,
                                          0.0005f,
                                          0,
                                          -0.0005f,
                                          0,
                                          0.01f,
                                          -0.01f,
                                          0.01f,
                                          200,
                                          -0.0f,
                                          -0.0f,
                                          -1.52588e-05f,
                                          200,
                                          0,
                                          -1.52588e-05f,
                                          -0.0f,
                                          200,
                                          4,
                                          4,
                                          4}));
  put(t, "voxels_on_planes",
      count_input({33, 13, 9, 9, 4, 3}, {1,     0, 0, 0, 1,     0, 0, 0, 1,     0, 0, 0,
                                         0.25f, 0, 0, 0, 0.25f, 0, 0, 0, 0.25f, 0, 0, 0}));
  put(t, "oblique_volume",
      count_input({30, 20, 9, 7, 6, 3}, {0.8f,  -0.6f, 0, 0.6f, 0.8f,  0, 0, 0, 1,     0, 0, 0,
                                         0.25f, 0,     0, 0,    0.25f, 0, 0, 0, 0.25f, 0, 0, 0}));
  // A grid coordinate that moves by 1e-6 per voxel over a cell boundary.
  put(t, "creeping", count_input({47, 9, 9, 12, 4, 3}, {1,     0, 0, 0, 1,     0, 0,         0,
                                                        1,     0, 0, 0, 0.25f, 0, 0,         1e-6f,
                                                        0.25f, 0, 0, 0, 0.25f, 0, -0.00002f, 0}));
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: %s <directory> [<regressions>]\n", argv[0]);
    return 1;
  }
  g_root = argv[1];
  mkdir(g_root.c_str(), 0755);
  vxm_tags_seeds();
  vxm_seeds();
  brellix_seeds();
  bem_seeds();
  source_space_seeds();
  vesk_seeds();
  position_seeds();
  text_table_seeds();
  value_file_seeds();
  plot_seeds();
  interpolator_count_seeds();
  if (argc == 3) {
    plot_regressions(argv[2]);
    size_regressions(argv[2]);
  }
  return 0;
}
