// Big-endian numbers: decoding independent of the host, exact failure
// messages, clamped and truncated encodings, and arrays that survive writes.
#include "kiv/io/binio.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "err/errors.h"
#include "tests/support/support.h"

using testing_support::MemFile;
using Bytes = std::vector<unsigned char>;

namespace {

// A growable in-memory output stream whose bytes can be inspected.
class OutMem {
public:
  // open_memstream stores the buffer's address and length in buf_ and size_ when the stream is
  // flushed or closed. Both are declared before f_, so they are initialised before this call uses
  // their addresses.
  OutMem() : f_(open_memstream(&buf_, &size_)) {}
  // fclose runs first because closing finalises buf_; free comes after it. If open_memstream
  // failed, f_ is null and buf_ stays null, so free does nothing.
  ~OutMem() {
    if (f_)
      std::fclose(f_);
    std::free(buf_);
  }
  OutMem(const OutMem&) = delete;
  OutMem& operator=(const OutMem&) = delete;
  std::FILE* get() const { return f_; }
  // The flush updates buf_ and size_ to everything written so far. The bytes are copied, so the
  // stream can still be written after this returns.
  Bytes bytes() {
    std::fflush(f_);
    return Bytes(buf_, buf_ + size_);
  }

private:
  // Filled in by open_memstream and owned by this object until the destructor frees it.
  char* buf_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* f_;
};

// An unbuffered stream on /dev/full: every write fails at once with ENOSPC.
struct FullDevice {
  // The stream is unbuffered, so each write reaches the device inside the writer's own call and
  // fails there, not at a later flush or close. If fopen fails, f stays null, which the tests
  // check for.
  FullDevice() : f(std::fopen("/dev/full", "w")) {
    if (f)
      std::setvbuf(f, nullptr, _IONBF, 0);
  }
  ~FullDevice() {
    if (f)
      std::fclose(f);
  }
  std::FILE* f;
};

// One reader case: the input bytes, the expected return code, and the expected output.
template <class T> struct ReadCase {
  Bytes in;
  int rc;
  T value; // expected value; the sentinel when the read fails
};

// Each case gets a fresh in-memory file and an output seeded with `sentinel`, so a reader that
// leaves its output alone on failure is visible. The pending error is cleared first, so only this
// call's error is checked. A failing case must set exactly `eof_message`.
template <class T, class Fn>
void run_read_cases(Fn read, const std::vector<ReadCase<T>>& cases, T sentinel,
                    const char* eof_message) {
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    MemFile f(c.in);
    T v = sentinel;
    err_clear_error();
    // ASSERT here only returns from this helper. The rest of the cases are skipped, but the
    // calling test goes on.
    ASSERT_EQ(c.rc, read(f.get(), &v));
    EXPECT_EQ(c.value, v);
    if (c.rc == 0) {
      EXPECT_EQ(nullptr, err_get_error());
    } else {
      ASSERT_NE(nullptr, err_get_error());
      EXPECT_STREQ(eof_message, err_get_error());
    }
  }
}

} // namespace

// Three bytes are read as an unsigned big-endian number, so FF FF FF gives 16777215, not -1. With
// four bytes the fourth is never read. Short input returns -1 and leaves 42 in place.
TEST(BinIo, ReadInt3IsUnsigned) {
  run_read_cases<int>(kiv_read_int3,
                      {
                          {{0x00, 0x00, 0x01}, 0, 1},
                          {{0xFF, 0xFF, 0xFF}, 0, 16'777'215}, // magics compare > 0
                          {{0xFF, 0xFF, 0xFE}, 0, 16'777'214},
                          {{0x12, 0x34, 0x56, 0x78}, 0, 0x123456}, // reads only three
                          {{0x00, 0x01}, -1, 42},                  // value untouched
                          {{}, -1, 42},
                      },
                      42, "kiv_read_int3 could not read data");
}

// Two bytes are sign-extended: 80 00 gives -32768 and FF FE gives -2. 7F FF, the largest positive
// value, stays 32767.
TEST(BinIo, ReadInt2IsSignExtended) {
  run_read_cases<int>(kiv_read_int2,
                      {
                          {{0xFF, 0xFE}, 0, -2},
                          {{0x7F, 0xFF}, 0, 32767},
                          {{0x80, 0x00}, 0, -32768},
                          {{0x01, 0x02}, 0, 0x0102},
                          {{0x01}, -1, 42},
                      },
                      42, "kiv_read_int2 could not read data");
}

