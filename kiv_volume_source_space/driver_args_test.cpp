// Option parsing and the recorded command line, called directly.
#include "kiv_volume_source_space/driver_args.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "err/errors.h"
#include "kiv/misc.h"

namespace {

// Keeps the settings, the outcome and the words check_args left behind, so a test can check all
// three after one parse.
struct Parsed {
  DriverSettings s;
  ArgsOutcome outcome;
  std::vector<std::string> left; // unrecognised words, in order
};

// Parses `words` as the arguments after the program name.
Parsed parse(const std::vector<const char*>& words) {
  Parsed p;
  // The recorded line is seeded with a program name, so each option recorded appears after "prog
  // ".
  p.s.command.reset(kiv_strdup("prog"));
  // This is a copy because check_args erases the words it applies.
  std::vector<const char*> args = words;
  // The pending error is cleared so a test sees only what this parse set.
  err_clear_error();
  p.outcome = check_args(args, p.s);
  for (const char* a : args)
    p.left.emplace_back(a);
  return p;
}

// A null name becomes "(null)" so EXPECT_EQ compares strings and the expected values can say
// "(null)".
std::string str(const Malloced<char>& s) { return s ? s.get() : "(null)"; }

} // namespace

TEST(DriverArgs, BuildCommandLine) {
  struct Case {
    const char* old; // null: start from nothing
    const char* item;
    const char* result;
  };
  // The null results come from a null old with a null or empty item: there is nothing to start
  // from and nothing to add. Spaces inside items are kept as they are.
  const Case cases[] = {
      {nullptr, "prog", "prog"}, {"prog", "--grid", "prog --grid"}, {"prog", "", "prog"},
      {"prog", nullptr, "prog"}, {nullptr, nullptr, nullptr},       {nullptr, "", nullptr},
      {"a b", "c d", "a b c d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.old ? c.old : "(null)") + " + " + (c.item ? c.item : "(null)"));
    Malloced<char> line{build_command_line(kiv_strdup(c.old), c.item)};
    if (c.result) {
      ASSERT_NE(nullptr, line);
      EXPECT_STREQ(c.result, line.get());
    } else {
      EXPECT_EQ(nullptr, line);
    }
  }
}

TEST(DriverArgs, DefaultsWithoutOptions) {
  const Parsed p = parse({});
  EXPECT_EQ(ArgsOutcome::Run, p.outcome);
  // The defaults are in metres: a 90 mm radius, a 5 mm grid and a 5 mm minimum distance.
  EXPECT_EQ(0.09f, p.s.rad);
  EXPECT_EQ(0.005f, p.s.grid);
  EXPECT_EQ(0.005f, p.s.mindist);
  EXPECT_EQ(0.0f, p.s.exclude);
  EXPECT_EQ(1, p.s.pos_mm);
  EXPECT_EQ(0, p.s.pos_head);
  EXPECT_EQ(0, p.s.write_all);
  EXPECT_STREQ("prog", p.s.command.get());
}

TEST(DriverArgs, RecordsRecognisedOptionsInOrderAndLeavesTheRest) {
  // "stray" and "-v" are not options and stay behind. "out dir/x.vsk" is recorded as it is,
  // without quoting.
  const Parsed p =
      parse({"stray", "--grid", "7", "--all", "--src", "out dir/x.vsk", "-v", "--mri", "m"});
  ASSERT_EQ(ArgsOutcome::Run, p.outcome);
  EXPECT_STREQ("prog --grid 7 --all --src out dir/x.vsk --mri m", p.s.command.get());
  EXPECT_EQ((std::vector<std::string>{"stray", "-v"}), p.left);
}

TEST(DriverArgs, ValuesInMillimetresAreKeptInMetres) {
  // Each value is in millimetres and is kept in metres: 10 gives 0.010, and 30.5 gives 0.0305.
  const Parsed p = parse({"--origin", "10:-20:30.5", "--rad", "70", "--grid", "7", "--mindist",
                          "2.5", "--exclude", "20"});
  ASSERT_EQ(ArgsOutcome::Run, p.outcome);
  EXPECT_FLOAT_EQ(0.010f, p.s.r0[0]);
  EXPECT_FLOAT_EQ(-0.020f, p.s.r0[1]);
  EXPECT_FLOAT_EQ(0.0305f, p.s.r0[2]);
  EXPECT_FLOAT_EQ(0.070f, p.s.rad);
  EXPECT_FLOAT_EQ(0.007f, p.s.grid);
  EXPECT_FLOAT_EQ(0.0025f, p.s.mindist);
  EXPECT_FLOAT_EQ(0.020f, p.s.exclude);
}

TEST(DriverArgs, NonPositiveDistancesBecomeZero) {
  // Negative and zero distances are kept as 0 at parse time; a zero grid is refused later, when
  // the source space is made.
  const Parsed p = parse({"--grid", "-3", "--mindist", "0", "--exclude", "-1e3"});
  ASSERT_EQ(ArgsOutcome::Run, p.outcome);
  EXPECT_EQ(0.0f, p.s.grid);
  EXPECT_EQ(0.0f, p.s.mindist);
  EXPECT_EQ(0.0f, p.s.exclude);
}

// The tool takes what "%f" reads to a finite number, the rest of the word
// ignored; the picture program refuses some of these words, the tool never
// did.
TEST(DriverArgs, NumbersAreReadAsPercentF) {
  struct Case {
    const char* option;
    const char* word;
    float metres; // negative: refused
  };
  // Traced through read_values: "5mm" reads 5 and gives 0.005, "0x10" reads 16, and "1e" reads 1.
  // "1e-300" becomes 0 as a grid but is refused as a radius. "mm5" reads nothing, and "1 :2:3"
  // does not split into three numbers.
  const Case cases[] = {
      {"--grid", "5mm", 0.005f},       {"--grid", " 7", 0.007f},   {"--grid", "0x10", 0.016f},
      {"--grid", "1e-300", 0.0f},      {"--grid", "1e", 0.001f},   {"--grid", "1e300", -1},
      {"--grid", "nan", -1},           {"--grid", "infin", -1},    {"--grid", "mm5", -1},
      {"--rad", "70mm", 0.070f},       {"--rad", "1e-300", -1},    {"--rad", "inf", -1},
      {"--origin", "1:2:3:4", 0.003f}, {"--origin", "1 :2:3", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.option) + " " + c.word);
    const Parsed p = parse({c.option, c.word});
    if (c.metres < 0) {
      EXPECT_EQ(ArgsOutcome::Failed, p.outcome);
      continue;
    }
    ASSERT_EQ(ArgsOutcome::Run, p.outcome) << err_get_error();
    const std::string o = c.option;
    // This picks the field the option sets; for --origin it checks the third coordinate.
    EXPECT_FLOAT_EQ(c.metres, o == "--grid" ? p.s.grid : o == "--rad" ? p.s.rad : p.s.r0[2]);
  }
}

