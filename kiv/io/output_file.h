// Output files that appear only complete. The content is written to a
// temporary file beside the target, which is renamed over the target only
// when everything succeeded: a failed or interrupted run leaves whatever was
// at that name untouched, and a reader never sees a half-written file.
//
//   kivOutputFile* out = kiv_output_open(name);    // refusals happen here
//   ... write kiv_output_temp_name(out) ...
//   kiv_output_commit(out);                        // rename over the target
//   kiv_output_close(out);                         // removes an uncommitted temp
//
// The target must be a regular file or not exist. A symbolic link keeps
// pointing where it did and the file it names is replaced; a dangling link
// gets the file it names created. While a temporary file exists, SIGINT,
// SIGTERM and SIGHUP remove it before the process ends by the signal (a
// signal ignored when the first file was opened stays ignored).
#pragma once

struct kivOutputFile;

/// Prepares the output `name`: refuses a target that exists and is not a
/// regular file ("<name> is not a regular file"), or that the user may not
/// write, and creates the empty temporary file in the target's directory.
/// Null with the pending error on failure (nothing created). Release with
/// kiv_output_close.
kivOutputFile* kiv_output_open(const char* name);

/// Name of the temporary file to write; owned by the record.
const char* kiv_output_temp_name(const kivOutputFile* out);

/// Gives the temporary file the mode the target had (new files: 0666 less
/// the umask) and renames it over the target. 0, or -1 with the pending
/// error and the temporary file removed.
int kiv_output_commit(kivOutputFile* out);

/// Removes the temporary file unless it was committed and releases the
/// record; null is ignored.
void kiv_output_close(kivOutputFile* out);