// FF FF FF FE is read as -2 because all 32 bits fill the int. Three bytes are one too few and
// fail.
TEST(BinIo, ReadInt) {
  run_read_cases<int>(kiv_read_int,
                      {
                          {{0x00, 0x00, 0x00, 0x01}, 0, 1},
                          {{0xFF, 0xFF, 0xFF, 0xFE}, 0, -2},
                          {{0x12, 0x34, 0x56, 0x78}, 0, 0x12345678},
                          {{0x12, 0x34, 0x56}, -1, 42},
                      },
                      42, "kiv_read_int could not read data");
}

// Eight bytes make one 64-bit value. The last byte FD makes the value -3, and seven bytes fail.
TEST(BinIo, ReadLong) {
  run_read_cases<std::int64_t>(
      kiv_read_long,
      {
          {{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}, 0, 0x0102030405060708LL},
          {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFD}, 0, -3},
          {{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}, -1, 42},
      },
      42, "kiv_read_long could not read data");
}

// The floating-point readers take IEEE bits in big-endian order: 3F 80 00 00 is 1.0f, and a double
// with C0 00 first is -2.0.
TEST(BinIo, ReadFloatAndDouble) {
  run_read_cases<float>(kiv_read_float,
                        {
                            {{0x3F, 0x80, 0x00, 0x00}, 0, 1.0f},
                            {{0xC0, 0x49, 0x0F, 0xDB}, 0, -3.14159274f},
                            {{0x3F, 0x80, 0x00}, -1, 42.0f},
                        },
                        42.0f, "kiv_read_float could not read data");
  run_read_cases<double>(kiv_read_double,
                         {
                             {{0x3F, 0xF0, 0, 0, 0, 0, 0, 0}, 0, 1.0},
                             {{0xC0, 0x00, 0, 0, 0, 0, 0, 0}, 0, -2.0},
                             {{0x3F, 0xF0, 0, 0}, -1, 42.0},
                         },
                         42.0, "kiv_read_double could not read data");
}

// The least significant byte comes first, so 01 00 00 00 gives 1. These readers fail with their
// own names in the message.
TEST(BinIo, LittleEndianReaders) {
  run_read_cases<int>(kiv_read_int_le,
                      {
                          {{0x01, 0x00, 0x00, 0x00}, 0, 1},
                          {{0xFE, 0xFF, 0xFF, 0xFF}, 0, -2},
                          {{0x01, 0x00}, -1, 42},
                      },
                      42, "kiv_read_int_le could not read data");
  run_read_cases<float>(kiv_read_float_le,
                        {
                            {{0x00, 0x00, 0x80, 0x3F}, 0, 1.0f},
                            {{0x00, 0x00, 0x80}, -1, 42.0f},
                        },
                        42.0f, "kiv_read_float_le could not read data");
  run_read_cases<double>(kiv_read_double_le,
                         {
                             {{0, 0, 0, 0, 0, 0, 0xF0, 0x3F}, 0, 1.0},
                             {{0, 0, 0, 0, 0, 0, 0xF0}, -1, 42.0},
                         },
                         42.0, "kiv_read_double_le could not read data");
}

// The three reads take 3 + 2 + 4 = 9 bytes, which is the whole stream: 00 00 02 gives 2, FF FE
// gives -2, 00 00 00 07 gives 7. The final EOF shows that no reader reads ahead.
TEST(BinIo, ReadsConsumeExactlyTheirWidth) {
  MemFile f(Bytes{0x00, 0x00, 0x02, 0xFF, 0xFE, 0x00, 0x00, 0x00, 0x07});
  int a = 0, b = 0, c = 0;
  ASSERT_EQ(0, kiv_read_int3(f.get(), &a));
  ASSERT_EQ(0, kiv_read_int2(f.get(), &b));
  ASSERT_EQ(0, kiv_read_int(f.get(), &c));
  EXPECT_EQ(2, a);
  EXPECT_EQ(-2, b);
  EXPECT_EQ(7, c);
  EXPECT_EQ(EOF, std::fgetc(f.get()));
}

