// Work shared among threads, and memory advice for large blocks that are
// written once from end to end.
#pragma once

#include <cstddef>
#include <functional>

/// The threads that pay for `items` units of work when a thread should get
/// at least `per_thread` of them: `asked` when positive, else between 1 and
/// the processors this process may run on (a pipeline pinned to a few cores
/// of a large server gets no more), and never more than 8.
int kiv_threads_for(int asked, long long items, long long per_thread);

/// Runs task(k) for every k below ntask: the calling thread and up to
/// threads - 1 others each take the next k not yet taken. Without threads
/// to be had, the calling thread does it all. task must not throw. The
/// helpers watch the calling thread's cancel flag (err_watch_cancel), and
/// no task starts once it is raised: 0 when every task ran, else -1 with
/// the pending error "Interrupted." (a task may stop early by
/// err_cancelled(); its part is then left unfinished).
[[nodiscard]] int kiv_run_tasks(std::size_t ntask, int threads,
                                const std::function<void(std::size_t)>& task);

/// Asks the kernel for huge pages over the whole pages inside [p, p + bytes).
/// Only a hint: where it is not taken, nothing changes but the time.
void kiv_prefer_huge_pages(void* p, std::size_t bytes);

/// Faults in the whole pages inside [p, p + bytes) for writing, all at once.
/// Only a hint, as above.
void kiv_prefault_for_write(void* p, std::size_t bytes);
