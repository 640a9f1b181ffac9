// Brellix surface files (triangles and two quadrilateral forms) and curvature
// files, all big-endian. Coordinates are millimetres in the files, metres in
// memory.
//
// Triangle file:                      Quadrilateral files:
//   3        magic FF FF FE             3        magic FF FF FF / FF FF FD
//   ...\n    comment                    3        nvert (int3)
//   1        separator (ignored)        3        nquad (int3)
//   4        nvert (int32)              6|12 x n vertices: int2 in 1/100 mm
//   4        ntri (int32)                        (FF FF FF) or float32 mm
//   12 x n   vertices, float32 mm       12 x n   quads, four int3 each
//   12 x n   triangles, int32 0-based   rest     trailing tag block
//   rest     trailing tag block
//
// Curvature file: FF FF FF, int32 nvert, int32 nface, int32 values per vertex
// (1), nvert float32; or the older int3 nvert, int3 nface, nvert int2 / 100.
#include "kiv/io/surface_io.h"

#include <sys/stat.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/owned.h"
#include "base/rows.h"
#include "err/errors.h"
#include "kiv/geom/geometry.h"
#include "kiv/io/binio.h"
#include "kiv/io/vxm_tags.h"
#include "kiv/misc.h"

namespace {

// The three surface magics and the newer curvature magic, each compared with the first three bytes
// read as an int3. The curvature magic has the same value as kQuadMagic, but it is only compared
// in kiv_read_curvature_file.
constexpr int kTriangleMagic = 0xFFFFFE;
constexpr int kQuadMagic = 0xFFFFFF;
constexpr int kNewQuadMagic = 0xFFFFFD;
constexpr int kNewCurvMagic = 0xFFFFFF;

using FloatMatrix = Owned<float*, kiv_free_cmatrix>;
using IntMatrix = Owned<int*, kiv_free_icmatrix>;
using TagGroup = Owned<void, kiv_free_vxm_tag_group>;

// On failure the pending error carries the file name and the system reason, and the returned owner
// is empty. The tests expect "<name> : No such file or directory" for a missing file.
OwnedFile open_file(const char* fname) {
  OwnedFile f{std::fopen(fname, "rb")};
  if (!f)
    err_set_file_error(fname);
  return f;
}

// Bytes from the stream position to the end of a regular file; -1 when the
// size is unknown (not a regular file), and then counts are not bounded.
std::int64_t bytes_left(std::FILE* f) {
  // fstat looks at the descriptor behind the stream, so the size is that of the open file itself.
  // Anything that is not a regular file gives -1.
  struct stat st {};
  if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode))
    return -1;
  // ftell gives the logical position, including bytes stdio has already buffered, so the
  // difference counts exactly the bytes not yet consumed.
  const long pos = std::ftell(f);
  if (pos < 0)
    return -1;
  return static_cast<std::int64_t>(st.st_size) - pos;
}

// A count must be non-negative, and `count` items of `bytes` each must fit in
// what is left of the file, before anything is allocated from it.
bool counts_fit(std::int64_t left, std::int64_t n1, std::int64_t bytes1, std::int64_t n2,
                std::int64_t bytes2) {
  // Both counts come straight from the file, so a negative value is refused here before it can
  // reach an allocator.
  if (n1 < 0 || n2 < 0)
    return false;
  // These caps keep the callers' own int arithmetic in range. The callers compute 3 * nvert floats
  // or shorts, and a quadrilateral file becomes 2 * nquad triangle rows of three ints, which is 6
  // * nquad.
  if (n1 > INT_MAX / 3 || n2 > INT_MAX / 6)
    return false;
  // After the caps, the 64-bit products cannot overflow. Example: nvert = 3 and ntri = 1 need 3 *
  // 12 + 1 * 12 = 48 bytes left, so a file with only 44 left is refused. An unknown size (-1)
  // skips this comparison.
  return left < 0 || n1 * bytes1 + n2 * bytes2 <= left;
}

// Owns both matrices while a file is read. Any early return in a reader frees what was allocated,
// and the successful paths release the pointers to the caller or to the surface record.
struct Mesh {
  int nvert = 0;
  int ntri = 0;
  FloatMatrix vert;
  IntMatrix tri;
};

