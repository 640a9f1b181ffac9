// Big-endian (and a few little-endian) numbers on standard-I/O streams.
// Every value is moved with exactly one stream request of its full width;
// byte order is handled by base/byte_order.h, so the bytes in the file are
// the same on every host.
//   function          bytes  file encoding
//   kiv_read_int2        2   two's complement, sign-extended into int
//   kiv_read_int3        3   unsigned 24-bit: 0 .. 16 777 215
//   kiv_read_int         4   two's complement
//   kiv_read_long        8   two's complement
//   kiv_read_float       4   IEEE 754 single
//   kiv_read_double      8   IEEE 754 double
//   kiv_write_int2       2   clamped to -32767 .. 32767
//   kiv_write_int3       3   low 24 bits of the value
#include "kiv/io/binio.h"

#include <sys/stat.h>

#include <cstddef>
#include <span>

#include "base/byte_order.h"
#include "base/scope_exit.h"
#include "err/errors.h"

namespace {

// A short transfer is a system error when the stream says so, else the end
// of the data.
void set_failure(std::FILE* f, const char* name, const char* what) {
  if (std::ferror(f)) {
    err_set_sys_error(name);
  } else {
    err_printf_set_error("%s could not %s data", name, what);
  }
}

// Reads `width` bytes in one request into buf.
bool read_bytes(std::FILE* in, unsigned char* buf, std::size_t width, const char* name) {
  if (std::fread(buf, width, 1, in) == 1)
    return true;
  set_failure(in, name, "read");
  return false;
}

int write_bytes(std::FILE* out, const unsigned char* buf, std::size_t width, const char* name) {
  if (std::fwrite(buf, width, 1, out) == 1)
    return 0;
  set_failure(out, name, "write");
  return -1;
}

template <class T> int read_big(std::FILE* in, T* v, const char* name) {
  unsigned char buf[sizeof(T)];
  if (!read_bytes(in, buf, sizeof buf, name))
    return -1;
  *v = be::load<T>(buf);
  return 0;
}

template <class T> int read_little(std::FILE* in, T* v, const char* name) {
  unsigned char buf[sizeof(T)];
  if (!read_bytes(in, buf, sizeof buf, name))
    return -1;
  // A little-endian value is the byte-reversed big-endian one.
  *v = be::byteswap(be::load<T>(buf));
  return 0;
}

template <class T> int write_big(std::FILE* out, T v, const char* name) {
  unsigned char buf[sizeof(T)];
  be::store<T>(v, buf);
  return write_bytes(out, buf, sizeof buf, name);
}

template <class T> int read_array(std::FILE* in, T* v, int n, const char* name) {
  if (n <= 0)
    return 0; // nothing requested: a negative count must not become a huge read
  const auto count = static_cast<std::size_t>(n);
  if (std::fread(v, sizeof(T), count, in) != count) {
    // Convert only after the whole array has arrived: on a short read the
    // caller gets back exactly the bytes that were read.
    set_failure(in, name, "read");
    return -1;
  }
  be::to_host(std::span<T>(v, count));
  return 0;
}

template <class T> int write_array(std::FILE* out, T* v, int n, const char* name) {
  if (n <= 0)
    return 0;
  const std::span<T> items(v, static_cast<std::size_t>(n));
  be::to_file(items);
  // The caller's array holds host-order values again on every return path.
  const auto restore = scope_exit([items] { be::to_host(items); });
  if (std::fwrite(v, sizeof(T), items.size(), out) == items.size())
    return 0;
  set_failure(out, name, "write");
  return -1;
}

constexpr int kInt2Max = 32767;
constexpr int kInt2Min = -32767; // -32768 is never written

} // namespace

int kiv_read_int2(std::FILE* in, int* v) {
  std::int16_t s;
  if (read_big(in, &s, "kiv_read_int2") != 0)
    return -1;
  *v = s;
  return 0;
}

int kiv_read_int3(std::FILE* in, int* v) {
  unsigned char buf[3];
  if (!read_bytes(in, buf, sizeof buf, "kiv_read_int3"))
    return -1;
  *v = static_cast<int>(be::load_u24(buf));
  return 0;
}

