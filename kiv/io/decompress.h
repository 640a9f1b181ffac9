// A file read from its start as one stream of bytes: the file itself, or,
// when it is gzip-compressed, its content, decompressed in this process as
// it is read. Readers of such streams must not seek (a decompressed stream
// cannot): bytes they do not want are read and dropped. A decompressed
// stream cannot tell its length either (kiv_bytes_left gives -1), so its
// readers allocate nothing ahead of the data that arrives.
//
// gzip content: one or more members, each a gzip header, deflate data and
// an 8-byte trailer holding the CRC-32 and the length of what it holds.
// Every member is checked against its trailer.
#pragma once

#include <cstddef>
#include <cstdio>

/// An open stream; released by kiv_finish_read_stream, kiv_close_read_stream
/// or kiv_abandon_read_stream.
struct kivReadStream;

/// Opens `name` for reading, decompressed when `gzipped` is nonzero. Null on
/// failure with the pending error: the system's text for a plain file,
/// "<name> does not exist or is not readable" for a compressed one.
kivReadStream* kiv_open_read_stream(const char* name, int gzipped);

/// The checks kiv_open_read_stream makes before it reads anything, with its
/// messages: lets a program refuse an unreadable file before its long work.
/// 0 or -1 with the pending error.
int kiv_check_read_stream(const char* name, int gzipped);

/// The bytes of `in`; owned by it. Damaged compressed data end the bytes
/// early, as the end of a file would; what was wrong is told when the
/// stream is finished or abandoned.
std::FILE* kiv_read_stream_file(const kivReadStream* in);

/// Reads up to `n` bytes of `file` into `dst`, as fread would, and gives
/// the count. When `file` is the file of a stream that decompresses, a
/// large read inflates straight into `dst` instead of through the file's
/// buffer; small reads and other files go through fread. Either way the
/// file reads on from where this left it.
std::size_t kiv_read_stream_bytes(std::FILE* file, void* dst, std::size_t n);

/// The most bytes that `file` can still deliver, when it is the file of a
/// stream that decompresses: deflate data expand at most 1032-fold, so
/// the compressed file's length bounds its content. -1 for other files.
/// A reader may allocate for what a header claims within this bound; the
/// memory is then as large as the file could fill, though not as large as
/// what arrived.
long long kiv_read_stream_bound(std::FILE* file);

/// Ends a read that succeeded and releases `in`. Compressed content is read
/// to its end first, so that all of it is checked: data that are damaged or
/// cut short fail here even when the reader had all it wanted. 0, or -1
/// with the pending error naming the file: "The gzip data of <name> are cut
/// short", "... fail their CRC check", "... fail their length check", "...
/// are damaged (<what>)", "<name> is not in gzip format". Bytes after the
/// last gzip member are no failure: *garbage_after becomes 1 when there
/// were any (else 0), for the caller to warn about.
int kiv_finish_read_stream(kivReadStream* in, int* garbage_after);

/// Ends a read that wanted only the start of the content and releases `in`
/// (null is fine), without reading on: the rest of a compressed file is not
/// checked, and no error is set.
void kiv_close_read_stream(kivReadStream* in);

/// Ends a read that failed and releases `in` (null is fine) without reading
/// on. When the decompression had failed, that was the cause, and the
/// pending error says so instead (the messages of kiv_finish_read_stream).
void kiv_abandon_read_stream(kivReadStream* in);
