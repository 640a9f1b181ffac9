// Temporary file and rename for the picture.
#include "kiv_plot_source_space/picture_file.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/owned.h"
#include "err/errors.h"

namespace {

// The temporary name sits in the same directory as `name`, so the final rename stays on one file
// system; "out/p.png" gives "out/.kiv_plot.XXXXXX", and a bare "p.png" gives ".kiv_plot.XXXXXX" in
// the working directory.
std::string temporary_template(const char* name) {
  const std::string path(name);
  const std::size_t slash = path.rfind('/');
  return (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) +
         ".kiv_plot.XXXXXX";
}

// The mode a new file gets under the current umask.
mode_t new_file_mode() {
  // The umask can only be read by setting it, so it is set to 0 and restored at once; the result
  // is the mode the file gets in place of mkstemp's 0600.
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

// A write error the stream remembers counts as failure even when fclose succeeds; if nothing set
// errno (the caller zeroes it first), EIO supplies a cause for the message.
int close_checked(std::FILE* f, const char* name) {
  const bool bad = std::ferror(f) != 0;
  if (std::fclose(f) != 0 || bad) {
    if (bad && errno == 0)
      errno = EIO;
    err_set_sys_error(name);
    return -1;
  }
  return 0;
}

} // namespace

int check_picture_target(const char* name) {
  struct stat st;
  // A name that does not exist yet (stat fails) is accepted, because the picture will create it;
  // stat follows links, so a link to a regular file passes too.
  if (stat(name, &st) != 0 || S_ISREG(st.st_mode))
    return 0;
  err_printf_set_error("%s is not a regular file", name);
  return -1;
}

int write_picture_file(const char* name, const std::function<int(std::FILE*)>& write) {
  std::string tmp = temporary_template(name);
  // mkstemp fills in the XXXXXX inside tmp's own buffer, so tmp then holds the real temporary name
  // that unlink and rename use.
  const int fd = mkstemp(tmp.data());
  if (fd < 0) {
    err_set_sys_error(name);
    return -1;
  }
  std::FILE* f = fdopen(fd, "wb");
  if (!f) {
    err_set_sys_error(name);
    // fdopen failed, so the descriptor is still unowned by a stream and must be closed directly.
    close(fd);
    unlink(tmp.c_str());
    return -1;
  }
  // `write` has already set its own pending error; the stream is closed unchecked and the
  // temporary removed, leaving `name` as it was.
  if (write(f) != 0) {
    std::fclose(f);
    unlink(tmp.c_str());
    return -1;
  }
  errno = 0;
  if (close_checked(f, name) != 0) {
    unlink(tmp.c_str());
    return -1;
  }
  if (chmod(tmp.c_str(), new_file_mode()) != 0 || rename(tmp.c_str(), name) != 0) {
    err_set_sys_error(name);
    unlink(tmp.c_str());
    return -1;
  }
  return 0;
}
