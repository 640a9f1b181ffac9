// The command line of the built tool: exit status, the whole text on stderr
// and an empty stdout.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/source_space_files.h"
#include "tests/support/support.h"
#include "vesk/vesk_types.h"

using testing_support::file_exists;
using testing_support::run_tool;
using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::tool_path;
using Args = std::vector<std::string>;

namespace {

// Default values that the usage text prints. Each string is exactly what the tool prints, padding
// included (a grid of 5 shows as "   5.0"). Tests override a field when options given before the
// usage is printed change the shown default.
struct UsageDefaults {
  const char* origin = "0.0:0.0:0.0";
  const char* rad = "90.0";
  const char* grid = "   5.0";
  const char* mindist = "   5.0";
};

// Builds the full usage text expected on stderr, compared byte for byte, so any change to the
// tool's usage must be made here too. `name` is argv[0] as passed, directory included.
std::string usage_text(const std::string& name, const UsageDefaults& d = {}) {
  return "usage: " + name +
         " [options]\n"
         "Create a volume source space.\n"
         "\t--bem name        The BEM file file specifying the inner skull surface.\n"
         "\t--surf name       A Brellix surface file specifying the boundary of the source "
         "volume.\n"
         "\t                  In the absense of one of the above, a spherical source space will "
         "be created.\n"
         "\t--origin x:y:z/mm use a sphere with this origin given MRI coordinates\n"
         "\t                  (default = " +
         d.origin +
         " mm)\n"
         "\t--rad rad/mm      use a sphere with this radius (default = " +
         d.rad +
         " mm)\n"
         "\t--grid    dist/mm Source space grid spacing (default = " +
         d.grid +
         " mm).\n"
         "\t--mindist dist/mm Exclude points which are closer than this distance from the "
         "bounding surface  (default = " +
         d.mindist +
         " mm).\n"
         "\t--mindist-to what What --mindist is measured to: vertices, the nearest vertex of "
         "the surface\n"
         "\t                  (the default), or surface, the nearest point of its triangles.\n"
         "\t--exclude dist/mm Exclude points which are closer than this distance from the center "
         "of mass of the bounding surface.\n"
         "\t--mri name        MRI volume (vxm, vxz, nii or nii.gz) to create the interpolation "
         "matrix.\n"
         "\t--mni-xfm file    Linear MNI transform of the subject (talairach.xfm: scanner RAS -> "
         "MNI), kept in the\n"
         "\t                  source space; auto takes the one that the --mri volume (vxm or vxz) "
         "names.\n"
         "\t--template-grid   Lay the grid out in MNI space (needs --mni-xfm): the same grid "
         "for every subject,\n"
         "\t                  its points stored in this subject's MRI coordinates.\n"
         "\t--template-box box MNI box x0:x1:y0:y1:z0:z1 (mm) that the template grid covers\n"
         "\t                  (default = -90:90:-126:90:-72:108 mm)\n"
         "\t--pos name        Make a source space with these source locations (given in MRI "
         "coordinates)\n"
         "\t                  With this option, all of the previous options will be ignored\n"
         "\t--meters          coordinates specified in meters instead of millimeters in the "
         "above file\n"
         "\t--head            coordinates are specified in head instead of MRI coordinates\n"
         "\t--all             Write all vertices into the output file instead of the used ones "
         "only.\n"
         "\t--seg name        Segmentation volume (vxm, vxz, nii or nii.gz) holding integer "
         "labels.\n"
         "\t--labels list     Keep only the points whose --seg voxel holds one of these labels:\n"
         "\t                  numbers, or names of the --lut table, comma-separated. Without "
         "--bem\n"
         "\t                  and --surf the grid covers the labels' extent, with no inside "
         "test.\n"
         "\t--lut name        Label table naming the labels: lines of id name r g b a.\n"
         "\t--src name        The output source space file.\n"
         "\t--help            print this info.\n"
         "\t--version         print version info.\n\n";
}

// The tool's own version line (its build date and time are not known here).
const std::string& version_line() {
  // The build date and time are unknown here, so the tool's own --version output is taken as the
  // expected line. It is computed once, on first use, and reused by every later call.
  // VersionLineFormat checks its shape separately.
  static const std::string line = run_tool({"--version"}).err;
  return line;
}

// Mirrors print_banner: a blank line, the version line, a blank line, the road's lines and a
// closing newline. For lines "X\n" the result ends in "X\n\n".
std::string banner(const std::string& lines) { return "\n" + version_line() + "\n" + lines + "\n"; }

// The command line recorded in the file's environment block; empty when none.
std::string recorded_command_line(const std::string& path) {
  // The whole file is read so that the tag's data can be sliced out by offset. Only the first
  // VESK_COMMAND_LINE entry is used.
  const std::vector<unsigned char> bytes = testing_support::read_bytes(path);
  for (const veskDirEntry& e : testing_support::scan_tags(path)) {
    if (e.kind != VESK_COMMAND_LINE)
      continue;
    constexpr std::size_t kHeader = 16;
    // The data is taken to begin 16 bytes past the entry's position. For pos 100 and size 40,
    // bytes 116 to 155 are returned.
    const std::size_t start = static_cast<std::size_t>(e.pos) + kHeader;
    // A tag that would run past the end of the file yields an empty string rather than reading out
    // of range.
    if (start + static_cast<std::size_t>(e.size) > bytes.size())
      return {};
    return std::string(bytes.begin() + static_cast<std::ptrdiff_t>(start),
                       bytes.begin() + static_cast<std::ptrdiff_t>(start + e.size));
  }
  return {};
}

bool starts_with(const std::string& s, const std::string& prefix) {
  // compare() returns 0 only when the first prefix.size() characters equal the prefix. A shorter
  // `s` compares unequal, so it yields false.
  return s.compare(0, prefix.size(), prefix) == 0;
}

// Each test gets a fresh temporary directory. `out` is the output path that every run names and
// that failing runs must leave absent. `missing` is never created, so a road that opens it fails.
class Driver : public ::testing::Test {
protected:
  TempDir dir;
  std::string out = dir.file("out-src.vsk");
  std::string missing = dir.file("missing"); // names no file

