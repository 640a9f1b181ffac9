// Shared test helpers: in-memory streams, scratch directories, running the
// built programs and reading files back.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

/// A read-only stream over bytes (fmemopen); closes itself.
class MemFile {
public:
  explicit MemFile(const std::vector<unsigned char>& bytes);
  explicit MemFile(const std::string& bytes);
  ~MemFile();
  MemFile(const MemFile&) = delete;
  MemFile& operator=(const MemFile&) = delete;
  std::FILE* get() const { return f_; }

private:
  std::vector<unsigned char> bytes_;
  std::FILE* f_ = nullptr;
};

/// A fresh directory under the system temp dir, removed with its contents.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
  std::string path_;
};

struct RunResult {
  int status = -1; // exit status, or -1 when killed
  std::string out; // standard output
  std::string err; // standard error
};

struct RunOptions {
  std::string cwd;                                       // empty: inherit
  std::map<std::string, std::optional<std::string>> env; // nullopt unsets
  std::string argv0;                                     // empty: the program path
};

/// Runs `program` with `args` (no shell), capturing both streams.
RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const RunOptions& opts = {});

/// The built tool with KIV_ROOT pointing at the build tree (share/kiv/icos.vsk).
RunResult run_tool(const std::vector<std::string>& args, RunOptions opts = {});
/// The built inspector.
RunResult run_vesk_show(const std::vector<std::string>& args);

std::string tool_path();
std::string build_root();

/// Runs `attempt` as an unprivileged user: in this process when it is not
/// root, else in a child that drops root's rights (root may write any file).
/// nullopt when the rights cannot be dropped; else what attempt returned.
std::optional<bool> as_unprivileged_user(const std::function<bool()>& attempt);

/// Runs `body` in a child process whose files may not grow past `bytes`: a
/// write beyond fails with EFBIG, as a full disk fails with ENOSPC. Returns
/// what body returned, or "child failed" when the child did not end by
/// itself.
std::string in_child_with_file_limit(long bytes, const std::function<std::string()>& body);

/// Whether this build runs under the address checker, which reserves
/// terabytes of address space up front: an address-space limit (ulimit -v)
/// cannot model a machine's memory there, and tests that rely on one skip.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressChecked = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressChecked = true;
#else
inline constexpr bool kAddressChecked = false;
#endif
#else
inline constexpr bool kAddressChecked = false;
#endif

/// The bytes of address space this process holds now.
long address_space_in_use();

/// As in_child_with_file_limit, but the child's address space may grow by
/// only `extra_bytes` (ulimit -v): a larger allocation fails there as on a
/// machine out of memory.
std::string in_child_with_memory_limit(long extra_bytes, const std::function<std::string()>& body);

std::vector<unsigned char> read_bytes(const std::string& path);
void write_bytes(const std::string& path, const std::vector<unsigned char>& bytes);
void write_text(const std::string& path, const std::string& text);
std::string read_text(const std::string& path);
bool file_exists(const std::string& path);
/// A character device at path that discards what is written: a node of its
/// own where the rights allow one (root), else a link to /dev/null. False
/// when neither can be made.
bool make_null_device(const std::string& path);
/// The names in a directory, sorted.
std::vector<std::string> listing(const std::string& dir);
/// The type bits (S_IFMT) of path itself, a link not followed; 0 when
/// there is nothing there.
mode_t file_type(const std::string& path);

} // namespace testing_support
