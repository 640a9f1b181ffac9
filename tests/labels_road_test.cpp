// Grids restricted to segmentation labels, through the built program: the
// points kept against a lookup made here, the labels and their table in the
// written file, and the runs the program refuses.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/owned.h"
#include "err/errors.h"
#include "kiv/io/mri_io.h"
#include "tests/support/nifti_files.h"
#include "tests/support/source_space_files.h"
#include "tests/support/support.h"
#include "tests/support/surface_files.h"
#include "tests/support/vxm_files.h"

using namespace testing_support;

namespace {

// The voxel centres of surface RAS lie at multiples of kVoxelMm, so the
// voxel boundaries never meet the planes of a 3 mm grid.
constexpr int kSide = 26;        // voxels along each axis
constexpr float kVoxelMm = 3.7f; // 96 mm across
constexpr int kLeft = 17;        // a sphere left of the centre
constexpr int kRight = 53;       // a smaller one right of it
constexpr int kShell = 4;        // a shell around both
constexpr int kElsewhere = 99;   // a few voxels in a corner

// The model, in surface RAS millimetres.
int model_label(double x, double y, double z) {
  const double r = std::sqrt(x * x + y * y + z * z);
  if (std::hypot(x + 18, y, z) < 14)
    return kLeft;
  if (std::hypot(x - 18, y - 3, z + 2) < 10)
    return kRight;
  if (r > 38 && r < 45)
    return kShell;
  if (x > 38 && y > 38 && z > 38)
    return kElsewhere;
  return 0;
}

veskCoordTrans header_transform(const std::string& path) {
  const Owned<kivMRIdata, kiv_mri_free> head{kiv_mri_read_header(path.c_str())};
  EXPECT_TRUE(head && head->voxel_surf_RAS_t) << err_get_error();
  return head && head->voxel_surf_RAS_t ? *head->voxel_surf_RAS_t : veskCoordTrans{};
}

std::vector<int> model_voxels(const veskCoordTrans& t) {
  std::vector<int> v;
  for (int z = 0; z < kSide; ++z)
    for (int y = 0; y < kSide; ++y)
      for (int x = 0; x < kSide; ++x) {
        double c[3];
        for (int j = 0; j < 3; ++j)
          c[j] = 1000.0 * (double{t.rot[j][0]} * x + double{t.rot[j][1]} * y +
                           double{t.rot[j][2]} * z + double{t.move[j]});
        v.push_back(model_label(c[0], c[1], c[2]));
      }
  return v;
}

template <class T> std::vector<T> as(const std::vector<int>& v) { return {v.begin(), v.end()}; }

// The model as a segmentation file: "nii.gz" (int16), "vxz" (int32) or
// "float" (a .nii.gz of float32; `fraction` is added to every label).
std::string write_segmentation(const TempDir& dir, const std::string& kind, float fraction = 0) {
  if (kind == "vxz") {
    VxmFile f;
    f.header.width = f.header.height = f.header.depth = kSide;
    f.header.size = {kVoxelMm, kVoxelMm, kVoxelMm};
    f.header.c_ras = {1, -2, 3};
    f.header.type = 1;
    const std::string path = dir.file("seg.vxz");
    f.data.assign(kSide * kSide * kSide * 4, 0);
    write_vxz(path, f);
    f.data = vxm_ints(model_voxels(header_transform(path)));
    write_vxz(path, f);
    return path;
  }
  const bool is_float = kind == "float";
  NiftiFile f = centred_cube(kSide, kVoxelMm);
  f.header.datatype = is_float ? kNiftiFloat32 : kNiftiInt16;
  f.header.bitpix = is_float ? 32 : 16;
  const std::string path = dir.file("seg.nii.gz");
  f.data.assign(kSide * kSide * kSide * (is_float ? 4 : 2), 0);
  write_nii_gz(path, f);
  const std::vector<int> v = model_voxels(header_transform(path));
  if (is_float) {
    std::vector<float> values = as<float>(v);
    for (float& x : values)
      x += x != 0 ? fraction : 0;
    f.data = nifti_values(values, false);
  } else {
    f.data = nifti_values(as<std::int16_t>(v), false);
  }
  write_nii_gz(path, f);
  return path;
}

// The reference lookup: the voxel whose centre is nearest, by solving the
// transformation in double. `sure` is false within 1e-3 voxel of a boundary.
struct Lookup {
  int label;
  bool sure;
};

Lookup reference_label(const veskCoordTrans& t, const std::vector<int>& voxels, const float r[3]) {
  double m[3][3], d[3];
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j)
      m[i][j] = t.rot[i][j];
    d[i] = double{r[i]} - double{t.move[i]};
  }
  const auto det3 = [](const double a[3][3]) {
    return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
           a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
           a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
  };
  const double det = det3(m);
  int ijk[3];
  bool inside = true, sure = true;
  for (int c = 0; c < 3; ++c) {
    double col[3][3];
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j)
        col[i][j] = j == c ? d[i] : m[i][j];
    const double v = det3(col) / det;
    sure = sure && std::fabs(v - std::floor(v) - 0.5) > 1e-3;
    ijk[c] = static_cast<int>(std::floor(v + 0.5));
    inside = inside && ijk[c] >= 0 && ijk[c] < kSide;
  }
  if (!inside)
    return {0, sure};
  return {voxels[static_cast<std::size_t>(ijk[0] + kSide * (ijk[1] + kSide * ijk[2]))], sure};
}

