// The pending error. Single-threaded by design: one unprotected message.
#include "err/errors.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

char* mess = nullptr;

constexpr int kFormatBuffer = 2000;

void release_message() {
  std::free(mess);
  mess = nullptr;
}

// Allocation failure leaves no message pending rather than a stale one.
void keep_copy(const char* text) {
  const std::size_t n = std::strlen(text) + 1;
  mess = static_cast<char*>(std::malloc(n));
  if (mess)
    std::memcpy(mess, text, n);
}

} // namespace

void err_set_error(const char* msg) {
  release_message();
  if (msg && *msg)
    keep_copy(msg);
}

void err_printf_set_error(const char* fmt, ...) {
  release_message();
  char buf[kFormatBuffer];
  va_list ap;
  va_start(ap, fmt);
  // vsnprintf never writes past the buffer; longer texts are cut short.
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  keep_copy(buf);
}

void err_set_sys_error(const char* tag) {
  const int saved = errno; // read before anything else can change it
  release_message();
  const char* text = (saved != 0) ? std::strerror(saved) : nullptr;
  if (!text || !*text) {
    keep_copy("Unknown errno.");
    return;
  }
  if (!tag)
    tag = "";
  const std::size_t n = std::strlen(tag) + std::strlen(text) + 5;
  mess = static_cast<char*>(std::malloc(n));
  if (mess)
    std::snprintf(mess, n, "%s : %s", tag, text);
}

const char* err_get_error(void) { return mess; }

void err_clear_error(void) { release_message(); }

void err_print_error(void) {
  if (mess)
    std::fprintf(stderr, "%s\n", mess);
}
