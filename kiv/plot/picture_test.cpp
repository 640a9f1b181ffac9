// Writing the picture: each format through the same drawing, and a stream
// that refuses the bytes.
#include "kiv/plot/picture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "err/errors.h"
#include "tests/support/source_space_files.h"

using namespace testing_support;

namespace {

struct Drawn {
  int rc;
  std::string bytes;
};

ssize_t refuse(void*, const char*, size_t) { return -1; }

// The caches go once, after the last picture of the run, as in the program,
// so that leak checks pass here too.
class ReleaseCachesAtTheEnd : public testing::Environment {
public:
  void TearDown() override { release_drawing_caches(); }
};
[[maybe_unused]] testing::Environment* const release_caches =
    testing::AddGlobalTestEnvironment(new ReleaseCachesAtTheEnd);

// The picture of a small grid written to memory, or to a stream whose
// every write fails.
Drawn draw(PictureFormat f, bool failing) {
  const SourceSpace s{make_grid_space(4, 4, 4, 0.01f, {21, 22})};
  GridPlanes g;
  EXPECT_TRUE(grid_planes(*s, &g));
  Scene scene;
  scene.space = s.get();
  scene.grid = &g;
  scene.layout = montage_layout(*s, nullptr, &g, 2);
  scene.title = "grid.vsk";
  char* buf = nullptr;
  std::size_t size = 0;
  std::FILE* out = failing ? fopencookie(nullptr, "w", {nullptr, refuse, nullptr, nullptr})
                           : open_memstream(&buf, &size);
  if (failing) // unbuffered: the first write is refused at once
    std::setvbuf(out, nullptr, _IONBF, 0);
  err_clear_error();
  const int rc = write_picture(out, f, scene);
  std::fclose(out);
  Drawn d{rc, buf ? std::string(buf, size) : std::string()};
  std::free(buf);
  return d;
}

TEST(PlotPicture, FormatsAndAStreamThatRefusesTheBytes) {
  struct Case {
    PictureFormat f;
    std::string signature;
  };
  for (const Case& c : {Case{PictureFormat::Png, "\x89PNG"}, Case{PictureFormat::Svg, "<?xml"},
                        Case{PictureFormat::Pdf, "%PDF-"}}) {
    SCOPED_TRACE(c.signature);
    const Drawn good = draw(c.f, false);
    EXPECT_EQ(0, good.rc);
    EXPECT_EQ(c.signature, good.bytes.substr(0, c.signature.size()));
    EXPECT_EQ(-1, draw(c.f, true).rc);
    EXPECT_STREQ("Could not draw the picture: error while writing to output stream",
                 err_get_error());
  }
}

TEST(PlotPicture, FormatFromTheName) {
  struct Case {
    const char* name;
    bool known;
    PictureFormat f;
  };
  for (const Case& c :
       {Case{"a.png", true, PictureFormat::Png}, Case{"dir.svg/a.PDF", true, PictureFormat::Pdf},
        Case{"b.Svg", true, PictureFormat::Svg}, Case{"a.jpg", false, {}}, Case{"png", false, {}},
        Case{"a.png.gz", false, {}}}) {
    SCOPED_TRACE(c.name);
    PictureFormat f{};
    EXPECT_EQ(c.known, picture_format(c.name, &f));
    if (c.known) {
      EXPECT_EQ(c.f, f);
    }
  }
}

} // namespace
