// Plain and gzip-compressed files as streams of bytes. A compressed file is
// inflated by zlib behind a stdio stream of our own (fopencookie), so that
// every reader keeps reading a FILE*. Such a stream copies whatever it
// delivers through its own buffer, so the bulk of a volume is inflated
// straight into the reader's memory instead (kiv_read_stream_bytes); only
// a fixed buffer of compressed input is held.
#include "kiv/io/decompress.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "err/errors.h"

namespace {

constexpr std::size_t kInputBytes = std::size_t{1} << 17;
constexpr std::size_t kOutputBuffer = std::size_t{1} << 16;
constexpr int kGzipOnly = 15 + 16; // largest window, gzip wrapper only
constexpr unsigned char kMagic[2] = {0x1f, 0x8b};
// Reads at least this long bypass the file's buffer; inflate takes at
// most kLargestInflate bytes of room per call.
constexpr std::size_t kDirectBytes = kOutputBuffer;
constexpr std::size_t kLargestInflate = std::size_t{1} << 30;
// The most that one byte of deflate data can expand to: a 258-byte match
// in two bits.
constexpr long long kMostExpansion = 1032;

} // namespace

struct kivReadStream {
  std::string name;
  std::FILE* file = nullptr; // what the reader reads
  std::FILE* raw = nullptr;  // the compressed file; null for a plain one
  z_stream z{};
  bool inflating = false; // z is initialised
  bool ended = false;     // no more bytes: the last member ended, or a failure
  bool garbage = false;   // bytes after the last member
  std::string failure;    // what went wrong, when it did
  std::unique_ptr<unsigned char[]> input;

  ~kivReadStream();
};

namespace {

// The files that decompress, with their streams: a reader holds only the
// FILE*. Streams may be read on several threads at once.
std::mutex registry_lock;
std::vector<kivReadStream*> registry;

void enrol(kivReadStream* in) {
  const std::lock_guard<std::mutex> hold(registry_lock);
  registry.push_back(in);
}

void withdraw(const kivReadStream* in) {
  const std::lock_guard<std::mutex> hold(registry_lock);
  registry.erase(std::remove(registry.begin(), registry.end(), in), registry.end());
}

kivReadStream* stream_of(const std::FILE* file) {
  const std::lock_guard<std::mutex> hold(registry_lock);
  for (kivReadStream* in : registry)
    if (in->file == file)
      return in;
  return nullptr;
}

} // namespace

kivReadStream::~kivReadStream() {
  withdraw(this);
  if (file)
    std::fclose(file);
  if (raw)
    std::fclose(raw);
  if (inflating)
    inflateEnd(&z);
}

namespace {

using Stream = std::unique_ptr<kivReadStream>;

void fail(kivReadStream* in, const std::string& why) {
  if (in->failure.empty())
    in->failure = why;
  in->ended = true;
}

std::string gzip_data(const kivReadStream* in) { return "The gzip data of " + in->name; }

// More compressed input behind what is still unread; false at the end of
// the file or on a read error (then the stream has failed).
bool refill(kivReadStream* in) {
  const std::size_t keep = in->z.avail_in;
  if (keep > 0)
    std::memmove(in->input.get(), in->z.next_in, keep);
  const std::size_t got = std::fread(in->input.get() + keep, 1, kInputBytes - keep, in->raw);
  if (got == 0 && std::ferror(in->raw))
    fail(in, in->name + " : " + std::strerror(errno));
  in->z.next_in = in->input.get();
  in->z.avail_in = static_cast<uInt>(keep + got);
  return got > 0;
}

// After a member's trailer: another member, the end, or bytes that are no
// gzip data, ignored.
void next_member(kivReadStream* in) {
  while (in->z.avail_in < 2 && refill(in)) {
  }
  if (in->z.avail_in == 0) {
    in->ended = true;
    return;
  }
  if (in->z.avail_in < 2 || std::memcmp(in->z.next_in, kMagic, 2) != 0) {
    in->garbage = true;
    in->ended = true;
    return;
  }
  inflateReset(&in->z);
}

void fail_inflate(kivReadStream* in, int rc) {
  const std::string what = in->z.msg ? in->z.msg : "zlib error " + std::to_string(rc);
  if (rc == Z_MEM_ERROR)
    fail(in, "Out of memory while decompressing " + in->name);
  else if (what == "incorrect header check")
    fail(in, in->name + " is not in gzip format");
  else if (what == "incorrect data check")
    fail(in, gzip_data(in) + " fail their CRC check");
  else if (what == "incorrect length check")
    fail(in, gzip_data(in) + " fail their length check");
  else
    fail(in, gzip_data(in) + " are damaged (" + what + ")");
}

// Inflates into buf until it is full or the content ends. Damaged data end
// the bytes; the failure is kept for the finish.
ssize_t read_inflated(void* cookie, char* buf, std::size_t n) {
  auto* in = static_cast<kivReadStream*>(cookie);
  in->z.next_out = reinterpret_cast<Bytef*>(buf);
  in->z.avail_out = static_cast<uInt>(n);
  while (!in->ended && in->z.avail_out > 0) {
    if (in->z.avail_in == 0 && !refill(in)) {
      fail(in, gzip_data(in) + " are cut short");
      break;
    }
    const int rc = inflate(&in->z, Z_NO_FLUSH);
    if (rc == Z_STREAM_END)
      next_member(in);
    else if (rc != Z_OK && rc != Z_BUF_ERROR)
      fail_inflate(in, rc);
  }
  return static_cast<ssize_t>(n - in->z.avail_out);
}

// A compressed file that cannot be read, with errno and the name kept. -1.
int unreadable(const char* name) {
  const int saved = errno;
  err_printf_set_error("%s does not exist or is not readable", name);
  err_set_file_failure(saved, name);
  return -1;
}

int check_compressed(const char* name) { return access(name, R_OK) != 0 ? unreadable(name) : 0; }

int open_plain(kivReadStream* in) {
  in->file = std::fopen(in->name.c_str(), "rb");
  if (!in->file) {
    err_set_file_error(in->name.c_str());
    return -1;
  }
  return 0;
}

int open_compressed(kivReadStream* in) {
  if (check_compressed(in->name.c_str()) != 0)
    return -1;
  in->raw = std::fopen(in->name.c_str(), "rb");
  if (!in->raw)
    return unreadable(in->name.c_str());
  // Whole buffers of input go straight from the file into ours.
  std::setvbuf(in->raw, nullptr, _IONBF, 0);
  in->input.reset(new (std::nothrow) unsigned char[kInputBytes]);
  if (!in->input || inflateInit2(&in->z, kGzipOnly) != Z_OK) {
    err_set_memory_error("Cannot allocate a read stream");
    return -1;
  }
  in->inflating = true;
  const cookie_io_functions_t io{read_inflated, nullptr, nullptr, nullptr};
  in->file = fopencookie(in, "rb", io);
  if (!in->file) {
    err_set_memory_error("Cannot allocate a read stream");
    return -1;
  }
  std::setvbuf(in->file, nullptr, _IOFBF, kOutputBuffer);
  enrol(in);
  return 0;
}

// The bytes the file holds in its buffer, not yet read; 0 where the C
// library does not tell (then everything goes through fread).
std::size_t buffered(const std::FILE* file) {
#ifdef __GLIBC__
  return static_cast<std::size_t>(file->_IO_read_end - file->_IO_read_ptr);
#else
  (void)file;
  return 0;
#endif
}

} // namespace

