// Source-space files: writing and reading back.
#pragma once

#include <cstdio>

#include "kiv/space/source_space.h"

/// Writes a new file `name` (an existing one is truncated) holding the
/// `nspace` source spaces, selected-only or all points, with its directory.
/// 0, or -1 with the file removed once it had been created.
int kiv_write_source_spaces(const char* name, kivSourceSpace** spaces, int nspace,
                            int selected_only);
/// A sparse matrix made while it is written, for one too large to be held
/// whole: write(state, out, kind) puts it at the stream's position as the
/// tag `kind`. 0, or -1 with the pending error.
struct kivMatrixSource {
  int (*write)(const void* state, std::FILE* out, int kind);
  const void* state;
};
/// kiv_write_source_spaces for one source space whose interpolator, when
/// `interpolator` is given, is that one in place of the record's own: it
/// is written where, and under the conditions that, the record's would be.
int kiv_write_source_space_with(const char* name, kivSourceSpace* ss, int selected_only,
                                const kivMatrixSource* interpolator);
/// As kiv_write_source_spaces, into the file behind `out`, open for reading
/// and writing at its start and empty; messages call it `name`. The stream
/// stays open and nothing is removed on failure: the file is the caller's.
/// `interpolators`, when given, holds one entry (or null) per source space,
/// written in place of that record's own interpolator.
int kiv_write_source_spaces_stream(std::FILE* out, const char* name, kivSourceSpace** spaces,
                                   int nspace, int selected_only,
                                   const kivMatrixSource* const* interpolators = nullptr);
/// Bytes of the tag sequence that kiv_write_source_spaces_stream writes for
/// these source spaces, counted without writing anything: what the file's
/// 32-bit positions must reach. *directory_bytes (when given) gets the size
/// of the directory written behind it. `interpolator_bytes`, when given,
/// holds per source space the data bytes of an interpolator written in
/// place of the record's own, or -1 for none.
long long kiv_source_spaces_file_bytes(kivSourceSpace* const* spaces, int nspace, int selected_only,
                                       const long long* interpolator_bytes = nullptr,
                                       long long* directory_bytes = nullptr);
/// One VESKB_SOURCE_SPACE block at the stream's position; `nearest` is
/// written in vertex order and the record is left as it was. 0 or -1.
int kiv_write_one_source_space(std::FILE* out, kivSourceSpace* ss, int selected_only);
/// Every VESKB_SOURCE_SPACE block of the file; *spacesp gets a malloc'ed
/// array of *nspacep records. 0 or -1.
int kiv_read_source_spaces(const char* name, kivSourceSpace*** spacesp, int* nspacep);
/// What kiv_read_source_spaces_part may leave out.
inline constexpr int KIV_READ_SKIP_INTERPOLATOR = 1;
/// As kiv_read_source_spaces, leaving out what `skip` names: with
/// KIV_READ_SKIP_INTERPOLATOR the interpolator stays null (the largest part
/// of a file made with an MRI, and not needed to draw it); the MRI's name,
/// transformations and dimensions are still read. 0 or -1.
int kiv_read_source_spaces_part(const char* name, kivSourceSpace*** spacesp, int* nspacep,
                                int skip);
/// Releases the records of such an array and the array; null is ignored.
void kiv_free_source_spaces(kivSourceSpace** spaces, int nspace);
/// The owner of such an array: filled by a read (&list.spaces, &list.n),
/// released with its records when it goes.
struct kivSourceSpaceList {
  kivSourceSpace** spaces = nullptr;
  int n = 0;
  kivSourceSpaceList() = default;
  kivSourceSpaceList(const kivSourceSpaceList&) = delete;
  kivSourceSpaceList& operator=(const kivSourceSpaceList&) = delete;
  ~kivSourceSpaceList() { kiv_free_source_spaces(spaces, n); }
};
