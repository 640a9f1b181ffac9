// Output files that appear only complete. The content is written to a
// temporary file beside the target, which is renamed over the target only
// when everything succeeded: a failed or interrupted run leaves whatever was
// at that name untouched, and a reader never sees a half-written file.
//
//   kiv_output_remove_on_signals();                // once, from main (optional)
//   kivOutputFile* out = kiv_output_open(name);    // refusals happen here
//   ... write kiv_output_stream(out) ...
//   kiv_output_commit(out);                        // rename over the target
//   kiv_output_close(out);                         // removes an uncommitted temp
//
// The target must be a regular file or not exist. A symbolic link keeps
// pointing where it did and the file it names is replaced; a dangling link
// gets the file it names created. The temporary file is ".kiv_output.XXXXXX"
// in the target's directory (short, so that a target name at the length
// limit still works). Opening an output changes nothing else in the process:
// signal handling is the program's choice (kiv_output_remove_on_signals).
#pragma once

#include <cstdio>

struct kivOutputFile;

/// Opt-in for programs, called from main: from now on SIGINT, SIGTERM and
/// SIGHUP remove every temporary file still open before the process ends by
/// the signal. A signal ignored at the time of the call (nohup) stays
/// ignored. Calling it again does nothing.
void kiv_output_remove_on_signals(void);

/// Prepares the output `name`: refuses a target that exists and is not a
/// regular file ("<name> is not a regular file"), or that the user may not
/// write, and creates the empty temporary file in the target's directory.
/// Null with the pending error on failure (nothing created). Release with
/// kiv_output_close.
kivOutputFile* kiv_output_open(const char* name);

/// The temporary file, open for reading and writing at its start; owned by
/// the record (never fclose it). Whatever is still buffered reaches the file
/// at kiv_output_commit.
std::FILE* kiv_output_stream(kivOutputFile* out);

/// The output's name as given to kiv_output_open, for messages.
const char* kiv_output_name(const kivOutputFile* out);

/// Name of the temporary file, for writers that can only work by name;
/// owned by the record.
const char* kiv_output_temp_name(const kivOutputFile* out);

/// Writes out what the stream holds, gives the temporary file the mode the
/// target had (new files: 0666 less the umask) and renames it over the
/// target. 0, or -1 with the pending error naming the output
/// ("<name> : <system text>") and the temporary file removed; a call whose
/// cancel flag is raised (err_check_cancel) renames nothing: "Interrupted.".
int kiv_output_commit(kivOutputFile* out);

/// Removes the temporary file unless it was committed, closes its stream and
/// releases the record; null is ignored.
void kiv_output_close(kivOutputFile* out);
