// Segmentations: two spheres and a shell with different labels, written as
// .nii.gz (under an oblique affine) and .vxz, looked up point by point
// against a reference; the labels present, the box of chosen labels, and
// the refusals.
#include "kiv/io/segmentation.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/owned.h"
#include "err/errors.h"
#include "kiv/io/mri_io.h"
#include "kiv/num/transforms.h"
#include "tests/support/nifti_files.h"
#include "tests/support/support.h"
#include "tests/support/vxm_files.h"

using namespace testing_support;

namespace {

using Seg = Owned<kivSegmentation, kiv_free_segmentation>;

// Builds a labelled test volume from two spheres and a shell, writes it as NIfTI or .vxz files,
// reads it back with kiv_read_segmentation, and checks lookups, label lists, counts, boxes and
// refusals against values computed here. Each model file is written twice: first with zero voxels,
// so that header_transform can read the transformation the reader gives the header, then with
// labels taken at voxel centres placed by that transformation. This way the expected label of each
// voxel matches how the library places voxels, whatever the format. The grid is 30 x 28 x 32 =
// 26880 voxels of 2.5 mm.
constexpr int kNx = 30, kNy = 28, kNz = 32;
constexpr float kVoxelMm = 2.5f;
constexpr std::size_t kCount = static_cast<std::size_t>(kNx) * kNy * kNz;

// The structures, in surface RAS millimetres.
int model_label(const std::array<double, 3>& mm) {
  auto dist = [&](double x, double y, double z) {
    return std::sqrt((mm[0] - x) * (mm[0] - x) + (mm[1] - y) * (mm[1] - y) +
                     (mm[2] - z) * (mm[2] - z));
  };
  // The three structures never overlap: points in the spheres lie at most 24 mm and about 22.5 mm
  // from the origin, inside the shell's 28 mm inner radius, so the order of the tests does not
  // change any label.
  if (dist(-15, 0, 0) <= 9)
    return 17;
  if (dist(15, 4, 0) <= 7)
    return 53;
  const double r = dist(0, 0, 0);
  return r >= 28 && r <= 33 ? 3 : 0;
}

// Voxel centre in surface RAS (mm) by the volume's transformation, in double.
std::array<double, 3> centre_mm(const veskCoordTrans& t, double x, double y, double z) {
  std::array<double, 3> c;
  for (int j = 0; j < 3; ++j)
    c[static_cast<std::size_t>(j)] = 1000 * (double{t.rot[j][0]} * x + double{t.rot[j][1]} * y +
                                             double{t.rot[j][2]} * z + double{t.move[j]});
  return c;
}

// The labels of every voxel, x fastest, placed by the transformation that
// the reader gives the file's header.
std::vector<int> model_voxels(const veskCoordTrans& t) {
  // Filled x fastest, the same order as the record's voxels, so index k here is the same voxel k
  // there.
  std::vector<int> v(kCount);
  std::size_t k = 0;
  for (int z = 0; z < kNz; ++z)
    for (int y = 0; y < kNy; ++y)
      for (int x = 0; x < kNx; ++x)
        v[k++] = model_label(centre_mm(t, x, y, z));
  return v;
}

veskCoordTrans header_transform(const std::string& path) {
  const Owned<kivMRIdata, kiv_mri_free> head{kiv_mri_read_header(path.c_str())};
  EXPECT_TRUE(head && head->voxel_surf_RAS_t) << err_get_error();
  // A default transformation lets the caller go on after the failed expectation has been recorded.
  return head && head->voxel_surf_RAS_t ? *head->voxel_surf_RAS_t : veskCoordTrans{};
}

// The header of the oblique NIfTI: voxel axes turned 30 degrees about z and
// 10 about x, the volume's centre near the origin.
NiftiFile oblique_nifti(int datatype, int bitpix) {
  NiftiFile f;
  f.header.dim = {3, kNx, kNy, kNz, 1, 1, 1, 1};
  f.header.pixdim = {1, kVoxelMm, kVoxelMm, kVoxelMm, 0, 0, 0, 0};
  f.header.datatype = datatype;
  f.header.bitpix = bitpix;
  const double a = 30 * M_PI / 180, b = 10 * M_PI / 180;
  const double rz[3][3] = {
      {std::cos(a), -std::sin(a), 0}, {std::sin(a), std::cos(a), 0}, {0, 0, 1}};
  const double rx[3][3] = {
      {1, 0, 0}, {0, std::cos(b), -std::sin(b)}, {0, std::sin(b), std::cos(b)}};
  // The centre index of each axis (14.5, 13.5, 15.5); the offsets below place that centre at (1.3,
  // 2.6, 3.9) mm.
  const double half[3] = {(kNx - 1) / 2.0, (kNy - 1) / 2.0, (kNz - 1) / 2.0};
  std::array<float, 4>* rows[3] = {&f.header.srow_x, &f.header.srow_y, &f.header.srow_z};
  for (int i = 0; i < 3; ++i) {
    double shift = 1.3 * (i + 1); // off the origin a little
    for (int j = 0; j < 3; ++j) {
      double m = 0;
      for (int k = 0; k < 3; ++k)
        m += rz[i][k] * rx[k][j];
      (*rows[i])[static_cast<std::size_t>(j)] = static_cast<float>(kVoxelMm * m);
      // Subtracting the rotated half-extent leaves srow[3] = 1.3*(i+1) - sum of M[i][j]*half[j],
      // so the index `half` maps to the shifted centre.
      shift -= kVoxelMm * m * half[j];
    }
    (*rows[i])[3] = static_cast<float>(shift);
  }
  return f;
}

// A narrowing copy; every model label (at most 53) and every run-test value fits the target type.
template <class T> std::vector<T> as(const std::vector<int>& v) { return {v.begin(), v.end()}; }

// Writes the model as `kind` and gives the file's name.
std::string write_model(const TempDir& dir, const std::string& kind) {
  if (kind.starts_with("vxz")) {
    VxmFile f;
    f.header.width = kNx;
    f.header.height = kNy;
    f.header.depth = kNz;
    f.header.size = {kVoxelMm, kVoxelMm, kVoxelMm};
    f.header.c_ras = {3, -2, 5};
    // Bytes, shorts and ints all hold labels.
    const bool is_short = kind == "vxz short";
    const bool is_int = kind == "vxz int";
    // The header type is 1 for ints, 4 for shorts and 0 otherwise, matching the data widths of 4,
    // 2 and 1 bytes below.
    f.header.type = is_int ? 1 : is_short ? 4 : 0;
    const std::string path = dir.file("seg.vxz");
    // Zero voxels of the right width make a readable file whose header gives the transformation;
    // the second write replaces them with the model.
    f.data.assign(kCount * (is_int ? 4 : is_short ? 2 : 1), 0);
    write_vxz(path, f);
    const std::vector<int> v = model_voxels(header_transform(path));
    f.data = is_int     ? vxm_ints(v)
             : is_short ? vxm_shorts(as<short>(v))
                        : vxm_uchars(as<unsigned char>(v));
    write_vxz(path, f);
    return path;
  }
  const bool is_float = kind == "nii.gz float";
  NiftiFile f = is_float ? oblique_nifti(kNiftiFloat32, 32) : oblique_nifti(kNiftiInt16, 16);
  const std::string path = dir.file("seg.nii.gz");
  f.data.assign(kCount * (is_float ? 4 : 2), 0);
  write_nii_gz(path, f);
  const std::vector<int> v = model_voxels(header_transform(path));
  f.data = is_float ? nifti_values(as<float>(v), false) : nifti_values(as<std::int16_t>(v), false);
  write_nii_gz(path, f);
  return path;
}

Seg read_seg(const std::string& path) {
  err_clear_error();
  // The reader prints progress to stderr; capturing it keeps test output quiet.
  testing::internal::CaptureStderr();
  Seg s{kiv_read_segmentation(path.c_str())};
  testing::internal::GetCapturedStderr();
  return s;
}

// The reference lookup: continuous voxel indices by the inverse of the
// transformation computed here in double, rounded to the nearest voxel.
// `sure` is false within 1e-3 voxel of a voxel boundary, where single and
// double precision may round differently.
struct Reference {
  bool inside;
  int ijk[3];
  // False when a coordinate lies near a half index, where float and double rounding may pick
  // different voxels.
  bool sure;
};

// Solves rot * v = r - move for the continuous indices v by Cramer's rule, entirely in double.
Reference reference_voxel(const veskCoordTrans& t, const float r[3]) {
  double m[3][3], d[3];
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j)
      m[i][j] = t.rot[i][j];
    d[i] = double{r[i]} - double{t.move[i]};
  }
  const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                     m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                     m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
  Reference ref{true, {0, 0, 0}, true};
  const int dims[3] = {kNx, kNy, kNz};
  for (int c = 0; c < 3; ++c) {
    double col[3][3];
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j)
        col[i][j] = j == c ? d[i] : m[i][j];
    const double v = (col[0][0] * (col[1][1] * col[2][2] - col[1][2] * col[2][1]) -
                      col[0][1] * (col[1][0] * col[2][2] - col[1][2] * col[2][0]) +
                      col[0][2] * (col[1][0] * col[2][1] - col[1][1] * col[2][0])) /
                     det;
    const double frac = v - std::floor(v);
    // For example, v = 3.4995 has a fraction of 0.4995, which is within 1e-3 of 0.5, so the point
    // is not sure.
    ref.sure = ref.sure && std::fabs(frac - 0.5) > 1e-3;
    // The same rounding as the library: halves go upwards, so v = -0.5 gives 0, inside, while v =
    // -0.6 gives -1, outside.
    const double i = std::floor(v + 0.5);
    ref.inside = ref.inside && i >= 0 && i < dims[c];
    ref.ijk[c] = static_cast<int>(i);
  }
  return ref;
}