  // A run that must fail with exactly `err` on stderr and write nothing.
  void expect_failure(const Args& args, const std::string& err, RunOptions opts = {}) {
    // Many runs happen in one test, so the arguments are attached to any failure message.
    SCOPED_TRACE(::testing::PrintToString(args));
    const RunResult r = run_tool(args, opts);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ(err, r.err);
    // A failed run must not leave a file at `out`, neither a partial one nor a finished one.
    EXPECT_FALSE(file_exists(out));
  }

  // A run that prints `banner_lines` in the banner and then fails in its road.
  void expect_banner(const Args& args, const std::string& banner_lines, RunOptions opts = {}) {
    // Used for runs that get past the banner and fail later in their road. Only the banner prefix
    // is compared, because the later failure text differs by road.
    SCOPED_TRACE(::testing::PrintToString(args));
    const RunResult r = run_tool(args, opts);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_TRUE(starts_with(r.err, banner(banner_lines))) << r.err;
    // Requires some text after the banner, so a run that stopped silently after it does not pass.
    EXPECT_GT(r.err.size(), banner(banner_lines).size()) << "no failure message";
    EXPECT_FALSE(file_exists(out));
  }

  // KIV_ROOT naming an empty directory: the sphere road fails quickly.
  RunOptions empty_root() {
    // With KIV_ROOT naming the empty temporary directory, share/kiv/icos.vsk is not found, so the
    // sphere road stops at setup. The other roads stop on their missing files, so every road ends
    // in a failure after the banner.
    RunOptions o;
    o.env["KIV_ROOT"] = dir.path();
    return o;
  }
};

} // namespace

