// The command line: what each option sets, and the words refused.
#include "kiv_plot_source_space/plot_args.h"

#include <gtest/gtest.h>

#include "err/errors.h"

namespace {

TEST(PlotArgs, Settings) {
  PlotSettings s;
  ASSERT_EQ(PlotArgs::Run,
            parse_plot_args({"--src", "a.vsk", "--out", "p.svg", "--mri", "t1.vxz", "--surf",
                             "lh.white", "--slices", "4", "--interp", "nearest"},
                            s));
  EXPECT_EQ("a.vsk", s.srcname);
  EXPECT_EQ("p.svg", s.outname);
  EXPECT_EQ("t1.vxz", s.mriname);
  EXPECT_EQ("lh.white", s.surfname);
  EXPECT_EQ("", s.bemname);
  EXPECT_FALSE(s.sphere);
  EXPECT_EQ(4, s.nslices);
  EXPECT_EQ(Resampling::Nearest, s.resampling);

  // The last surface option wins; --origin and --rad ask for the sphere.
  PlotSettings t;
  ASSERT_EQ(PlotArgs::Run, parse_plot_args({"--bem", "b.vsk", "--origin", "1:-2:3.5", "--rad", "70",
                                            "--src", "a", "--out", "p.png", "--no-mri"},
                                           t));
  EXPECT_EQ("", t.bemname);
  EXPECT_TRUE(t.sphere);
  EXPECT_TRUE(t.no_mri);
  EXPECT_FLOAT_EQ(0.001f, t.r0[0]);
  EXPECT_FLOAT_EQ(-0.002f, t.r0[1]);
  EXPECT_FLOAT_EQ(0.0035f, t.r0[2]);
  EXPECT_FLOAT_EQ(0.07f, t.rad);
  EXPECT_EQ(kDefaultSlices, t.nslices);
  EXPECT_EQ(Resampling::Trilinear, t.resampling);
}

TEST(PlotArgs, HelpAndVersionWinOverEverythingAfterThem) {
  PlotSettings s;
  EXPECT_EQ(PlotArgs::Help, parse_plot_args({"--help", "--bogus"}, s));
  EXPECT_EQ(PlotArgs::Version, parse_plot_args({"--version"}, s));
}

TEST(PlotArgs, Refusals) {
  struct Case {
    std::vector<std::string> args;
    const char* err;
  };
  const std::vector<std::string> tail = {"--src", "a.vsk", "--out", "p.png"};
  const Case cases[] = {
      {{"--out", "p.png"}, "--src is required (see --help)."},
      {{"--src", "a.vsk"}, "--out is required (see --help)."},
      {{"--bogus"}, "Unrecognized argument : --bogus"},
      {{"--src"}, "--src: argument required."},
      {{"--slices", "0"}, "The number of slices must be a whole number from 1 to 50 : 0"},
      {{"--slices", "51"}, "The number of slices must be a whole number from 1 to 50 : 51"},
      {{"--slices", "2.5"}, "The number of slices must be a whole number from 1 to 50 : 2.5"},
      {{"--slices", "3x"}, "The number of slices must be a whole number from 1 to 50 : 3x"},
      {{"--rad", "-5"}, "The radius must be a positive number of millimetres : -5"},
      {{"--rad", "nan"}, "The radius must be a positive number of millimetres : nan"},
      {{"--origin", "1:2"}, "Could not interpret the origin : 1:2"},
      {{"--origin", "1:2:inf"}, "Could not interpret the origin : 1:2:inf"},
      {{"--origin", "1:2:3:4"}, "Could not interpret the origin : 1:2:3:4"},
      {{"--interp", "cubic"}, "Unknown resampling (nearest or trilinear) : cubic"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    if (std::string(c.err).find("required (see") == std::string::npos)
      args.insert(args.begin(), tail.begin(), tail.end());
    SCOPED_TRACE(::testing::PrintToString(args));
    PlotSettings s;
    err_clear_error();
    EXPECT_EQ(PlotArgs::Failed, parse_plot_args(args, s));
    EXPECT_STREQ(c.err, err_get_error());
  }
}

} // namespace