// Comment text up to the first newline, echoed; then one byte more.
int echo_comment(std::FILE* in) {
  std::string text;
  // Reads byte by byte up to the newline, which is consumed but not kept. The text is echoed right
  // after the "Triangle file : " banner that the caller printed.
  for (;;) {
    const int c = std::fgetc(in);
    // Reaching end of file before a newline still echoes the partial text, then refuses the file,
    // for example a magic followed only by "ab".
    if (c == EOF) {
      err_report_text(ERR_INFO, text.c_str());
      err_set_error("Bad triangle file.");
      return -1;
    }
    if (c == '\n')
      break;
    text.push_back(static_cast<char>(c));
  }
  // A NUL inside the comment ended what was echoed of it.
  err_report_text(ERR_INFO, text.c_str());
  // The separator byte is skipped without checking it. If the file ends here, the next count read
  // fails instead.
  std::fgetc(in);
  return 0;
}

// Reads one big-endian int32 corner and accepts only 0 .. nvert - 1. With nvert = 3, both 3 and -1
// are refused, and the message names nvert as the maximum.
int read_vertex_number(std::FILE* in, int nvert, int* v) {
  if (kiv_read_int(in, v) != 0)
    return -1;
  if (*v < 0 || *v > nvert - 1) {
    err_printf_set_error("Illegal vertex number %d (max %d).", *v, nvert);
    return -1;
  }
  return 0;
}

// Reads the comment, the counts, the float vertex block in millimetres, then ntri rows of three
// checked indices. The size check comes before either allocation, so a bogus count cannot request
// a huge matrix.
int read_triangle_body(std::FILE* in, const char* fname, Mesh* m) {
  err_report(ERR_INFO, "Triangle file : ");
  if (echo_comment(in) != 0)
    return -1;
  if (kiv_read_int(in, &m->nvert) != 0 || kiv_read_int(in, &m->ntri) != 0)
    return -1;
  err_report(ERR_INFO, " nvert = %d ntri = %d\n", m->nvert, m->ntri);
  if (!counts_fit(bytes_left(in), m->nvert, 12, m->ntri, 12)) {
    err_printf_set_error("Vertex and triangle counts (nvert = %d ntri = %d) in %s are negative "
                         "or do not fit in the file.",
                         m->nvert, m->ntri, fname);
    return -1;
  }
  m->vert.reset(kiv_cmatrix(m->nvert, 3));
  if (!m->vert)
    return -1;
  m->tri.reset(kiv_imatrix(m->ntri, 3));
  if (!m->tri)
    return -1;
  // The single read through row 0 relies on the nvert x 3 matrix being one contiguous block.
  if (kiv_read_floats(in, m->vert.get()[0], 3 * m->nvert) != 0)
    return -1;
  // Indices are read one at a time, so the first out-of-range index stops the read with its own
  // message.
  for (int p = 0; p < m->ntri; ++p)
    for (int c = 0; c < 3; ++c)
      if (read_vertex_number(in, m->nvert, &m->tri.get()[p][c]) != 0)
        return -1;
  return 0;
}

// Fills the already allocated matrix. The newer form holds float32 millimetres read directly; the
// older form holds int2 hundredths of a millimetre, divided by 100 here. Both therefore leave
// millimetres for to_metres. Example: 12345 becomes 123.45 mm and later 0.12345 m.
int read_quad_vertices(std::FILE* in, int magic, Mesh* m) {
  if (magic == kNewQuadMagic)
    return kiv_read_floats(in, m->vert.get()[0], 3 * m->nvert);
  // The temporary buffer is sized from a count that counts_fit has already checked.
  std::vector<short> hundredths(static_cast<std::size_t>(3 * m->nvert));
  if (kiv_read_shorts(in, hundredths.data(), 3 * m->nvert) != 0)
    return -1;
  float* out = m->vert.get()[0];
  for (std::size_t k = 0; k < hundredths.size(); ++k)
    out[k] = static_cast<float>(hundredths[k] / 100.0);
  return 0;
}

