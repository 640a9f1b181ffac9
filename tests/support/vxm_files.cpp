// Writers of .vxm / .vxz volumes for tests and benchmarks.
#include "tests/support/vxm_files.h"

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "base/byte_order.h"
#include "tests/support/encoded.h"
#include "tests/support/support.h"

namespace testing_support {

namespace {

// Appends `v` as big-endian bytes, the byte order used for every header field.
template <class T> void put(std::vector<unsigned char>& out, T v) {
  unsigned char b[sizeof(T)];
  be::store<T>(v, b);
  out.insert(out.end(), b, b + sizeof(T));
}

void put3(std::vector<unsigned char>& out, const std::array<float, 3>& v) {
  for (float x : v)
    put<float>(out, x);
}

} // namespace

std::vector<unsigned char> vxm_uchars(const std::vector<unsigned char>& v) { return v; }
std::vector<unsigned char> vxm_shorts(const std::vector<short>& v) { return encoded(v, true); }
std::vector<unsigned char> vxm_floats(const std::vector<float>& v) { return encoded(v, true); }
std::vector<unsigned char> vxm_ints(const std::vector<int>& v) { return encoded(v, true); }

std::vector<unsigned char> vxm_bytes(const VxmFile& f) {
  const VxmHeader& h = f.header;
  std::vector<unsigned char> out;
  // The seven header integers are written in this fixed order, 28 bytes in all.
  for (int v : {h.version, h.width, h.height, h.depth, h.nframes, h.type, h.dof})
    put<std::int32_t>(out, v);
  put<std::int16_t>(out, static_cast<std::int16_t>(h.ras_good));
  // The five RAS triples, 60 bytes, are written only when the flag is non-zero.
  if (h.ras_good) {
    put3(out, h.size);
    put3(out, h.x_ras);
    put3(out, h.y_ras);
    put3(out, h.z_ras);
    put3(out, h.c_ras);
  }
  // The header is padded with zeros to 284 bytes, where the voxel data begins; at most 90 bytes
  // precede the padding.
  out.resize(284, 0);
  out.insert(out.end(), f.data.begin(), f.data.end());
  // The optional scan floats come after the data, then the raw trailer bytes.
  if (f.scan)
    for (float v : *f.scan)
      put<float>(out, v);
  out.insert(out.end(), f.trailer.begin(), f.trailer.end());
  return out;
}

void write_vxm(const std::string& path, const VxmFile& f) { write_bytes(path, vxm_bytes(f)); }

std::string find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  // When PATH is unset, "/usr/bin:/bin" is searched instead.
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    const std::size_t end = dirs.find(':', start);
    const std::string dir =
        dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // An empty PATH entry stands for the current directory.
    const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (end == std::string::npos)
      break;
    start = end + 1;
  }
  return "";
}

std::vector<unsigned char> gzip_bytes(const std::vector<unsigned char>& raw) {
  TempDir tmp;
  const std::string plain = tmp.file("plain");
  write_bytes(plain, raw);
  const std::string gzip = find_program("gzip");
  if (gzip.empty())
    throw std::runtime_error("gzip not found");
  // -c sends the output to stdout, -n leaves out the name and time stamp so the result depends
  // only on the input, and "--" keeps the path from being read as an option.
  const RunResult r = run_program(gzip, {"-c", "-n", "--", plain});
  if (r.status != 0)
    throw std::runtime_error("gzip failed: " + r.err);
  return std::vector<unsigned char>(r.out.begin(), r.out.end());
}

void write_vxz(const std::string& path, const VxmFile& f) {
  write_bytes(path, gzip_bytes(vxm_bytes(f)));
}

} // namespace testing_support
