// The pending error: one message per thread, so that a thread never sees
// or replaces the message of another.
#include "err/errors.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

// Released when its thread ends.
struct Message {
  char* text = nullptr;
  ~Message() { std::free(text); }
};

thread_local Message mess;
// Kept apart from the text: a failure to copy the text under memory
// pressure still leaves the kind for the caller.
thread_local errKind kind = ERR_GENERAL;
thread_local int quiet = 0;
thread_local const errCancelFlag* watched = nullptr;

constexpr int kFormatBuffer = 2000;

void release_message() {
  std::free(mess.text);
  mess.text = nullptr;
  kind = ERR_GENERAL;
}

// Allocation failure leaves no message pending rather than a stale one.
void keep_copy(const char* text) {
  const std::size_t n = std::strlen(text) + 1;
  mess.text = static_cast<char*>(std::malloc(n));
  if (mess.text)
    std::memcpy(mess.text, text, n);
}

void set_formatted(const char* fmt, va_list ap) {
  release_message();
  char buf[kFormatBuffer];
  // vsnprintf never writes past the buffer; longer texts are cut short.
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  keep_copy(buf);
}

} // namespace

void err_set_error(const char* msg) {
  release_message();
  if (msg && *msg)
    keep_copy(msg);
}

void err_printf_set_error(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  set_formatted(fmt, ap);
  va_end(ap);
}

void err_set_memory_error(const char* msg) {
  err_set_error(msg);
  kind = ERR_NO_MEMORY;
}

void err_printf_set_memory_error(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  set_formatted(fmt, ap);
  va_end(ap);
  kind = ERR_NO_MEMORY;
}

void err_set_sys_error(const char* tag) {
  const int saved = errno; // read before anything else can change it
  release_message();
  // strerror_r: strerror may share one buffer among threads.
  char buf[256];
  const char* text = (saved != 0) ? strerror_r(saved, buf, sizeof buf) : nullptr;
  if (!text || !*text) {
    keep_copy("Unknown errno.");
    return;
  }
  if (!tag)
    tag = "";
  const std::size_t n = std::strlen(tag) + std::strlen(text) + 5;
  mess.text = static_cast<char*>(std::malloc(n));
  if (mess.text)
    std::snprintf(mess.text, n, "%s : %s", tag, text);
}

const char* err_get_error(void) { return mess.text; }

void err_clear_error(void) { release_message(); }

void err_set_error_kind(errKind k) { kind = k; }

errKind err_error_kind(void) { return kind; }

void err_print_error(void) {
  if (mess.text)
    std::fprintf(stderr, "%s\n", mess.text);
}

int err_set_quiet(int on) {
  const int old = quiet;
  quiet = on ? 1 : 0;
  return old;
}

int err_quiet(void) { return quiet; }

const errCancelFlag* err_watch_cancel(const errCancelFlag* flag) {
  return std::exchange(watched, flag);
}

const errCancelFlag* err_cancel_watched(void) { return watched; }

void err_raise_cancel(errCancelFlag* flag) {
  if (flag)
    flag->raised.store(1, std::memory_order_relaxed);
}

int err_cancelled(void) {
  // Relaxed: the flag carries no data, and a raise seen one step late only
  // costs one step.
  return watched && watched->raised.load(std::memory_order_relaxed) ? 1 : 0;
}

int err_check_cancel(void) {
  if (!err_cancelled())
    return 0;
  err_set_error("Interrupted.");
  return -1;
}