const char* const kKinds[] = {"nii.gz int16", "nii.gz float", "vxz uchar", "vxz short", "vxz int"};

TEST(Segmentation, LooksUpEveryVoxelCentreAndAGridOfPoints) {
  for (const char* kind : kKinds) {
    SCOPED_TRACE(kind);
    TempDir dir;
    const std::string path = write_model(dir, kind);
    const Seg seg = read_seg(path);
    ASSERT_TRUE(seg) << err_get_error();
    ASSERT_EQ(kNx, seg->dims[0]);
    const veskCoordTrans& t = *seg->voxel_surf_RAS_t;
    const std::vector<int> model = model_voxels(t);

    // Each voxel's centre, placed as the library places points.
    std::size_t k = 0;
    for (int z = 0; z < kNz; ++z)
      for (int y = 0; y < kNy; ++y)
        for (int x = 0; x < kNx; ++x, ++k) {
          // Whole indices are voxel centres; after the float round trip through the transformation
          // and its inverse they must still round to the same voxel.
          float r[3] = {static_cast<float>(x), static_cast<float>(y), static_cast<float>(z)};
          vesk_coord_trans(r, &t, 1);
          ASSERT_EQ(model[k], kiv_segmentation_label_at(seg.get(), r, -1))
              << x << " " << y << " " << z;
        }

    // A grid of points over the volume and beyond it.
    int sure = 0, outside = 0;
    // The grid runs from -60 to 60 mm in steps of 1.7 mm, about 71 points per axis, reaching past
    // the volume so that outside points are tested too.
    for (float z = -0.06f; z <= 0.06f; z += 0.0017f)
      for (float y = -0.06f; y <= 0.06f; y += 0.0017f)
        for (float x = -0.06f; x <= 0.06f; x += 0.0017f) {
          const float r[3] = {x, y, z};
          const Reference ref = reference_voxel(t, r);
          if (!ref.sure)
            continue;
          ++sure;
          // The sentinel -7 shows that ijk is left untouched when the point is outside.
          int ijk[3] = {-7, -7, -7};
          ASSERT_EQ(ref.inside ? 1 : 0, kiv_segmentation_voxel_of(seg.get(), r, ijk));
          const int got = kiv_segmentation_label_at(seg.get(), r, -1);
          if (!ref.inside) {
            ++outside;
            EXPECT_EQ(-1, got);
            EXPECT_EQ(-7, ijk[0]);
            continue;
          }
          EXPECT_EQ(ref.ijk[0], ijk[0]);
          EXPECT_EQ(ref.ijk[1], ijk[1]);
          EXPECT_EQ(ref.ijk[2], ijk[2]);
          const std::size_t v = static_cast<std::size_t>(ref.ijk[0]) +
                                kNx * (static_cast<std::size_t>(ref.ijk[1]) +
                                       kNy * static_cast<std::size_t>(ref.ijk[2]));
          ASSERT_EQ(model[v], got) << x << " " << y << " " << z;
        }
    // Guards against a grid that skips almost every point as unsure or never leaves the volume.
    EXPECT_GT(sure, 300000);
    EXPECT_GT(outside, 1000);
  }
}