// The 12 bytes become three floats in order: 1.0, -2.0 and 3.0.
TEST(BinIo, ReadFloatsConvertsWholeArray) {
  MemFile f(Bytes{0x3F, 0x80, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x40, 0x40, 0x00, 0x00});
  float v[3] = {};
  ASSERT_EQ(0, kiv_read_floats(f.get(), v, 3));
  EXPECT_EQ(1.0f, v[0]);
  EXPECT_EQ(-2.0f, v[1]);
  EXPECT_EQ(3.0f, v[2]);
}

// A count of zero succeeds without touching the output or setting an error.
TEST(BinIo, ReadFloatsCountZeroReadsNothing) {
  MemFile f(Bytes{0x3F, 0x80, 0x00, 0x00});
  float v = 42.0f;
  err_clear_error();
  EXPECT_EQ(0, kiv_read_floats(f.get(), &v, 0));
  EXPECT_EQ(42.0f, v);
  EXPECT_EQ(nullptr, err_get_error());
  EXPECT_EQ(0x3F, std::fgetc(f.get())); // the stream did not move
}

TEST(BinIo, ShortArrayReadLeavesRawBytes) {
  // Two whole floats and half of a third: nothing may be converted, so the
  // first item still holds the file's bytes in file order.
  const Bytes in{0x3F, 0x80, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x40, 0x40};
  MemFile f(in);
  float v[3] = {};
  EXPECT_EQ(-1, kiv_read_floats(f.get(), v, 3));
  EXPECT_STREQ("kiv_read_floats could not read data", err_get_error());
  // Only the first 8 bytes are compared. They hold the two whole floats; the third float got only
  // part of its bytes.
  EXPECT_EQ(0, std::memcmp(v, in.data(), 8));
}

// 80 00 gives -32768 through sign extension. The second stream holds 3 bytes where two shorts need
// 4.
TEST(BinIo, ReadShorts) {
  MemFile f(Bytes{0x00, 0x01, 0xFF, 0xFE, 0x80, 0x00});
  short v[3] = {};
  ASSERT_EQ(0, kiv_read_shorts(f.get(), v, 3));
  EXPECT_EQ(1, v[0]);
  EXPECT_EQ(-2, v[1]);
  EXPECT_EQ(-32768, v[2]);

  MemFile g(Bytes{0x00, 0x01, 0xFF});
  EXPECT_EQ(-1, kiv_read_shorts(g.get(), v, 2));
  EXPECT_STREQ("kiv_read_shorts could not read data", err_get_error());
}

