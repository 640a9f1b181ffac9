// Output files written beside their target and renamed over it, with the
// temporary names removed when a signal ends a program that asked for it.
#include "kiv/io/output_file.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "base/owned.h"
#include "err/errors.h"

struct kivOutputFile {
  std::string name;            // as given
  std::string target;          // the file that is replaced: links followed
  std::string temp;            // empty once committed or removed
  std::FILE* stream = nullptr; // on the temporary file while it exists
  int slot = -1;               // in the signal table
};

namespace {

// --- removal on signals ---------------------------------------------------------
// The handler may only do async-signal-safe work, so the names it removes
// are prepared in advance in fixed storage. Only a program that opted in
// enters its temporary files here, those opened after the opt-in: a library
// caller that did not may hold any number of outputs.
//
// Threads open and finish outputs at the same time, and a signal may be
// handled on any thread, so a slot changes hands only by lock-free atomic
// exchanges (safe in a handler): a thread claims a free slot, writes the
// name, then marks it ready; the handler takes a ready slot before it reads
// the name, so that no thread rewrites the name under it.
enum SlotState : int { kFree, kWriting, kReady, kRemoving };
struct Slot {
  std::atomic<int> state;
  char path[PATH_MAX];
};
static_assert(std::atomic<int>::is_always_lock_free);
constexpr int kSlots = 64;
Slot g_slots[kSlots];
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
std::atomic<bool> g_handlers_installed{false};

extern "C" void remove_temporaries(int sig) {
  for (Slot& s : g_slots) {
    int ready = kReady;
    if (s.state.compare_exchange_strong(ready, kRemoving))
      unlink(s.path);
  }
  // The usual end by this signal: default action, then the signal again
  // (blocked while the handler runs, delivered when it returns).
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  raise(sig);
}

} // namespace

void kiv_output_remove_on_signals(void) {
  if (g_handlers_installed.exchange(true))
    return;
  struct sigaction sa {};
  sa.sa_handler = remove_temporaries;
  sigemptyset(&sa.sa_mask);
  for (const int sig : kSignals)
    sigaddset(&sa.sa_mask, sig);
  for (const int sig : kSignals) {
    struct sigaction old {};
    // A signal the caller chose to ignore (nohup) stays ignored.
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
      continue;
    sigaction(sig, &sa, nullptr);
  }
}

namespace {

int register_temporary(const std::string& path) {
  if (path.size() >= PATH_MAX)
    return -1;
  for (int k = 0; k < kSlots; ++k) {
    Slot& s = g_slots[k];
    int free = kFree;
    if (!s.state.compare_exchange_strong(free, kWriting))
      continue;
    std::memcpy(s.path, path.c_str(), path.size() + 1);
    s.state.store(kReady); // the name is complete before the handler may look at it
    return k;
  }
  return -1;
}

void unregister_temporary(int slot) {
  if (slot < 0)
    return;
  // A slot that a handler has taken stays taken: the process is ending.
  int ready = kReady;
  g_slots[slot].state.compare_exchange_strong(ready, kFree);
}

// --- names ----------------------------------------------------------------------
std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The file a name stands for: itself, or at the end of its chain of symbolic
// links, also when that end does not exist yet. Empty with the pending
// error when the chain does not end.
std::string final_name(const char* name) {
  std::string path = name;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
      return path;
    Malloced<char> real{realpath(path.c_str(), nullptr)};
    if (real)
      return real.get();
    // A dangling link: follow it by hand to the name it would create.
    std::string link(PATH_MAX, '\0');
    const ssize_t n = readlink(path.c_str(), link.data(), link.size());
    if (n < 0 || static_cast<std::size_t>(n) >= link.size())
      break;
    link.resize(static_cast<std::size_t>(n));
    path = link.front() == '/' ? link : directory_of(path) + link;
  }
  errno = ELOOP;
  err_set_file_error(name);
  return {};
}

// Only a regular file that the user may write is replaced.
int check_target(const char* name) {
  struct stat st;
  if (stat(name, &st) != 0)
    return 0; // created new (a missing directory fails when the temporary is made)
  if (!S_ISREG(st.st_mode)) {
    err_printf_set_error("%s is not a regular file", name);
    return -1;
  }
  if (access(name, W_OK) != 0) {
    err_set_file_error(name);
    return -1;
  }
  return 0;
}

// An empty file with a unique name in the target's directory, open on
// `*stream`. The name is short and fixed rather than derived from the
// target, so that a target name close to the file-name length limit still
// works.
std::string make_temporary(const std::string& target, const char* name, std::FILE** stream) {
  std::string tmp = directory_of(target) + ".kiv_output.XXXXXX";
  const int fd = mkstemp(tmp.data());
  if (fd < 0) {
    err_set_file_error(name);
    return {};
  }
  *stream = fdopen(fd, "w+b");
  if (!*stream) {
    err_set_file_error(name);
    close(fd);
    unlink(tmp.c_str());
    return {};
  }
  return tmp;
}

// The mode the file would have had if written in place: that of the file it
// replaces, else the default for new files under the current umask.
mode_t final_mode(const std::string& target) {
  struct stat st;
  if (stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode))
    return st.st_mode & 07777;
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