// Splits each quadrilateral (q0, q1, q2, q3) into triangles 2k and 2k + 1 along a diagonal chosen
// by the parity of q0. Even uses q1-q3, giving (q0, q1, q3) and (q2, q3, q1); odd uses q0-q2,
// giving (q0, q1, q2) and (q0, q2, q3). Example: (0, 1, 2, 3) gives (0, 1, 3) and (2, 3, 1), while
// (1, 2, 3, 0) gives (1, 2, 3) and (1, 3, 0).
int read_quads(std::FILE* in, const char* fname, Mesh* m, int nquad) {
  int** tri = m->tri.get();
  for (int k = 0; k < nquad; ++k) {
    int q[4];
    for (int c = 0; c < 4; ++c) {
      if (kiv_read_int3(in, &q[c]) != 0)
        return -1;
      // Numbers outside the vertex list would address memory beyond it.
      if (q[c] > m->nvert - 1) {
        err_printf_set_error("Illegal vertex number %d (max %d) in quadrilateral file %s.", q[c],
                             m->nvert, fname);
        return -1;
      }
    }
    int* a = tri[2 * k];
    int* b = tri[2 * k + 1];
    if (q[0] % 2 == 0) {
      a[0] = q[0], a[1] = q[1], a[2] = q[3];
      b[0] = q[2], b[1] = q[3], b[2] = q[1];
    } else {
      a[0] = q[0], a[1] = q[1], a[2] = q[2];
      b[0] = q[0], b[1] = q[2], b[2] = q[3];
    }
  }
  return 0;
}

// Reads int3 counts, then vertices, then quadrilaterals. A vertex takes 6 bytes (three int2) in
// the older form and 12 (three float32) in the newer, and a quadrilateral takes 12 (four int3);
// these are the sizes handed to counts_fit.
int read_quad_body(std::FILE* in, const char* fname, int magic, Mesh* m) {
  int nquad = 0;
  if (kiv_read_int3(in, &m->nvert) != 0 || kiv_read_int3(in, &nquad) != 0)
    return -1;
  err_report(ERR_INFO, "%s file : nvert = %d nquad = %d\n",
             magic == kQuadMagic ? "Quad" : "New quad", m->nvert, nquad);
  const int vbytes = magic == kQuadMagic ? 6 : 12;
  if (!counts_fit(bytes_left(in), m->nvert, vbytes, nquad, 12)) {
    err_printf_set_error("Vertex and quadrilateral counts (nvert = %d nquad = %d) in %s do not "
                         "fit in the file.",
                         m->nvert, nquad, fname);
    return -1;
  }
  m->vert.reset(kiv_cmatrix(m->nvert, 3));
  if (!m->vert || read_quad_vertices(in, magic, m) != 0)
    return -1;
  // Two triangles per quadrilateral. counts_fit has capped nquad, so this count and its three ints
  // per row stay within int.
  m->ntri = 2 * nquad;
  m->tri.reset(kiv_imatrix(m->ntri, 3));
  if (!m->tri)
    return -1;
  return read_quads(in, fname, m, nquad);
}

// Only three bytes are read. A shorter file, or any value other than the three surface magics, is
// refused. The message shows the value found against the triangle magic, for example "fffffc vs
// fffffe".
int read_magic(std::FILE* in, const char* fname, int* magic) {
  if (kiv_read_int3(in, magic) != 0) {
    err_printf_set_error("Bad magic in %s", fname);
    return -1;
  }
  if (*magic != kTriangleMagic && *magic != kQuadMagic && *magic != kNewQuadMagic) {
    err_printf_set_error("Bad magic in %s (%x vs %x)", fname, static_cast<unsigned>(*magic),
                         static_cast<unsigned>(kTriangleMagic));
    return -1;
  }
  return 0;
}

// Divides every coordinate by kMmPerM in place, exactly once, after the whole mesh has been read.
void to_metres(Mesh* m) {
  for (float& x : block(m->vert.get(), m->nvert, 3))
    x = x / kMmPerM;
}

