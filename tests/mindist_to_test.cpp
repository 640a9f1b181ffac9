// The distance limit measured to the surface's triangles, through the built
// tool: every point of the written grid is kept exactly when the same grid
// without a limit keeps it (inside the surface) and the reference scan over
// every triangle puts it at least --mindist away. The surfaces are the
// tool's own sphere and a bumpy head, whose coarse triangles bulge well
// past the chords between their vertices.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/owned.h"
#include "kiv/build/build.h"
#include "kiv/geom/surface_distance.h"
#include "kiv/io/bounding_surface.h"
#include "tests/support/quiet_stderr.h"
#include "tests/support/source_space_files.h"
#include "tests/support/support.h"
#include "tests/support/surface_files.h"

using namespace testing_support;

namespace {

using Surface = Owned<kivSurface, kiv_free_source_space>;

struct Road {
  const char* name;
  std::vector<std::string> args; // the bounding surface's options
  const char* bem = nullptr;     // the BEM file the args name, when written here
};

class MindistTo : public ::testing::Test {
protected:
  // The one source space the tool writes with `args` and all its points.
  SourceSpace run(std::vector<std::string> args, std::string* err = nullptr) {
    for (const char* a : {"--grid", "3", "--all", "--src"})
      args.emplace_back(a);
    args.push_back(out_);
    const RunResult r = run_tool(args);
    EXPECT_EQ(0, r.status) << r.err;
    if (err)
      *err = r.err;
    ReadBack rb = read_source_space_file(out_);
    EXPECT_EQ("", rb.error);
    if (rb.spaces.size() != 1)
      return nullptr;
    return std::move(rb.spaces[0]);
  }

  // The bounding surface as the tool loads it.
  Surface surface(const Road& road) {
    setenv("KIV_ROOT", build_root().c_str(), 1);
    const float r0[3] = {0, 0, 0};
    float rad = 0;
    EXPECT_EQ(0, kiv_radius_from_mm(50.0f, "50", &rad));
    QuietStderr quiet;
    return Surface{kiv_load_bounding_surface(road.bem, nullptr, r0, rad)};
  }

  TempDir dir_;
  std::string out_ = dir_.file("src.vsk");
};

std::string write_head(const TempDir& dir) {
  return write_one_surface_bem(dir.file("head.vsk"), head_mesh(3, 0.07f, {0.002f, 0.011f, 0.004f}));
}

std::vector<int> flags(const kivSourceSpace* s) { return {s->inuse, s->inuse + s->np}; }

} // namespace

TEST_F(MindistTo, KeptPointsAreExactlyThoseAtLeastTheLimitFromEveryTriangle) {
  const std::string head = write_head(dir_);
  const Road roads[] = {
      {"sphere", {"--rad", "50"}},
      {"head", {"--bem", head}, head.c_str()},
  };
  float limit = 0;
  ASSERT_EQ(0, kiv_distance_from_mm(6.0f, &limit));
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    const Surface surf = surface(road);
    ASSERT_TRUE(surf);
    auto with = [&](std::vector<std::string> more) {
      std::vector<std::string> args = road.args;
      args.insert(args.end(), more.begin(), more.end());
      return args;
    };
    const SourceSpace inside = run(with({"--mindist", "0"}));
    std::string err;
    const SourceSpace to_surface = run(with({"--mindist", "6", "--mindist-to", "surface"}), &err);
    const SourceSpace to_vertices = run(with({"--mindist", "6"}));
    const SourceSpace said_vertices = run(with({"--mindist", "6", "--mindist-to", "vertices"}));
    ASSERT_TRUE(inside && to_surface && to_vertices && said_vertices);
    ASSERT_EQ(inside->np, to_surface->np);
    ASSERT_EQ(inside->np, to_vertices->np);
    EXPECT_NE(std::string::npos, err.find("mindist measured to   : the surface's triangles\n"));
    EXPECT_NE(std::string::npos, err.find("and at least    6.0 mm away from its triangles"));
    EXPECT_EQ(flags(to_vertices.get()), flags(said_vertices.get()));

    int tested = 0, kept = 0, closer_than_vertices = 0;
    for (int k = 0; k < inside->np; ++k) {
      if (!inside->inuse[k]) {
        ASSERT_EQ(0, to_surface->inuse[k]) << k;
        continue;
      }
      const double d = kiv_surface_distance(to_surface->rr[k], surf.get());
      ++tested;
      ASSERT_EQ(d >= double{limit}, to_surface->inuse[k] != 0)
          << "point " << k << " at " << d << " m from the surface";
      kept += to_surface->inuse[k];
      // A triangle is never farther than its own corners.
      if (to_surface->inuse[k]) {
        ASSERT_TRUE(to_vertices->inuse[k]) << k;
      }
      closer_than_vertices += to_vertices->inuse[k] && !to_surface->inuse[k];
    }
    EXPECT_EQ(kept, to_surface->nuse);
    EXPECT_GT(kept, tested / 2);
    EXPECT_GT(closer_than_vertices, 0); // the measure made a difference
  }
}
