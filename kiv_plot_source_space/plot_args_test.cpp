// The command line: what each option sets, and the words refused.
#include "kiv_plot_source_space/plot_args.h"

#include <gtest/gtest.h>

#include "err/errors.h"

namespace {

// The first run covers every option that is not about the surface, plus --surf; the second run
// checks the surface rules and the defaults of the options it omits.
TEST(PlotArgs, Settings) {
  kivPlotRequest s;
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
  kivPlotRequest t;
  // --bem comes first, and then --origin and --rad both ask for the sphere, which clears bemname;
  // --no-mri is given last to show that the option order does not matter.
  ASSERT_EQ(PlotArgs::Run, parse_plot_args({"--bem", "b.vsk", "--origin", "1:-2:3.5", "--rad", "70",
                                            "--src", "a", "--out", "p.png", "--no-mri"},
                                           t));
  EXPECT_EQ("", t.bemname);
  EXPECT_TRUE(t.sphere);
  EXPECT_TRUE(t.no_mri);
  // Millimetres on the command line are stored as metres: 1 mm becomes 0.001 and 70 mm becomes
  // 0.07.
  EXPECT_FLOAT_EQ(0.001f, t.r0[0]);
  EXPECT_FLOAT_EQ(-0.002f, t.r0[1]);
  EXPECT_FLOAT_EQ(0.0035f, t.r0[2]);
  EXPECT_FLOAT_EQ(0.07f, t.rad);
  // Neither --slices nor --interp was given, so the request keeps its defaults, kDefaultSlices and
  // trilinear.
  EXPECT_EQ(kDefaultSlices, t.nslices);
  EXPECT_EQ(Resampling::Trilinear, t.resampling);
}

TEST(PlotArgs, HelpAndVersionWinOverEverythingAfterThemAndUnknownWordsBefore) {
  kivPlotRequest s;
  EXPECT_EQ(PlotArgs::Help, parse_plot_args({"--help", "--bogus"}, s));
  EXPECT_EQ(PlotArgs::Version, parse_plot_args({"--version"}, s));
  // --bogus before --version is only remembered, and --version returns before the invalid
  // "--slices 0" after it is ever read.
  EXPECT_EQ(PlotArgs::Version, parse_plot_args({"--bogus", "--version", "--slices", "0"}, s));
  // An option that fails before them ends the run first, as in the tool.
  EXPECT_EQ(PlotArgs::Failed, parse_plot_args({"--slices", "0", "--version"}, s));
}

// Numbers read as the tool reads them: blanks before a number skipped, and
// anything after it (a unit) ignored.
TEST(PlotArgs, NumbersReadAsTheToolReadsThem) {
  // Each case holds one word for one option and the value expected back, in slices for --slices
  // and in millimetres for --rad and --origin.
  struct Case {
    const char* option;
    const char* word;
    float want; // slices, or millimetres
  };
  // Trailing text after a number is ignored ("5mm", "3x", and the fourth field of "1:2:3:4");
  // exponents are read ("1e1" is 10 slices); blanks are allowed before a number, including after a
  // colon.
  const Case cases[] = {
      {"--rad", "5mm", 5},
      {"--rad", " 70", 70},
      {"--rad", "1e3", 1000},
      {"--rad", "0.001", 0.001f},
      {"--rad", "1000000", 1e6f},
      {"--slices", "3x", 3},
      {"--slices", "1e1", 10},
      {"--slices", "50.0", 50},
      {"--origin", "1:2:3mm", 3},
      {"--origin", "1:2:3:4", 3},
      {"--origin", "1: 2: -1e6", -1e6f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.option) + " " + c.word);
    kivPlotRequest s;
    ASSERT_EQ(PlotArgs::Run, parse_plot_args({"--src", "a", "--out", "p.png", c.option, c.word}, s))
        << err_get_error();
    // Each value is converted to want's unit: --rad and the z of --origin are stored in metres and
    // multiplied by 1000, and nslices is converted to float.
    const float got = std::string(c.option) == "--slices" ? static_cast<float>(s.nslices)
                      : std::string(c.option) == "--rad"  ? s.rad * 1000
                                                          : s.r0[2] * 1000;
    EXPECT_FLOAT_EQ(c.want, got);
  }
}