// Newer form: three int32 counts after the magic, then nvert float32 values. Only one value per
// vertex is accepted, and nface is read only to move past it.
int read_new_curvature(std::FILE* in, const char* fname, std::vector<float>* curv) {
  int nvert = 0, nface = 0, nper = 0;
  if (kiv_read_int(in, &nvert) != 0 || kiv_read_int(in, &nface) != 0 ||
      kiv_read_int(in, &nper) != 0)
    return -1;
  if (nper != 1) {
    err_set_error("Values per vertex not equal to one.");
    return -1;
  }
  // Each value takes 4 bytes, so nvert = 2 needs 8 bytes left.
  if (!counts_fit(bytes_left(in), nvert, 4, 0, 0)) {
    err_printf_set_error("Vertex count %d in %s is negative or does not fit in the file.", nvert,
                         fname);
    return -1;
  }
  curv->resize(static_cast<std::size_t>(nvert));
  return kiv_read_floats(in, curv->data(), nvert);
}

// Older form: the int3 the caller already read is the vertex count itself. An int3 face count
// follows, then nvert int2 values in hundredths; for example, -150 and 200 become -1.5 and 2.0.
int read_old_curvature(std::FILE* in, const char* fname, int nvert, std::vector<float>* curv) {
  int nface = 0;
  if (kiv_read_int3(in, &nface) != 0)
    return -1;
  // Two bytes per value. With nvert = 2 and only 2 bytes after the face count, the file is refused
  // before the read.
  if (!counts_fit(bytes_left(in), nvert, 2, 0, 0)) {
    err_printf_set_error("Vertex count %d in %s is negative or does not fit in the file.", nvert,
                         fname);
    return -1;
  }
  std::vector<short> raw(static_cast<std::size_t>(nvert));
  if (kiv_read_shorts(in, raw.data(), nvert) != 0)
    return -1;
  curv->resize(raw.size());
  for (std::size_t k = 0; k < raw.size(); ++k)
    (*curv)[k] = raw[k] / 100.0f;
  return 0;
}

// Copies into malloc memory so the caller can release it with std::free. At least one element is
// requested, so an empty vector still yields a non-null pointer that is not mistaken for an
// allocation failure.
template <class T> T* malloc_copy(const std::vector<T>& v) {
  auto* out = static_cast<T*>(std::malloc((v.empty() ? 1 : v.size()) * sizeof(T)));
  if (!out)
    return nullptr;
  for (std::size_t k = 0; k < v.size(); ++k)
    out[k] = v[k];
  return out;
}

// Zero-filled array of n elements, at least one, so a zero or negative n still gives a non-null
// pointer.
template <class T> T* new_array(int n) {
  return static_cast<T*>(std::calloc(n > 0 ? static_cast<std::size_t>(n) : 1, sizeof(T)));
}

// Steps 3-6 of loading: the record takes over the mesh, gets its geometry and
// selects every vertex.
int fill_surface(kivSurface* s, Mesh* m, float* curv, int add_geometry, int check) {
  // Each pointer is released from the mesh into the record, so from here on the record is the only
  // owner and the Mesh frees nothing.
  s->np = m->nvert;
  s->rr = m->vert.release();
  s->ntri = m->ntri;
  s->itris = m->tri.release();
  s->curv = curv;
  s->val = new_array<float>(s->np);
  s->inuse = new_array<int>(s->np);
  s->vertno = new_array<int>(s->np);
  if (!s->val || !s->inuse || !s->vertno) {
    err_set_memory_error("Cannot allocate the vertex arrays of a surface.");
    return -1;
  }
  // With add_geometry the full geometry routine runs, passing 0 when check is set and 1 otherwise.
  // Without it, triangle data alone is added when normals already exist, and vertex normals are
  // computed when they do not.
  if (add_geometry) {
    if (kiv_source_space_add_geometry_info(s, 1, check ? 0 : 1) != 0)
      return -1;
  } else if (s->nn ? kiv_add_triangle_data(s) != 0 : kiv_add_vertex_normals(s) != 0) {
    return -1;
  }
  // Every vertex is selected, numbered by its own index, and given a zero value.
  s->nuse = s->np;
  for (int k = 0; k < s->np; ++k) {
    s->inuse[k] = 1;
    s->vertno[k] = k;
    s->val[k] = 0.0f;
  }
  return 0;
}

} // namespace

