// Where a labelled grid goes after the tool, through the built programs: the
// exporter's label image at the grid and at the MRI against the labels read
// back from the file, its refusal of a space without labels, and the
// picture's colours and legend.
#include <cairo.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/owned.h"
#include "kiv/plot/layout.h"
#include "tests/support/nifti_files.h"
#include "tests/support/pixels.h"
#include "tests/support/source_space_files.h"
#include "tests/support/support.h"

using namespace testing_support;

namespace {

constexpr int kSide = 24;      // segmentation voxels along each axis
constexpr float kVoxelMm = 4;  // 96 mm across
constexpr int kAmygdala = 17;  // a ball left of the centre
constexpr int kHippo = 53;     // a smaller one right of it
constexpr int kElsewhere = 99; // a ball not asked for

int model_label(double x, double y, double z) {
  if (std::hypot(x + 16, y, z) < 13)
    return kAmygdala;
  if (std::hypot(x - 16, y - 3, z + 2) < 9)
    return kHippo;
  if (std::hypot(x, y - 30, z) < 8)
    return kElsewhere;
  return 0;
}

// The model as an int16 .nii.gz, a voxel's label taken at its centre in
// the image's own millimetres around the cube's centre.
std::string write_segmentation(const TempDir& dir) {
  NiftiFile f = centred_cube(kSide, kVoxelMm);
  f.header.datatype = kNiftiInt16;
  f.header.bitpix = 16;
  std::vector<std::int16_t> v;
  const double half = (kSide - 1) / 2.0;
  for (int z = 0; z < kSide; ++z)
    for (int y = 0; y < kSide; ++y)
      for (int x = 0; x < kSide; ++x)
        v.push_back(static_cast<std::int16_t>(
            model_label((x - half) * kVoxelMm, (y - half) * kVoxelMm, (z - half) * kVoxelMm)));
  f.data = nifti_values(v, false);
  const std::string path = dir.file("seg.nii.gz");
  write_nii_gz(path, f);
  return path;
}

RunResult run_export(const std::vector<std::string>& args) {
  return run_program(KIV_TO_NIFTI_PATH, args);
}

template <class T> T voxel(const kivMRIdata& m, std::size_t k) {
  return static_cast<const T*>(static_cast<const void*>(m.volumes[0]->data))[k];
}

// The nearest grid point of row r: its largest weight, the lower point
// number of equal ones; -1 for an empty row.
int nearest_point(const kivSparseMatrix& m, int r) {
  int best = -1;
  for (int j = m.ptrs[r]; j < m.ptrs[r + 1]; ++j)
    if (best < 0 || m.data[j] > m.data[best] ||
        (m.data[j] == m.data[best] && m.inds[j] < m.inds[best]))
      best = j;
  return best < 0 ? -1 : m.inds[best];
}

class LabelsOut : public ::testing::Test {
protected:
  void SetUp() override {
    seg_ = write_segmentation(dir_);
    write_text(lut_, "# id name r g b a\n17 Amygdala 0 0 255 0\n53 Hippocampus 255 255 0 0\n"
                     "99 Elsewhere 255 255 255 0\n");
    const RunResult r = run_tool({"--seg", seg_, "--labels", "Amygdala,53", "--lut", lut_, "--grid",
                                  "3", "--mri", seg_, "--src", src_});
    ASSERT_EQ(0, r.status) << r.err;
    ReadBack back = read_source_space_file(src_);
    ASSERT_EQ("", back.error);
    ASSERT_EQ(1u, back.spaces.size());
    space_ = std::move(back.spaces[0]);
    ASSERT_TRUE(space_->labels && space_->interpolator);
  }

  TempDir dir_;
  std::string seg_, lut_ = dir_.file("lut.txt"), src_ = dir_.file("src.vsk");
  SourceSpace space_;
};

} // namespace

