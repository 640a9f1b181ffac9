// kiv_plot_source_space end to end: pictures of source spaces made by the
// built tool, read back with cairo and checked where the answer is known,
// the other formats, and the refusals.
//
// The scene: a 48^3 MRI of 4 mm voxels holding a bright ball of radius
// 50 mm in a dark box, and the tool's 10 mm grid inside the sphere of
// radius 60 mm with that MRI attached (so all points are in the file).
#include <cairo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/owned.h"
#include "kiv/io/bounding_surface.h"
#include "kiv/plot/layout.h"
#include "kiv/plot/picture.h"
#include "kiv/space/source_space_file.h"
#include "tests/support/nifti_files.h"
#include "tests/support/pixels.h"
#include "tests/support/source_space_files.h"
#include "tests/support/support.h"
#include "tests/support/surface_files.h"
#include "tests/support/vxm_files.h"

using namespace testing_support;

namespace {

constexpr int kMriSize = 48;
constexpr float kVoxelMm = 4;
constexpr float kBallMm = 50;
constexpr float kSphereMm = 60;
constexpr unsigned char kBright = 200, kDark = 20;

RunResult run_plot(const std::vector<std::string>& args, RunOptions opts = {}) {
  if (!opts.env.count("KIV_ROOT"))
    opts.env["KIV_ROOT"] = build_root();
  return run_program(KIV_PLOT_PATH, args, opts);
}

// The ball in the box, centred on the volume (which surface RAS centres on
// the origin), and a small bright marker block right and anterior of it
// that shows the MRI's orientation. With the default axes voxel (x, y, z)
// lies at R = -(x - 24) * 4, A = (z - 24) * 4, S = -(y - 24) * 4 mm; the
// marker's centre voxel (6, 24, 34) at R 72, A 40, S 0 mm.
VxmFile ball_mri(int size = kMriSize) {
  VxmFile f;
  f.header.width = f.header.height = f.header.depth = size;
  f.header.size = {kVoxelMm, kVoxelMm, kVoxelMm};
  f.data.resize(static_cast<std::size_t>(size) * size * size);
  const int half = size / 2;
  std::size_t k = 0;
  for (int z = 0; z < size; ++z)
    for (int y = 0; y < size; ++y)
      for (int x = 0; x < size; ++x) {
        const float dx = (x - half) * kVoxelMm, dy = (y - half) * kVoxelMm,
                    dz = (z - half) * kVoxelMm;
        const bool ball = std::sqrt(dx * dx + dy * dy + dz * dz) < kBallMm;
        const bool marker =
            std::abs(x - 6) <= 2 && std::abs(y - half) <= 2 && std::abs(z - (half + 10)) <= 2;
        f.data[k++] = ball || marker ? kBright : kDark;
      }
  return f;
}

// A PNG read back with cairo.
class Png {
public:
  explicit Png(const std::string& path) : s_(cairo_image_surface_create_from_png(path.c_str())) {}
  bool ok() const { return cairo_surface_status(s_.get()) == CAIRO_STATUS_SUCCESS; }
  int width() const { return cairo_image_surface_get_width(s_.get()); }
  int height() const { return cairo_image_surface_get_height(s_.get()); }
  Pixel at(int x, int y) const { return pixel_at(s_.get(), x, y); }
  Pixel at(const std::array<double, 2>& px) const {
    return at(static_cast<int>(px[0]), static_cast<int>(px[1]));
  }

private:
  Owned<cairo_surface_t, cairo_surface_destroy> s_;
};

// How strongly a pixel shows the outline's colour over a grey background.
int greenness(Pixel p) { return p.g - std::max(p.r, p.b); }

// How strongly a pixel shows the normals' yellow over black.
int yellowness(Pixel p) { return std::min(p.r, p.g) - p.b; }

// The sphere of the runs, loaded without its progress text.
Owned<kivSurface, kiv_free_source_space> quiet_sphere() {
  setenv("KIV_ROOT", build_root().c_str(), 1);
  const float r0[3] = {0, 0, 0};
  ::testing::internal::CaptureStderr();
  Owned<kivSurface, kiv_free_source_space> sphere{
      kiv_load_bounding_surface(nullptr, nullptr, r0, kSphereMm / 1000)};
  ::testing::internal::GetCapturedStderr();
  return sphere;
}

class PlotSourceSpace : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    mri_ = dir_->file("ball.vxm");
    src_ = dir_->file("src.vsk");
    write_vxm(mri_, ball_mri());
    const RunResult r = run_tool({"--rad", "60", "--grid", "10", "--mri", mri_, "--src", src_});
    ASSERT_EQ(0, r.status) << r.err;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // The layout the program computes for the picture of src_ with the
  // tool's sphere as outline.
  static Layout expected_layout(int nslices) {
    ReadBack back = read_source_space_file(src_);
    EXPECT_EQ("", back.error);
    GridPlanes g;
    EXPECT_TRUE(grid_planes(*back.spaces.at(0), &g));
    const Owned<kivSurface, kiv_free_source_space> sphere = quiet_sphere();
    return montage_layout(*back.spaces[0], sphere.get(), &g, nslices);
  }

