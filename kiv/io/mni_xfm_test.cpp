// Linear MNI transform files: good ones in several layouts, the refusals,
// and the chain from surface RAS.
#include "kiv/io/mni_xfm.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "base/owned.h"
#include "err/errors.h"
#include "kiv/num/transforms.h"
#include "tests/support/support.h"

namespace {

using Trans = Malloced<veskCoordTrans>;

// Every expected message starts with "t.xfm". Clearing first ensures a stale error is not mistaken
// for this parse's error.
Trans parse(const std::string& text) {
  err_clear_error();
  return Trans{kiv_parse_mni_xfm(text.data(), static_cast<long long>(text.size()), "t.xfm")};
}

// The matrix of every good file below, mm.
constexpr double kM[12] = {1.05, 0.01,   -0.02, -1.25, -0.01, 1.02,
                           0.04, -17.75, 0.02,  -0.03, 1.125, 20.5};

// A text that must parse to kM, named for the trace shown on failure.
struct GoodCase {
  const char* name;
  std::string text;
};

// The same matrix in four layouts. The first is as pipelines write it. The second uses CRLF and
// tabs, with '=' and ';' inside a comment that must not become tokens. The third splits the
// numbers over several lines with a comment among them. The fourth puts all statements on one
// line, using '=' and ';' as the only separators, with exponents and a leading '+'.
const GoodCase kGood[] = {
    {"as pipelines write it",
     "MNI Transform File\n% avi2talxfm\n\nTransform_Type = Linear;\nLinear_Transform =\n"
     " 1.05 0.01 -0.02 -1.25\n -0.01 1.02 0.04 -17.75\n 0.02 -0.03 1.125 20.5;\n"},
    {"extra whitespace, tabs and CRLF",
     "MNI Transform File  \r\n\r\n   % comment with = and ;\r\n\tTransform_Type\t=\tLinear ;\r\n"
     "Linear_Transform=\r\n\t1.05   0.01\t-0.02 -1.25 \r\n-0.01 1.02 0.04 -17.75\r\n"
     "0.02 -0.03 1.125 20.5 ;\r\n\r\n"},
    {"numbers across lines, comments between them",
     "MNI Transform File\nTransform_Type = Linear;\nLinear_Transform = 1.05\n0.01\n"
     "% a comment inside the matrix\n-0.02 -1.25 -0.01 1.02 0.04\n-17.75 0.02 -0.03 1.125\n"
     "20.5\n;"},
    {"exponents and signs, no final newline",
     "MNI Transform File\nTransform_Type=Linear;Linear_Transform=1.05e0 +0.01 -2e-2 -1.25E+0 "
     "-0.01 1.02 0.04 -17.75 0.02 -0.03 1.125 20.5;"},
};

TEST(MniXfm, GoodFiles) {
  for (const GoodCase& c : kGood) {
    SCOPED_TRACE(c.name);
    const Trans t = parse(c.text);
    ASSERT_TRUE(t) << err_get_error();
    EXPECT_EQ(VESKV_COORD_RAS, t->from);
    EXPECT_EQ(VESKV_COORD_MNI_TAL, t->to);
    // rot must equal the float of the written value exactly. move must equal the float of the
    // millimetres over 1000, so -17.75 becomes -0.01775 m.
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j)
        EXPECT_EQ(static_cast<float>(kM[4 * i + j]), t->rot[i][j]);
      EXPECT_EQ(static_cast<float>(kM[4 * i + 3] / 1000), t->move[i]);
    }
    // The inverse is there: a point goes there and back.
    float r[3] = {0.01f, -0.02f, 0.03f};
    // A point sent forward and then back must return to where it started, within float rounding.
    // This shows the inverse was filled.
    vesk_coord_trans(r, t.get(), 1);
    vesk_coord_trans_inv(r, t.get(), 1);
    EXPECT_NEAR(0.01f, r[0], 1e-7);
    EXPECT_NEAR(-0.02f, r[1], 1e-7);
    EXPECT_NEAR(0.03f, r[2], 1e-7);
  }
}