TEST(DriverArgs, FlagsAndNames) {
  const Parsed p =
      parse({"--meters", "--head", "--all", "--src", "o", "--mri", "m", "--mni-xfm", "auto"});
  ASSERT_EQ(ArgsOutcome::Run, p.outcome);
  EXPECT_EQ(0, p.s.pos_mm);
  EXPECT_EQ(1, p.s.pos_head);
  EXPECT_EQ(1, p.s.write_all);
  EXPECT_EQ("o", str(p.s.srcname));
  EXPECT_EQ("m", str(p.s.mriname));
  // "auto" reaches the request as text; this parse does nothing else with it.
  EXPECT_STREQ("auto", build_request(p.s).mni_xfm);
}

TEST(DriverArgs, LabelOptionsReachTheRequest) {
  const Parsed p = parse({"--seg", "aseg.nii.gz", "--labels", "17,Left-Amygdala", "--lut", "t.txt",
                          "--bem", "b", "--src", "o"});
  ASSERT_EQ(ArgsOutcome::Run, p.outcome);
  EXPECT_EQ("prog --seg aseg.nii.gz --labels 17,Left-Amygdala --lut t.txt --bem b --src o",
            str(p.s.command));
  const kivBuildRequest run = build_request(p.s);
  EXPECT_STREQ("aseg.nii.gz", run.segname);
  EXPECT_STREQ("17,Left-Amygdala", run.labels);
  EXPECT_STREQ("t.txt", run.lutname);
}