  static std::array<double, 2> pixel_of(const Layout& l, const Panel& p, float x_mm, float y_mm,
                                        float z_mm) {
    const float r[3] = {x_mm / 1000, y_mm / 1000, z_mm / 1000};
    return to_pixel(l, p, r);
  }

  static inline TempDir* dir_ = nullptr;
  static inline std::string mri_, src_;
};

TEST_F(PlotSourceSpace, SphereRoadOverItsOwnMri) {
  const std::string out = dir_->file("sphere.png");
  // No --mri: the MRI named in the file is drawn.
  const RunResult r = run_plot({"--src", src_, "--out", out, "--rad", "60", "--slices", "3"});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("", r.out);
  EXPECT_NE(std::string::npos, r.err.find("Reading " + mri_ + "...[done]\n"));
  EXPECT_NE(std::string::npos, r.err.find("Wrote " + out + "\n"));
  const Png png(out);
  ASSERT_TRUE(png.ok());
  ASSERT_EQ(3 * kPanelPixels, png.width());
  ASSERT_EQ(kTitlePixels + 3 * kPanelPixels, png.height());

  const Layout l = expected_layout(3);
  const Panel& mid = l.panels[1]; // the middle axial panel
  ASSERT_EQ(Orientation::Axial, mid.orient);
  ASSERT_NEAR(0.0, mid.pos, 1e-6);
  for (int c = 0; c < 3; ++c)
    ASSERT_NEAR(0.0, l.centre[c], 1e-6);

  // The centre point is in use; a grid corner is not (faint, bluish).
  EXPECT_TRUE(near_colour(kInUseColour, png.at(pixel_of(l, mid, 0, 0, 0))));
  const Pixel corner = png.at(pixel_of(l, mid, -70, -70, 0));
  EXPECT_GT(corner.b, corner.r + 60);
  // Between the dots at the centre: the bright ball, white in the window.
  EXPECT_TRUE(near_colour({255, 255, 255}, png.at(pixel_of(l, mid, 5, 5, 0)), 2));
  // The marker right and anterior, not mirrored to the left or back.
  EXPECT_TRUE(near_colour({255, 255, 255}, png.at(pixel_of(l, mid, 72, 42, 0)), 2));
  EXPECT_TRUE(near_colour(kBackgroundColour, png.at(pixel_of(l, mid, -72, 42, 0)), 0));
  EXPECT_TRUE(near_colour(kBackgroundColour, png.at(pixel_of(l, mid, 72, -42, 0)), 0));
  // Outside the sphere and between grid points: the dark box, as dark as
  // the background.
  EXPECT_TRUE(near_colour(kBackgroundColour, png.at(pixel_of(l, mid, -65, 65, 0)), 0));
}