SourceSpace read_one(const std::string& path) {
  ReadBack back = read_source_space_file(path);
  EXPECT_EQ("", back.error);
  EXPECT_EQ(1u, back.spaces.size());
  return back.spaces.empty() ? nullptr : std::move(back.spaces[0]);
}

class LabelsRoad : public testing::Test {
protected:
  TempDir dir_;
  std::string out_ = dir_.file("out.vsk");
};

// Every point of the written grid against the lookup: in use exactly when
// its voxel holds a chosen label (and, with a surface, when the unlabelled
// run keeps it), labelled with it, 0 otherwise.
TEST_F(LabelsRoad, KeptPointsMatchAReferenceLookup) {
  const std::string sphere = dir_.file("sphere.surf");
  write_bytes(sphere, triangle_file_bytes(make_icosphere(3, 0.035f)));
  for (const char* kind : {"nii.gz", "vxz"})
    for (const bool surface : {false, true}) {
      SCOPED_TRACE(std::string(kind) + (surface ? " inside a surface" : " alone"));
      const std::string seg = write_segmentation(dir_, kind);
      const veskCoordTrans t = header_transform(seg);
      const std::vector<int> voxels = model_voxels(t);
      std::vector<std::string> args = {"--seg", seg,     "--labels", "17, 53,4", "--grid",
                                       "3",     "--all", "--src",    out_};
      SourceSpace base;
      if (surface) {
        args.insert(args.begin(), {"--surf", sphere, "--mindist", "2"});
        const std::string plain = dir_.file("plain.vsk");
        ASSERT_EQ(0, run_tool({"--surf", sphere, "--mindist", "2", "--grid", "3", "--all", "--src",
                               plain})
                         .status);
        base = read_one(plain);
        ASSERT_TRUE(base);
      }
      const RunResult r = run_tool(args);
      ASSERT_EQ(0, r.status) << r.err;
      const SourceSpace s = read_one(out_);
      ASSERT_TRUE(s && s->labels);
      EXPECT_EQ("", grid_invariant_violation(s.get()));
      if (base) {
        ASSERT_EQ(base->np, s->np);
      }
      const std::set<int> chosen = {kLeft, kRight, kShell};
      std::map<int, int> kept;
      int unsure = 0;
      for (int k = 0; k < s->np; ++k) {
        const Lookup want = reference_label(t, voxels, s->rr[k]);
        if (!want.sure) {
          ++unsure;
          continue;
        }
        const bool in = chosen.count(want.label) && (!base || base->inuse[k]);
        ASSERT_EQ(in, s->inuse[k] != 0) << k;
        ASSERT_EQ(in ? want.label : 0, s->labels[k]) << k;
      }
      for (int k = 0; k < s->np; ++k)
        kept[s->labels[k]] += s->inuse[k];
      EXPECT_LT(unsure, s->np / 20);
      // The labels' extent, not a sphere's: the box reaches just past the
      // shell (45 mm) and ends before the corner label's voxels.
      if (!surface) {
        EXPECT_GT(kept[kShell], 0);
        for (int k = 0; k < s->np; ++k)
          ASSERT_LT(std::fabs(s->rr[k][0]), 0.052) << k;
        EXPECT_NE(std::string::npos, r.err.find("Bounding surface      : none"));
      } else {
        // The shell lies outside the 35 mm surface: a warning, not a failure.
        EXPECT_EQ(0, kept[kShell]);
        EXPECT_NE(std::string::npos, r.err.find("Warning : label 4 keeps no source point\n"));
      }
      EXPECT_NE(std::string::npos,
                r.err.find("Label 17 : " + std::to_string(kept[kLeft]) + " sources\n"))
          << r.err;
    }
}