TEST_F(Driver, VersionLineFormat) {
  const RunResult r = run_tool({"--version"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.out);
  // Matches __DATE__ ("Mmm dd yyyy", with a one-digit day padded by a space) and __TIME__
  // ("hh:mm:ss"), followed by a single newline and nothing else.
  const std::regex line("kiv_volume_source_space version 1\\.11 compiled at "
                        "[A-Z][a-z]{2} [ 1-3][0-9] [0-9]{4} [0-2][0-9]:[0-5][0-9]:[0-6][0-9]\n");
  EXPECT_TRUE(std::regex_match(r.err, line)) << r.err;
}

// --version ends parsing as soon as it is met. Whatever follows it is never examined: a missing
// argument, a bad radius, a stray word, --help or --src. Status is 0 and stderr holds only the
// version line.
TEST_F(Driver, VersionEndsTheRunAtOnce) {
  const struct {
    Args args;
    int status;
  } cases[] = {
      {{"--version", "--bem"}, 0},                    // the missing argument is never seen
      {{"--version", "--rad", "0", "--src", out}, 0}, // nor the bad radius, nor --src
      {{"--grid", "7", "--version", "stray"}, 0},
      {{"--version", "--help"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const RunResult r = run_tool(c.args);
    EXPECT_EQ(c.status, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ(version_line(), r.err);
  }
  // Even the case carrying --src must not create the file.
  EXPECT_FALSE(file_exists(out));
}

TEST_F(Driver, OptionsBeforeVersionAreProcessedFirst) {
  // Options are handled left to right, so a bad --rad placed before --version fails first. The run
  // then exits with 1 and no version line.
  expect_failure({"--rad", "0", "--version"}, "Radius must be positive\n");
  expect_failure({"--src", out, "--grid"}, "--grid: argument required.\n");
}

// With no arguments, or without --src, main prints the usage and returns 1.
TEST_F(Driver, UsageWithoutArgumentsOrWithoutSrc) {
  expect_failure({}, usage_text(tool_path()));
  UsageDefaults d;
  d.grid = "   7.0";
  d.mindist = "   0.0";
  d.rad = "65.5";
  d.origin = "1.0:-2.0:3.5";
  // The defaults shown are the settings as far as they were given.
  expect_failure({"--grid", "7", "--mindist", "-1", "--rad", "65.5", "--origin", "1:-2:3.5"},
                 usage_text(tool_path(), d));
}

// --help prints argv[0] unchanged, directory and all. The banner, by contrast, uses only the base
// name.
TEST_F(Driver, HelpPrintsUsageWithTheNameAsInvoked) {
  RunOptions o;
  o.argv0 = "some/dir/kiv_volume_source_space";
  expect_failure({"--help"}, usage_text("some/dir/kiv_volume_source_space"), o);
  UsageDefaults d;
  d.grid = "  12.5";
  // Parsing stops at --help, so the bad --rad after it is never read and no file is written. The
  // --grid before it is shown in the usage as "  12.5".
  expect_failure({"--grid", "12.5", "--help", "--rad", "abc", "--src", out},
                 usage_text(tool_path(), d));
}

// Each option comes last with no value after it. --src comes first so that a missing --src is not
// what fails.
TEST_F(Driver, OptionMissingItsArgument) {
  const char* const options[] = {"--bem", "--surf",    "--origin",  "--rad",  "--pos",    "--src",
                                 "--mri", "--mindist", "--exclude", "--grid", "--mni-xfm"};
  for (const char* opt : options) {
    expect_failure({"--src", out, opt}, std::string(opt) + ": argument required.\n");
  }
}

// Every case is prefixed with --src and out. The message is what err_print_error prints, ending in
// a newline.
TEST_F(Driver, BadOptionValues) {
  const struct {
    Args args;
    const char* err;
  } cases[] = {
      {{"--rad", "0"}, "Radius must be positive"},
      {{"--rad", "-5"}, "Radius must be positive"},
      {{"--rad", "abc"}, "Incomprehensible radius : abc"},
      {{"--origin", "1:2"}, "Could not interpret the origin."},
      {{"--origin", "x:y:z"}, "Could not interpret the origin."},
      {{"--mindist", "abc"}, "Could not interpret the distance."},
      {{"--exclude", "--all"}, "Could not interpret the distance."}, // taken as the argument
      {{"--grid", ""}, "Could not interpret the distance."},
  };
  for (const auto& c : cases) {
    Args args{"--src", out};
    args.insert(args.end(), c.args.begin(), c.args.end());
    expect_failure(args, std::string(c.err) + "\n");
  }
}

// Leftover words are listed in command-line order, each followed by a space, then "Check the
// command line.". Option names are matched exactly, so --Grid and -all are leftovers.
TEST_F(Driver, UnrecognisedArguments) {
  expect_failure({"--src", out, "a", "b"},
                 "Unrecognized arguments : a b \nCheck the command line.\n");
  expect_failure({"x", "--src", out, "--Grid", "-all"},
                 "Unrecognized arguments : x --Grid -all \nCheck the command line.\n");
  // Leftovers are refused before a missing --src shows the usage.
  expect_failure({"stray"}, "Unrecognized arguments : stray \nCheck the command line.\n");
}

// On the BEM, surface and sphere roads the grid is refused only after the banner. The banner shows
// both -3 and 0 as "0.0 mm". The refusal comes before the missing BEM or surface file is opened,
// so the grid message is the only error.
TEST_F(Driver, NonPositiveGridIsRefusedOnVolumeRoads) {
  const std::string rest = "Output file           : " + out +
                           "\n"
                           "grid                  : 0.0 mm\n"
                           "mindist               : 5.0 mm\n";
  expect_failure({"--grid", "-3", "--bem", missing, "--src", out},
                 banner("BEM file              : " + missing + "\n" + rest) +
                     "Grid spacing must be positive\n");
  expect_failure({"--surf", missing, "--src", out, "--grid", "0"},
                 banner("Boundary surface file : " + missing + "\n" + rest) +
                     "Grid spacing must be positive\n");
  expect_failure({"--src", out, "--grid", "-3"},
                 banner("Sphere                : origin at (0.0 0.0 0.0) mm\n"
                        "              radius  : 90.0 mm\n" +
                        rest) +
                     "Grid spacing must be positive\n");
}

// The discrete road prints no grid line and never checks the spacing, so a grid of -3 leads
// straight to reading the positions. One line of the file gives "1 sources".
TEST_F(Driver, NonPositiveGridDoesNotConcernTheDiscreteRoad) {
  const std::string pos = dir.file("pos.txt");
  testing_support::write_text(pos, "10 20 30\n");
  const RunResult r = run_tool({"--grid", "-3", "--pos", pos, "--src", out});
  EXPECT_EQ("", r.out);
  EXPECT_TRUE(starts_with(r.err, banner("Source location file  : " + pos +
                                        "\n"
                                        "Assuming input in millimeters\n"
                                        "Assuming input in MRI coordinates\n"
                                        "Output file           : " +
                                        out + "\n") +
                                     "Positions only (in millimeters)\n1 sources\n"))
      << r.err;
  EXPECT_EQ(std::string::npos, r.err.find("Grid spacing must be positive")) << r.err;
}

// print_input_lines tests bemname before posname, so the banner names the BEM file. The road,
// though, is the discrete one. The missing BEM is never opened, the run succeeds and the file is
// written.
TEST_F(Driver, PositionFileDecidesTheRoadWhateverTheBannerShows) {
  const std::string pos = dir.file("pos.txt");
  testing_support::write_text(pos, "10 20 30\n");
  const RunResult r = run_tool({"--pos", pos, "--bem", missing, "--src", out});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.out);
  EXPECT_EQ(banner("BEM file              : " + missing +
                   "\n"
                   "Output file           : " +
                   out + "\n") +
                "Positions only (in millimeters)\n1 sources\n"
                "Wrote " +
                out + "\n",
            r.err);
  EXPECT_TRUE(file_exists(out));
}

// Two position lines give "2 sources". The interpolator is refused only after they have been read,
// so the missing MRI file is never opened.
TEST_F(Driver, NoInterpolatorForDiscreteSourceSpaces) {
  const std::string pos = dir.file("pos.txt");
  testing_support::write_text(pos, "10 20 30\n40 50 60\n");
  // Refused only after the source space has been read.
  expect_failure({"--pos", pos, "--mri", missing, "--src", out},
                 banner("Source location file  : " + pos +
                        "\n"
                        "Assuming input in millimeters\n"
                        "Assuming input in MRI coordinates\n"
                        "Output file           : " +
                        out + "\n") +
                     "Positions only (in millimeters)\n2 sources\n"
                     "Cannot make an interpolator for discrete source spaces\n");
}

// Exclude appears only for a value above zero, so 0 and -4 print nothing. mindist prints even at
// 0. The --pos road drops the grid, exclude and MRI lines even when they are given, and --meters
// and --head change its two wording lines.
TEST_F(Driver, BannerOfEachRoad) {
  const std::string output = "Output file           : " + out + "\n";
  const std::string sphere = "Sphere                : origin at (0.0 0.0 0.0) mm\n"
                             "              radius  : 90.0 mm\n";
  const std::string volume = "grid                  : 5.0 mm\n"
                             "mindist               : 5.0 mm\n";
  const struct {
    Args args;
    std::string lines;
  } cases[] = {
      {{"--bem", missing, "--src", out},
       "BEM file              : " + missing + "\n" + output + volume},
      {{"--surf", missing, "--src", out},
       "Boundary surface file : " + missing + "\n" + output + volume},
      {{"--src", out, "--origin", "1:-2.4:30", "--rad", "70", "--grid", "7.5", "--mindist", "2",
        "--exclude", "20", "--mri", missing},
       "Sphere                : origin at (1.0 -2.4 30.0) mm\n"
       "              radius  : 70.0 mm\n" +
           output +
           "grid                  : 7.5 mm\n"
           "mindist               : 2.0 mm\n"
           "Exclude               : 20.0 mm\n"
           "MRI volume            : " +
           missing + "\n"},
      {{"--src", out, "--exclude", "0", "--mindist", "0"},
       sphere + output + "grid                  : 5.0 mm\nmindist               : 0.0 mm\n"},
      {{"--src", out, "--exclude", "-4"}, sphere + output + volume},
      {{"--pos", missing, "--src", out, "--grid", "9", "--exclude", "9", "--all"},
       "Source location file  : " + missing +
           "\n"
           "Assuming input in millimeters\n"
           "Assuming input in MRI coordinates\n" +
           output},
      {{"--pos", missing, "--meters", "--head", "--src", out},
       "Source location file  : " + missing +
           "\n"
           "Assuming input in meters\n"
           "Assuming input in MEG head coordinates\n" +
           output},
  };
  // empty_root makes the sphere cases fail at setup, after the banner, instead of reading
  // installed files.
  for (const auto& c : cases)
    expect_banner(c.args, c.lines, empty_root());
}

// A later --surf replaces an earlier --bem, and a later --bem replaces --surf. With both set the
// banner would name the BEM file, so case one shows the BEM name was cleared. A later --pos hides
// the BEM line. A later --bem keeps the discrete road while the banner names the BEM file. The
// last --rad and the last --src are the ones used.
TEST_F(Driver, LaterOptionsOverrideEarlierOnes) {
  const std::string a = dir.file("a"), b = dir.file("b"), p = dir.file("p");
  const std::string volume = "Output file           : " + out +
                             "\n"
                             "grid                  : 5.0 mm\n"
                             "mindist               : 5.0 mm\n";
  const std::string discrete = "Output file           : " + out + "\n";
  const struct {
    Args args;
    std::string lines;
  } cases[] = {
      {{"--bem", a, "--surf", b, "--src", out}, "Boundary surface file : " + b + "\n" + volume},
      {{"--surf", b, "--bem", a, "--src", out}, "BEM file              : " + a + "\n" + volume},
      {{"--bem", a, "--mri", b, "--pos", p, "--src", out},
       "Source location file  : " + p +
           "\nAssuming input in millimeters\nAssuming input in MRI coordinates\n" + discrete},
      // The banner names the BEM file, but the position file decides the road:
      // no grid lines.
      {{"--pos", p, "--bem", a, "--src", out}, "BEM file              : " + a + "\n" + discrete},
      {{"--src", dir.file("first"), "--rad", "50", "--rad", "60", "--src", out},
       "Sphere                : origin at (0.0 0.0 0.0) mm\n"
       "              radius  : 60.0 mm\n" +
           volume},
  };
  for (const auto& c : cases)
    expect_banner(c.args, c.lines, empty_root());
  // The first --src was overridden, so nothing may be written there.
  EXPECT_FALSE(file_exists(dir.file("first")));
}

// The banner's version line uses the base name of argv[0]. That holds even though the run then
// fails.
TEST_F(Driver, BannerNamesTheProgramWithoutItsDirectory) {
  RunOptions o = empty_root();
  o.argv0 = "/some/where/kiv_volume_source_space";
  const RunResult r = run_tool({"--src", out}, o);
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(starts_with(r.err, "\nkiv_volume_source_space version 1.11 compiled at ")) << r.err;
}

// The build tree is no install tree: the tool lies in the build directory
// itself, and the directory above it has no share/kiv.
TEST_F(Driver, SphereRoadNeedsKivRootOutsideAnInstallTree) {
  // The directory two levels above the real tool path stands in the error message. The assertion
  // guarantees the file is absent there, so the message is deterministic.
  const std::string tree =
      std::filesystem::canonical(tool_path()).parent_path().parent_path().string();
  ASSERT_FALSE(file_exists(tree + "/share/kiv/icos.vsk"));
  // An unset KIV_ROOT (std::nullopt) and an empty one must both give the same message that
  // KIV_ROOT is not set.
  for (const char* root : {"unset", ""}) {
    SCOPED_TRACE(root);
    RunOptions o;
    o.env["KIV_ROOT"] =
        std::string(root) == "unset" ? std::nullopt : std::optional<std::string>(root);
    expect_failure({"--src", out},
                   banner("Sphere                : origin at (0.0 0.0 0.0) mm\n"
                          "              radius  : 90.0 mm\n"
                          "Output file           : " +
                          out +
                          "\n"
                          "grid                  : 5.0 mm\n"
                          "mindist               : 5.0 mm\n") +
                       "Setting up the sphere...\n"
                       "Environment variable KIV_ROOT not set\n"
                       "\tand share/kiv/icos.vsk is not in the program's install tree either: " +
                       tree +
                       "/share/kiv/icos.vsk (No such file or directory)\n"
                       "\tSet KIV_ROOT to the install root, the directory that holds "
                       "share/kiv/icos.vsk.\n",
                   o);
  }
}

// The recorded command line starts with the base name of argv[0], followed by the arguments
// exactly as given.
TEST_F(Driver, RecordsTheCommandLineWithTheProgramsBaseName) {
  RunOptions o;
  o.argv0 = "/some/where/kiv_volume_source_space";
  const RunResult r = run_tool({"--grid", "20", "--src", out}, o);
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("", r.out);
  EXPECT_TRUE(r.err.ends_with("\nWrote " + out + "\n")) << r.err;
  EXPECT_EQ("kiv_volume_source_space --grid 20 --src " + out, recorded_command_line(out));
}

// Every word is recorded in its original order, including those the discrete road ignores, such as
// --all and --grid -3. The run still succeeds despite the negative grid.
TEST_F(Driver, RecordedCommandLineSkipsUnusedWordsAndKeepsOrder) {
  const std::string pos = dir.file("pos.txt");
  testing_support::write_text(pos, "10 20 30\n");
  const RunResult r =
      run_tool({"--all", "--pos", pos, "--meters", "--src", out, "--head", "--grid", "-3"});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("", r.out);
  EXPECT_TRUE(r.err.ends_with("\nWrote " + out + "\n")) << r.err;
  EXPECT_EQ("kiv_volume_source_space --all --pos " + pos + " --meters --src " + out +
                " --head --grid -3",
            recorded_command_line(out));
}
