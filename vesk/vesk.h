// The tagged-file library: tags, file structure, directory, block tree,
// matrix tags and insertion. Failures set the pending error (err/errors.h)
// and return -1 or null.
#pragma once

#include <cstdio>

#include "vesk/vesk_types.h"

// --- tag layer ------------------------------------------------------------------
// The writers take a veskWriter: the stream and the name its failed writes
// are reported under (a bare stream converts to one without a name).
/// Reads the tag at the stream position into `tag` (data in tag->data, which
/// must be null or malloc'ed and is reallocated or replaced: release it with
/// free(); a string gets a NUL after it). Returns the tag's position or -1.
/// Leaves the stream at the next tag. A large tag of a file is read by
/// position from the stream's descriptor, past its buffer.
int vesk_read_tag(std::FILE* in, veskTag* tag);
/// vesk_read_tag after moving to `pos`.
int vesk_read_this_tag(std::FILE* in, long pos, veskTag* tag);
/// Reads only the header (tag->data set to null, nothing freed) and moves to
/// the next tag of the sequence. -1 without a message at end of file.
int vesk_read_tag_info(std::FILE* in, veskTag* tag);
/// Writes header and data; the caller's record and data are unchanged
/// afterwards, also after a failure. Returns the position or -1.
int vesk_write_tag(veskWriter out, veskTag* tag);
/// Writes only the 16 header bytes (size as given).
int vesk_write_tag_info(veskWriter out, veskTag* tag);
/// Writes n host-order integers as big-endian words at the stream's
/// position: data of a tag whose header vesk_write_tag_info wrote, given in
/// pieces. A failure is reported as a failed write of the stream. 0 or -1.
int vesk_write_ints(veskWriter out, const vesk_int_t* v, long long n);
/// vesk_write_tag at `pos`; pos < 0 means the end of the file.
int vesk_write_this_tag(veskWriter out, long pos, veskTag* tag);
void vesk_convert_tag_info(veskTag* tag);
void vesk_convert_tag_data(veskTag* tag, int from_endian, int to_endian);
int vesk_native_endian(void);
vesk_int_t vesk_type_fundamental(vesk_int_t type);
vesk_int_t vesk_type_matrix_coding(vesk_int_t type);
vesk_int_t vesk_type_base(vesk_int_t type);
/// Explanation text of a tag kind (static), "unknown" when not listed.
const char* vesk_get_tag_explanation(int kind);
int vesk_get_time(long* secs, long* usecs);
int vesk_truncate_file(int fd, long length);
/// Releases a malloc'ed tag record and its data; null is ignored.
void vesk_free_tag(veskTag* tag);

// --- reading files --------------------------------------------------------------
/// Opens for reading, stream at 0. Owned by the caller (vesk_close).
veskFile* vesk_open(const char* name);
/// Opens for update: directory removed from the file, stream at the end.
veskFile* vesk_open_update(const char* name);
/// As vesk_open_update, for the file behind the caller's stream `f`
/// (readable and writable; what it holds buffered is written out first)
/// without opening it by name: the record has a stream of its own on the
/// same open file, so `f` stays the caller's. Messages call the file `name`.
veskFile* vesk_open_update_stream(std::FILE* f, const char* name);
void vesk_close(veskFile* file);
/// Writes out what `f` holds buffered, so that a full disk shows before a
/// silent close; on failure the system error is set on `name` and -1 returned.
int vesk_flush(std::FILE* f, const char* name);
/// Directory by scanning the tag sequence (malloc'ed, all -1 terminator).
veskDirEntry* vesk_make_dir(std::FILE* in);
int vesk_how_many_entries(const veskDirEntry* dir);
int vesk_dir_tree_create(veskFile* file);
void vesk_dir_tree_free(veskDirNode* node);
int vesk_dir_tree_count(const veskDirNode* node);
/// Null-terminated malloc'ed array of the nodes of `kind` in the subtree
/// (depth first, node before children); free the array, not the nodes.
veskDirNode** vesk_dir_tree_find(veskDirNode* node, int kind);
/// New tag (free with vesk_free_tag) read from the node's first tag of `kind`.
veskTag* vesk_dir_tree_get_tag(veskFile* file, veskDirNode* node, int kind);
int vesk_read_tag_ext(veskFile* file, veskTag* tag);
int vesk_read_this_tag_ext(veskFile* file, long pos, veskTag* tag);
void* vesk_ext_read_data(veskFile* file, veskDataRef* ref);

// --- writing files --------------------------------------------------------------
int vesk_start_file(veskWriter out);
int vesk_start_block(veskWriter out, int kind);
int vesk_end_block(veskWriter out, int kind);
int vesk_end_file(veskWriter out);
int vesk_write_string_tag(veskWriter out, int kind, const char* text);
int vesk_write_int_tag(veskWriter out, int kind, vesk_int_t value);
int vesk_write_float_tag(veskWriter out, int kind, vesk_float_t value);
int vesk_write_coord_trans(veskWriter out, veskCoordTrans* t);
int vesk_new_file_id(veskId* id);
/// machid[0..1] from a network interface's hardware address; 0, 0 and -1
/// when none qualifies.
int vesk_get_machid(int* machid);
/// Appends the directory (ending with the all -1 entry) and points the
/// VESK_DIR_POINTER tag at it. Its messages are reported as warnings (err_report).
int vesk_put_dir(veskWriter out, veskDirEntry* dir);

/// Opens a finished file (closing tag written, stream closed) for update and
/// appends its directory. 0 or -1 (pending error set).
int vesk_add_dir(const char* name);
/// As vesk_add_dir, for the file behind the open stream `f` (see
/// vesk_open_update_stream), which messages call `name`.
int vesk_add_dir_stream(std::FILE* f, const char* name);