const std::string kHead = "MNI Transform File\nTransform_Type = Linear;\nLinear_Transform =\n";
const std::string kRows = " 1 0 0 0\n 0 1 0 0\n 0 0 1 0";

// A text that must be refused, with the exact message it must leave.
struct BadCase {
  std::string text;
  const char* err;
};

const BadCase kBad[] = {
    {"", "t.xfm is not an MNI transform file: its first line is not \"MNI Transform File\"."},
    {"MNI Transform\nTransform_Type = Linear;\n",
     "t.xfm is not an MNI transform file: its first line is not \"MNI Transform File\"."},
    {"% MNI Transform File\n", "t.xfm is not an MNI transform file: its first line is not \"MNI "
                               "Transform File\"."},
    {"MNI Transform File\nTransform_Type = Grid_Transform;\nDisplacement_Volume = x.mnc;\n",
     "t.xfm, line 2: the transform type is Grid_Transform; only Linear transforms are read."},
    {"MNI Transform File\nTransform_Type = Thin_Plate_Spline_Transform;\n",
     "t.xfm, line 2: the transform type is Thin_Plate_Spline_Transform; only Linear transforms "
     "are read."},
    {kHead + " 1 0 0 0\n 0 1 0 0\n 0 0 1;\n",
     "t.xfm, line 3: Linear_Transform needs 12 numbers (3 rows of 4), found 11."},
    {kHead + kRows + " 5;\n",
     "t.xfm, line 3: Linear_Transform needs 12 numbers (3 rows of 4), found 13."},
    {kHead + ";\n", "t.xfm, line 3: Linear_Transform needs 12 numbers (3 rows of 4), found 0."},
    {kHead + kRows + "\n", "t.xfm, line 6: Linear_Transform is not ended by \";\"."},
    {kHead + " 1 0 0 0\n 0 1 0 0\n 0 0 1,0 0;\n",
     "t.xfm, line 6: \"1,0\" in Linear_Transform is not a number."},
    {kHead + " 1 0 0 0\n 0 nan 0 0\n 0 0 1 0;\n",
     "t.xfm, line 5: the number nan in Linear_Transform is not finite."},
    {kHead + " 1 0 0 0\n 0 1 0 0\n 0 0 1 1e999;\n",
     "t.xfm, line 6: the number 1e999 in Linear_Transform is not finite."},
    {kHead + " 1 2 3 0\n 2 4 6 0\n 0 0 1 0;\n",
     "t.xfm: the matrix of Linear_Transform is singular."},
    {kHead + " 0 0 0 5\n 0 0 0 6\n 0 0 0 7;\n",
     "t.xfm: the matrix of Linear_Transform is singular."},
    {kHead + " 1 2 3 0\n 2 4 6.00000001 0\n 0 0 1 0;\n", // singular once in single precision

     "t.xfm: the matrix of Linear_Transform is singular."},
    {"MNI Transform File\nTransform_Type = Linear;\n", "t.xfm: no Linear_Transform is given."},
    {"MNI Transform File\n% nothing\n", "t.xfm: no Transform_Type is given."},
    {"MNI Transform File\nLinear_Transform =" + kRows + ";\n",
     "t.xfm, line 2: Linear_Transform comes before Transform_Type = Linear."},
    {kHead + kRows + ";\nTransform_Type = Linear;\nLinear_Transform =" + kRows + ";\n",
     "t.xfm, line 7: a second transform; only a single linear transform is read."},
    {kHead + kRows + ";\nInvert_Flag = True;\n",
     "t.xfm, line 7: unexpected \"Invert_Flag\"; expected Transform_Type or Linear_Transform."},
    {"MNI Transform File\nTransform_Type Linear;\n",
     "t.xfm, line 2: expected \"=\" after Transform_Type, found \"Linear\"."},
    {"MNI Transform File\nTransform_Type = Linear\nLinear_Transform =" + kRows + ";\n",
     "t.xfm, line 3: expected \";\" after the transform type, found \"Linear_Transform\"."},
    {"MNI Transform File\nTransform_Type =", "t.xfm, line 2: Transform_Type has no value."},
    {std::string("MNI Transform File\nTransform_Type = Li\0near;\n", 43),
     "t.xfm, line 2: the line contains a NUL character."},
};

