// The inspector, run as a program: its listing of a file with nested
// blocks, the stored directory, the environment block, and every damaged
// fixture shown up to the damage.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "kiv/io/env.h"
#include "kiv/space/source_space.h"
#include "tests/support/support.h"
#include "tests/support/surface_files.h"
#include "tests/support/vesk_fixtures.h"
#include "tests/support/vxm_files.h"
#include "vesk/vesk.h"

using namespace testing_support;

namespace {

// Splits captured output into lines; getline drops each newline, so a trailing newline yields no
// empty last line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    out.push_back(line);
  return out;
}

// Keeps the tag lines only: lines starting with '#' ("# FILE", "# directory at ...", "# no
// directory") are dropped, since rfind("#", 0) is 0 exactly when a line starts with '#'.
std::vector<std::string> tag_lines(const std::string& text) {
  std::vector<std::string> out;
  for (const std::string& l : lines_of(text))
    if (l.rfind("#", 0) != 0)
      out.push_back(l);
  return out;
}

// Opening tags; 350 { 351 { int, string, 2 x 3 floats, transformation }
// }; closing tag. With a directory unless `bare`.
void write_nested(const std::string& path, bool bare) {
  // ASSERT_NE in a void helper returns from write_nested only, so the calling test goes on and
  // fails later on the missing file.
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(nullptr, f);
  vesk_start_file(f);
  vesk_start_block(f, VESKB_KIV);
  vesk_start_block(f, VESKB_SOURCE_SPACE);
  vesk_write_int_tag(f, VESK_SOURCE_TYPE, VESKV_SPACE_VOLUME);
  vesk_write_string_tag(f, VESK_MRI_VOLUME_NAME, "T1.vxz");
  // The six values are stored through m[0], so rows 0 and 1 hold 0 1 2 and 3 4 5; the tag is 6
  // floats (24 bytes) plus a trailer of 2 dims and a count (12 bytes), the 36 bytes in
  // kNestedLines.
  float** m = kiv_cmatrix(2, 3);
  for (int k = 0; k < 6; ++k)
    m[0][k] = static_cast<float>(k);
  vesk_write_float_matrix(f, VESK_SOURCE_POINTS, m, 2, 3);
  kiv_free_cmatrix(m);
  veskCoordTrans t{};
  t.from = VESKV_COORD_MRI_VOXEL;
  t.to = VESKV_COORD_MRI;
  vesk_write_coord_trans(f, &t);
  vesk_end_block(f, VESKB_SOURCE_SPACE);
  vesk_end_block(f, VESKB_KIV);
  vesk_end_file(f);
  std::fclose(f);
  // A bare file keeps the pointer written at the start, which the listing shows as -1.
  if (bare)
    return;
  // Reopened for update so the directory can be written after the last tag: the NOP at 370 has a
  // 16-byte header and no data, so the directory lands at 386.
  veskFile* v = vesk_open_update(path.c_str());
  ASSERT_NE(nullptr, v);
  vesk_put_dir(v->fd, v->dir);
  vesk_close(v);
}

// Positions follow from a 16-byte header plus data per tag: 0+16+20 = 36, 36+16+4 = 56, 56+20 =
// 76, and on to 370; indentation grows by two blanks inside each block, and a block's end line
// stands at the level of its start.
const std::vector<std::string> kNestedLines = {
    "       0  100  file ID         id           20  version 1.3 machine ",
    "      36  101  dir pointer     int           4  ",
    "      56  106  free list       int           4  -1",
    "      76  104  {               int           4  350 (source spaces)",
    "      96    104  {               int           4  351 (source space)",
    "     116      3518 source type     int           4  2 (volume)",
    "     136      3508 MRI volume name string        6  \"T1.vxz\"",
    "     158      3510 source points   matrix       36  dense float 2 x 3",
    "     210      222  coord transform trans       104  MRI voxel -> MRI (surface RAS)",
    "     330    105  }               int           4  351 (source space)",
    "     350  105  }               int           4  350 (source spaces)",
    "     370  108  NOP             void          0",
};

// Checks every tag line against kNestedLines: the identifier line only as a prefix, since machine
// and time differ per run, and the pointer line with the expected value appended.
void expect_nested(const std::string& out, const std::string& pointer) {
  const std::vector<std::string> lines = tag_lines(out);
  ASSERT_EQ(kNestedLines.size(), lines.size()) << out;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    std::string want = kNestedLines[k];
    // "386" for a file with a directory, "-1" for a bare one.
    if (k == 1)
      want += pointer;
    if (k == 0)
      EXPECT_EQ(0u, lines[k].rfind(want, 0)) << lines[k];
    else
      EXPECT_EQ(want, lines[k]);
  }
}