// Reads the magic, dispatches to the triangle or quadrilateral reader, and reads the trailing tags
// only when tagsp is given. Outputs are stored only after all of that succeeds, so a failure at
// any step leaves every output untouched.
int kiv_read_triangle_file(const char* fname, int* nvertp, int* ntrip, float*** vertp, int*** trip,
                           void** tagsp) {
  OwnedFile f = open_file(fname);
  if (!f)
    return -1;
  int magic = 0;
  if (read_magic(f.get(), fname, &magic) != 0)
    return -1;
  Mesh m;
  const int rc = magic == kTriangleMagic ? read_triangle_body(f.get(), fname, &m)
                                         : read_quad_body(f.get(), fname, magic, &m);
  if (rc != 0)
    return -1;
  // The tag group is held by a local owner, so it is freed if the tag read fails after allocating.
  TagGroup tags;
  if (tagsp) {
    void* group = nullptr;
    const int trc = kiv_read_vxm_tags(f.get(), &group);
    tags.reset(group);
    if (trc != 0)
      return -1;
  }
  // Closes the file before conversion. When tagsp is null, whatever follows the triangles is never
  // read.
  f.reset();
  // One conversion here serves all three surface forms.
  to_metres(&m);
  *nvertp = m.nvert;
  *ntrip = m.ntri;
  *vertp = m.vert.release();
  *trip = m.tri.release();
  if (tagsp)
    *tagsp = tags.release();
  return 0;
}

// The first three bytes are either the newer magic or, in the older form, the vertex count. The
// value read therefore chooses the form and is passed on as nvert.
int kiv_read_curvature_file(const char* fname, float** curvsp, int* ncurvp) {
  OwnedFile f = open_file(fname);
  if (!f)
    return -1;
  int first = 0;
  if (kiv_read_int3(f.get(), &first) != 0)
    return -1;
  std::vector<float> curv;
  const int rc = first == kNewCurvMagic ? read_new_curvature(f.get(), fname, &curv)
                                        : read_old_curvature(f.get(), fname, first, &curv);
  if (rc != 0)
    return -1;
  // Outputs are stored only once this copy exists, so a refused or failed read leaves them
  // unchanged.
  float* out = malloc_copy(curv);
  if (!out) {
    err_set_memory_error("Cannot allocate the curvature values.");
    return -1;
  }
  *curvsp = out;
  *ncurvp = static_cast<int>(curv.size());
  return 0;
}

// Takes ownership of the surface results at once, then optionally reads curvature and requires one
// value per vertex. Every refusal returns null, and the owners free whatever was read.
kivSurface* kiv_load_surface_geom(const char* surf_file, const char* curv_file, int add_geometry,
                                  int check_too_many_neighbors) {
  Mesh m;
  float** vert = nullptr;
  int** tri = nullptr;
  void* group = nullptr;
  if (kiv_read_triangle_file(surf_file, &m.nvert, &m.ntri, &vert, &tri, &group) != 0)
    return nullptr;
  m.vert.reset(vert);
  m.tri.reset(tri);
  TagGroup tags{group};
  Malloced<float> curv;
  if (curv_file) {
    float* c = nullptr;
    int ncurv = 0;
    if (kiv_read_curvature_file(curv_file, &c, &ncurv) != 0)
      return nullptr;
    curv.reset(c);
    // A curvature file made for another surface is refused, for example three values for a
    // four-vertex tetrahedron.
    if (ncurv != m.nvert) {
      err_set_error("Incorrect number of vertices in the curvature file.");
      return nullptr;
    }
  }
  Owned<kivSurface, kiv_free_source_space> s{kiv_new_source_space(0)};
  // The || short-circuits, so the curvature is released into the record only when the record
  // exists. If kiv_new_source_space fails, curv still frees it.
  if (!s || fill_surface(s.get(), &m, curv.release(), add_geometry, check_too_many_neighbors) != 0)
    return nullptr;
  // Tags are attached only after the geometry succeeds. The volume geometry is derived from them
  // and reported, and the tests expect both to stay null for a file without tags.
  s->vxm_tags = tags.release();
  s->vol_geom = kiv_get_volume_geom_from_tag(s->vxm_tags);
  kiv_report_volume_geom(s->vol_geom);
  return s.release();
}

kivSurface* kiv_load_surface(const char* surf_file, const char* curv_file, int tolerant) {
  // Full geometry is always requested. A nonzero tolerant passes check 0, so too many neighbours
  // only warn.
  return kiv_load_surface_geom(surf_file, curv_file, 1, tolerant ? 0 : 1);
}