TEST_F(LabelsOut, TheLabelImageAtTheGridAndAtTheMri) {
  const kivSourceSpace& s = *space_;
  const std::string grid = dir_.file("grid.nii.gz"), mri = dir_.file("mri.nii");
  RunResult r = run_export({"--src", src_, "--out", grid, "--values", "label"});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("Wrote " + grid + ": " + std::to_string(s.vol_dims[0]) + " x " +
                std::to_string(s.vol_dims[1]) + " x " + std::to_string(s.vol_dims[2]) +
                " int32 voxels, in scanner RAS coordinates\n",
            r.err);
  const OwnedMri g = read_image(grid);
  ASSERT_TRUE(g);
  int kept[2] = {0, 0};
  for (int k = 0; k < s.np; ++k) {
    const int want = s.inuse[k] ? s.labels[k] : 0;
    ASSERT_EQ(want, voxel<std::int32_t>(*g, static_cast<std::size_t>(k))) << k;
    kept[0] += want == kAmygdala;
    kept[1] += want == kHippo;
  }
  EXPECT_GT(kept[0], kept[1]);
  EXPECT_GT(kept[1], 0);

  r = run_export({"--src", src_, "--out", mri, "--values", "label", "--at", "mri"});
  ASSERT_EQ(0, r.status) << r.err;
  const OwnedMri m = read_image(mri);
  ASSERT_TRUE(m);
  ASSERT_EQ(kSide, m->width);
  const kivSparseMatrix& w = *s.interpolator;
  int labelled = 0;
  for (int row = 0; row < w.m; ++row) {
    const int k = nearest_point(w, row);
    const int want = k >= 0 && s.inuse[k] ? s.labels[k] : 0;
    ASSERT_EQ(want, voxel<std::int32_t>(*m, static_cast<std::size_t>(row))) << row;
    labelled += want != 0;
  }
  EXPECT_GT(labelled, 0);
}

TEST_F(LabelsOut, ASpaceWithoutLabelsIsRefused) {
  const std::string plain = dir_.file("plain.vsk"), out = dir_.file("label.nii");
  ASSERT_EQ(0, run_tool({"--grid", "10", "--all", "--src", plain}).status);
  const RunResult r = run_export({"--src", plain, "--out", out, "--values", "label"});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("The source space 1 of " + plain +
                " has no labels: --values label needs a source space made with --seg and "
                "--labels\n",
            r.err);
  EXPECT_FALSE(file_exists(out));
}

// The legend under the panels: the labels in the order asked for, each
// swatch in its table colour, and points of each label in that colour.
TEST_F(LabelsOut, ThePictureColoursTheLabelsWithALegend) {
  const std::string png = dir_.file("labels.png");
  const RunResult r = run_program(KIV_PLOT_PATH, {"--src", src_, "--out", png, "--no-mri"});
  ASSERT_EQ(0, r.status) << r.err;
  const Owned<cairo_surface_t, cairo_surface_destroy> image{
      cairo_image_surface_create_from_png(png.c_str())};
  ASSERT_EQ(CAIRO_STATUS_SUCCESS, cairo_surface_status(image.get()));
  const int top = kTitlePixels + 3 * kPanelPixels;
  EXPECT_EQ(top + 2 * kLegendPadPixels + kLegendRowPixels,
            cairo_image_surface_get_height(image.get()));
  auto pixel = [&](int x, int y) { return pixel_rgb(image.get(), x, y); };
  EXPECT_EQ(0x0000FFu, pixel(11, top + kLegendPadPixels + 8));                // Amygdala
  EXPECT_EQ(0xFFFF00u, pixel(kPanelPixels + 11, top + kLegendPadPixels + 8)); // Hippocampus
  // Both colours show in the panels too.
  int blue = 0, yellow = 0;
  for (int y = kTitlePixels; y < top; ++y)
    for (int x = 0; x < cairo_image_surface_get_width(image.get()); ++x) {
      blue += pixel(x, y) == 0x0000FFu;
      yellow += pixel(x, y) == 0xFFFF00u;
    }
  EXPECT_GT(blue, yellow);
  EXPECT_GT(yellow, 0);
}
