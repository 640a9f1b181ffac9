// Plain and gzip-compressed files read as streams: the bytes that arrive,
// what gzip's verdict does to a finished read, the early end of a read, and
// names that no shell may touch.
#include "kiv/io/decompress.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/owned.h"
#include "err/errors.h"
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

Bytes read_all(std::FILE* f) {
  Bytes out;
  unsigned char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
    out.insert(out.end(), buf, buf + n);
  return out;
}

struct Outcome {
  bool opened = false;
  Bytes bytes;
  int finished = -2; // kiv_finish_read_stream's result; -2 when not opened
};

// Opens, reads everything and finishes.
Outcome read_file(const std::string& name, int gzipped) {
  err_clear_error();
  Outcome o;
  kivReadStream* in = kiv_open_read_stream(name.c_str(), gzipped);
  if (!in)
    return o;
  o.opened = true;
  o.bytes = read_all(kiv_read_stream_file(in));
  o.finished = kiv_finish_read_stream(in);
  return o;
}

// No child of this process is left, running or unwaited.
bool no_children() { return waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD; }

} // namespace

TEST(ReadStream, DeliversTheBytes) {
  TempDir dir;
  const Bytes big = pattern(3 << 20); // more than any pipe or stdio buffer holds
  Bytes tail = gzip_bytes(big);
  tail.insert(tail.end(), {'j', 'u', 'n', 'k'}); // only a warning of gzip
  struct Case {
    const char* what;
    Bytes on_disk;
    int gzipped;
    Bytes expected;
  };
  const Case cases[] = {
      {"plain", pattern(1000), 0, pattern(1000)},
      {"plain empty", {}, 0, {}},
      {"plain gzip bytes stay packed", gzip_bytes(pattern(10)), 0, gzip_bytes(pattern(10))},
      {"gzip", gzip_bytes(big), 1, big},
      {"gzip of nothing", gzip_bytes({}), 1, {}},
      {"trailing garbage", tail, 1, big},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = dir.file("f");
    write_bytes(name, c.on_disk);
    const Outcome o = read_file(name, c.gzipped);
    ASSERT_TRUE(o.opened) << error();
    EXPECT_EQ(0, o.finished) << error();
    EXPECT_TRUE(o.bytes == c.expected) << o.bytes.size() << " bytes";
    EXPECT_TRUE(no_children());
  }
}

TEST(ReadStream, FinishingReportsWhatGzipFoundWrong) {
  TempDir dir;
  const Bytes data = pattern(20000);
  const Bytes packed = gzip_bytes(data);
  const std::size_t n = packed.size();
  Bytes crc = packed;
  crc[n - 8] ^= 0xFF; // the stored CRC: every data byte still arrives
  Bytes length = packed;
  length[n - 1] ^= 0x01; // the stored length
  struct Case {
    const char* what;
    Bytes bytes;
  };
  const Case cases[] = {
      {"trailer cut", Bytes(packed.begin(), packed.end() - 4)},
      {"bad crc", crc},
      {"bad length", length},
      {"cut in the data", Bytes(packed.begin(), packed.begin() + n / 2)},
      {"not gzip", data},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = dir.file("bad.gz");
    write_bytes(name, c.bytes);
    const Outcome o = read_file(name, 1);
    ASSERT_TRUE(o.opened) << error();
    EXPECT_EQ(-1, o.finished);
    EXPECT_EQ("Decompression of " + name + " failed", error());
    EXPECT_TRUE(no_children());
  }
}

// A reader that wants only the start finishes, and gzip still checks the rest.
TEST(ReadStream, FinishingEarlyReadsToTheEnd) {
  TempDir dir;
  Bytes crc = gzip_bytes(pattern(1 << 20));
  crc[crc.size() - 8] ^= 0xFF;
  write_bytes(dir.file("bad.gz"), crc);
  err_clear_error();
  kivReadStream* in = kiv_open_read_stream(dir.file("bad.gz").c_str(), 1);
  ASSERT_TRUE(in) << error();
  unsigned char head[16];
  ASSERT_EQ(sizeof head, std::fread(head, 1, sizeof head, kiv_read_stream_file(in)));
  EXPECT_EQ(-1, kiv_finish_read_stream(in));
  EXPECT_EQ("Decompression of " + dir.file("bad.gz") + " failed", error());
}

TEST(ReadStream, AbandoningEndsTheChild) {
  TempDir dir;
  write_bytes(dir.file("big.gz"), gzip_bytes(pattern(8 << 20)));
  write_bytes(dir.file("not.gz"), pattern(100));
  kiv_abandon_read_stream(nullptr);

  // gzip still writing dies of SIGPIPE; that is no failure of the file.
  err_set_error("earlier failure");
  {
    OwnedStream in{kiv_open_read_stream(dir.file("big.gz").c_str(), 1)};
    ASSERT_TRUE(in);
    unsigned char head[16];
    ASSERT_EQ(sizeof head, std::fread(head, 1, sizeof head, kiv_read_stream_file(in.get())));
  }
  EXPECT_EQ("earlier failure", error());
  EXPECT_TRUE(no_children());

  // gzip that gave up by itself caused the failure and is named.
  {
    OwnedStream in{kiv_open_read_stream(dir.file("not.gz").c_str(), 1)};
    ASSERT_TRUE(in);
    read_all(kiv_read_stream_file(in.get()));
    err_set_error("Failed to read the image data");
  }
  EXPECT_EQ("Decompression of " + dir.file("not.gz") + " failed", error());
  EXPECT_TRUE(no_children());
}

TEST(ReadStream, OpenFailures) {
  TempDir dir;
  const std::string missing = dir.file("missing");
  EXPECT_FALSE(read_file(missing, 0).opened);
  EXPECT_EQ(missing + " : No such file or directory", error());
  EXPECT_FALSE(read_file(missing, 1).opened);
  EXPECT_EQ(missing + " does not exist or is not readable", error());

  write_bytes(dir.file("v.gz"), gzip_bytes(pattern(10)));
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", dir.path().c_str(), 1);
  const Outcome o = read_file(dir.file("v.gz"), 1);
  setenv("PATH", old_path.c_str(), 1);
  EXPECT_FALSE(o.opened);
  EXPECT_EQ("Cannot open pipe to command <gzip -dc -- " + dir.file("v.gz") +
                "> to uncompress the file",
            error());
  EXPECT_TRUE(no_children());
}

TEST(ReadStream, NameReachesGzipUnchanged) {
  TempDir dir;
  const Bytes data = pattern(100);
  // Any shell would create the witness file in the working directory.
  const std::string nasty = "a b;touch pwned $(touch pwned) '\"*?`touch pwned`&|>x.gz";
  write_bytes(dir.file(nasty), gzip_bytes(data));
  write_bytes(dir.file("-dash.gz"), gzip_bytes(data));
  const std::filesystem::path cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  // A relative name starting with '-' must not be taken for an option.
  for (const std::string& name : {nasty, std::string("-dash.gz"), dir.file(nasty)}) {
    SCOPED_TRACE(name);
    const Outcome o = read_file(name, 1);
    EXPECT_EQ(0, o.finished) << error();
    EXPECT_TRUE(o.bytes == data);
  }
  std::filesystem::current_path(cwd);
  EXPECT_FALSE(file_exists(dir.file("pwned")));
}
