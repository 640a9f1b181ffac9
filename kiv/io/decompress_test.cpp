// Plain and gzip-compressed files read as streams: the bytes that arrive,
// what is wrong with damaged compressed data and when that is told, and the
// early end of a read.
#include "kiv/io/decompress.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/owned.h"
#include "err/errors.h"
#include "kiv/io/binio.h"
#include "tests/support/support.h"
#include "tests/support/vxm_files.h"

using namespace testing_support;

namespace {

using Bytes = std::vector<unsigned char>;
using OwnedStream = Owned<kivReadStream, kiv_abandon_read_stream>;

std::string error() { return err_get_error() ? err_get_error() : ""; }

// Bytes that show their order and do not compress to nothing.
Bytes pattern(std::size_t n) {
  Bytes b(n);
  unsigned x = 12345;
  for (unsigned char& c : b) {
    x = x * 1103515245u + 12345u;
    c = static_cast<unsigned char>(x >> 16);
  }
  return b;
}

Bytes join(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes read_all(std::FILE* f) {
  Bytes out;
  unsigned char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
    out.insert(out.end(), buf, buf + n);
  return out;
}

// The way a volume reader reads: small reads through the file around large
// ones that may bypass its buffer, of sizes that straddle the buffers on
// the way.
Bytes read_mixed(std::FILE* f) {
  const std::size_t sizes[] = {7, 100003, 1, 1 << 20, 65536, 3};
  Bytes out;
  for (std::size_t k = 0;; ++k) {
    const std::size_t want = sizes[k % std::size(sizes)];
    Bytes buf(want);
    const std::size_t n =
        want < 64 ? std::fread(buf.data(), 1, want, f) : kiv_read_stream_bytes(f, buf.data(), want);
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    if (n < want)
      return out;
  }
}

enum class Reads { Fread, Mixed };

struct Outcome {
  bool opened = false;
  Bytes bytes;
  int finished = -2; // kiv_finish_read_stream's result; -2 when not opened
  int garbage = -1;
};

// Opens, reads everything and finishes.
Outcome read_file(const std::string& name, int gzipped, Reads reads = Reads::Fread) {
  err_clear_error();
  Outcome o;
  kivReadStream* in = kiv_open_read_stream(name.c_str(), gzipped);
  if (!in)
    return o;
  o.opened = true;
  std::FILE* f = kiv_read_stream_file(in);
  o.bytes = reads == Reads::Fread ? read_all(f) : read_mixed(f);
  o.finished = kiv_finish_read_stream(in, &o.garbage);
  return o;
}

} // namespace

TEST(ReadStream, DeliversTheBytes) {
  TempDir dir;
  const Bytes big = pattern(3 << 20); // more than any buffer on the way holds
  const Bytes small = pattern(1000);
  struct Case {
    const char* what;
    Bytes on_disk;
    int gzipped;
    Bytes expected;
    int garbage;
  };
  const Case cases[] = {
      {"plain", small, 0, small, 0},
      {"plain empty", {}, 0, {}, 0},
      {"plain gzip bytes stay packed", gzip_bytes(small), 0, gzip_bytes(small), 0},
      {"gzip", gzip_bytes(big), 1, big, 0},
      {"gzip of nothing", gzip_bytes({}), 1, {}, 0},
      {"two members", join(gzip_bytes(small), gzip_bytes(big)), 1, join(small, big), 0},
      {"trailing garbage", join(gzip_bytes(big), {'j', 'u', 'n', 'k'}), 1, big, 1},
      {"trailing zeros", join(gzip_bytes(small), Bytes(1000, 0)), 1, small, 1},
      {"one byte after", join(gzip_bytes(small), {0x1f}), 1, small, 1},
  };
  for (const Reads reads : {Reads::Fread, Reads::Mixed})
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (reads == Reads::Mixed ? ", mixed reads" : ""));
      const std::string name = dir.file("f");
      write_bytes(name, c.on_disk);
      const Outcome o = read_file(name, c.gzipped, reads);
      ASSERT_TRUE(o.opened) << error();
      EXPECT_EQ(0, o.finished) << error();
      EXPECT_EQ("", error());
      EXPECT_EQ(c.garbage, o.garbage);
      EXPECT_TRUE(o.bytes == c.expected) << o.bytes.size() << " bytes";
    }
}

// A decompressed stream cannot tell its length: its readers must not
// allocate by what a header claims.
TEST(ReadStream, DecompressedLengthIsUnknown) {
  TempDir dir;
  write_bytes(dir.file("f.gz"), gzip_bytes(pattern(100)));
  err_clear_error();
  OwnedStream in{kiv_open_read_stream(dir.file("f.gz").c_str(), 1)};
  ASSERT_TRUE(in) << error();
  EXPECT_EQ(-1, kiv_bytes_left(kiv_read_stream_file(in.get())));
}

