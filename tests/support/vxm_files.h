// Writers of .vxm volumes (and gzip-compressed .vxz) for tests and benchmarks.
// Every field of the header can be chosen, so that damaged or unusual files
// are as easy to make as good ones.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

struct VxmHeader {
  int version = 1;
  int width = 2, height = 2, depth = 2;
  int nframes = 1;
  int type = 0; // 0 uchar, 1 int, 3 float, 4 short, 6 tensor, others as float
  int dof = 0;
  int ras_good = 1;                      // written as 16 bits
  std::array<float, 3> size = {1, 1, 1}; // mm
  std::array<float, 3> x_ras = {-1, 0, 0};
  std::array<float, 3> y_ras = {0, 0, -1};
  std::array<float, 3> z_ras = {0, 1, 0};
  std::array<float, 3> c_ras = {0, 0, 0}; // mm
};

struct VxmFile {
  VxmHeader header;
  std::vector<unsigned char> data;          // voxel bytes of all frames, file order
  std::optional<std::array<float, 5>> scan; // TR, flip angle, TE, TI, FoV
  std::vector<unsigned char> trailer;       // raw bytes after the scan parameters
};

/// Big-endian voxel bytes.
std::vector<unsigned char> vxm_uchars(const std::vector<unsigned char>& v);
std::vector<unsigned char> vxm_shorts(const std::vector<short>& v);
std::vector<unsigned char> vxm_floats(const std::vector<float>& v);
std::vector<unsigned char> vxm_ints(const std::vector<int>& v);

/// The whole file as bytes: the 284-byte header (geometry written only when
/// ras_good is nonzero, the rest zero), the data, the scan parameters and
/// the trailer.
std::vector<unsigned char> vxm_bytes(const VxmFile& f);

void write_vxm(const std::string& path, const VxmFile& f);
/// gzip-compressed file bytes (through the gzip program).
std::vector<unsigned char> gzip_bytes(const std::vector<unsigned char>& raw);
void write_vxz(const std::string& path, const VxmFile& f);

/// Path of a program found through PATH, or "" when there is none.
std::string find_program(const std::string& name);

} // namespace testing_support