// The outline crosses the row through the panel's centre at the sphere's
// radius (at the slice z = 0), whichever way the sphere is given.
TEST_F(PlotSourceSpace, OutlineAtTheSphereRadius) {
  const std::string tri = dir_->file("sphere.tri");
  write_bytes(tri, triangle_file_bytes(make_icosphere(4, kSphereMm / 1000)));
  const std::string bem = dir_->file("sphere-bem.vsk");
  BemFile b;
  b.surfaces.emplace_back();
  b.surfaces[0].mesh = make_icosphere(4, kSphereMm / 1000);
  write_bem_file(bem, b);
  const std::vector<std::vector<std::string>> outlines = {
      {"--rad", "60"}, {"--surf", tri}, {"--bem", bem}};
  const Layout l = expected_layout(3);
  const Panel& mid = l.panels[1];
  const double centre_x = mid.x0 + kPanelPixels / 2.0;
  const int y = static_cast<int>(mid.y0 + kPanelPixels / 2.0 + 2); // clear of the centre dots
  const double radius_px = kSphereMm / 1000 * l.scale;
  for (const auto& outline : outlines) {
    SCOPED_TRACE(outline[0]);
    const std::string out = dir_->file("outline.png");
    std::vector<std::string> args = {"--src", src_, "--out", out, "--slices", "3", "--no-mri"};
    args.insert(args.end(), outline.begin(), outline.end());
    const RunResult r = run_plot(args);
    ASSERT_EQ(0, r.status) << r.err;
    const Png png(out);
    ASSERT_TRUE(png.ok());
    int best_x = -1, best = 0;
    for (int x = static_cast<int>(centre_x); x < mid.x0 + kPanelPixels - 1; ++x)
      if (greenness(png.at(x, y)) > best) {
        best = greenness(png.at(x, y));
        best_x = x;
      }
    EXPECT_GT(best, 100);
    EXPECT_NEAR(centre_x + radius_px, best_x + 0.5, 2.0);
  }
}

TEST_F(PlotSourceSpace, ImageSizeFollowsTheSlices) {
  struct Case {
    std::vector<std::string> slices;
    int columns;
  };
  for (const Case& c :
       {Case{{}, kDefaultSlices}, Case{{"--slices", "1"}, 1}, Case{{"--slices", "4"}, 4}}) {
    SCOPED_TRACE(c.columns);
    const std::string out = dir_->file("size.png");
    std::vector<std::string> args = {"--src", src_, "--out", out, "--no-mri"};
    args.insert(args.end(), c.slices.begin(), c.slices.end());
    ASSERT_EQ(0, run_plot(args).status);
    const Png png(out);
    ASSERT_TRUE(png.ok());
    EXPECT_EQ(c.columns * kPanelPixels, png.width());
    EXPECT_EQ(kTitlePixels + 3 * kPanelPixels, png.height());
  }
}

TEST_F(PlotSourceSpace, VectorFormatsStartWithTheirSignatures) {
  struct Case {
    const char* name;
    std::string signature;
  };
  for (const Case& c : {Case{"p.svg", "<?xml"}, Case{"p.pdf", "%PDF-"}, Case{"P.PNG", "\x89PNG"}}) {
    SCOPED_TRACE(c.name);
    const std::string out = dir_->file(c.name);
    const RunResult r = run_plot({"--src", src_, "--out", out, "--rad", "60", "--slices", "2"});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ("", r.out);
    const std::vector<unsigned char> bytes = read_bytes(out);
    ASSERT_GE(bytes.size(), c.signature.size());
    EXPECT_EQ(c.signature, std::string(bytes.begin(), bytes.begin() + c.signature.size()));
    if (c.signature == "<?xml") {
      EXPECT_NE(std::string::npos, std::string(bytes.begin(), bytes.end()).find("<svg"));
    }
  }
}

// The selected-only file (the tool's default) has no grid transformation:
// the grid comes from its neighbours, and without an MRI block no MRI.
TEST_F(PlotSourceSpace, SelectedOnlyFileWithoutMri) {
  const std::string src = dir_->file("selected.vsk");
  ASSERT_EQ(0, run_tool({"--rad", "60", "--grid", "10", "--src", src}).status);
  const std::string out = dir_->file("selected.png");
  const RunResult r = run_plot({"--src", src, "--out", out, "--slices", "3"});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("No MRI given or named in " + src + ": drawn without an MRI.\nWrote " + out + "\n",
            r.err);
  const Png png(out);
  ASSERT_TRUE(png.ok());
  ReadBack back = read_source_space_file(src);
  GridPlanes g;
  ASSERT_TRUE(grid_planes(*back.spaces.at(0), &g));
  EXPECT_NEAR(0.01, g.step[0], 1e-6);
  const Layout l = montage_layout(*back.spaces[0], nullptr, &g, 3);
  const Panel& mid = l.panels[1];
  EXPECT_TRUE(near_colour(kInUseColour, png.at(pixel_of(l, mid, 0, 0, 0))));
  EXPECT_TRUE(near_colour(kBackgroundColour, png.at(pixel_of(l, mid, 5, 5, 0)), 0));
}

