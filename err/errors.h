// The pending error: one process-wide message set where a failure is found
// and printed once by the top level before it exits with status 1.
#pragma once

/// Replaces the pending message with a copy of msg; null or "" leaves none.
void err_set_error(const char* msg);

/// Replaces the pending message with the printf-formatted text, truncated
/// to the 2000-character formatting buffer (an empty result stays pending).
[[gnu::format(printf, 1, 2)]] void err_printf_set_error(const char* fmt, ...);

/// Replaces the pending message with "<tag> : <system text for errno>", or
/// "Unknown errno." when the system has no text. Call right after the failure.
void err_set_sys_error(const char* tag);

/// The pending message (owned here, valid until the next set/clear), or null.
const char* err_get_error(void);

/// Drops the pending message.
void err_clear_error(void);

/// Writes the pending message and a newline to stderr; nothing when none.
/// The message stays pending.
void err_print_error(void);
