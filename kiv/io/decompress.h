// A file read from its start as one stream of bytes: the file itself, or,
// when it is gzip-compressed, the standard output of a `gzip -dc` child
// process. Readers of such streams must not seek: bytes they do not want are
// read and dropped.
#pragma once

#include <cstdio>

/// An open stream; released by kiv_finish_read_stream or
/// kiv_abandon_read_stream.
struct kivReadStream;

/// Opens `name` for reading, through gzip when `gzipped` is nonzero. The
/// name reaches gzip as one argument that no shell interprets, even when it
/// starts with '-'. Null on failure with the pending error: the system's
/// text for a plain file; "<name> does not exist or is not readable" or
/// "Cannot open pipe to command <gzip -dc -- <name>> to uncompress the file"
/// for a compressed one.
kivReadStream* kiv_open_read_stream(const char* name, int gzipped);

/// The checks kiv_open_read_stream makes before it reads anything, with its
/// messages, without starting gzip: lets a program refuse an unreadable
/// file before its long work. 0 or -1 with the pending error.
int kiv_check_read_stream(const char* name, int gzipped);

/// The bytes of `in`; owned by it.
std::FILE* kiv_read_stream_file(const kivReadStream* in);

/// Ends a read that succeeded and releases `in`. A compressed stream is read
/// to its end first, so that gzip checks all of its input: data that is
/// corrupt or cut short fails here even when the reader had all it wanted.
/// 0, or -1 with "Decompression of <name> failed". gzip's warnings (exit
/// status 2, such as trailing garbage after the data) are not failures.
int kiv_finish_read_stream(kivReadStream* in);

/// Ends a read that wanted only the start of the content and releases `in`
/// (null is fine), without reading on: the rest of a compressed file is not
/// judged, and no error is set.
void kiv_close_read_stream(kivReadStream* in);

/// Ends a read that failed and releases `in` (null is fine) without reading
/// on; a gzip child still writing ends by SIGPIPE. When gzip had already
/// failed by itself, that was the cause, and the pending error says so
/// instead ("Decompression of <name> failed").
void kiv_abandon_read_stream(kivReadStream* in);