// The ball as a compressed NIfTI volume of 16-bit values, with the sform of
// the .vxm header: the same geometry, so the same picture.
TEST_F(PlotSourceSpace, NiftiVolumeDrawsLikeTheVxm) {
  const VxmFile vxm = ball_mri();
  NiftiFile nii;
  nii.header.dim = {3, kMriSize, kMriSize, kMriSize, 1, 1, 1, 1};
  nii.header.datatype = kNiftiInt16;
  nii.header.bitpix = 16;
  nii.header.pixdim = {1, kVoxelMm, kVoxelMm, kVoxelMm, 0, 0, 0, 0};
  const float shift = kVoxelMm * kMriSize / 2; // the volume's centre at the origin
  nii.header.srow_x = {-kVoxelMm, 0, 0, shift};
  nii.header.srow_y = {0, 0, kVoxelMm, -shift};
  nii.header.srow_z = {0, -kVoxelMm, 0, shift};
  nii.data = nifti_values(std::vector<std::int16_t>(vxm.data.begin(), vxm.data.end()), false);
  const std::string name = dir_->file("ball.nii.gz");
  write_nii_gz(name, nii);
  const std::string from_vxm = dir_->file("vxm.png"), from_nii = dir_->file("nii.png");
  ASSERT_EQ(0, run_plot({"--src", src_, "--out", from_vxm, "--mri", mri_}).status);
  const RunResult r = run_plot({"--src", src_, "--out", from_nii, "--mri", name});
  ASSERT_EQ(0, r.status) << r.err;
  const Png a(from_vxm), b(from_nii);
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_EQ(a.width(), b.width());
  ASSERT_EQ(a.height(), b.height());
  int most = 0;
  for (int y = kTitlePixels; y < a.height(); ++y) // the titles name their MRI
    for (int x = 0; x < a.width(); ++x) {
      const Pixel p = a.at(x, y), q = b.at(x, y);
      most = std::max({most, std::abs(p.r - q.r), std::abs(p.g - q.g), std::abs(p.b - q.b)});
    }
  EXPECT_LE(most, 1);
}

TEST_F(PlotSourceSpace, NamedMriMissing) {
  const std::string dir = dir_->file("moved");
  ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
  const std::string mri = dir + "/ball.vxm";
  write_vxm(mri, ball_mri());
  const std::string src = dir + "/src.vsk";
  ASSERT_EQ(0, run_tool({"--rad", "60", "--grid", "10", "--mri", mri, "--src", src}).status);
  ASSERT_EQ(0, std::remove(mri.c_str()));
  const std::string out = dir + "/p.png";
  const RunResult r = run_plot({"--src", src, "--out", out});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("The MRI " + mri + " named in " + src + " was not found: drawn without an MRI.\n" +
                "Wrote " + out + "\n",
            r.err);
}