// --- matrix tags ----------------------------------------------------------------
int vesk_write_float_matrix(veskWriter out, int kind, float** mat, int rows, int cols);
int vesk_write_int_matrix(veskWriter out, int kind, int** mat, int rows, int cols);
int vesk_write_float_sparse_matrix(veskWriter out, int kind, veskSparseMatrix* mat);
/// Bytes of the data of a sparse matrix tag for an m x n matrix of `coding`
/// with nz entries: 8 nz + 4 (m + 1) + 16 for RCS (n + 1 for CCS). The tag
/// holds it only up to INT32_MAX.
long long vesk_sparse_matrix_tag_size(vesk_int_t coding, long long m, long long n, long long nz);
/// A sparse float matrix tag written in pieces, for a matrix that is never
/// whole in memory: the header first (vesk_begin_sparse_matrix), then the
/// entries and pointers at their places, in any order, then the trailing
/// words (vesk_end_sparse_matrix). The file gets the bytes that
/// vesk_write_float_sparse_matrix would write for the whole matrix.
struct veskSparseTagWriter {
  int fd; // the stream's file, written at offsets
  vesk_int_t coding, m, n, nz;
  long long data_at; // file offset of the first value
  const char* what;  // what a failed write is reported under: the writer's name, else "fwrite"
};
/// Checks the shape as vesk_write_float_sparse_matrix does (with its
/// messages) and writes the header. The file must be seekable. 0 or -1.
int vesk_begin_sparse_matrix(veskWriter out, int kind, vesk_int_t coding, vesk_int_t m,
                             vesk_int_t n, vesk_int_t nz, veskSparseTagWriter* w);
/// Writes `count` entries (values and their indices, host order) from entry
/// `first` on, or `count` pointers from pointer `first` on. Other threads
/// may write other pieces at the same time: these set no pending error and
/// return 0, or the errno of the failed write (-1 when there is none), for
/// vesk_sparse_put_failed.
int vesk_put_sparse_entries(const veskSparseTagWriter* w, long long first, const vesk_float_t* data,
                            const vesk_int_t* inds, long long count);
int vesk_put_sparse_pointers(const veskSparseTagWriter* w, long long first, const vesk_int_t* ptrs,
                             long long count);
/// Records such a failure as a failed write of the stream would be; -1.
int vesk_sparse_put_failed(const veskSparseTagWriter* w, int failure);
/// Writes nz, m, n and 2 and leaves the stream behind the tag, once every
/// entry and pointer is in place. 0 or -1.
int vesk_end_sparse_matrix(veskWriter out, const veskSparseTagWriter* w);
/// (ndim, dims fastest first[, nz]) malloc'ed, or null.
vesk_int_t* vesk_get_matrix_dims(veskTag* tag);
/// Takes over tag->data as the matrix block (tag->data becomes null).
/// Release with vesk_free_float_matrix / vesk_free_int_matrix. A 0-row
/// matrix still gets one row pointer (at the block) so that release works.
float** vesk_get_float_matrix(veskTag* tag);
int** vesk_get_int_matrix(veskTag* tag);
/// Release a row-pointer matrix: the block (row 0), then the row pointers.
/// Null is ignored.
void vesk_free_float_matrix(float** mat);
void vesk_free_int_matrix(int** mat);
/// Takes over tag->data as the one block of the matrix
/// (vesk_free_sparse_matrix), and says whether its indices are sorted
/// within each row or column (`sorted`, `canonical`).
veskSparseMatrix* vesk_get_float_sparse_matrix(veskTag* tag);
/// Releases the matrix's one block, then the record. Null is ignored.
void vesk_free_sparse_matrix(veskSparseMatrix* mat);
/// An RCS sparse float matrix tag read a block of rows at a time, for a
/// matrix too large to be held: each block is three reads into buffers that
/// are reused. Row first + r holds the entries ptrs[r] ... ptrs[r + 1] - 1;
/// entry j is data[j - ptrs[0]] in column inds[j - ptrs[0]].
struct veskSparseRowBlock {
  vesk_int_t first;
  vesk_int_t count;
  const vesk_int_t* ptrs;   // count + 1
  const vesk_float_t* data; // from entry ptrs[0] on
  const vesk_int_t* inds;
};
struct veskSparseRows;
/// Opens the tag `e` of the seekable stream `in` (which stays the caller's
/// and must outlive the reader). `what` names the matrix in the messages
/// "<what> is cut short" and "<what> is damaged"; it is copied. Null with
/// the pending error when the tag is no RCS float matrix or its size and
/// dimensions disagree.
veskSparseRows* vesk_open_sparse_rows(std::FILE* in, const veskDirEntry* e, const char* what);
vesk_int_t vesk_sparse_rows_m(const veskSparseRows* r);
vesk_int_t vesk_sparse_rows_n(const veskSparseRows* r);
/// Reads the next block of at most `max_rows` rows (the first call starts
/// at row 0); the block's arrays stay valid until the next call. 1 with a
/// block, 0 after the last row, -1 with the pending error when the file is
/// short or the pointers or columns leave the matrix.
int vesk_read_sparse_rows(veskSparseRows* r, int max_rows, veskSparseRowBlock* block);
/// Null is ignored.
void vesk_close_sparse_rows(veskSparseRows* r);

// --- coordinate frames ------------------------------------------------------------
/// Printable name of a coordinate-frame code (static); "unknown" when not
/// listed.
const char* vesk_coord_frame_name(int frame);

// --- insertion ------------------------------------------------------------------
/// Appends `ntag` tags at the end of a file opened for update and links them
/// into the sequence right after dir[where].
int vesk_insert_after(veskFile* file, int where, veskTag* tags, int ntag);
