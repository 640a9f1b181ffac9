// Threads and memory advice. On a virtual machine a trapped first write to
// a small page costs more than zeroing it, so a block filled once from end
// to end gains from huge pages, or, where they are not to be had, from
// faulting its pages in with one call per range; page faults on two cores
// also take half the time of those on one.
#include "kiv/parallel.h"

#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <thread>
#include <vector>

#include "err/errors.h"

namespace {

constexpr long long kMaxThreads = 8;

long long usable_processors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return CPU_COUNT(&set);
  return std::max(1u, std::thread::hardware_concurrency());
}

void advise_pages(const void* p, std::size_t bytes, int advice) {
  static const long page = sysconf(_SC_PAGESIZE);
  if (page <= 0 || bytes == 0)
    return;
  const auto start = reinterpret_cast<std::uintptr_t>(p);
  const auto mask = static_cast<std::uintptr_t>(page) - 1;
  const std::uintptr_t first = (start + mask) & ~mask, end = (start + bytes) & ~mask;
  if (end > first)
    (void)madvise(reinterpret_cast<void*>(first), end - first, advice);
}

} // namespace

int kiv_threads_for(int asked, long long items, long long per_thread) {
  if (asked > 0)
    return asked;
  const long long most = std::min(usable_processors(), kMaxThreads);
  return static_cast<int>(std::clamp(items / std::max(per_thread, 1LL), 1LL, most));
}

int kiv_run_tasks(std::size_t ntask, int threads, const std::function<void(std::size_t)>& task) {
  std::atomic<std::size_t> next{0};
  const auto worker = [&] {
    for (std::size_t k; !err_cancelled() && (k = next.fetch_add(1)) < ntask;)
      task(k);
  };
  const errCancelFlag* const flag = err_cancel_watched();
  const errReceiver receiver = err_receiver();
  std::vector<std::thread> helpers;
  for (int t = 1; t < threads && static_cast<std::size_t>(t) < ntask; ++t) {
    try {
      helpers.emplace_back([&] {
        err_watch_cancel(flag);
        err_set_receiver(receiver);
        worker();
      });
    } catch (const std::exception&) {
      break;
    }
  }
  worker();
  for (std::thread& t : helpers)
    t.join();
  return err_check_cancel();
}

void kiv_prefer_huge_pages(void* p, std::size_t bytes) { advise_pages(p, bytes, MADV_HUGEPAGE); }

void kiv_prefault_for_write(void* p, std::size_t bytes) {
#ifdef MADV_POPULATE_WRITE
  advise_pages(p, bytes, MADV_POPULATE_WRITE);
#else
  (void)p, (void)bytes;
#endif
}