// A stream of known length too short for the skip is refused before a
// byte is read; one of unknown length (a pipe) finds out by reading.
TEST(BinIo, SkipBytes) {
  // One skip case: the byte count, the expected return code, the expected next byte, and the
  // expected error message, or null for none.
  struct Case {
    std::int64_t n;
    int rc;
    int next; // the byte read after the skip
    const char* msg;
  };
  // The stream holds the bytes 0 to 9, so a skip of n leaves byte n next. A skip of 10 reaches EOF
  // and still succeeds, while 11 fails. A negative count behaves like zero. In the failing rows
  // the next byte is 0, so the position did not move. The message shows the full 64-bit count.
  const Case cases[] = {
      {0, 0, 0, nullptr},
      {-5, 0, 0, nullptr},
      {4, 0, 4, nullptr},
      {9, 0, 9, nullptr},
      {10, 0, EOF, nullptr},
      {11, -1, 0, "Failed to forward 11 bytes"},
      {std::int64_t{1} << 40, -1, 0, "Failed to forward 1099511627776 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    MemFile f(Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    err_clear_error();
    EXPECT_EQ(c.rc, kiv_skip_bytes(f.get(), c.n));
    EXPECT_EQ(c.next, std::fgetc(f.get()));
    if (c.msg)
      EXPECT_STREQ(c.msg, err_get_error());
    else
      EXPECT_EQ(nullptr, err_get_error());
  }

  // The write end is closed after 3 bytes so that reads see EOF. After skipping 1 byte, only 2 are
  // left, so a skip of 5 must fail.
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  ASSERT_EQ(3, write(fds[1], "abc", 3));
  close(fds[1]);
  std::FILE* in = fdopen(fds[0], "rb");
  ASSERT_NE(nullptr, in);
  EXPECT_EQ(0, kiv_skip_bytes(in, 1));
  EXPECT_EQ(-1, kiv_skip_bytes(in, 5));
  EXPECT_STREQ("Failed to forward 5 bytes", err_get_error());
  std::fclose(in);
}

// The file is open only for writing, so reads fail with EBADF. The message is then "<reader> :
// <system text>" rather than "could not read data", and the output keeps its value.
TEST(BinIo, ReadErrorOnStreamIsSystemError) {
  testing_support::TempDir dir;
  std::FILE* f = std::fopen(dir.file("w").c_str(), "w"); // not open for reading
  ASSERT_NE(nullptr, f);
  int v = 42;
  float a[2] = {5.0f, 6.0f};
  EXPECT_EQ(-1, kiv_read_int(f, &v));
  EXPECT_EQ(42, v);
  EXPECT_EQ(std::string("kiv_read_int : ") + std::strerror(EBADF), err_get_error());
  // Clears the error indicator that the failed read left, so the array read starts from a clear
  // stream.
  std::clearerr(f);
  EXPECT_EQ(-1, kiv_read_floats(f, a, 2));
  EXPECT_EQ(std::string("kiv_read_floats : ") + std::strerror(EBADF), err_get_error());
  std::fclose(f);
}

// Used for both the 2-byte and the 3-byte writer cases.
struct Int2Case {
  int value;
  Bytes out;
};

// Values are clamped to ±32767. 40000 becomes 7F FF, and both -32768 and -40000 become 80 01,
// which is -32767, so 80 00 is never written.
TEST(BinIo, WriteInt2ClampsToSymmetricRange) {
  const Int2Case cases[] = {
      {0, {0x00, 0x00}},      {-2, {0xFF, 0xFE}},     {32767, {0x7F, 0xFF}},
      {40000, {0x7F, 0xFF}},  {-32767, {0x80, 0x01}}, {-32768, {0x80, 0x01}},
      {-40000, {0x80, 0x01}}, {0x0102, {0x01, 0x02}},
  };
  for (const Int2Case& c : cases) {
    SCOPED_TRACE(c.value);
    OutMem m;
    ASSERT_EQ(0, kiv_write_int2(m.get(), c.value));
    EXPECT_EQ(c.out, m.bytes());
  }
}

// Only the low 24 bits are written, with no clamping. (1<<24)+1 gives 00 00 01, and -1 gives FF FF
// FF.
TEST(BinIo, WriteInt3KeepsLow24Bits) {
  const Int2Case cases[] = {
      {1, {0x00, 0x00, 0x01}},          {(1 << 24) + 1, {0x00, 0x00, 0x01}},
      {16'777'215, {0xFF, 0xFF, 0xFF}}, {0x123456, {0x12, 0x34, 0x56}},
      {-1, {0xFF, 0xFF, 0xFF}},
  };
  for (const Int2Case& c : cases) {
    SCOPED_TRACE(c.value);
    OutMem m;
    ASSERT_EQ(0, kiv_write_int3(m.get(), c.value));
    EXPECT_EQ(c.out, m.bytes());
  }
}

// The three writers append in order to one stream: 4 + 8 + 4 = 16 bytes, each value most
// significant byte first.
TEST(BinIo, WritersProduceBigEndianBytes) {
  OutMem m;
  ASSERT_EQ(0, kiv_write_int(m.get(), -2));
  ASSERT_EQ(0, kiv_write_long(m.get(), 0x0102030405060708LL));
  ASSERT_EQ(0, kiv_write_float(m.get(), 1.0f));
  EXPECT_EQ((Bytes{0xFF, 0xFF, 0xFF, 0xFE, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x3F,
                   0x80, 0x00, 0x00}),
            m.bytes());
}

// 16777214 survives because the 3-byte reader is unsigned. -300 survives because the 2-byte reader
// sign-extends. -5000000000 needs the full 64 bits.
TEST(BinIo, WriteThenReadRoundTrips) {
  OutMem m;
  ASSERT_EQ(0, kiv_write_int3(m.get(), 16'777'214));
  ASSERT_EQ(0, kiv_write_int2(m.get(), -300));
  ASSERT_EQ(0, kiv_write_long(m.get(), -5'000'000'000LL));
  MemFile f(m.bytes());
  int a = 0, b = 0;
  std::int64_t c = 0;
  ASSERT_EQ(0, kiv_read_int3(f.get(), &a));
  ASSERT_EQ(0, kiv_read_int2(f.get(), &b));
  ASSERT_EQ(0, kiv_read_long(f.get(), &c));
  EXPECT_EQ(16'777'214, a);
  EXPECT_EQ(-300, b);
  EXPECT_EQ(-5'000'000'000LL, c);
}

// The stream gets big-endian bytes (0.5f is 3F 00 00 00), yet afterwards the caller's arrays still
// compare equal to their host values.
TEST(BinIo, WriteArraysRestoreCallersValuesOnSuccess) {
  float f[3] = {1.0f, -2.0f, 0.5f};
  short s[2] = {1, -2};
  OutMem m;
  ASSERT_EQ(0, kiv_write_floats(m.get(), f, 3));
  ASSERT_EQ(0, kiv_write_shorts(m.get(), s, 2));
  EXPECT_EQ((Bytes{0x3F, 0x80, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x3F, 0x00, 0x00, 0x00, 0x00,
                   0x01, 0xFF, 0xFE}),
            m.bytes());
  EXPECT_EQ(1.0f, f[0]);
  EXPECT_EQ(-2.0f, f[1]);
  EXPECT_EQ(0.5f, f[2]);
  EXPECT_EQ(1, s[0]);
  EXPECT_EQ(-2, s[1]);
}

// Every write to /dev/full fails with ENOSPC. The message carries the writer's name, and the
// arrays still hold their original values afterwards.
TEST(BinIo, WriteArraysRestoreCallersValuesOnFailure) {
  FullDevice full;
  ASSERT_NE(nullptr, full.f);
  float f[3] = {1.0f, -2.0f, 0.5f};
  short s[2] = {1, -2};
  EXPECT_EQ(-1, kiv_write_floats(full.f, f, 3));
  EXPECT_EQ(std::string("kiv_write_floats : ") + std::strerror(ENOSPC), err_get_error());
  EXPECT_EQ(1.0f, f[0]);
  EXPECT_EQ(-2.0f, f[1]);
  EXPECT_EQ(0.5f, f[2]);
  // Clears the error indicator left by the float write before the short write is tried.
  std::clearerr(full.f);
  EXPECT_EQ(-1, kiv_write_shorts(full.f, s, 2));
  EXPECT_EQ(std::string("kiv_write_shorts : ") + std::strerror(ENOSPC), err_get_error());
  EXPECT_EQ(1, s[0]);
  EXPECT_EQ(-2, s[1]);
}

// Each single-value writer names itself in its failure message.
TEST(BinIo, SingleWriteFailuresNameTheWriter) {
  FullDevice full;
  ASSERT_NE(nullptr, full.f);
  using Writer = int (*)(std::FILE*);
  struct Case {
    const char* name;
    Writer write;
  };
  // The lambdas capture nothing, so they convert to the Writer function pointer type.
  const Case cases[] = {
      {"kiv_write_int2", [](std::FILE* o) { return kiv_write_int2(o, 1); }},
      {"kiv_write_int3", [](std::FILE* o) { return kiv_write_int3(o, 1); }},
      {"kiv_write_int", [](std::FILE* o) { return kiv_write_int(o, 1); }},
      {"kiv_write_long", [](std::FILE* o) { return kiv_write_long(o, 1); }},
      {"kiv_write_float", [](std::FILE* o) { return kiv_write_float(o, 1.0f); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each writer starts from a stream whose error indicator was cleared of the previous writer's
    // failure.
    std::clearerr(full.f);
    EXPECT_EQ(-1, c.write(full.f));
    EXPECT_EQ(std::string(c.name) + " : " + std::strerror(ENOSPC), err_get_error());
  }
}
