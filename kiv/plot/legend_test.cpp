// A labelled grid in its picture: which labels the legend lists, the room
// it takes under the panels, and the colours the PNG shows at the points
// and in the legend's swatches.
#include "kiv/plot/legend.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/owned.h"
#include "kiv/misc.h"
#include "kiv/plot/layout.h"
#include "kiv/plot/picture.h"
#include "tests/support/pixels.h"
#include "tests/support/source_space_files.h"

using namespace testing_support;

namespace {

// The caches go once, after the last picture, so that leak checks pass.
class ReleaseCachesAtTheEnd : public testing::Environment {
public:
  void TearDown() override { release_drawing_caches(); }
};
[[maybe_unused]] testing::Environment* const release_caches =
    testing::AddGlobalTestEnvironment(new ReleaseCachesAtTheEnd);

constexpr Rgb kBlue{0, 0, 255};
constexpr Rgb kYellow{255, 255, 0};
constexpr Rgb kWhite{255, 255, 255};

// A 4 x 4 x 4 grid, 10 mm apart, with points 21, 22, 25, 26, 37 and 42 in
// use: 21 and 22 carry label 17, 25 label 53, 26 none, 37 a number the
// table lacks; point 41, not in use, carries 17 too. Label 9 of the table
// has no point.
SourceSpace labelled_grid() {
  SourceSpace s{make_grid_space(4, 4, 4, 0.01f, {21, 22, 25, 26, 37, 42})};
  s->labels = static_cast<int*>(std::calloc(static_cast<std::size_t>(s->np), sizeof(int)));
  s->labels[21] = s->labels[22] = s->labels[41] = 17;
  s->labels[25] = 53;
  s->labels[37] = 99;
  s->labels[42] = 53;
  const struct {
    int id;
    const char* name;
    Rgb c;
  } table[] = {{53, "Left-Hippocampus", kYellow}, {9, "Thalamus", kWhite}, {17, "Amygdala", kBlue}};
  s->nlabel = 3;
  s->label_table = static_cast<kivLabel*>(std::calloc(3, sizeof(kivLabel)));
  for (int t = 0; t < 3; ++t) {
    s->label_table[t].id = table[t].id;
    s->label_table[t].name = kiv_strdup(table[t].name);
    s->label_table[t].rgba[0] = table[t].c.r;
    s->label_table[t].rgba[1] = table[t].c.g;
    s->label_table[t].rgba[2] = table[t].c.b;
    s->label_table[t].rgba[3] = 0; // opaque, as tables write it
  }
  return s;
}

// The picture of `s` as PNG, decoded again.
class Drawn {
public:
  Drawn(const kivSourceSpace& s, const GridPlanes& g) {
    scene_.space = &s;
    scene_.grid = &g_;
    g_ = g;
    scene_.layout = montage_layout(s, nullptr, &g_, 4);
    scene_.title = "labels";
    char* buf = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&buf, &size);
    rc_ = write_picture(out, PictureFormat::Png, scene_);
    std::fclose(out);
    bytes_.assign(buf, size);
    std::free(buf);
    png_.reset(cairo_image_surface_create_from_png_stream(
        [](void* closure, unsigned char* data, unsigned int length) {
          auto* self = static_cast<Drawn*>(closure);
          if (self->read_ + length > self->bytes_.size())
            return CAIRO_STATUS_READ_ERROR;
          std::memcpy(data, self->bytes_.data() + self->read_, length);
          self->read_ += length;
          return CAIRO_STATUS_SUCCESS;
        },
        this));
  }
  bool ok() const { return rc_ == 0 && cairo_surface_status(png_.get()) == CAIRO_STATUS_SUCCESS; }
  const Scene& scene() const { return scene_; }
  Pixel at(double x, double y) const {
    return pixel_at(png_.get(), static_cast<int>(x), static_cast<int>(y));
  }
  // The colour at the centre of point k's dot in the first slice that holds it.
  Pixel at_point(int k) const {
    const kivSourceSpace& s = *scene_.space;
    for (const Panel& p : scene_.layout.panels)
      if (in_slice(p, &g_, s.rr[k])) {
        const std::array<double, 2> px = to_pixel(scene_.layout, p, s.rr[k]);
        return at(px[0], px[1]);
      }
    ADD_FAILURE() << "point " << k << " is in no slice";
    return {-1, -1, -1};
  }

private:
  Scene scene_;
  GridPlanes g_{};
  int rc_ = -1;
  std::string bytes_;
  std::size_t read_ = 0;
  Owned<cairo_surface_t, cairo_surface_destroy> png_;
};

} // namespace

