// The pending error: one message per thread, so that a thread never sees
// or replaces the message of another.
#include "err/errors.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>

namespace {

// Released when its thread ends.
struct Message {
  char* text = nullptr;
  ~Message() { std::free(text); }
};

thread_local Message mess;
void to_stderr(void*, errReportLevel, const char* text) { std::fputs(text, stderr); }

thread_local errReceiver receiver{to_stderr, nullptr};
// Kept apart from the text: a failure to copy the text under memory
// pressure still leaves the kind for the caller.
thread_local errKind kind = ERR_GENERAL;
thread_local int sys_errno = 0;
thread_local std::string sys_filename;
thread_local const errCancelFlag* watched = nullptr;

constexpr int kFormatBuffer = 2000;

void release_message() {
  std::free(mess.text);
  mess.text = nullptr;
  kind = ERR_GENERAL;
  sys_errno = 0;
  sys_filename.clear();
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

void err_set_file_error(const char* name) {
  const int saved = errno;
  err_set_sys_error(name);
  err_set_file_failure(saved, name);
}

void err_set_file_failure(int errnum, const char* name) {
  kind = ERR_SYSTEM;
  sys_errno = errnum;
  // A name that cannot be copied leaves the errno, which still tells the class.
  try {
    sys_filename = name ? name : "";
  } catch (const std::bad_alloc&) {
    sys_filename.clear();
  }
}

int err_error_errno(void) { return kind == ERR_SYSTEM ? sys_errno : 0; }

const char* err_error_filename(void) {
  return kind == ERR_SYSTEM && !sys_filename.empty() ? sys_filename.c_str() : nullptr;
}

const char* err_get_error(void) { return mess.text; }

void err_clear_error(void) { release_message(); }

void err_set_error_kind(errKind k) {
  kind = k;
  if (k != ERR_SYSTEM) {
    sys_errno = 0;
    sys_filename.clear();
  }
}

errKind err_error_kind(void) { return kind; }

void err_print_error(void) {
  if (mess.text)
    std::fprintf(stderr, "%s\n", mess.text);
}

errReceiver err_default_receiver(void) { return errReceiver{to_stderr, nullptr}; }

errReceiver err_receiver(void) { return receiver; }

errReceiver err_set_receiver(errReceiver r) {
  const errReceiver old = receiver;
  receiver = r;
  return old;
}

void err_report_text(errReportLevel level, const char* text) {
  if (receiver.receive && text && *text)
    receiver.receive(receiver.context, level, text);
}

void err_report(errReportLevel level, const char* fmt, ...) {
  if (!receiver.receive)
    return;
  // Most reports are a line; a longer one (a long file name) is formatted
  // again into a buffer of its size rather than cut short.
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  va_list again;
  va_copy(again, ap);
  const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n >= 0 && static_cast<std::size_t>(n) < sizeof buf) {
    err_report_text(level, buf);
  } else if (n > 0) {
    std::string text(static_cast<std::size_t>(n), '\0');
    std::vsnprintf(text.data(), text.size() + 1, fmt, again);
    err_report_text(level, text.c_str());
  }
  va_end(again);
}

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