// The name no longer stands for a temporary file of ours.
void forget_temporary(kivOutputFile* out) {
  unregister_temporary(out->slot);
  out->slot = -1;
  out->temp.clear();
}

void close_stream(kivOutputFile* out) {
  if (out->stream)
    std::fclose(out->stream);
  out->stream = nullptr;
}

// A file's pages are dropped when its last descriptor goes, which takes
// most of a second for a large one (1.6 GB: 0.8 s measured), and a
// cancelled write must not wait for that. Its name goes at once; a
// descriptor held over the unlinking is closed on a thread of its own.
constexpr off_t kReleaseLaterBytes = off_t{64} << 20;

int holder_of(const kivOutputFile* out) {
  const int fd = out->stream ? fcntl(fileno(out->stream), F_DUPFD_CLOEXEC, 0)
                             : open(out->temp.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd >= 0 && (fstat(fd, &st) != 0 || st.st_size < kReleaseLaterBytes)) {
    close(fd);
    return -1;
  }
  return fd;
}

void release_later(int fd) {
  if (fd < 0)
    return;
  try {
    std::thread([fd] { close(fd); }).detach();
  } catch (const std::system_error&) {
    close(fd);
  }
}

void remove_temporary(kivOutputFile* out) {
  const int holder = out->temp.empty() ? -1 : holder_of(out);
  close_stream(out);
  if (out->temp.empty())
    return;
  unlink(out->temp.c_str());
  forget_temporary(out);
  release_later(holder);
}

// Renaming over an existing file makes some file systems (ext4) start
// writing the new file's data back inside the rename, where an interrupt
// can no longer keep the old file: 0.4 s for 1.6 GB on a busy machine.
// Started here instead, in pieces with the cancel flag looked at between
// them; nothing waits for the disk, and a failure only leaves the work to
// the rename.
constexpr off_t kWritebackPiece = off_t{64} << 20;

void start_writeback(int fd, const std::string& target) {
  struct stat st {};
  if (stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || fstat(fd, &st) != 0)
    return;
  for (off_t at = 0; at < st.st_size && !err_cancelled(); at += kWritebackPiece)
    (void)sync_file_range(fd, at, std::min(kWritebackPiece, st.st_size - at),
                          SYNC_FILE_RANGE_WRITE);
}

// Buffered data reaches the file, which gets its final mode, and the stream
// is closed; the first failure is reported under the output's name.
int finish_temporary(kivOutputFile* out) {
  std::FILE* stream = std::exchange(out->stream, nullptr);
  errno = 0;
  bool ok = std::fflush(stream) == 0 && !std::ferror(stream) &&
            fchmod(fileno(stream), final_mode(out->target)) == 0;
  if (ok)
    start_writeback(fileno(stream), out->target);
  int why = ok || errno != 0 ? errno : EIO;
  if (std::fclose(stream) != 0 && ok) {
    ok = false;
    why = errno != 0 ? errno : EIO;
  }
  if (ok)
    return 0;
  errno = why;
  err_set_file_error(out->name.c_str());
  return -1;
}

// Creates the temporary file and enters it in the signal table, with the
// signals held off this thread in between so that none delivered to it can
// leave the file behind.
int prepare_temporary(kivOutputFile* out) {
  sigset_t block, old;
  sigemptyset(&block);
  for (const int sig : kSignals)
    sigaddset(&block, sig);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  out->temp = make_temporary(out->target, out->name.c_str(), &out->stream);
  const bool registered = g_handlers_installed.load();
  if (!out->temp.empty() && registered)
    out->slot = register_temporary(out->temp);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (out->temp.empty())
    return -1;
  if (registered && out->slot < 0) {
    err_printf_set_error("Cannot prepare the output file %s: too many open at once",
                         out->name.c_str());
    return -1;
  }
  return 0;
}

} // namespace

kivOutputFile* kiv_output_open(const char* name) {
  if (check_target(name) != 0)
    return nullptr;
  Owned<kivOutputFile, kiv_output_close> out{new kivOutputFile};
  out->name = name;
  out->target = final_name(name);
  if (out->target.empty())
    return nullptr;
  if (prepare_temporary(out.get()) != 0)
    return nullptr;
  return out.release();
}

std::FILE* kiv_output_stream(kivOutputFile* out) { return out->stream; }

const char* kiv_output_name(const kivOutputFile* out) { return out->name.c_str(); }

const char* kiv_output_temp_name(const kivOutputFile* out) { return out->temp.c_str(); }

int kiv_output_commit(kivOutputFile* out) {
  // A cancelled call replaces nothing, however far its writing got: the
  // flag is looked at up to the rename.
  if (err_check_cancel() != 0 || finish_temporary(out) != 0 || err_check_cancel() != 0) {
    remove_temporary(out);
    return -1;
  }
  if (rename(out->temp.c_str(), out->target.c_str()) != 0) {
    err_set_file_error(out->name.c_str());
    remove_temporary(out);
    return -1;
  }
  forget_temporary(out); // renamed into place
  return 0;
}

void kiv_output_close(kivOutputFile* out) {
  const std::unique_ptr<kivOutputFile> owned(out);
  if (owned)
    remove_temporary(owned.get());
}
