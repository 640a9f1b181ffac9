// Small helpers shared by the tool and the library: string copies, names of
// install-tree files and the version line.
#include "kiv/misc.h"

#include <cstdlib>
#include <cstring>
#include <string>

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

char* kiv_compose_kiv_name(const char* path, const char* filename) {
  if (!filename) {
    err_set_error("No file name specified to kiv_compose_kiv_name");
    return nullptr;
  }
  const char* root = std::getenv("KIV_ROOT");
  if (!root || !*root) {
    err_set_error("Environment variable KIV_ROOT not set");
    return nullptr;
  }
  std::string name = root;
  name += '/';
  if (path && *path) {
    name += path;
    name += '/';
  }
  name += filename;
  return kiv_strdup(name.c_str());
}

void kiv_print_version_info(std::FILE* out, const char* name, const char* prog_vers,
                            const char* date, const char* time) {
  const char* slash = std::strrchr(name, '/');
  const char* base = slash ? slash + 1 : name;
  std::fprintf(out, "%s version %s compiled at %s %s\n", base, prog_vers, date, time);
}