kivReadStream* kiv_open_read_stream(const char* name, int gzipped) {
  Stream in{new (std::nothrow) kivReadStream};
  if (!in) {
    err_set_memory_error("Cannot allocate a read stream");
    return nullptr;
  }
  in->name = name;
  if ((gzipped ? open_compressed(in.get()) : open_plain(in.get())) != 0)
    return nullptr;
  return in.release();
}

int kiv_check_read_stream(const char* name, int gzipped) {
  if (gzipped)
    return check_compressed(name);
  kivReadStream in;
  in.name = name;
  return open_plain(&in);
}

std::FILE* kiv_read_stream_file(const kivReadStream* in) { return in->file; }

long long kiv_read_stream_bound(std::FILE* file) {
  const kivReadStream* in = stream_of(file);
  struct stat st {};
  if (!in || fstat(fileno(in->raw), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0)
    return -1;
  long long most = 0;
  if (__builtin_mul_overflow(static_cast<long long>(st.st_size), kMostExpansion, &most))
    return LLONG_MAX;
  // What the file has buffered is counted as well, generously.
  return most + static_cast<long long>(kOutputBuffer);
}

std::size_t kiv_read_stream_bytes(std::FILE* file, void* dst, std::size_t n) {
  kivReadStream* in = n >= kDirectBytes ? stream_of(file) : nullptr;
#ifndef __GLIBC__
  in = nullptr;
#endif
  if (!in)
    return std::fread(dst, 1, n, file);
  // What the file has buffered comes first; then the file's buffer is
  // empty and inflating on from the stream keeps the order.
  auto* out = static_cast<char*>(dst);
  const std::size_t first = std::min(buffered(file), n);
  std::size_t got = first > 0 ? std::fread(out, 1, first, file) : 0;
  if (got < first)
    return got;
  while (got < n) {
    const ssize_t more = read_inflated(in, out + got, std::min(n - got, kLargestInflate));
    if (more <= 0)
      break;
    got += static_cast<std::size_t>(more);
  }
  return got;
}

int kiv_finish_read_stream(kivReadStream* stream, int* garbage_after) {
  const Stream in{stream};
  *garbage_after = 0;
  if (!in->raw)
    return 0;
  char buf[65536];
  while (std::fread(buf, 1, sizeof buf, in->file) == sizeof buf) {
  }
  if (!in->failure.empty()) {
    err_set_error(in->failure.c_str());
    return -1;
  }
  *garbage_after = in->garbage ? 1 : 0;
  return 0;
}

void kiv_close_read_stream(kivReadStream* stream) { const Stream in{stream}; }

void kiv_abandon_read_stream(kivReadStream* stream) {
  const Stream in{stream};
  if (in && !in->failure.empty())
    err_set_error(in->failure.c_str());
}
