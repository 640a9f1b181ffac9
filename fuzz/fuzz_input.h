// Shared by the fuzz targets: the readers take file names, so each input is
// written to one scratch file of this process, named with the suffix the
// reader expects. The directory goes away when the process ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace fuzz_support {

class ScratchDir {
public:
  ScratchDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kiv_fuzz.XXXXXX";
    if (!mkdtemp(pattern.data()))
      std::abort();
    path_ = pattern;
  }
  ~ScratchDir() { rmdir(path_.c_str()); }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }

private:
  std::string path_;
};

/// A file holding the input, removed when the object goes out of scope.
class InputFile {
public:
  InputFile(const std::uint8_t* data, std::size_t size, const char* suffix) {
    static ScratchDir dir;
    name_ = dir.path() + "/input" + suffix;
    std::FILE* f = std::fopen(name_.c_str(), "wb");
    if (!f || (size > 0 && std::fwrite(data, 1, size, f) != size) || std::fclose(f) != 0)
      std::abort();
  }
  ~InputFile() { unlink(name_.c_str()); }
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  const char* name() const { return name_.c_str(); }

private:
  std::string name_;
};

/// Where printouts of what was read go.
inline std::FILE* null_stream() {
  static std::FILE* f = std::fopen("/dev/null", "w");
  return f;
}

} // namespace fuzz_support
