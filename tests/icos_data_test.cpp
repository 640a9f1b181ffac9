// The generated install-tree file share/kiv/icos.vsk: surface 9003, a closed
// subdivided icosahedron with 642 vertices and 1280 outward-facing triangles.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "base/owned.h"
#include "err/errors.h"
#include "kiv/geom/geometry.h"
#include "kiv/io/bem_io.h"
#include "tests/support/support.h"

TEST(IcosData, ClosedOutwardIcosahedron) {
  const std::string path = testing_support::build_root() + "/share/kiv/icos.vsk";
  Owned<kivSurface, kiv_free_source_space> s{kiv_read_bem_surface(path.c_str(), 9003, 0, nullptr)};
  ASSERT_NE(nullptr, s) << err_get_error();
  EXPECT_EQ(9003, s->id);
  EXPECT_EQ(VESKV_COORD_MRI, s->coord_frame);
  ASSERT_EQ(642, s->np);
  ASSERT_EQ(1280, s->ntri);

  // Every triangle faces away from the centre, and so does every vertex
  // normal made from them.
  for (int p = 0; p < s->ntri; ++p) {
    const kivTriangle& t = s->tris[p];
    EXPECT_GT(t.nn[0] * t.cent[0] + t.nn[1] * t.cent[1] + t.nn[2] * t.cent[2], 0.0f) << p;
  }
  for (int k = 0; k < s->np; ++k) {
    const float* r = s->rr[k];
    const float* n = s->nn[k];
    const float len = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
    EXPECT_GT((r[0] * n[0] + r[1] * n[1] + r[2] * n[2]) / len, 0.99f) << k;
  }

  // Closed: the strict geometry finds no defect, and every vertex has as
  // many distinct neighbours as triangles, five or six.
  testing::internal::CaptureStderr();
  EXPECT_EQ(0, kiv_source_space_add_geometry_info(s.get(), 1));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::string::npos, err.find("Warning")) << err;
  int fives = 0;
  for (int k = 0; k < s->np; ++k) {
    EXPECT_EQ(s->nneighbor_tri[k], s->nneighbor_vert[k]) << k;
    EXPECT_TRUE(s->nneighbor_vert[k] == 5 || s->nneighbor_vert[k] == 6) << k;
    if (s->nneighbor_vert[k] == 5)
      ++fives;
  }
  EXPECT_EQ(12, fives);
}