TEST(MniXfm, Refusals) {
  for (const BadCase& c : kBad) {
    SCOPED_TRACE(c.text);
    // parse wraps the result, so a text that was wrongly accepted is still freed.
    EXPECT_FALSE(parse(c.text));
    EXPECT_STREQ(c.err, err_get_error());
  }
}

// Reading from disk puts the full path where "t.xfm" stood in parse messages.
TEST(MniXfm, ReadsAFileAndNamesOneItCannotRead) {
  testing_support::TempDir dir;
  const std::string path = dir.file("talairach.xfm");
  std::ofstream(path) << kHead << kRows << ";\n";
  err_clear_error();
  const Trans t{kiv_read_mni_xfm(path.c_str())};
  ASSERT_TRUE(t) << err_get_error();
  EXPECT_EQ(1.0f, t->rot[0][0]);

  std::ofstream(path) << kHead << kRows << "\n";
  EXPECT_FALSE(Trans{kiv_read_mni_xfm(path.c_str())});
  EXPECT_EQ(path + ", line 6: Linear_Transform is not ended by \";\".",
            std::string(err_get_error()));
  const std::string missing = dir.file("none.xfm");
  // A missing file fails when it is opened, and the message ends with the system's text for the
  // failure.
  EXPECT_FALSE(Trans{kiv_read_mni_xfm(missing.c_str())});
  EXPECT_EQ("Cannot open the MNI transform file " + missing + ": No such file or directory",
            std::string(err_get_error()));
}

TEST(MniXfm, ChainsFromSurfaceRas) {
  // This transform maps scanner (x, y, z) mm to (2x + 10, 20 - z, y + 30) mm.
  const Trans ras_mni = parse(kHead + " 2 0 0 10\n 0 0 -1 20\n 0 1 0 30;\n");
  ASSERT_TRUE(ras_mni);
  const float id[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  const float c_ras[3] = {0.001f, 0.002f, 0.003f};
  // c_ras is in metres, which is 1, 2 and 3 mm.
  const Trans surf_ras{vesk_make_transform2(VESKV_COORD_MRI, VESKV_COORD_RAS, id, c_ras)};
  const Trans chain{kiv_surf_RAS_MNI_tal(surf_ras.get(), ras_mni.get())};
  ASSERT_TRUE(chain);
  EXPECT_EQ(VESKV_COORD_MRI, chain->from);
  EXPECT_EQ(VESKV_COORD_MNI_TAL, chain->to);
  // Surface RAS (0.005, 0, 0) m is scanner (6, 2, 3) mm, MNI (22, 17, 32) mm.
  float r[3] = {0.005f, 0, 0};
  vesk_coord_trans(r, chain.get(), 1);
  EXPECT_NEAR(0.022f, r[0], 1e-7);
  EXPECT_NEAR(0.017f, r[1], 1e-7);
  EXPECT_NEAR(0.032f, r[2], 1e-7);

  err_clear_error();
  // The arguments are swapped on purpose: RAS to MNI followed by MRI to RAS does not chain.
  EXPECT_FALSE(Trans{kiv_surf_RAS_MNI_tal(ras_mni.get(), surf_ras.get())});
  EXPECT_STREQ("Cannot chain the transformations RAS (non-zero origin) -> MNI Talairach and MRI "
               "(surface RAS) -> RAS (non-zero origin) into surface RAS -> MNI Talairach.",
               err_get_error());
}

} // namespace