// Compared as text with a fixture's open error to pick out files refused before any line is
// printed.
constexpr const char* kBadStart = "File %s does not start properly!";

} // namespace

// Neither a file list that is empty nor one with only --dir names a file; an unknown option fails
// on its own. All three give status 1, usage on stderr and nothing on stdout.
TEST(VeskShow, UsageWithoutFiles) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"--dir"}, {"--bogus", "x.vsk"}}) {
    const RunResult r = run_vesk_show(args);
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.err.find("usage: ")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("[--dir] FILE...")) << r.err;
    EXPECT_EQ("", r.out);
  }
  // The unknown option is reported before the usage text, as the first line of stderr.
  EXPECT_EQ(0u,
            run_vesk_show({"--bogus", "x.vsk"}).err.rfind("Unrecognized argument : --bogus\n", 0));
}

TEST(VeskShow, HelpOnStandardOutputVersionOnStandardError) {
  // --help wins over the files around it: none of them is read.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"missing.vsk", "--help", "--dir"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const RunResult r = run_vesk_show(args);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    // The usage line names the program as run, so the path the tests start it with appears in it.
    EXPECT_EQ(0u, r.out.rfind("usage: " + std::string(VESK_SHOW_PATH) + " [--dir] FILE...\n", 0))
        << r.out;
    for (const char* option : {"\t--dir ", "\t--help ", "\t--version "})
      EXPECT_NE(std::string::npos, r.out.find(option)) << option;
  }
  // As in every program of the project: the line on stderr, and an unknown
  // option before it does not stop it.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--version", "missing.vsk"}, {"--bogus", "--version"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const RunResult r = run_vesk_show(args);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.out);
    // The version line ends with the build's compile date and time, matched only by shape.
    EXPECT_TRUE(std::regex_match(
        r.err,
        std::regex(R"(vesk_show version 1\.11 compiled at \w{3} [ \d]\d \d{4} \d\d:\d\d:\d\d\n)")))
        << r.err;
  }
}

// Anything that does not open with a file identifier is refused before a
// line is printed for it; a 256^3 volume given by mistake used to be listed
// as a million tags before the walk found the damage.
TEST(VeskShow, RefusesOtherFilesBeforePrintingAnything) {
  TempDir dir;
  VxmFile volume; // header only: the refusal must not need the voxels
  volume.header.width = volume.header.height = volume.header.depth = 256;
  const std::string vxm = dir.file("T1.vxm");
  write_vxm(vxm, volume);
  // truncate extends the file with zero bytes to the given length, so a large file is refused
  // without the test writing its data.
  ASSERT_EQ(0, truncate(vxm.c_str(), 284 + 256 * 256 * 256));
  Bytes other_id = {0, 0, 0, 103, 0, 0, 0, 31, 0, 0, 0, 20, 0, 0, 0, 0};
  other_id.resize(other_id.size() + 20);
  struct Case {
    const char* name;
    Bytes bytes; // written to the file unless it is `vxm` or the directory
    std::string path;
  };
  const std::vector<Case> cases = {
      {"text", Bytes(10, 'x'), dir.file("notes.vsk")},
      {"empty", {}, dir.file("empty.vsk")},
      {"identifier of another kind", other_id, dir.file("block-id.vsk")},
      {"volume", {}, vxm},
  };
  // A good file after each bad one shows the run goes on, and that the bad file printed nothing:
  // stdout begins with the good file's header.
  const std::string good = dir.file("good.vsk");
  write_nested(good, true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.path != vxm)
      write_bytes(c.path, c.bytes);
    const RunResult r = run_vesk_show({c.path, good});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("File " + c.path + " does not start properly! It is not a .vsk file.\n", r.err);
    // "# " + good + "\n" is good.size() + 3 characters long.
    EXPECT_EQ("# " + good + "\n", r.out.substr(0, good.size() + 3)) << r.out.substr(0, 200);
    EXPECT_EQ(kNestedLines.size(), tag_lines(r.out).size());
  }
  // Opening a directory as a file gives the system error text on stderr and no header line.
  const RunResult r = run_vesk_show({dir.path()});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ(dir.path() + " : Is a directory\n", r.err);
  EXPECT_EQ("", r.out);
}

