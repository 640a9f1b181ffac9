// Shared test helpers.
#include "tests/support/support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace testing_support {

MemFile::MemFile(const std::vector<unsigned char>& bytes) : bytes_(bytes) {
  // fmemopen refuses a zero-length buffer; keep one spare byte past the end.
  bytes_.push_back(0);
  // A non-empty buffer is opened at its own length, the spare byte left outside; an empty one is
  // opened over the single spare byte.
  f_ = fmemopen(bytes_.data(), bytes_.size() - 1 == 0 ? 1 : bytes_.size() - 1, "rb");
  if (f_ && bytes.empty()) {
    std::fgetc(f_); // consume the spare byte: the stream is at its end
  }
}

MemFile::MemFile(const std::string& bytes)
    : MemFile(std::vector<unsigned char>(bytes.begin(), bytes.end())) {}

MemFile::~MemFile() {
  if (f_)
    std::fclose(f_);
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kivtest.XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, which needs the writable buffer of tmpl.
  if (!mkdtemp(tmpl.data()))
    throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Owner rights are added back to the directory itself so remove_all can enter it after a test
  // took them away; the error_code forms keep the destructor from throwing.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

namespace {

void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  // Both pipes are polled together so the child cannot block on one full pipe while the other is
  // being read.
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open_count = 2;
  char buf[65536];
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0)
      break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
        continue;
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      // Zero or an error closes that end and stops polling it; the loop ends once both streams
      // have ended.
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
        continue;
      }
      (i == 0 ? out : err).append(buf, static_cast<size_t>(n));
    }
  }
}

} // namespace

RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const RunOptions& opts) {
  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0)
    throw std::runtime_error("pipe failed");
  const pid_t pid = fork();
  if (pid < 0)
    throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    close(out_pipe[0]);
    close(err_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    // Standard input comes from /dev/null so the program never waits for input from the test.
    const int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0)
      dup2(devnull, 0);
    // A directory that cannot be entered ends the child with 127, as a failed execv does below.
    if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0)
      _exit(127);
    for (const auto& [k, v] : opts.env) {
      if (v)
        setenv(k.c_str(), v->c_str(), 1);
      else
        unsetenv(k.c_str());
    }
    // execv needs writable char pointers, so argv0 and a copy of the arguments supply them, ending
    // in nullptr.
    std::vector<char*> argv;
    std::string argv0 = opts.argv0.empty() ? program : opts.argv0;
    argv.push_back(argv0.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  // The parent must close its write ends, or drain would never see end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  RunResult r;
  drain(out_pipe[0], err_pipe[0], r.out, r.err);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  // A process ended by a signal gives status -1.
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return r;
}

std::string tool_path() { return KIV_TOOL_PATH; }
std::string build_root() { return KIV_BUILD_ROOT; }

RunResult run_tool(const std::vector<std::string>& args, RunOptions opts) {
  // KIV_ROOT is set only when the caller has not named it, so a caller can still unset it with
  // nullopt.
  if (!opts.env.count("KIV_ROOT"))
    opts.env["KIV_ROOT"] = build_root();
  return run_program(tool_path(), args, opts);
}

RunResult run_vesk_show(const std::vector<std::string>& args) {
  return run_program(VESK_SHOW_PATH, args);
}

std::optional<bool> as_unprivileged_user(const std::function<bool()>& attempt) {
  if (geteuid() != 0)
    return attempt();
  const pid_t pid = fork();
  if (pid < 0)
    throw std::runtime_error("fork failed");
  if (pid == 0) {
    // setgid must come before setuid, since once the user is dropped the group can no longer be
    // changed; exit code 77 tells the parent the drop failed.
    if (setgid(65534) != 0 || setuid(65534) != 0)
      _exit(77);
    _exit(attempt() ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // attempt ran in the child, so its effects on this process's memory are not seen here.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77)
    return std::nullopt;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

namespace {

// Runs body in a child after `limit` set its limits; "child failed" when
// limit() is false or the child does not end by itself.
std::string in_child(const std::function<bool()>& limit, const std::function<std::string()>& body) {
  int fds[2];
  if (pipe(fds) != 0)
    throw std::runtime_error("pipe failed");
  const pid_t pid = fork();
  if (pid < 0)
    throw std::runtime_error("fork failed");
  if (pid == 0) {
    close(fds[0]);
    if (!limit())
      _exit(2);
    // The child sends body's result down the pipe; exit 2 means the limit failed, 3 a short write.
    const std::string result = body();
    const bool sent =
        write(fds[1], result.data(), result.size()) == static_cast<ssize_t>(result.size());
    _exit(sent ? 0 : 3);
  }
  close(fds[1]);
  std::string result;
  char buf[4096];
  // Reads until the child closes its end, then reaps it; any exit other than 0 turns the result
  // into "child failed".
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
    result.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? result : "child failed";
}

} // namespace

std::string in_child_with_file_limit(long bytes, const std::function<std::string()>& body) {
  return in_child(
      [bytes] {
        // Soft and hard limits are both set to bytes, so the child cannot raise its own limit.
        const rlimit limit{static_cast<rlim_t>(bytes), static_cast<rlim_t>(bytes)};
        signal(SIGXFSZ, SIG_IGN); // the write fails instead of ending the process
        return setrlimit(RLIMIT_FSIZE, &limit) == 0;
      },
      body);
}

long address_space_in_use() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  // The first field of statm is the total size in pages: 1000 pages of 4096 bytes gives 4096000;
  // an unreadable file gives 0.
  statm >> pages;
  return pages * sysconf(_SC_PAGESIZE);
}

std::string in_child_with_memory_limit(long extra_bytes, const std::function<std::string()>& body) {
  return in_child(
      [extra_bytes] {
        // Measured inside the child after fork, so 200 MB in use plus 50 MB extra sets the limit
        // at 250 MB.
        const auto bytes = static_cast<rlim_t>(address_space_in_use() + extra_bytes);
        const rlimit limit{bytes, bytes};
        return setrlimit(RLIMIT_AS, &limit) == 0;
      },
      body);
}

std::vector<unsigned char> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as an empty vector.
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const std::string& path, const std::vector<unsigned char>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string read_text(const std::string& path) {
  const std::vector<unsigned char> bytes = read_bytes(path);
  return std::string(bytes.begin(), bytes.end());
}

bool file_exists(const std::string& path) {
  struct stat st;
  // stat follows links, so a dangling link counts as absent.
  return stat(path.c_str(), &st) == 0;
}

std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  // The directory iterator's order is unspecified, hence the sort; a missing directory throws.
  std::sort(names.begin(), names.end());
  return names;
}

bool make_null_device(const std::string& path) {
  if (mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0)
    return true;
  // The link to /dev/null is tried only when mknod was refused with EPERM; any other failure gives
  // false.
  return errno == EPERM && symlink("/dev/null", path.c_str()) == 0;
}

mode_t file_type(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0)
    return 0;
  return st.st_mode & S_IFMT;
}

} // namespace testing_support