int kiv_read_int(std::FILE* in, int* v) {
  std::int32_t i;
  if (read_big(in, &i, "kiv_read_int") != 0)
    return -1;
  *v = i;
  return 0;
}

int kiv_read_long(std::FILE* in, std::int64_t* v) { return read_big(in, v, "kiv_read_long"); }

int kiv_read_float(std::FILE* in, float* v) { return read_big(in, v, "kiv_read_float"); }

int kiv_read_double(std::FILE* in, double* v) { return read_big(in, v, "kiv_read_double"); }

int kiv_read_floats(std::FILE* in, float* v, int n) {
  return read_array(in, v, n, "kiv_read_floats");
}

int kiv_read_shorts(std::FILE* in, short* v, int n) {
  static_assert(sizeof(short) == 2);
  return read_array(in, v, n, "kiv_read_shorts");
}

int kiv_read_int_le(std::FILE* in, int* v) {
  std::int32_t i;
  if (read_little(in, &i, "kiv_read_int_le") != 0)
    return -1;
  *v = i;
  return 0;
}

int kiv_read_float_le(std::FILE* in, float* v) { return read_little(in, v, "kiv_read_float_le"); }

int kiv_read_double_le(std::FILE* in, double* v) {
  return read_little(in, v, "kiv_read_double_le");
}

int kiv_write_int2(std::FILE* out, int v) {
  const int clamped = v > kInt2Max ? kInt2Max : (v < kInt2Min ? kInt2Min : v);
  return write_big(out, static_cast<std::int16_t>(clamped), "kiv_write_int2");
}

int kiv_write_int3(std::FILE* out, int v) {
  const auto u = static_cast<std::uint32_t>(v);
  const unsigned char buf[3] = {static_cast<unsigned char>(u >> 16),
                                static_cast<unsigned char>(u >> 8), static_cast<unsigned char>(u)};
  return write_bytes(out, buf, sizeof buf, "kiv_write_int3");
}

int kiv_write_int(std::FILE* out, int v) {
  return write_big(out, static_cast<std::int32_t>(v), "kiv_write_int");
}

int kiv_write_long(std::FILE* out, std::int64_t v) { return write_big(out, v, "kiv_write_long"); }

int kiv_write_float(std::FILE* out, float v) { return write_big(out, v, "kiv_write_float"); }

int kiv_write_floats(std::FILE* out, float* v, int n) {
  return write_array(out, v, n, "kiv_write_floats");
}

int kiv_write_shorts(std::FILE* out, short* v, int n) {
  return write_array(out, v, n, "kiv_write_shorts");
}

std::int64_t kiv_bytes_left(std::FILE* in) {
  const long here = std::ftell(in);
  if (here < 0)
    return -1;
  const int fd = fileno(in);
  if (fd >= 0) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
      return -1;
    return static_cast<std::int64_t>(st.st_size) - here;
  }
  // A memory stream: measured by seeking to its end and back.
  if (std::fseek(in, 0, SEEK_END) != 0)
    return -1;
  const long end = std::ftell(in);
  if (std::fseek(in, here, SEEK_SET) != 0 || end < 0)
    return -1;
  return static_cast<std::int64_t>(end) - here;
}

std::int64_t kiv_drop_bytes(std::FILE* in, std::int64_t n) {
  char buf[65536];
  std::int64_t dropped = 0;
  while (dropped < n) {
    const std::size_t want = n - dropped < static_cast<std::int64_t>(sizeof buf)
                                 ? static_cast<std::size_t>(n - dropped)
                                 : sizeof buf;
    const std::size_t got = std::fread(buf, 1, want, in);
    dropped += static_cast<std::int64_t>(got);
    if (got != want)
      break;
  }
  return dropped;
}

int kiv_skip_bytes(std::FILE* in, std::int64_t n) {
  const std::int64_t left = kiv_bytes_left(in);
  if ((left >= 0 && n > left) || kiv_drop_bytes(in, n) < n) {
    err_printf_set_error("Failed to forward %lld bytes", static_cast<long long>(n));
    return -1;
  }
  return 0;
}
