// The command line: what each option sets, and the words refused.
#include "kiv_source_space_to_nifti/to_nifti_args.h"

#include <gtest/gtest.h>

#include "err/errors.h"

namespace {

// Each case starts from the required --src and --out and adds its own words; the expected fields
// are what request() must report after the words are applied left to right.
TEST(ToNiftiArgs, Settings) {
  struct Case {
    std::vector<std::string> args;
    // The expected choice of point positions and of values, compared with the KIV_NIFTI_
    // constants.
    int at, values;
    // The expected file name; it is only checked when values is KIV_NIFTI_VALUES_GIVEN, because
    // request() is expected to give null otherwise.
    const char* valuesname;
    // empty_nan is 1 only after "--empty nan", and space 0 means the first volume source space.
    int empty_nan, space;
  };
  // The cases show which words are keywords: "./inuse" is a file although it ends in a keyword,
  // and a keyword after a file ("--values a.txt --values inuse") switches back to the keyword.
  const Case cases[] = {
      {{}, KIV_NIFTI_AT_GRID, KIV_NIFTI_VALUES_INUSE, "", 0, 0},
      {{"--at", "mri", "--values", "index", "--space", "2"},
       KIV_NIFTI_AT_MRI,
       KIV_NIFTI_VALUES_INDEX,
       "",
       0,
       2},
      // Any word other than the keywords names a file; the last --values wins.
      {{"--values", "index", "--values", "stat.txt", "--empty", "nan", "--at", "grid"},
       KIV_NIFTI_AT_GRID,
       KIV_NIFTI_VALUES_GIVEN,
       "stat.txt",
       1,
       0},
      {{"--values", "./inuse", "--empty", "0"},
       KIV_NIFTI_AT_GRID,
       KIV_NIFTI_VALUES_GIVEN,
       "./inuse",
       0,
       0},
      {{"--values", "a.txt", "--values", "inuse"},
       KIV_NIFTI_AT_GRID,
       KIV_NIFTI_VALUES_INUSE,
       "",
       0,
       0},
  };
  for (const Case& c : cases) {
    // Every case here must run, so the two required options come first and the case's words follow
    // them.
    std::vector<std::string> args = {"--src", "a.vsk", "--out", "b.nii.gz"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Names the argument list in any failure message, so a failing case can be told from the
    // others.
    SCOPED_TRACE(::testing::PrintToString(args));
    ToNiftiSettings s;
    err_clear_error();
    // The pending error is printed on failure, so a wrong refusal shows its reason.
    ASSERT_EQ(ToNiftiArgs::Run, parse_to_nifti_args(args, s)) << err_get_error();
    const kivNiftiExport e = s.request();
    EXPECT_STREQ("a.vsk", e.srcname);
    EXPECT_STREQ("b.nii.gz", e.outname);
    EXPECT_EQ(c.at, e.at);
    EXPECT_EQ(c.values, e.values);
    // A stale file name from an earlier --values must not reach the request once a keyword has
    // replaced it.
    EXPECT_STREQ(c.values == KIV_NIFTI_VALUES_GIVEN ? c.valuesname : nullptr, e.valuesname);
    EXPECT_EQ(c.empty_nan, e.empty_nan);
    EXPECT_EQ(c.space, e.space);
  }
}

// Unknown words do not stop the parse; they are only refused after the whole list is read, so a
// later --help or --version still decides the outcome.
TEST(ToNiftiArgs, HelpAndVersionWinOverEverythingAfterThemAndUnknownWordsBefore) {
  ToNiftiSettings s;
  // The dangling --at after --version is never read, so it does not fail for lack of a value.
  EXPECT_EQ(ToNiftiArgs::Help, parse_to_nifti_args({"--help", "--bogus"}, s));
  EXPECT_EQ(ToNiftiArgs::Version, parse_to_nifti_args({"--version", "--at"}, s));
  EXPECT_EQ(ToNiftiArgs::Help, parse_to_nifti_args({"--bogus", "--help"}, s));
  EXPECT_EQ(ToNiftiArgs::Version, parse_to_nifti_args({"--bogus", "--version"}, s));
  // An option that fails before them ends the run first.
  EXPECT_EQ(ToNiftiArgs::Failed, parse_to_nifti_args({"--at", "x", "--version"}, s));
}

// The expected text is the whole pending error after a refused parse.
TEST(ToNiftiArgs, Refusals) {
  struct Case {
    std::vector<std::string> args;
    const char* err;
  };
  // The --empty check is made against the final settings: in the second --empty case the earlier
  // file is forgotten by "--values index", so "nan" is refused.
  const Case cases[] = {
      {{"--out", "b.nii"}, "--src is required (see --help)."},
      {{"--src", "a.vsk"}, "--out is required (see --help)."},
      {{"--bogus"}, "Unrecognized argument : --bogus"},
      {{"--values"}, "--values: argument required."},
      {{"--at", "voxels"}, "--at takes grid or mri : voxels"},
      {{"--empty", "zero"}, "--empty takes 0 or nan : zero"},
      {{"--empty", "nan"}, "--empty applies to values from a file (--values FILE) only."},
      {{"--values", "s.txt", "--empty", "nan", "--values", "index"},
       "--empty applies to values from a file (--values FILE) only."},
      {{"--space", "0"}, "--space takes the number of a source space in the file, from 1 : 0"},
      {{"--space", "1.5"}, "--space takes the number of a source space in the file, from 1 : 1.5"},
      {{"--space", ""}, "--space takes the number of a source space in the file, from 1 : "},
      // Only whole words of digits name a space, although numbers elsewhere
      // may carry text after them.
      {{"--space", "2x"}, "--space takes the number of a source space in the file, from 1 : 2x"},
      {{"--space", "1e0"}, "--space takes the number of a source space in the file, from 1 : 1e0"},
      {{"--space", "1000001"},
       "--space takes the number of a source space in the file, from 1 : 1000001"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    // Cases about a missing --src or --out must not get both added, or they would run; every other
    // case gets them so that only its own words fail.
    if (std::string(c.err).find("required (see") == std::string::npos)
      args.insert(args.begin(), {"--src", "a.vsk", "--out", "b.nii"});
    SCOPED_TRACE(::testing::PrintToString(args));
    ToNiftiSettings s;
    err_clear_error();
    // rfind(prefix, 0) == 0 tests whether the message starts with "Unrecognized", which marks the
    // one case expected to end as Unknown.
    const bool unknown = std::string(c.err).rfind("Unrecognized", 0) == 0;
    EXPECT_EQ(unknown ? ToNiftiArgs::Unknown : ToNiftiArgs::Failed, parse_to_nifti_args(args, s));
    EXPECT_STREQ(c.err, err_get_error());
  }
}

} // namespace

TEST(ToNiftiArgs, Frame) {
  const std::vector<std::string> base = {"--src", "a.vsk", "--out", "b.nii"};
  const struct {
    std::vector<std::string> words;
    // Each case sets frame to a KIV_NIFTI_FRAME_ value or to -1, which stands for a refused word.
    int frame; // -1: refused
  } cases[] = {{{}, KIV_NIFTI_FRAME_NATIVE},
               {{"--frame", "mni"}, KIV_NIFTI_FRAME_MNI},
               {{"--frame", "mni", "--frame", "native"}, KIV_NIFTI_FRAME_NATIVE},
               {{"--frame", "MNI"}, -1},
               {{"--frame", "scanner"}, -1}};
  for (const auto& c : cases) {
    std::vector<std::string> args = base;
    args.insert(args.end(), c.words.begin(), c.words.end());
    SCOPED_TRACE(::testing::PrintToString(args));
    ToNiftiSettings s;
    err_clear_error();
    if (c.frame < 0) {
      EXPECT_EQ(ToNiftiArgs::Failed, parse_to_nifti_args(args, s));
      // The message ends with the refused word, which is the last word of the case; the words are
      // matched case by case, so "MNI" is refused.
      EXPECT_EQ("--frame takes native or mni : " + c.words.back(), err_get_error());
    } else {
      ASSERT_EQ(ToNiftiArgs::Run, parse_to_nifti_args(args, s)) << err_get_error();
      // The last --frame given wins, as with the other options.
      EXPECT_EQ(c.frame, s.request().frame);
    }
  }
}