// The compact form both ways: the all-points form labels every point, the
// selected-only form the points in use, in the same order; the table holds
// the chosen labels in the order asked, with the table's names and colours.
TEST_F(LabelsRoad, LabelsAndTableSurviveAWriteAndARead) {
  const std::string seg = write_segmentation(dir_, "nii.gz");
  const std::string lut = dir_.file("lut.txt");
  write_text(lut, "# id name r g b a\n0 Unknown 0 0 0 0\n4 Shell 10 20 30 0\n"
                  "17\tLeft-Ball 200 100 50 255\n53 Right-Ball 1 2 3 4 # the small one\n"
                  "99 Corner 9 9 9 9\n");
  const std::string all = dir_.file("all.vsk");
  ASSERT_EQ(0, run_tool({"--seg", seg, "--lut", lut, "--labels", "Right-Ball,17,Shell", "--grid",
                         "4", "--all", "--src", all})
                   .status);
  const RunResult r = run_tool({"--seg", seg, "--lut", lut, "--labels", "Right-Ball,17,Shell",
                                "--grid", "4", "--src", out_});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("Label 17 (Left-Ball) : "));
  const SourceSpace a = read_one(all);
  const SourceSpace s = read_one(out_);
  ASSERT_TRUE(a && s && a->labels && s->labels);
  ASSERT_EQ(a->nuse, s->np);
  for (int k = 0, j = 0; k < a->np; ++k)
    if (a->inuse[k]) {
      ASSERT_EQ(a->labels[k], s->labels[j++]) << k;
    }
  for (const kivSourceSpace* space : {a.get(), s.get()}) {
    ASSERT_EQ(3, space->nlabel);
    const int ids[3] = {kRight, kLeft, kShell};
    const char* names[3] = {"Right-Ball", "Left-Ball", "Shell"};
    const int rgba[3][4] = {{1, 2, 3, 4}, {200, 100, 50, 255}, {10, 20, 30, 0}};
    for (int j = 0; j < 3; ++j) {
      EXPECT_EQ(ids[j], space->label_table[j].id);
      EXPECT_STREQ(names[j], space->label_table[j].name);
      for (int c = 0; c < 4; ++c)
        EXPECT_EQ(rgba[j][c], space->label_table[j].rgba[c]);
    }
  }
  // The inspector names the new tags.
  const RunResult show = run_vesk_show({out_});
  for (const char* name : {"point labels", "label ids", "label names", "label colors"})
    EXPECT_NE(std::string::npos, show.out.find(name)) << name << "\n" << show.out;
}

// With --mri the one grid gets one interpolator, and its labels still.
TEST_F(LabelsRoad, OneInterpolatorForTheLabelledGrid) {
  const std::string seg = write_segmentation(dir_, "nii.gz");
  const RunResult r =
      run_tool({"--seg", seg, "--labels", "53", "--grid", "5", "--mri", seg, "--src", out_});
  ASSERT_EQ(0, r.status) << r.err;
  int interpolators = 0, labels = 0;
  for (const int kind : tag_kinds(out_)) {
    interpolators += kind == VESK_SOURCE_INTERPOLATOR;
    labels += kind == VESK_SOURCE_LABELS;
  }
  EXPECT_EQ(1, interpolators);
  EXPECT_EQ(1, labels);
}

struct Refusal {
  const char* what;
  std::string seg_kind; // "": no --seg
  std::vector<std::string> args;
  const char* lut; // table text, or null for no --lut
  std::string message;
};

TEST_F(LabelsRoad, RefusedRuns) {
  const Refusal cases[] = {
      {"float labels", "float", {"--labels", "17"}, nullptr, "its voxels must hold integer labels"},
      {"a name without a table",
       "nii.gz",
       {"--labels", "Left-Ball"},
       nullptr,
       "The label \"Left-Ball\" is not a number; names need a label table (--lut). The labels the "
       "segmentation SEG holds are: 0, 4, 17, 53, 99."},
      {"an unknown name",
       "nii.gz",
       {"--labels", "17,Nowhere"},
       "17 Left-Ball 1 2 3 4\n53 Right-Ball 1 2 3 4\n",
       "The label table LUT names no label \"Nowhere\"; the labels the segmentation SEG holds "
       "are: 0, 4, 17 (Left-Ball), 53 (Right-Ball), 99."},
      {"a label not in the volume",
       "vxz",
       {"--labels", "17,12"},
       nullptr,
       "The segmentation SEG holds no voxel of label 12; the labels it holds are: 0, 4, 17, 53, "
       "99."},
      {"a malformed table line",
       "nii.gz",
       {"--labels", "17"},
       "17 Left-Ball 1 2 3\n",
       "expected 6 fields (id name r g b a), found 5."},
      {"label 0", "nii.gz", {"--labels", "0"}, nullptr, "Label 0 cannot be chosen"},
      {"a label twice", "nii.gz", {"--labels", "17,17"}, nullptr, "The label 17 is chosen twice."},
      {"an empty entry", "nii.gz", {"--labels", "17,,4"}, nullptr, "has an empty entry"},
      {"labels without a segmentation",
       "",
       {"--labels", "17"},
       nullptr,
       "Labels (--labels, --lut) need a segmentation (--seg)."},
      {"a segmentation without labels", "nii.gz", {}, nullptr, "needs the labels to keep"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string out = dir.file("out.vsk");
    std::vector<std::string> args = c.args;
    std::string message = c.message;
    const auto put = [&](const std::string& key, const std::string& value) {
      if (const auto at = message.find(key); at != std::string::npos)
        message.replace(at, key.size(), value);
    };
    if (!c.seg_kind.empty()) {
      const std::string seg = write_segmentation(dir, c.seg_kind, 0.5f);
      args.insert(args.end(), {"--seg", seg});
      put("SEG", seg);
    }
    if (c.lut) {
      const std::string lut = dir.file("lut.txt");
      write_text(lut, c.lut);
      args.insert(args.end(), {"--lut", lut});
      put("LUT", lut);
    }
    args.insert(args.end(), {"--grid", "5", "--src", out});
    const RunResult r = run_tool(args);
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.err.find(message)) << r.err;
    EXPECT_FALSE(file_exists(out));
  }
}

} // namespace