// A discrete source space: the three projections, with the normals.
TEST_F(PlotSourceSpace, DiscreteProjections) {
  const std::string pos = dir_->file("pos.txt");
  write_text(pos, "30 0 0 0 0 1\n-30 0 0 0 0 1\n0 20 10 1 0 0\n");
  struct Case {
    const char* name;
    std::vector<std::string> tool_args;
    std::string notice;
  };
  const Case cases[] = {
      {"MRI frame", {}, "A discrete source space is drawn as projections, without an MRI.\n"},
      {"head frame",
       {"--head"},
       "The source space is in head coordinates: drawn without an MRI.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string src = dir_->file("pos.vsk");
    std::vector<std::string> args = {"--pos", pos, "--src", src};
    args.insert(args.end(), c.tool_args.begin(), c.tool_args.end());
    ASSERT_EQ(0, run_tool(args).status);
    const std::string out = dir_->file("pos.png");
    const RunResult r = run_plot({"--src", src, "--out", out, "--mri", mri_, "--rad", "60"});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.err.find(c.notice));
    const Png png(out);
    ASSERT_TRUE(png.ok());
    EXPECT_EQ(3 * kPanelPixels, png.width());
    EXPECT_EQ(kTitlePixels + kPanelPixels, png.height());
    ReadBack back = read_source_space_file(src);
    const Owned<kivSurface, kiv_free_source_space> sphere = quiet_sphere();
    const Layout l = montage_layout(*back.spaces.at(0), sphere.get(), nullptr, 0);
    ASSERT_EQ(3u, l.panels.size());
    // Every point shows in every projection; the normal of (30, 0, 0)
    // points up (+z): above its dot in the coronal view, none in the axial.
    for (const Panel& p : l.panels)
      for (const auto& at : {pixel_of(l, p, 30, 0, 0), pixel_of(l, p, 0, 20, 10)})
        EXPECT_TRUE(near_colour(kInUseColour, png.at(at)));
    const auto coronal = pixel_of(l, l.panels[1], 30, 0, 0);
    int most = 0; // the one-pixel line may fall across two columns
    for (int dx = -1; dx <= 1; ++dx)
      most = std::max(most, yellowness(png.at(static_cast<int>(coronal[0]) + dx,
                                              static_cast<int>(coronal[1]) - 6)));
    EXPECT_GT(most, 100);
    const auto axial = pixel_of(l, l.panels[0], 30, 0, 0);
    EXPECT_TRUE(near_colour(kBackgroundColour, png.at(axial[0], axial[1] - 6), 0));
  }
}

// Bad input: status 1, the message, an empty stdout, and nothing left in
// the output's directory (an existing picture stays as it was).
TEST_F(PlotSourceSpace, Refusals) {
  TempDir work;
  const std::string old_pic = work.file("old.png");
  write_text(old_pic, "previous picture");
  const std::string garbage = work.file("garbage.vsk");
  write_text(garbage, "this is not a tagged file at all, just text.....");
  const std::string bem = work.file("bem.vsk");
  BemFile b;
  b.surfaces.emplace_back();
  b.surfaces[0].mesh = make_icosphere(2, 0.07f);
  write_bem_file(bem, b);
  // One point in use, written selected-only: no transformation, no neighbour.
  const std::string lonely = work.file("lonely.vsk");
  {
    const SourceSpace s{make_grid_space(3, 3, 3, 0.01f, {13})};
    kivSourceSpace* one[1] = {s.get()};
    ASSERT_EQ(0, kiv_write_source_spaces(lonely.c_str(), one, 1, 0));
  }
  const std::string small_mri = work.file("small.vxm");
  write_vxm(small_mri, ball_mri(40));
  // A grid far from the origin, where no MRI centred there reaches.
  const std::string far = work.file("far.vsk");
  ASSERT_EQ(0,
            run_tool({"--origin", "400:0:0", "--rad", "30", "--grid", "10", "--src", far}).status);
  const std::string a_dir = work.file("dir.png");
  ASSERT_EQ(0, mkdir(a_dir.c_str(), 0755));
  const std::string missing = work.file("missing.vsk");

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {"missing file",
       {"--src", missing, "--out", old_pic},
       missing + " : No such file or directory\n"},
      {"damaged file",
       {"--src", garbage, "--out", old_pic},
       "File " + garbage + " does not start properly!\n"},
      {"no source space",
       {"--src", bem, "--out", old_pic},
       bem + " holds no volume or discrete source space\n"},
      {"no grid",
       {"--src", lonely, "--out", old_pic},
       "The volume source space in " + lonely +
           " has no grid (neither a grid transformation nor neighbours in use)\n"},
      {"MRI of other dimensions",
       {"--src", src_, "--out", old_pic, "--mri", small_mri},
       "Reading " + small_mri + "...[done]\n" + small_mri +
           " (40 x 40 x 40 voxels) does not match the MRI of the source space (48 x 48 x 48 "
           "voxels)\n"},
      {"MRI away from the grid",
       {"--src", far, "--out", old_pic, "--mri", mri_},
       "Reading " + mri_ + "...[done]\n" + mri_ +
           " does not match the source space: no point in use lies inside it\n"},
      {"missing MRI",
       {"--src", src_, "--out", old_pic, "--mri", work.file("none.vxm")},
       work.file("none.vxm") + " : No such file or directory\n"},
      {"missing surface",
       {"--src", src_, "--out", old_pic, "--no-mri", "--surf", missing},
       missing + " : No such file or directory\n"},
      {"unknown picture format",
       {"--src", src_, "--out", work.file("p.jpg")},
       "The picture name should end with .png, .svg or .pdf : " + work.file("p.jpg") + "\n"},
      {"output is a directory",
       {"--src", src_, "--out", a_dir},
       a_dir + " is not a regular file\n"},
      {"output directory missing",
       {"--src", src_, "--out", work.file("no/p.png"), "--no-mri"},
       work.file("no/p.png") + " : No such file or directory\n"},
      {"no --out", {"--src", src_}, "--out is required (see --help).\n"},
      // Numbers a float cannot hold, once drawn as an empty picture, a
      // missing outline and 16 slices.
      {"radius beyond a float",
       {"--src", src_, "--out", old_pic, "--rad", "1e300"},
       "The radius must be a decimal number of millimetres from 0.001 to 1000000 : 1e300\n"},
      {"radius that would be 0",
       {"--src", src_, "--out", old_pic, "--rad", "1e-300"},
       "The radius must be a decimal number of millimetres from 0.001 to 1000000 : 1e-300\n"},
      {"origin beyond a float",
       {"--src", src_, "--out", old_pic, "--origin", "0:-1e39:0"},
       "The origin must be three decimal numbers x:y:z of millimetres from -1000000 to 1000000 : "
       "0:-1e39:0\n"},
      {"hexadecimal slices",
       {"--src", src_, "--out", old_pic, "--slices", "0x10"},
       "The number of slices must be a decimal whole number from 1 to 50 : 0x10\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r = run_plot(c.args);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ(c.err, r.err);
    EXPECT_EQ("previous picture", read_text(old_pic));
    EXPECT_EQ((std::vector<std::string>{"bem.vsk", "dir.png", "far.vsk", "garbage.vsk",
                                        "lonely.vsk", "old.png", "small.vxm"}),
              listing(work.path()));
  }
}