TEST(Segmentation, ListsTheLabelsPresentAndRequiresChosenOnes) {
  TempDir dir;
  const std::string path = write_model(dir, "nii.gz int16");
  const Seg seg = read_seg(path);
  ASSERT_TRUE(seg) << err_get_error();
  std::map<int, long long> counts;
  for (int v : model_voxels(*seg->voxel_surf_RAS_t))
    counts[v]++;
  // The model holds background 0 and labels 3, 17 and 53.
  ASSERT_EQ(4u, counts.size());
  ASSERT_EQ(4, seg->npresent);
  int j = 0;
  for (const auto& [label, count] : counts) {
    EXPECT_EQ(label, seg->present[j]);
    EXPECT_EQ(count, seg->counts[j++]);
    EXPECT_EQ(1, kiv_segmentation_has_label(seg.get(), label));
  }
  EXPECT_EQ(0, kiv_segmentation_has_label(seg.get(), 99));

  const int good[] = {17, 3, 53};
  EXPECT_EQ(0, kiv_segmentation_require_labels(seg.get(), good, 3));
  const int bad[] = {17, 99, 4};
  err_clear_error();
  EXPECT_EQ(-1, kiv_segmentation_require_labels(seg.get(), bad, 3));
  // Label 99 is the first missing one, so the message names it and not 4; the held labels are
  // listed in ascending order.
  EXPECT_EQ("The segmentation " + path +
                " holds no voxel of label 99; the labels it holds are: 0, 3, 17, 53.",
            std::string(err_get_error()));
}