// The tool's outputs and a BEM file as the toolkit writes it: every tag is
// named, and the values that stand for something say what.
TEST(VeskShow, NamesEveryTagTheToolkitWrites) {
  TempDir dir;
  VxmFile mri;
  mri.header.width = mri.header.height = mri.header.depth = 8;
  mri.header.size = {20, 20, 20};
  mri.data.assign(8 * 8 * 8, 50);
  const std::string vxm = dir.file("t1.vxm");
  write_vxm(vxm, mri);
  const std::string volume = dir.file("volume-src.vsk");
  ASSERT_EQ(0, run_tool({"--grid", "30", "--mri", vxm, "--src", volume}).status);

  const std::string pos = dir.file("pos.txt");
  write_text(pos, "10 20 30 0 0 1\n40 50 60 1 0 0\n");
  const std::string discrete = dir.file("discrete-src.vsk");
  ASSERT_EQ(0, run_tool({"--pos", pos, "--head", "--src", discrete}).status);

  BemFile file;
  BemSurface inner;
  inner.mesh = make_icosphere(1, 0.08f);
  inner.normals = radial_normals(inner.mesh);
  inner.sigma = 0.3f;
  file.surfaces.push_back(inner);
  const std::string bem = dir.file("bem.vsk");
  write_bem_file(bem, file);

  struct Case {
    std::string path;
    std::vector<std::string> decoded; // line fragments: kind, name, type, size, value
  };
  // Fragments ending in "\n" also check that nothing follows on that line, as for a width of 8 or
  // an in-use count.
  const Case cases[] = {
      {volume,
       {"104  {               int           4  350 (source spaces)",
        "104  {               int           4  358 (environment)", "3550 working dir     string",
        "3551 command line    string", "104  {               int           4  351 (source space)",
        "3518 source type     int           4  2 (volume)",
        "3506 coord frame     int           4  5 (MRI (surface RAS))", "3513 source in use   int",
        " in use\n", "3514 source nuse ", "3596 grid dims ",
        "104  {               int           4  353 (MRI volume)", "3508 MRI volume name",
        "3597 interpolator    matrix", "2010 MRI width       int           4  8\n"}},
      {discrete,
       {"3518 source type     int           4  3 (discrete)",
        "3506 coord frame     int           4  4 (head)"}},
      {bem,
       {"104  {               int           4  310 (BEM)",
        "3112 BEM coord frame int           4  5 (MRI (surface RAS))",
        "104  {               int           4  311 (BEM surface)", "3113 conductivity    float",
        "3101 surface id      int           4  1 (inner skull)", "3107 surface normals matrix"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const RunResult r = run_vesk_show({c.path});
    EXPECT_EQ(0, r.status) << r.err;
    // No tag line may fall back to "unknown", so every kind these writers emit has a name.
    for (const std::string& line : tag_lines(r.out))
      EXPECT_EQ(std::string::npos, line.find(" unknown ")) << line;
    for (const std::string& fragment : c.decoded)
      EXPECT_NE(std::string::npos, r.out.find(fragment)) << fragment << "\n" << r.out;
  }
}

TEST(VeskShow, NestedBlocksWithAndWithoutDirectory) {
  TempDir dir;
  const std::string with = dir.file("with.vsk");
  const std::string bare = dir.file("bare.vsk");
  write_nested(with, false);
  write_nested(bare, true);

  RunResult r = run_vesk_show({with});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("", r.err);
  EXPECT_EQ("# " + with, lines_of(r.out).at(0));
  // The directory written after the NOP at 370 starts at 370 + 16 = 386.
  expect_nested(r.out, "386");

  r = run_vesk_show({bare});
  EXPECT_EQ(0, r.status) << r.err;
  expect_nested(r.out, "-1");
}

TEST(VeskShow, DirectoryAsStored) {
  TempDir dir;
  const std::string with = dir.file("with.vsk");
  const std::string bare = dir.file("bare.vsk");
  write_nested(with, false);
  write_nested(bare, true);

  RunResult r = run_vesk_show({"--dir", with, bare});
  EXPECT_EQ(0, r.status) << r.err;
  const std::vector<std::string> lines = lines_of(r.out);
  // Two header lines and 12 entries for the first file, then two lines for the bare one.
  ASSERT_EQ(2u + 12u + 2u, lines.size()) << r.out;
  EXPECT_EQ("# " + with, lines[0]);
  // The 13 entries count the terminator, which is not listed, so 12 lines follow.
  EXPECT_EQ("# directory at 386, 13 entries", lines[1]);
  EXPECT_EQ("       0  100  file ID         id           20", lines[2]);
  // lines[2] is entry 0, so lines[9] is entry 7, the matrix tag, in the same order as the
  // sequence.
  EXPECT_EQ("     158  3510 source points   matrix       36", lines[9]);
  EXPECT_EQ("     370  108  NOP             void          0", lines[13]);
  EXPECT_EQ("# " + bare, lines[14]);
  EXPECT_EQ("# no directory", lines[15]);
}

// Attaching the environment puts its block 358 first inside the outer block 350, before the source
// space 351.
TEST(VeskShow, EnvironmentBlockIsTheFirstItemOfTheTopLevelBlock) {
  TempDir dir;
  const std::string path = dir.file("src.vsk");
  write_nested(path, false);
  ASSERT_EQ(0, kiv_attach_env(path.c_str(), "kiv_volume_source_space --src src.vsk"));
  const RunResult r = run_vesk_show({path});
  EXPECT_EQ(0, r.status) << r.err;
  const std::vector<std::string> lines = tag_lines(r.out);
  ASSERT_GT(lines.size(), 9u);
  const std::regex start(R"(^ *\d+ +104 +\{ +int +4  (\d+) \(.*\)$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[3], m, start)) << lines[3];
  EXPECT_EQ("350", m[1]);
  ASSERT_TRUE(std::regex_match(lines[4], m, start)) << lines[4];
  EXPECT_EQ("358", m[1]);
  EXPECT_NE(std::string::npos, lines[5].find("103  block ID"));
  EXPECT_NE(std::string::npos, lines[6].find("3550 working dir     string"));
  EXPECT_NE(std::string::npos, lines[7].find("\"kiv_volume_source_space --src src.vsk\""));
  EXPECT_NE(std::string::npos,
            lines[8].find("105  }               int           4  358 (environment)"));
  EXPECT_NE(std::string::npos,
            lines[9].find("104  {               int           4  351 (source space)"));
}

TEST(VeskShow, DamagedFilesShownUpToTheDamage) {
  TempDir dir;
  for (const DamagedFixture& fx : damaged_vesk_fixtures()) {
    SCOPED_TRACE(fx.name);
    const std::string path = dir.file("damaged.vsk");
    write_bytes(path, fx.bytes);
    const RunResult r = run_vesk_show({path});
    EXPECT_EQ(fx.shown, static_cast<int>(tag_lines(r.out).size())) << r.out;
    // The expected message is the walk's error if any, else the open error with the path, else the
    // matrix error; empty means the file is whole.
    const std::string message = !fx.walk_error.empty()   ? fx.walk_error
                                : !fx.open_error.empty() ? with_name(fx.open_error, path)
                                                         : fx.matrix_error;
    // A file refused at its first tag prints nothing on stdout and gets the refusal plus " It is
    // not a .vsk file." on stderr.
    if (fx.open_error == kBadStart) {
      // Refused before anything is printed for it.
      EXPECT_EQ(1, r.status);
      EXPECT_EQ("", r.out);
      EXPECT_EQ(message + " It is not a .vsk file.\n", r.err);
    } else if (message.empty()) {
      EXPECT_EQ(0, r.status);
      EXPECT_EQ("", r.err);
    } else {
      EXPECT_EQ(1, r.status);
      // Damage after the start shows the lines before it on stdout and "PATH: message" on stderr.
      EXPECT_EQ(path + ": " + message + "\n", r.err);
    }
  }
}

TEST(VeskShow, MatrixTagsWithAbsurdDimensionCounts) {
  // One matrix tag of 20 bytes whose trailer claims 2^31 - 1 dimensions
  // (once a crash), or none: refused with a message, never a crash.
  TempDir dir;
  const std::string path = dir.file("matrix.vsk");
  // Three dimension counts for each of two matrix types, six runs; only status 1 and some message
  // are checked, not its text.
  for (const vesk_int_t ndim : {0x7fffffff, 0, -1}) {
    for (const vesk_int_t type : {VESKT_MATRIX_FLOAT, VESKT_MATRIX_INT}) {
      SCOPED_TRACE(ndim);
      write_bytes(path, be_words({3105, type, 4, 0, ndim}));
      const RunResult r = run_vesk_show({path});
      EXPECT_EQ(1, r.status);
      EXPECT_FALSE(r.err.empty());
    }
  }
}

TEST(VeskShow, GoesOnAfterABadFile) {
  TempDir dir;
  const std::string good = dir.file("good.vsk");
  write_nested(good, true);
  const std::string missing = dir.file("missing.vsk");
  // The missing file comes first: its error goes to stderr, the good file is still listed in full,
  // and the status stays 1.
  const RunResult r = run_vesk_show({missing, good});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ(missing + " : No such file or directory\n", r.err);
  EXPECT_EQ("# " + good, lines_of(r.out).at(0));
  EXPECT_EQ(kNestedLines.size(), tag_lines(r.out).size());
}
