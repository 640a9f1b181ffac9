// The run's output file, made atomically: the source space and its
// environment record are written to a fresh temporary file next to the
// requested one, which is renamed over it only when both steps succeeded.
// A failed run therefore leaves whatever was at that name untouched, and a
// reader never sees a half-written file or one without its environment
// record there.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/owned.h"
#include "err/errors.h"
#include "kiv/io/env.h"
#include "kiv/space/writer.h"
#include "kiv_volume_source_space/roads.h"

namespace {

// Creates an empty file with a unique name in the directory of `name`
// (never an existing file). Empty string on failure, pending error set.
// The name is short and fixed rather than derived from `name`, so that an
// output name close to the file-name length limit still works.
std::string make_temporary(const char* name) {
  const std::string path(name);
  const std::size_t slash = path.rfind('/');
  std::string tmp = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) +
                    ".kiv_source_space.XXXXXX";
  const int fd = mkstemp(tmp.data());
  if (fd < 0) {
    err_set_sys_error(name);
    return {};
  }
  close(fd);
  return tmp;
}

// The mode the file would have had if written in place: that of the file it
// replaces, else the default for new files under the current umask.
mode_t final_mode(const char* name) {
  struct stat st;
  if (stat(name, &st) == 0 && S_ISREG(st.st_mode))
    return st.st_mode & 07777;
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

// Writing through a symbolic link replaces the file it points to, as writing
// in place would, and keeps the link.
std::string final_name(const char* name) {
  struct stat st;
  if (lstat(name, &st) == 0 && S_ISLNK(st.st_mode)) {
    Malloced<char> real{realpath(name, nullptr)};
    if (real)
      return real.get();
  }
  return name;
}

// A file the user may not write is not replaced either.
bool replaceable(const char* name) {
  if (access(name, F_OK) != 0 || access(name, W_OK) == 0)
    return true;
  err_set_sys_error(name);
  return false;
}

int install(const std::string& tmp, const char* name) {
  if (chmod(tmp.c_str(), final_mode(name)) != 0 || rename(tmp.c_str(), name) != 0) {
    err_set_sys_error(name);
    return -1;
  }
  return 0;
}

} // namespace

int write_source_space_file(const char* srcname, kivSourceSpace* s, int selected_only,
                            const char* command) {
  if (!replaceable(srcname))
    return -1;
  const std::string target = final_name(srcname);
  const std::string tmp = make_temporary(target.c_str());
  if (tmp.empty())
    return -1;
  kivSourceSpace* spaces[1] = {s};
  if (kiv_write_source_spaces(tmp.c_str(), spaces, 1, selected_only) != 0 ||
      kiv_attach_env(tmp.c_str(), command) != 0 || install(tmp, target.c_str()) != 0) {
    unlink(tmp.c_str());
    return -1;
  }
  return 0;
}