// Output through a symbolic link replaces the file it names and keeps the
// link; a dangling link gets its file created.
TEST_F(PlotSourceSpace, OutputThroughLinks) {
  TempDir work;
  const std::string real = work.file("real.png"), link = work.file("link.png");
  write_text(real, "old");
  ASSERT_EQ(0, symlink(real.c_str(), link.c_str()));
  const std::string later = work.file("later.png"), dangling = work.file("dangling.png");
  ASSERT_EQ(0, symlink(later.c_str(), dangling.c_str()));
  for (const std::string& out : {link, dangling}) {
    SCOPED_TRACE(out);
    const RunResult r = run_plot({"--src", src_, "--out", out, "--no-mri", "--slices", "1"});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(S_IFLNK, file_type(out));
  }
  EXPECT_TRUE(Png(real).ok());
  EXPECT_TRUE(Png(later).ok());
}

TEST(PlotSourceSpaceProgram, HelpOnStdoutVersionOnStderr) {
  const RunResult help = run_plot({"--help"});
  EXPECT_EQ(0, help.status);
  EXPECT_EQ(0u, help.out.find("usage: "));
  EXPECT_EQ("", help.err);
  EXPECT_NE(std::string::npos, help.out.find("\t--rad rad/mm      Outline of the sphere with this "
                                             "radius (default = 90.0 mm).\n"));
  // The line every program of the project prints, even after a word the
  // program does not know.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--version"}, {"--bogus", "--version", "--slices", "0"}}) {
    const RunResult version = run_plot(args);
    EXPECT_EQ(0, version.status);
    EXPECT_EQ("", version.out);
    EXPECT_EQ(0u, version.err.find("kiv_plot_source_space version 1.11 compiled at "))
        << version.err;
  }
}

} // namespace