TEST(ReadStream, DamagedDataAreNamed) {
  TempDir dir;
  const Bytes data = pattern(20000);
  const Bytes packed = gzip_bytes(data);
  const std::size_t n = packed.size();
  Bytes crc = packed;
  crc[n - 8] ^= 0xFF; // the stored CRC: every data byte still arrives
  Bytes length = packed;
  length[n - 1] ^= 0x01; // the stored length
  Bytes block = packed;
  block[10] = 0xFF; // the first deflate block header: a block type that does not exist
  struct Case {
    const char* what;
    Bytes bytes;
    std::string msg; // "@" stands for the file name
  };
  const Case cases[] = {
      {"trailer cut", Bytes(packed.begin(), packed.end() - 4), "The gzip data of @ are cut short"},
      {"cut in the data", Bytes(packed.begin(), packed.begin() + n / 2),
       "The gzip data of @ are cut short"},
      {"empty", {}, "The gzip data of @ are cut short"},
      {"bad crc", crc, "The gzip data of @ fail their CRC check"},
      {"bad length", length, "The gzip data of @ fail their length check"},
      {"second member bad", join(packed, crc), "The gzip data of @ fail their CRC check"},
      {"bad block", block, "The gzip data of @ are damaged (invalid block type)"},
      {"not gzip", data, "@ is not in gzip format"},
  };
  for (const Reads reads : {Reads::Fread, Reads::Mixed})
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (reads == Reads::Mixed ? ", mixed reads" : ""));
      const std::string name = dir.file("bad.gz");
      write_bytes(name, c.bytes);
      const Outcome o = read_file(name, 1, reads);
      ASSERT_TRUE(o.opened) << error();
      EXPECT_EQ(-1, o.finished);
      std::string want = c.msg;
      want.replace(want.find('@'), 1, name);
      EXPECT_EQ(want, error());
    }
}

// A reader that wants only the start finishes, and the rest is still checked;
// one that closes is told nothing.
TEST(ReadStream, FinishingReadsToTheEndClosingDoesNot) {
  TempDir dir;
  Bytes crc = gzip_bytes(pattern(1 << 20));
  crc[crc.size() - 8] ^= 0xFF;
  write_bytes(dir.file("bad.gz"), crc);
  for (const bool finish : {true, false}) {
    SCOPED_TRACE(finish ? "finish" : "close");
    err_clear_error();
    kivReadStream* in = kiv_open_read_stream(dir.file("bad.gz").c_str(), 1);
    ASSERT_TRUE(in) << error();
    unsigned char head[16];
    ASSERT_EQ(sizeof head, std::fread(head, 1, sizeof head, kiv_read_stream_file(in)));
    if (finish) {
      int garbage = -1;
      EXPECT_EQ(-1, kiv_finish_read_stream(in, &garbage));
      EXPECT_EQ("The gzip data of " + dir.file("bad.gz") + " fail their CRC check", error());
    } else {
      kiv_close_read_stream(in);
      EXPECT_EQ("", error());
    }
  }
  kiv_close_read_stream(nullptr);
}

// A reader that gave up keeps its own message, unless damaged data made it
// give up: then they are the cause.
TEST(ReadStream, AbandoningNamesTheCause) {
  TempDir dir;
  write_bytes(dir.file("good.gz"), gzip_bytes(pattern(1 << 20)));
  Bytes cut = gzip_bytes(pattern(1000));
  cut.resize(cut.size() / 2);
  write_bytes(dir.file("cut.gz"), cut);
  kiv_abandon_read_stream(nullptr);
  {
    OwnedStream in{kiv_open_read_stream(dir.file("good.gz").c_str(), 1)};
    ASSERT_TRUE(in);
    unsigned char head[16];
    ASSERT_EQ(sizeof head, std::fread(head, 1, sizeof head, kiv_read_stream_file(in.get())));
    err_set_error("earlier failure");
  }
  EXPECT_EQ("earlier failure", error());
  {
    OwnedStream in{kiv_open_read_stream(dir.file("cut.gz").c_str(), 1)};
    ASSERT_TRUE(in);
    read_all(kiv_read_stream_file(in.get()));
    err_set_error("Failed to read the image data");
  }
  EXPECT_EQ("The gzip data of " + dir.file("cut.gz") + " are cut short", error());
}

TEST(ReadStream, OpenFailures) {
  TempDir dir;
  const std::string missing = dir.file("missing");
  for (const bool check : {false, true})
    for (const int gzipped : {0, 1}) {
      SCOPED_TRACE(std::string(check ? "check" : "open") + (gzipped ? ", gzipped" : ""));
      err_clear_error();
      if (check)
        EXPECT_EQ(-1, kiv_check_read_stream(missing.c_str(), gzipped));
      else
        EXPECT_FALSE(read_file(missing, gzipped).opened);
      EXPECT_EQ(gzipped ? missing + " does not exist or is not readable"
                        : missing + " : No such file or directory",
                error());
    }
}