TEST(DriverArgs, LaterBoundaryOptionsForgetEarlierOnes) {
  struct Case {
    std::vector<const char*> words;
    const char *bem, *surf, *pos, *mri;
  };
  // A later --bem or --surf replaces the other. --pos clears both and the MRI, and anything given
  // after --pos is set again.
  const Case cases[] = {
      {{"--bem", "a", "--surf", "b"}, "(null)", "b", "(null)", "(null)"},
      {{"--surf", "b", "--bem", "a"}, "a", "(null)", "(null)", "(null)"},
      {{"--bem", "a", "--mri", "m", "--pos", "p"}, "(null)", "(null)", "p", "(null)"},
      {{"--surf", "b", "--pos", "p"}, "(null)", "(null)", "p", "(null)"},
      {{"--pos", "p", "--bem", "a", "--mri", "m"}, "a", "(null)", "p", "m"},
      {{"--bem", "a", "--bem", "c"}, "c", "(null)", "(null)", "(null)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    const Parsed p = parse(c.words);
    ASSERT_EQ(ArgsOutcome::Run, p.outcome);
    EXPECT_EQ(c.bem, str(p.s.bemname));
    EXPECT_EQ(c.surf, str(p.s.surfname));
    EXPECT_EQ(c.pos, str(p.s.posname));
    EXPECT_EQ(c.mri, str(p.s.mriname));
  }
}

TEST(DriverArgs, WordAfterAnOptionIsAlwaysItsArgument) {
  // Each option takes the next word whatever it looks like: --src takes "--grid" and --bem takes
  // "--all". So write_all stays 0 and no words are left over.
  const Parsed p = parse({"--src", "--grid", "--bem", "--all"});
  ASSERT_EQ(ArgsOutcome::Run, p.outcome);
  EXPECT_EQ("--grid", str(p.s.srcname));
  EXPECT_EQ("--all", str(p.s.bemname));
  EXPECT_EQ(0, p.s.write_all);
  EXPECT_TRUE(p.left.empty());
}

TEST(DriverArgs, VersionAndHelpStopProcessing) {
  // The dangling --rad after --version is never examined, so it does not fail for lack of a value.
  const Parsed v = parse({"--grid", "7", "--version", "--grid", "9", "--rad"});
  EXPECT_EQ(ArgsOutcome::Version, v.outcome);
  EXPECT_FLOAT_EQ(0.007f, v.s.grid); // before: applied; after: never looked at
  const Parsed h = parse({"--rad", "50", "--help", "--rad", "abc"});
  EXPECT_EQ(ArgsOutcome::Help, h.outcome);
  EXPECT_FLOAT_EQ(0.050f, h.s.rad);
  // A failing option before --version decides the outcome, because parsing stops at the first
  // failure.
  const Parsed f = parse({"--rad", "0", "--version"});
  EXPECT_EQ(ArgsOutcome::Failed, f.outcome);
  EXPECT_STREQ("Radius must be positive", err_get_error());
}

TEST(DriverArgs, FailureStopsAtTheFirstBadOption) {
  // "1:2" gives only two of the three coordinates, so parsing stops there; the later --grid 9 and
  // the bad --rad 0 are never applied.
  const Parsed p = parse({"--grid", "7", "--origin", "1:2", "--grid", "9", "--rad", "0"});
  EXPECT_EQ(ArgsOutcome::Failed, p.outcome);
  EXPECT_STREQ("Could not interpret the origin.", err_get_error());
  EXPECT_FLOAT_EQ(0.007f, p.s.grid);
  EXPECT_EQ(0.0f, p.s.r0[0]); // a failed option changes nothing
}

TEST(DriverArgs, RequestTakesTheRoadOfThePositionFileFirst) {
  struct Case {
    std::vector<const char*> words;
    const char* posname; // the road's one file; null: none
    const char* bemname;
    const char* surfname;
    int writes_all;
  };
  // In these cases the request writes all points with --all, --pos or --mri. The road follows
  // build_request's order: the position file, then BEM, then surface.
  const Case cases[] = {
      {{}, nullptr, nullptr, nullptr, 0},
      {{"--all"}, nullptr, nullptr, nullptr, 1},
      {{"--bem", "a"}, nullptr, "a", nullptr, 0},
      {{"--surf", "b"}, nullptr, nullptr, "b", 0},
      {{"--bem", "a", "--mri", "m"}, nullptr, "a", nullptr, 1},
      {{"--pos", "p"}, "p", nullptr, nullptr, 1},
      // The banner shows the BEM file, the road is still the discrete one.
      {{"--pos", "p", "--bem", "a"}, "p", nullptr, nullptr, 1},
      {{"--pos", "p", "--surf", "b", "--mri", "m"}, "p", nullptr, nullptr, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    const Parsed p = parse(c.words);
    ASSERT_EQ(ArgsOutcome::Run, p.outcome);
    const kivBuildRequest run = build_request(p.s);
    EXPECT_STREQ(c.posname, run.posname);
    EXPECT_STREQ(c.bemname, run.bemname);
    EXPECT_STREQ(c.surfname, run.surfname);
    // build_request never sets positions, so only a position file can supply them.
    EXPECT_EQ(nullptr, run.positions);
    EXPECT_EQ(c.writes_all, kiv_build_writes_all(&run));
    EXPECT_EQ(p.s.mriname.get(), run.mriname);
    EXPECT_EQ(p.s.command.get(), run.command);
  }
}

// The grid check is made before any file is read, and only where a grid is laid out. With --pos a
// negative grid passes, and the run then fails on the missing file.
TEST(DriverArgs, AGridIsRefusedOnlyOnVolumeRoadsBeforeAnyReading) {
  struct Case {
    std::vector<const char*> words;
    bool refused;
  };
  // The files do not exist: a run that is not refused fails on reading them.
  const Case cases[] = {
      {{"--grid", "0"}, true},
      {{"--bem", "a", "--grid", "-3"}, true},
      {{"--surf", "b", "--grid", "0.001"}, false},
      {{"--pos", "p", "--grid", "-3"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    const Parsed p = parse(c.words);
    ASSERT_EQ(ArgsOutcome::Run, p.outcome);
    err_clear_error();
    const kivBuildRequest run = build_request(p.s);
    // Stderr is captured to show that a refused grid prints nothing, because the refusal comes
    // before any reading.
    testing::internal::CaptureStderr();
    kivSourceSpace* made = kiv_make_source_space(&run);
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(nullptr, made);
    ASSERT_NE(nullptr, err_get_error());
    // A run that is not refused still fails, but on its missing files, so its message differs.
    EXPECT_EQ(c.refused, std::string("Grid spacing must be positive") == err_get_error());
    if (c.refused) {
      EXPECT_EQ("", printed);
    }
  }
}

// The measure of the distance limit: the last word given wins, an unknown
// one stops the parse with its message, and the request carries it.
TEST(DriverArgs, MindistToChoosesTheMeasure) {
  struct Case {
    std::vector<const char*> words;
    int mindist_to; // -1: refused
  };
  // Only the exact lowercase words are taken; "Surface", an empty word and "vertex" are refused
  // with the word in the message.
  const Case cases[] = {
      {{}, KIV_MINDIST_TO_VERTICES},
      {{"--mindist-to", "surface"}, KIV_MINDIST_TO_SURFACE},
      {{"--mindist-to", "vertices"}, KIV_MINDIST_TO_VERTICES},
      {{"--mindist-to", "surface", "--mindist-to", "vertices"}, KIV_MINDIST_TO_VERTICES},
      {{"--mindist-to", "Surface"}, -1},
      {{"--mindist-to", ""}, -1},
      {{"--mindist-to", "vertex"}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    const Parsed p = parse(c.words);
    if (c.mindist_to < 0) {
      EXPECT_EQ(ArgsOutcome::Failed, p.outcome);
      EXPECT_EQ(std::string("The distance limit is measured to vertices or surface, not ") +
                    c.words.back(),
                err_get_error());
      continue;
    }
    ASSERT_EQ(ArgsOutcome::Run, p.outcome);
    EXPECT_EQ(c.mindist_to, build_request(p.s).mindist_to);
  }
  // A lone --mindist-to fails for lack of its value before any word is read.
  const Parsed last = parse({"--mindist-to"});
  EXPECT_EQ(ArgsOutcome::Failed, last.outcome);
  EXPECT_STREQ("--mindist-to: argument required.", err_get_error());
}

TEST(DriverArgs, TemplateGridAndBox) {
  const Parsed none = parse({});
  EXPECT_EQ(0, none.s.template_grid);
  // The default box in metres, which is -90:90:-126:90:-72:108 mm.
  const float brain[6] = {-0.090f, 0.090f, -0.126f, 0.090f, -0.072f, 0.108f};
  for (int c = 0; c < 6; ++c)
    EXPECT_EQ(brain[c], none.s.template_box[c]);

  // --template-grid takes no argument, so the next word is the --template-box option and its box.
  const Parsed p = parse({"--template-grid", "--template-box", "-80:80.5:-120:85:-60:100"});
  ASSERT_EQ(ArgsOutcome::Run, p.outcome);
  EXPECT_EQ(1, p.s.template_grid);
  const float want[6] = {-0.080f, 0.0805f, -0.120f, 0.085f, -0.060f, 0.100f};
  const kivBuildRequest r = build_request(p.s);
  EXPECT_EQ(1, r.template_grid);
  for (int c = 0; c < 6; ++c) {
    EXPECT_FLOAT_EQ(want[c], p.s.template_box[c]);
    EXPECT_EQ(p.s.template_box[c], r.template_box[c]);
  }
  EXPECT_STREQ("prog --template-grid --template-box -80:80.5:-120:85:-60:100", p.s.command.get());

  // The refused boxes: five numbers, a non-number, nan, a lower bound above its upper one, and
  // equal bounds (100:100), since each lower bound must be strictly below its upper one.
  const struct {
    const char* arg;
    const char* message;
  } bad[] = {
      {"-80:80:-120:85:-60", "Incomprehensible template box : -80:80:-120:85:-60"},
      {"-80:80:-120:85:-60:x", "Incomprehensible template box : -80:80:-120:85:-60:x"},
      {"-80:80:-120:nan:-60:100", "Incomprehensible template box : -80:80:-120:nan:-60:100"},
      {"80:-80:-120:85:-60:100", "The template box must have each lower bound below its upper "
                                 "one : 80:-80:-120:85:-60:100"},
      {"-80:80:-120:85:100:100", "The template box must have each lower bound below its upper "
                                 "one : -80:80:-120:85:100:100"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.arg);
    // Each bad box is parsed alone, and its whole word must appear after the colon in the message.
    const Parsed f = parse({"--template-box", b.arg});
    EXPECT_EQ(ArgsOutcome::Failed, f.outcome);
    EXPECT_STREQ(b.message, err_get_error());
  }
}
