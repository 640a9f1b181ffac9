// Big-endian numbers of 2, 3, 4 and 8 bytes on standard-I/O streams.
// Readers write the destination only on success; failures set the pending
// error ("<name> could not read data" at end of file, else a system error).
#pragma once

#include <cstdint>
#include <cstdio>

int kiv_read_int2(std::FILE* in, int* v);
int kiv_read_int3(std::FILE* in, int* v);
int kiv_read_int(std::FILE* in, int* v);
int kiv_read_long(std::FILE* in, std::int64_t* v);
int kiv_read_float(std::FILE* in, float* v);
int kiv_read_double(std::FILE* in, double* v);
int kiv_read_floats(std::FILE* in, float* v, int n);
int kiv_read_shorts(std::FILE* in, short* v, int n);
int kiv_read_int_le(std::FILE* in, int* v);
int kiv_read_float_le(std::FILE* in, float* v);
int kiv_read_double_le(std::FILE* in, double* v);

/// Bytes from the stream's position to its end, for a regular file or a
/// memory stream; -1 when that cannot be known (a pipe). Readers compare
/// counts from a file with it before allocating, and read a stream of
/// unknown length in bounded pieces.
std::int64_t kiv_bytes_left(std::FILE* in);

/// Reads and drops up to n bytes, so that it works on pipes as well as on
/// files, and returns how many there were (n unless the stream ended or
/// failed first). Sets no error: the caller says what was missing.
std::int64_t kiv_drop_bytes(std::FILE* in, std::int64_t n);

/// Reads and drops n bytes, so that it works on pipes as well as on files.
/// A stream known to be too short for them fails at once instead of being
/// read to its end. 0, or -1 with "Failed to forward <n> bytes" pending.
int kiv_skip_bytes(std::FILE* in, std::int64_t n);

int kiv_write_int2(std::FILE* out, int v);
int kiv_write_int3(std::FILE* out, int v);
int kiv_write_int(std::FILE* out, int v);
int kiv_write_long(std::FILE* out, std::int64_t v);
int kiv_write_float(std::FILE* out, float v);
/// Converts the array in place around one write and restores it always.
int kiv_write_floats(std::FILE* out, float* v, int n);
int kiv_write_shorts(std::FILE* out, short* v, int n);