// Counting goes by blocks of one label and by single voxels: runs of every
// length, starting anywhere, around a tail shorter than a block, with the
// extreme values of bytes and shorts (negative shorts too).
TEST(Segmentation, CountsRunsOfEveryLength) {
  // Odd sizes leave a tail shorter than a block: 1001 = 15*64 + 41 bytes, or 31*32 + 9 shorts.
  constexpr int kW = 13, kH = 11, kD = 7; // 1001 voxels
  std::vector<int> v;
  for (int len = 1; v.size() < static_cast<std::size_t>(kW * kH * kD); ++len) {
    // Every third run is background; runs are len % 150 long, and some are empty, each followed by
    // a 255 or 1 separator. Blocks therefore start both inside and across runs.
    const int label = (len % 3 == 0) ? 0 : (len * 37) % 256;
    v.insert(v.end(), static_cast<std::size_t>(len % 150), label);
    v.push_back(len % 2 ? 255 : 1);
  }
  v.resize(static_cast<std::size_t>(kW * kH * kD));
  for (const bool is_short : {false, true}) {
    SCOPED_TRACE(is_short ? "short" : "uchar");
    std::vector<int> labels = v;
    if (is_short)
      for (std::size_t k = 0; k < labels.size(); k += 97)
        labels[k] = k % 2 ? -32768 : 32767;
    TempDir dir;
    VxmFile f;
    f.header.width = kW;
    f.header.height = kH;
    f.header.depth = kD;
    f.header.size = {1, 1, 1};
    f.header.type = is_short ? 4 : 0;
    f.data = is_short ? vxm_shorts(as<short>(labels)) : vxm_uchars(as<unsigned char>(labels));
    const std::string path = dir.file("runs.vxz");
    write_vxz(path, f);
    const Seg seg = read_seg(path);
    ASSERT_TRUE(seg) << err_get_error();
    std::map<int, long long> counts;
    for (int label : labels)
      counts[label]++;
    ASSERT_EQ(static_cast<int>(counts.size()), seg->npresent);
    int j = 0;
    for (const auto& [label, count] : counts) {
      EXPECT_EQ(label, seg->present[j]);
      EXPECT_EQ(count, seg->counts[j++]) << "label " << label;
    }
  }
}

