// The memory a process can still have. Physical memory bounds what a request
// can get without thrashing; the limits of ulimit bound it in any case, and
// count what the process (an interpreter with its modules, say) already
// holds.
#include "kiv/memory.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace {

// The process's address space and data segment in pages (/proc/self/statm:
// size, resident, shared, text, lib, data); zeros when unknown.
void pages_in_use(double* size, double* data) {
  *size = *data = 0;
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f)
    return;
  unsigned long v[6] = {};
  if (std::fscanf(f, "%lu %lu %lu %lu %lu %lu", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) == 6) {
    *size = static_cast<double>(v[0]);
    *data = static_cast<double>(v[5]);
  }
  std::fclose(f);
}

// What a limit leaves above `used` bytes; unlimited gives `fallback`.
double left_under(int resource, double used, double fallback) {
  rlimit lim{};
  if (getrlimit(resource, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY)
    return fallback;
  return std::max(0.0, static_cast<double>(lim.rlim_cur) - used);
}

} // namespace

double kiv_memory_available(void) {
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  const long phys = sysconf(_SC_PHYS_PAGES);
  double can = phys > 0 ? static_cast<double>(phys) * page : 1e300;
  double size = 0, data = 0;
  pages_in_use(&size, &data);
  can = std::min(can, left_under(RLIMIT_AS, size * page, can));
  can = std::min(can, left_under(RLIMIT_DATA, data * page, can));
  return can;
}

void kiv_format_bytes(double bytes, char* buf, std::size_t n) {
  if (bytes >= 1e9)
    std::snprintf(buf, n, "%.1f GB", bytes / 1e9);
  else
    std::snprintf(buf, n, "%.0f MB", bytes / 1e6);
}
