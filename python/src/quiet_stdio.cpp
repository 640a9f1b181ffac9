// Holds back the library's console output on a thread that asked for quiet
// (err_set_quiet), without a change to the library: the module is linked
// with --wrap for each stdio function the library writes to stderr with, so
// that the library's calls land here. Output to any other stream, and all
// output of threads that did not ask, passes through unchanged.
#include <cstdarg>
#include <cstdio>

#include "err/errors.h"

extern "C" {

int __real_vfprintf(std::FILE* f, const char* fmt, va_list ap);
std::size_t __real_fwrite(const void* p, std::size_t size, std::size_t n, std::FILE* f);
int __real_fputs(const char* s, std::FILE* f);
int __real_fputc(int c, std::FILE* f);
int __real_putc(int c, std::FILE* f);
void __real_perror(const char* s);

namespace {
bool held_back(const std::FILE* f) { return f == stderr && err_quiet(); }
} // namespace

int __wrap_vfprintf(std::FILE* f, const char* fmt, va_list ap) {
  return held_back(f) ? 0 : __real_vfprintf(f, fmt, ap);
}

int __wrap_fprintf(std::FILE* f, const char* fmt, ...) {
  if (held_back(f))
    return 0;
  va_list ap;
  va_start(ap, fmt);
  const int n = __real_vfprintf(f, fmt, ap);
  va_end(ap);
  return n;
}

std::size_t __wrap_fwrite(const void* p, std::size_t size, std::size_t n, std::FILE* f) {
  return held_back(f) ? n : __real_fwrite(p, size, n, f);
}

int __wrap_fputs(const char* s, std::FILE* f) { return held_back(f) ? 0 : __real_fputs(s, f); }

int __wrap_fputc(int c, std::FILE* f) {
  return held_back(f) ? static_cast<unsigned char>(c) : __real_fputc(c, f);
}

int __wrap_putc(int c, std::FILE* f) {
  return held_back(f) ? static_cast<unsigned char>(c) : __real_putc(c, f);
}

void __wrap_perror(const char* s) {
  if (!err_quiet())
    __real_perror(s);
}

} // extern "C"
