// The pending error: a message set where a failure is found and printed once
// by the top level before it exits with status 1. Each thread has its own,
// so that callers on several threads (the Python package) each get the
// message of their own failure.
#pragma once

/// Replaces the pending message with a copy of msg; null or "" leaves none.
void err_set_error(const char* msg);

/// Replaces the pending message with the printf-formatted text, truncated
/// to the 2000-character formatting buffer (an empty result stays pending).
[[gnu::format(printf, 1, 2)]] void err_printf_set_error(const char* fmt, ...);

/// Replaces the pending message with "<tag> : <system text for errno>", or
/// "Unknown errno." when the system has no text. Call right after the failure.
void err_set_sys_error(const char* tag);

/// The calling thread's pending message (owned here, valid until that
/// thread's next set/clear), or null.
const char* err_get_error(void);

/// Drops the calling thread's pending message.
void err_clear_error(void);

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

/// Formats a report and hands it to the calling thread's receiver. Every
/// line the library prints goes through here (or err_report_text).
[[gnu::format(printf, 2, 3)]] void err_report(errReportLevel level, const char* fmt, ...);

/// Hands a text already made to the calling thread's receiver.
void err_report_text(errReportLevel level, const char* text);