TEST(PlotArgs, Refusals) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // tail supplies --src and --out so that each case fails for its own reason, not because they are
  // missing.
  const std::vector<std::string> tail = {"--src", "a.vsk", "--out", "p.png"};
  // Each refusal message is this fixed text followed by the word that was refused.
  const std::string rad =
      "The radius must be a decimal number of millimetres from 0.001 to 1000000 : ";
  const std::string origin =
      "The origin must be three decimal numbers x:y:z of millimetres from -1000000 to 1000000 : ";
  const std::string slices = "The number of slices must be a decimal whole number from 1 to 50 : ";
  // The range ends are checked from both sides (0.0009 and 1e7 for --rad, 0 and 51 for --slices).
  // Values a float cannot hold (1e300, 1e39, 1e-40), hexadecimal words and NaN are refused, as is
  // a blank before a colon ("1 :2:3").
  const Case cases[] = {
      {{"--out", "p.png"}, "--src is required (see --help)."},
      {{"--src", "a.vsk"}, "--out is required (see --help)."},
      {{"--bogus"}, "Unrecognized argument : --bogus"},
      {{"--src"}, "--src: argument required."},
      {{"--slices", "0"}, slices + "0"},
      {{"--slices", "51"}, slices + "51"},
      {{"--slices", "2.5"}, slices + "2.5"},
      {{"--slices", "x3"}, slices + "x3"},
      {{"--slices", "0x10"}, slices + "0x10"},
      {{"--slices", "1e300"}, slices + "1e300"},
      {{"--slices", "nan"}, slices + "nan"},
      {{"--rad", "-5"}, rad + "-5"},
      {{"--rad", "0"}, rad + "0"},
      {{"--rad", "nan"}, rad + "nan"},
      {{"--rad", "inf"}, rad + "inf"},
      {{"--rad", "1e300"}, rad + "1e300"}, // a float holds no such number
      {{"--rad", "1e39"}, rad + "1e39"},
      {{"--rad", "1e-300"}, rad + "1e-300"}, // would be 0
      {{"--rad", "1e-40"}, rad + "1e-40"},   // would lose its digits
      {{"--rad", "0x10"}, rad + "0x10"},
      {{"--rad", "1e7"}, rad + "1e7"},
      {{"--rad", "0.0009"}, rad + "0.0009"},
      {{"--rad", "mm"}, rad + "mm"},
      {{"--origin", "1:2"}, origin + "1:2"},
      {{"--origin", "1:2:inf"}, origin + "1:2:inf"},
      {{"--origin", "1e300:0:0"}, origin + "1e300:0:0"},
      {{"--origin", "0:1e-300:0"}, origin + "0:1e-300:0"},
      {{"--origin", "0x1:0:0"}, origin + "0x1:0:0"},
      {{"--origin", "0:0:-2e6"}, origin + "0:0:-2e6"},
      {{"--origin", "1 :2:3"}, origin + "1 :2:3"},
      {{"--interp", "cubic"}, "Unknown resampling (nearest or trilinear) : cubic"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    // The two cases whose message says "required (see" test a missing --src or --out, so they must
    // run without tail.
    if (c.err.find("required (see") == std::string::npos)
      args.insert(args.begin(), tail.begin(), tail.end());
    SCOPED_TRACE(::testing::PrintToString(args));
    kivPlotRequest s;
    // The error is cleared first, so a message left by an earlier case cannot make this comparison
    // pass.
    err_clear_error();
    EXPECT_EQ(PlotArgs::Failed, parse_plot_args(args, s));
    EXPECT_EQ(c.err, err_get_error());
  }
}

} // namespace
