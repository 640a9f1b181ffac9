// Small helpers shared by the tool and the library: string copies, names of
// install-tree files and the version line.
#include "kiv/misc.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>

#include "base/owned.h"
#include "base/version.h"
#include "err/errors.h"

char* kiv_strdup(const char* s) {
  if (!s)
    return nullptr;
  const std::size_t n = std::strlen(s) + 1;
  auto* copy = static_cast<char*>(std::malloc(n));
  if (copy)
    std::memcpy(copy, s, n);
  return copy;
}

namespace {

std::string join(const std::string& root, const char* path, const char* filename) {
  std::string name = root;
  name += '/';
  if (path && *path) {
    name += path;
    name += '/';
  }
  name += filename;
  return name;
}

// The first line is the one a run without KIV_ROOT always gave; the rest
// says where the file was looked for instead. Built as a string, since a
// path may be longer than a formatted message can hold.
void not_found(const std::string& where, const std::string& relative) {
  const std::string message = "Environment variable KIV_ROOT not set\n\t" + where +
                              "\n\tSet KIV_ROOT to the install root, the directory that holds " +
                              relative + ".";
  err_set_error(message.c_str());
}

// An installed program finds its data without KIV_ROOT: the install root is
// the directory above the one that holds the executable (bin/..), which
// the kernel names through /proc/self/exe with every link resolved.
char* in_install_tree(const char* path, const char* filename) {
  const std::string relative = join("", path, filename).substr(1);
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    not_found("and the program's own location is unknown (/proc/self/exe: " + ec.message() + ")",
              relative);
    return nullptr;
  }
  const std::string name = join(exe.parent_path().parent_path().string(), path, filename);
  if (access(name.c_str(), F_OK) != 0) {
    const std::string why = std::strerror(errno);
    not_found("and " + relative + " is not in the program's install tree either: " + name + " (" +
                  why + ")",
              relative);
    return nullptr;
  }
  return kiv_strdup(name.c_str());
}

} // namespace

char* kiv_compose_kiv_name(const char* path, const char* filename) {
  if (!filename) {
    err_set_error("No file name specified to kiv_compose_kiv_name");
    return nullptr;
  }
  const char* root = std::getenv("KIV_ROOT");
  if (!root || !*root)
    return in_install_tree(path, filename);
  return kiv_strdup(join(root, path, filename).c_str());
}

void kiv_print_version_info(std::FILE* out, const char* name, const char* prog_vers,
                            const char* date, const char* time) {
  print_version_line(out, name, prog_vers, date, time);
}

int kiv_read_text_file(const char* filename, const char* what, std::string& text) {
  const OwnedFile f{std::fopen(filename, "rb")};
  if (!f) {
    const int saved = errno;
    err_printf_set_error("Cannot open %s %s: %s", what, filename, std::strerror(saved));
    err_set_file_failure(saved, filename);
    return -1;
  }
  text.clear();
  char buf[65536];
  std::size_t n = 0;
  try {
    while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0)
      text.append(buf, n);
  } catch (const std::bad_alloc&) {
    err_printf_set_memory_error("Cannot hold %s %s in memory.", what, filename);
    return -1;
  }
  if (std::ferror(f.get())) {
    err_printf_set_error("Cannot read %s %s: %s", what, filename, std::strerror(errno));
    return -1;
  }
  return 0;
}