TEST(PlotLegend, ListsTheLabelsInUseInTableOrderThenTheUnlabelled) {
  const SourceSpace s = labelled_grid();
  const std::vector<LegendEntry> legend = legend_entries(*s);
  ASSERT_EQ(3u, legend.size());
  EXPECT_EQ(53, legend[0].id);
  EXPECT_STREQ("Left-Hippocampus", legend[0].name);
  EXPECT_EQ(17, legend[1].id);
  EXPECT_STREQ("Amygdala", legend[1].name);
  EXPECT_EQ(nullptr, legend[2].name); // points 26 (label 0) and 37 (99, not in the table)
  const std::vector<int> index = legend_index(*s, legend);
  EXPECT_EQ(1, index[21]);
  EXPECT_EQ(0, index[25]);
  EXPECT_EQ(2, index[26]);
  EXPECT_EQ(2, index[37]);
  EXPECT_EQ(-1, index[41]); // labelled, but not in use

  // Every point in use labelled from the table: no unlabelled entry.
  s->labels[26] = s->labels[37] = 17;
  EXPECT_EQ(2u, legend_entries(*s).size());
  // No labels: no legend, and the picture keeps the size it always had.
  const SourceSpace plain{make_grid_space(4, 4, 4, 0.01f, {21, 22})};
  EXPECT_TRUE(legend_entries(*plain).empty());
}

TEST(PlotLegend, RowsUnderThePanels) {
  const SourceSpace s = labelled_grid();
  GridPlanes g;
  ASSERT_TRUE(grid_planes(*s, &g));
  const Layout l = montage_layout(*s, nullptr, &g, 2);
  const int panels_bottom = kTitlePixels + 3 * kPanelPixels;
  EXPECT_EQ(panels_bottom, l.legend_top);
  EXPECT_EQ(2, l.legend_columns);
  EXPECT_EQ(2, l.legend_rows); // three entries, two a row
  EXPECT_EQ(panels_bottom + 2 * kLegendPadPixels + 2 * kLegendRowPixels, l.height);
  std::free(s->labels);
  s->labels = nullptr;
  const Layout plain = montage_layout(*s, nullptr, &g, 2);
  EXPECT_EQ(panels_bottom, plain.height);
  EXPECT_EQ(0, plain.legend_rows);
}

TEST(PlotLegend, PointsAndSwatchesInTheirLabelsColours) {
  const SourceSpace s = labelled_grid();
  GridPlanes g;
  ASSERT_TRUE(grid_planes(*s, &g));
  const Drawn d(*s, g);
  ASSERT_TRUE(d.ok());
  EXPECT_TRUE(near_colour(kBlue, d.at_point(21)));
  EXPECT_TRUE(near_colour(kBlue, d.at_point(22)));
  EXPECT_TRUE(near_colour(kYellow, d.at_point(25)));
  EXPECT_TRUE(near_colour(kInUseColour, d.at_point(26)));
  EXPECT_TRUE(near_colour(kInUseColour, d.at_point(37)));
  // The swatches, row by row in cells a panel wide (four columns here).
  const Layout& l = d.scene().layout;
  ASSERT_EQ(1, l.legend_rows);
  const Rgb want[] = {kYellow, kBlue, kInUseColour};
  for (int e = 0; e < 3; ++e) {
    SCOPED_TRACE(e);
    EXPECT_TRUE(
        near_colour(want[e], d.at(e * kPanelPixels + 11, l.legend_top + kLegendPadPixels + 8)));
  }
  // The fourth cell is empty.
  EXPECT_TRUE(near_colour(kBackgroundColour, d.at(3 * kPanelPixels + 11, l.legend_top + 14)));
}
