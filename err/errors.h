// The pending error: a message set where a failure is found and printed once
// by the top level before it exits with status 1. Each thread has its own,
// so that callers on several threads (the Python package) each get the
// message of their own failure. Alongside the message it has a kind, for a
// caller that reacts to the class of a failure rather than to its text (the
// Python package raises MemoryError for memory, FileNotFoundError or
// PermissionError for a file, ValueError for an argument, KivError for the
// rest), and for a system error on a file its errno and the file's name.
#pragma once

#include <atomic>

/// The class of the pending failure. New kinds are added at the end; a
/// caller treats a kind it does not know as ERR_GENERAL.
typedef enum {
  ERR_GENERAL = 0,      // any failure that no other kind describes
  ERR_NO_MEMORY = 1,    // memory could not be had, or a request would need more than there is
  ERR_SYSTEM = 2,       // a system call failed on a file: err_error_errno, err_error_filename
  ERR_BAD_ARGUMENT = 3, // a value given by the caller was refused before any work
} errKind;

/// Replaces the pending message with a copy of msg; null or "" leaves none.
void err_set_error(const char* msg);

/// Replaces the pending message with the printf-formatted text, truncated
/// to the 2000-character formatting buffer (an empty result stays pending).
[[gnu::format(printf, 1, 2)]] void err_printf_set_error(const char* fmt, ...);

/// As err_set_error and err_printf_set_error, of kind ERR_NO_MEMORY.
void err_set_memory_error(const char* msg);
[[gnu::format(printf, 1, 2)]] void err_printf_set_memory_error(const char* fmt, ...);

/// Replaces the pending message with "<tag> : <system text for errno>", or
/// "Unknown errno." when the system has no text. Call right after the failure.
void err_set_sys_error(const char* tag);

/// As err_set_sys_error(name), for a failure on the file `name`: the
/// pending failure is also of kind ERR_SYSTEM with errno and that name.
void err_set_file_error(const char* name);

/// Marks the pending failure, whatever its message, as of kind ERR_SYSTEM
/// on file `name` with `errnum`: for the places whose message is their own
/// words rather than the system's text. Set it right after the message.
void err_set_file_failure(int errnum, const char* name);

/// The errno and the file name of a pending failure of kind ERR_SYSTEM
/// (owned here, valid as err_get_error's); 0 and null for any other.
int err_error_errno(void);
const char* err_error_filename(void);

/// The calling thread's pending message (owned here, valid until that
/// thread's next set/clear), or null.
const char* err_get_error(void);

/// Drops the calling thread's pending message; its kind returns to ERR_GENERAL.
void err_clear_error(void);

/// Marks the calling thread's pending failure as of `kind`. Every setting of
/// a message (err_set_error, err_printf_set_error, err_set_sys_error) and
/// err_clear_error returns the kind to ERR_GENERAL, so a kind never outlives
/// its message; set it right after the message.
void err_set_error_kind(errKind kind);

/// The kind of the calling thread's pending failure (ERR_GENERAL when none).
errKind err_error_kind(void);

/// Writes the pending message and a newline to stderr; nothing when none.
/// The message stays pending.
void err_print_error(void);

/// What the library says besides its errors: progress phrases (also parts
/// of a line, completed by a later report), reports and verbose listings
/// are ERR_INFO; warnings are ERR_WARNING.
typedef enum { ERR_INFO = 0, ERR_WARNING = 1 } errReportLevel;

/// Receives each report as formatted text, exactly the bytes the report
/// makes (no newline added or removed). `context` is the receiver's own.
typedef void (*errReceiverFunc)(void* context, errReportLevel level, const char* text);

/// Where the reports of one thread go. A null `receive` drops them.
typedef struct {
  errReceiverFunc receive;
  void* context;
} errReceiver;

/// The receiver every thread starts with: it writes the text to stderr.
errReceiver err_default_receiver(void);

/// Sets the calling thread's receiver and returns the previous one. Each
/// thread has its own, as with the pending error, so that callers on several
/// threads each receive their own calls' reports.
errReceiver err_set_receiver(errReceiver r);

/// The calling thread's receiver. Threads that work for a call take the
/// caller's, so that its reports go where the call's do.
errReceiver err_receiver(void);

/// Formats a report and hands it to the calling thread's receiver. Every
/// line the library prints goes through here (or err_report_text).
[[gnu::format(printf, 2, 3)]] void err_report(errReportLevel level, const char* fmt, ...);

/// Hands a text already made to the calling thread's receiver.
void err_report_text(errReportLevel level, const char* text);

/// A request to stop: raised from any thread, read by the long calls of the
/// thread that watches it. One flag per call that may be stopped, so that
/// stopping one call never stops another.
struct errCancelFlag {
  std::atomic<int> raised{0};
};

/// Per thread, none in every new thread: the flag whose raising stops the
/// long library calls made on this thread. Null watches none (such a thread
/// is never stopped: the programs leave it so and are stopped by signals).
/// Returns the flag watched before.
const errCancelFlag* err_watch_cancel(const errCancelFlag* flag);
/// The calling thread's flag, for handing on to the helper threads of a call.
const errCancelFlag* err_cancel_watched(void);

/// Raises `flag`; safe from any thread, at any time.
void err_raise_cancel(errCancelFlag* flag);

/// Whether the calling thread's flag is raised: one atomic load, cheap
/// enough for every slab of rows or block of writes. Sets no message, so
/// helper threads may ask too.
int err_cancelled(void);

/// 0, or -1 with the pending message "Interrupted." when the calling
/// thread's flag is raised: the check at a coarse step of a long call,
/// whose failure path then returns as from any other failure.
int err_check_cancel(void);
