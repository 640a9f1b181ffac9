// How much memory this process can still have, for refusing a request that
// cannot fit before any of its work is done.
#pragma once

#include <cstddef>

/// Bytes this process can still obtain: the machine's physical memory, or
/// what the address-space limit (ulimit -v) or the data limit (ulimit -d)
/// leaves above what the process already holds, whichever is least.
double kiv_memory_available(void);

/// A byte count for messages: "62.1 GB" (10^9 bytes) from 1 GB on, else
/// "512 MB" (10^6 bytes). Writes at most n bytes to buf, NUL included.
void kiv_format_bytes(double bytes, char* buf, std::size_t n);