// The box against every corner of every chosen voxel.
TEST(Segmentation, BoxOfChosenLabels) {
  for (const char* kind : {"nii.gz int16", "vxz short"}) {
    SCOPED_TRACE(kind);
    TempDir dir;
    const Seg seg = read_seg(write_model(dir, kind));
    ASSERT_TRUE(seg) << err_get_error();
    const veskCoordTrans& t = *seg->voxel_surf_RAS_t;
    // The choices cover a single sphere, two labels together, the background, and every label at
    // once.
    const std::vector<std::vector<int>> choices = {{17}, {53, 3}, {0}, {17, 53, 3, 0}};
    for (const std::vector<int>& chosen : choices) {
      double lo[3], hi[3];
      const long long n = kiv_segmentation_label_box(seg.get(), chosen.data(),
                                                     static_cast<int>(chosen.size()), lo, hi);
      double rlo[3] = {INFINITY, INFINITY, INFINITY}, rhi[3] = {-INFINITY, -INFINITY, -INFINITY};
      long long rn = 0;
      std::size_t k = 0;
      for (int z = 0; z < kNz; ++z)
        for (int y = 0; y < kNy; ++y)
          for (int x = 0; x < kNx; ++x, ++k) {
            if (std::find(chosen.begin(), chosen.end(),
                          kiv_segmentation_voxel_label(seg.get(), static_cast<long long>(k))) ==
                chosen.end())
              continue;
            ++rn;
            // The eight corners at half a step along each voxel axis span the parallelepiped a
            // voxel fills; their extremes should equal the centre extremes widened by the
            // half-steps that label_box adds.
            for (int corner = 0; corner < 8; ++corner) {
              const auto c =
                  centre_mm(t, x + ((corner & 1) ? 0.5 : -0.5), y + ((corner & 2) ? 0.5 : -0.5),
                            z + ((corner & 4) ? 0.5 : -0.5));
              for (int j = 0; j < 3; ++j) {
                rlo[j] = std::min(rlo[j], c[static_cast<std::size_t>(j)] / 1000);
                rhi[j] = std::max(rhi[j], c[static_cast<std::size_t>(j)] / 1000);
              }
            }
          }
      EXPECT_EQ(rn, n);
      for (int j = 0; j < 3; ++j) {
        // Both boxes are in metres; 1e-9 allows for the different order of the double sums.
        EXPECT_NEAR(rlo[j], lo[j], 1e-9);
        EXPECT_NEAR(rhi[j], hi[j], 1e-9);
      }
    }
    const int none[] = {99};
    double lo[3] = {7, 7, 7}, hi[3] = {7, 7, 7};
    err_clear_error();
    EXPECT_EQ(-1, kiv_segmentation_label_box(seg.get(), none, 1, lo, hi));
    EXPECT_EQ("The segmentation " + std::string(seg->filename) +
                  " holds none of the chosen labels.",
              std::string(err_get_error()));
    // A failed call must leave lo and hi untouched.
    EXPECT_EQ(7, lo[0]);
  }
}

struct Refusal {
  const char* name;
  std::vector<float> values; // the first voxels; the rest are 0
  int frames;
  const char* err_after_name;
};

TEST(Segmentation, Refusals) {
  // 1.5 sits at index 2 along x, hence voxel (2, 0, 0); 3e9 exceeds INT_MAX, about 2.147e9, so it
  // is refused although it is a whole number.
  const Refusal cases[] = {
      {"a fraction",
       {0, 2, 1.5f},
       1,
       " holds 1.5 at voxel (2, 0, 0); its voxels must hold integer labels."},
      {"NaN", {0, NAN}, 1, " holds nan at voxel (1, 0, 0); its voxels must hold integer labels."},
      {"beyond 32 bits",
       {3e9f},
       1,
       " holds 3e+09 at voxel (0, 0, 0); its voxels must hold integer labels."},
      {"two frames", {}, 2, " has 2 frames; a segmentation has one."},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    NiftiFile f = centred_cube(4, 2);
    f.header.datatype = kNiftiFloat32;
    f.header.bitpix = 32;
    // A dim[0] of 4 declares a fourth axis, which carries the frames in dim[4].
    f.header.dim[0] = c.frames > 1 ? 4 : 3;
    f.header.dim[4] = c.frames;
    // The buffer has 64 values per frame; only the first few voxels get the case's values.
    std::vector<float> v(static_cast<std::size_t>(64 * c.frames), 0.0f);
    std::copy(c.values.begin(), c.values.end(), v.begin());
    f.data = nifti_values(v, false);
    const std::string path = dir.file("bad.nii");
    write_nii(path, f);
    EXPECT_FALSE(read_seg(path));
    EXPECT_EQ("The segmentation " + path + c.err_after_name, std::string(err_get_error()));
  }
}

TEST(Segmentation, NamesAFileThatCannotBeRead) {
  TempDir dir;
  const std::string path = dir.file("missing.nii.gz");
  // No file is written at this path; the test checks only that some error is pending.
  EXPECT_FALSE(read_seg(path));
  EXPECT_NE(nullptr, err_get_error());
}

} // namespace
