// Plain and gzip-compressed files as streams of bytes. gzip is a child
// process found through PATH and writing into a pipe; it is waited for on
// every path, so no run leaves a zombie or a blocked writer behind.
#include "kiv/io/decompress.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <new>
#include <string>

#include "err/errors.h"

extern char** environ;

struct kivReadStream {
  std::string name;
  std::FILE* file = nullptr;
  pid_t child = -1; // the gzip process; -1 for a plain file
};

namespace {

using Stream = std::unique_ptr<kivReadStream>;

std::string decompress_command(const std::string& name) { return "gzip -dc -- " + name; }

// gzip exits with 1 on an error (corrupt or truncated data) and with 2 on a
// mere warning such as trailing garbage, after all data was delivered.
bool decompressor_failed(int wstatus) {
  if (WIFSIGNALED(wstatus))
    return true;
  return WIFEXITED(wstatus) && WEXITSTATUS(wstatus) != 0 && WEXITSTATUS(wstatus) != 2;
}

int wait_child(kivReadStream* in) {
  int wstatus = 0;
  while (waitpid(in->child, &wstatus, 0) < 0 && errno == EINTR) {
  }
  in->child = -1;
  return wstatus;
}

int open_file(kivReadStream* in) {
  in->file = std::fopen(in->name.c_str(), "rb");
  if (!in->file) {
    err_set_sys_error(in->name.c_str());
    return -1;
  }
  return 0;
}

// The name is handed over as one argument that no shell sees, after "--".
int spawn_decompressor(kivReadStream* in) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0)
    return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  std::string prog = "gzip", opts = "-dc", end = "--";
  char* argv[] = {prog.data(), opts.data(), end.data(), in->name.data(), nullptr};
  // An ignored SIGPIPE would be inherited; the child must die of it when
  // the read end is closed early, not report an error of its own.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &sigs);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "gzip", &actions, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return -1;
  }
  in->child = pid;
  in->file = fdopen(fds[0], "rb");
  if (!in->file) {
    close(fds[0]);
    wait_child(in);
    return -1;
  }
  return 0;
}

int check_compressed(const char* name) {
  if (access(name, R_OK) != 0) {
    err_printf_set_error("%s does not exist or is not readable", name);
    return -1;
  }
  return 0;
}

int open_pipe(kivReadStream* in) {
  if (check_compressed(in->name.c_str()) != 0)
    return -1;
  if (spawn_decompressor(in) != 0) {
    err_printf_set_error("Cannot open pipe to command <%s> to uncompress the file",
                         decompress_command(in->name).c_str());
    return -1;
  }
  return 0;
}

void close_file(kivReadStream* in) {
  if (in->file)
    std::fclose(in->file);
  in->file = nullptr;
}

} // namespace

kivReadStream* kiv_open_read_stream(const char* name, int gzipped) {
  Stream in{new (std::nothrow) kivReadStream};
  if (!in) {
    err_set_error("Cannot allocate a read stream");
    return nullptr;
  }
  in->name = name;
  if ((gzipped ? open_pipe(in.get()) : open_file(in.get())) != 0)
    return nullptr;
  return in.release();
}

int kiv_check_read_stream(const char* name, int gzipped) {
  if (gzipped)
    return check_compressed(name);
  kivReadStream in;
  in.name = name;
  if (open_file(&in) != 0)
    return -1;
  close_file(&in);
  return 0;
}

std::FILE* kiv_read_stream_file(const kivReadStream* in) { return in->file; }

int kiv_finish_read_stream(kivReadStream* stream) {
  const Stream in{stream};
  if (in->child < 0) {
    close_file(in.get());
    return 0;
  }
  char buf[65536];
  while (std::fread(buf, 1, sizeof buf, in->file) == sizeof buf) {
  }
  close_file(in.get());
  if (decompressor_failed(wait_child(in.get()))) {
    err_printf_set_error("Decompression of %s failed", in->name.c_str());
    return -1;
  }
  return 0;
}

void kiv_abandon_read_stream(kivReadStream* stream) {
  const Stream in{stream};
  if (!in)
    return;
  // The read end is closed first, so that a child still writing ends by
  // SIGPIPE instead of blocking the wait.
  close_file(in.get());
  if (in->child < 0)
    return;
  const int wstatus = wait_child(in.get());
  if (WIFEXITED(wstatus) && decompressor_failed(wstatus))
    err_printf_set_error("Decompression of %s failed", in->name.c_str());
}

void kiv_close_read_stream(kivReadStream* stream) {
  const Stream in{stream};
  if (!in)
    return;
  close_file(in.get());
  if (in->child >= 0)
    wait_child(in.get());
}
