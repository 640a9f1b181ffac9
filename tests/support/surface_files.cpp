// Surface-file writers for tests and benchmarks.
#include "tests/support/surface_files.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <stdexcept>

#include "base/byte_order.h"
#include "base/owned.h"
#include "err/errors.h"
#include "kiv/geom/icosahedron.h"
#include "kiv/io/bem_write.h"
#include "kiv/misc.h"
#include "vesk/vesk.h"

namespace testing_support {

namespace {

// Appends the `sizeof(T)` bytes of `v` in big-endian order, which is how every multi-byte field of
// the Brellix files below is laid out.
template <class T> void put(Bytes& out, T v) {
  unsigned char b[sizeof(T)];
  be::store<T>(v, b);
  out.insert(out.end(), b, b + sizeof(T));
}

// Appends the low 24 bits of `v` as three big-endian bytes; the quadrilateral and older curvature
// files use this for counts and vertex indices.
void put3(Bytes& out, int v) {
  out.push_back(static_cast<unsigned char>((v >> 16) & 0xFF));
  out.push_back(static_cast<unsigned char>((v >> 8) & 0xFF));
  out.push_back(static_cast<unsigned char>(v & 0xFF));
}

void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// Throws with the caller's context followed by the library's pending error text, or "unknown
// error" when none is set.
[[noreturn]] void fail(const std::string& what) {
  const char* err = err_get_error();
  throw std::runtime_error(what + ": " + (err ? err : "unknown error"));
}

using Surf = Owned<kivSurface, kiv_free_source_space>;

// A record holding what the library writer needs: rr, itris, nn or none.
Surf record_of(const BemSurface& b) {
  // The record is sized by the vertex count; its `rr` and `nn` rows are filled from the mesh and
  // normals.
  const auto np = static_cast<int>(b.mesh.verts.size());
  Surf s{kiv_new_source_space(np)};
  for (int k = 0; k < np; ++k)
    for (int j = 0; j < 3; ++j)
      s->rr[k][j] = b.mesh.verts[k][j];
  // With no normals, the `nn` matrix is freed and set to null, so the record carries no normals at
  // all rather than rows of unset values.
  if (b.normals.empty()) {
    kiv_free_cmatrix(s->nn);
    s->nn = nullptr;
  } else {
    for (int k = 0; k < np; ++k)
      for (int j = 0; j < 3; ++j)
        s->nn[k][j] = b.normals[k][j];
  }
  // Triangles are copied 0-based, exactly as the mesh holds them.
  s->ntri = static_cast<int>(b.mesh.tris.size());
  s->itris = kiv_imatrix(s->ntri, 3);
  for (int p = 0; p < s->ntri; ++p)
    for (int j = 0; j < 3; ++j)
      s->itris[p][j] = b.mesh.tris[p][j];
  s->id = b.id;
  s->coord_frame = b.frame;
  return s;
}

// Written exactly as the library writer would write it.
bool plain(const BemSurface& b) {
  // A surface qualifies only if both tags are present, the id is positive, neither count is
  // overridden, and the normals are absent or one per vertex; `sigma` may be anything.
  return b.id_tag && b.id > 0 && b.frame_tag && !b.nnode && !b.ntri &&
         (b.normals.empty() || b.normals.size() == b.mesh.verts.size());
}

// A file qualifies when it has surfaces, keeps the BEM frame tag, and its frame is either derived
// (negative) or equal to the first surface's frame, and every surface qualifies.
bool plain(const BemFile& f) {
  if (f.surfaces.empty() || !f.bem_frame_tag)
    return false;
  if (f.bem_frame >= 0 && f.bem_frame != f.surfaces[0].frame)
    return false;
  for (const BemSurface& b : f.surfaces)
    if (!plain(b))
      return false;
  return true;
}

// The pointers point into `rows`, so `rows` must outlive the result and must not be resized while
// it is used.
template <class T> std::vector<T*> row_pointers(std::vector<std::array<T, 3>>& rows) {
  std::vector<T*> p;
  for (auto& r : rows)
    p.push_back(r.data());
  return p;
}

// `rows` is taken by value so the copy owns the storage the row pointers refer to for the whole
// write.
void write_float_rows(std::FILE* out, int kind, std::vector<std::array<float, 3>> rows) {
  std::vector<float*> p = row_pointers(rows);
  if (vesk_write_float_matrix(out, kind, p.data(), static_cast<int>(rows.size()), 3) < 0)
    fail("float matrix");
}

// A surface block with any tag left out or any count changed.
void write_custom_surface(std::FILE* out, const BemSurface& b) {
  if (vesk_start_block(out, VESKB_BEM_SURF) < 0)
    fail("block");
  // Each optional tag is written only when asked for: sigma only when positive, id and frame only
  // when their flags are set.
  if (b.sigma > 0 && vesk_write_float_tag(out, VESK_SURF_SIGMA, b.sigma) < 0)
    fail("sigma");
  if (b.id_tag && vesk_write_int_tag(out, VESK_SURF_ID, b.id) < 0)
    fail("id");
  if (b.frame_tag && vesk_write_int_tag(out, VESK_COORD_FRAME, b.frame) < 0)
    fail("frame");
  // Unset overrides fall back to the real counts, so a test changes a count without touching the
  // data.
  const int nnode = b.nnode.value_or(static_cast<int>(b.mesh.verts.size()));
  const int ntri = b.ntri.value_or(static_cast<int>(b.mesh.tris.size()));
  if (vesk_write_int_tag(out, VESK_SURF_NNODE, nnode) < 0 ||
      vesk_write_int_tag(out, VESK_SURF_NTRI, ntri) < 0)
    fail("counts");
  write_float_rows(out, VESK_SURF_NODES, b.mesh.verts);
  // The triangle indices are shifted on a copy, from 0-based to 1-based: the triangle {0, 1, 2} is
  // written as {1, 2, 3}.
  std::vector<std::array<int, 3>> tris = b.mesh.tris;
  for (auto& t : tris)
    for (int& v : t)
      v += 1;
  std::vector<int*> p = row_pointers(tris);
  if (vesk_write_int_matrix(out, VESK_SURF_TRIANGLES, p.data(), static_cast<int>(tris.size()), 3) <
      0)
    fail("triangles");
  if (!b.normals.empty())
    write_float_rows(out, VESK_SURF_NORMALS, b.normals);
  if (vesk_end_block(out, VESKB_BEM_SURF) < 0)
    fail("block end");
}

void write_custom_file(const std::string& path, const BemFile& f) {
  OwnedFile out{std::fopen(path.c_str(), "wb")};
  if (!out)
    throw std::runtime_error("cannot create " + path);
  if (vesk_start_file(out.get()) < 0 || vesk_start_block(out.get(), VESKB_BEM) < 0)
    fail("start");
  // The frame is `bem_frame` when non-negative, else the first surface's frame, else 5 when there
  // are no surfaces.
  if (f.bem_frame_tag) {
    const int frame = f.bem_frame >= 0      ? f.bem_frame
                      : !f.surfaces.empty() ? f.surfaces[0].frame
                                            : 5;
    if (vesk_write_int_tag(out.get(), VESK_BEM_COORD_FRAME, frame) < 0)
      fail("bem frame");
  }
  // Surfaces are mixed freely: each one goes through the library block writer or the tag-by-tag
  // writer depending on its own `plain` test.
  for (const BemSurface& b : f.surfaces) {
    if (plain(b)) {
      Surf s = record_of(b);
      if (kiv_write_bem_surface_block(out.get(), s.get(), b.sigma) != 0)
        fail("surface");
    } else {
      write_custom_surface(out.get(), b);
    }
  }
  if (vesk_end_block(out.get(), VESKB_BEM) < 0 || vesk_end_file(out.get()) < 0)
    fail("end");
  // The stdio file is closed first so that every byte is on disk before it is reopened for update
  // to append the tag directory.
  out.reset();
  Owned<veskFile, vesk_close> file{vesk_open_update(path.c_str())};
  if (!file)
    fail("reopen");
  if (vesk_put_dir(file->fd, file->dir) != 0)
    fail("directory");
}

} // namespace

// The generated record is freed when `s` leaves scope, after its vertices and triangles are copied
// into `m`.
Mesh make_icosphere(int subdivisions, float radius) {
  Surf s{kiv_make_icosahedron(subdivisions, radius)};
  if (!s)
    fail("icosahedron");
  Mesh m;
  for (int k = 0; k < s->np; ++k)
    m.verts.push_back({s->rr[k][0], s->rr[k][1], s->rr[k][2]});
  for (int p = 0; p < s->ntri; ++p)
    m.tris.push_back({s->itris[p][0], s->itris[p][1], s->itris[p][2]});
  return m;
}

std::vector<std::array<float, 3>> radial_normals(const Mesh& m) {
  std::vector<std::array<float, 3>> n;
  for (const auto& v : m.verts) {
    // Each vertex is divided by its own length, so a sphere centred on the origin gets unit
    // normals pointing outwards.
    const float l = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    n.push_back({v[0] / l, v[1] / l, v[2] / l});
  }
  return n;
}

Bytes triangle_file_bytes(const Mesh& m, const std::string& comment, const Bytes& trailing) {
  // The comment is ended by two newlines; the counts then follow as big-endian 32-bit integers.
  Bytes out = {0xFF, 0xFF, 0xFE};
  out.insert(out.end(), comment.begin(), comment.end());
  out.push_back('\n');
  out.push_back('\n');
  put<std::int32_t>(out, static_cast<std::int32_t>(m.verts.size()));
  put<std::int32_t>(out, static_cast<std::int32_t>(m.tris.size()));
  // Coordinates are scaled from metres to millimetres; triangle indices are written 0-based,
  // unlike the BEM writer.
  for (const auto& v : m.verts)
    for (float x : v)
      put<float>(out, x * kMmPerM);
  for (const auto& t : m.tris)
    for (int v : t)
      put<std::int32_t>(out, v);
  append(out, trailing);
  return out;
}

Bytes quad_file_bytes(QuadFormat format, const QuadMesh& m, const Bytes& trailing) {
  // Only the third byte of the magic differs between the two coordinate formats.
  Bytes out = {0xFF, 0xFF, static_cast<unsigned char>(format == QuadFormat::kFloat ? 0xFD : 0xFF)};
  put3(out, static_cast<int>(m.verts.size()));
  put3(out, static_cast<int>(m.quads.size()));
  for (const auto& v : m.verts)
    for (float x : v) {
      if (format == QuadFormat::kFloat)
        put<float>(out, x * kMmPerM);
      else
        put<std::int16_t>(out, static_cast<std::int16_t>(std::lround(x * kMmPerM * 100.0)));
    }
  for (const auto& q : m.quads)
    for (int v : q)
      put3(out, v);
  append(out, trailing);
  return out;
}

Bytes curvature_file_bytes(const std::vector<float>& values, bool newer_form,
                           int values_per_vertex) {
  Bytes out;
  const auto n = static_cast<int>(values.size());
  // The newer form writes a face count of 0 and the values as floats; the older form ignores
  // `values_per_vertex` and stores each value in hundredths, so 0.256 becomes lround(25.6) = 26.
  if (newer_form) {
    out = {0xFF, 0xFF, 0xFF};
    put<std::int32_t>(out, n);
    put<std::int32_t>(out, 0);
    put<std::int32_t>(out, values_per_vertex);
    for (float v : values)
      put<float>(out, v);
  } else {
    put3(out, n);
    put3(out, 0);
    for (float v : values)
      put<std::int16_t>(out, static_cast<std::int16_t>(std::lround(v * 100)));
  }
  return out;
}

Bytes vol_geom_item(const std::string& text) {
  Bytes out;
  // The item is the id 20 as a 32-bit word followed by the raw text, with no length field or
  // terminator.
  put<std::int32_t>(out, 20);
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

void write_bem_file(const std::string& path, const BemFile& f) {
  if (!plain(f)) {
    write_custom_file(path, f);
    return;
  }
  // `records` owns each record for the whole call while `surfs` holds the raw pointers the library
  // writer takes.
  std::vector<Surf> records;
  std::vector<const kivSurface*> surfs;
  std::vector<float> sigmas;
  for (const BemSurface& b : f.surfaces) {
    records.push_back(record_of(b));
    surfs.push_back(records.back().get());
    sigmas.push_back(b.sigma);
  }
  if (kiv_write_bem_surfaces(path.c_str(), surfs.data(), static_cast<int>(surfs.size()),
                             sigmas.data()) != 0)
    fail("writing " + path);
}

// The mesh becomes one surface with every BemSurface default, so the file qualifies for the
// library writer.
std::string write_one_surface_bem(const std::string& path, const Mesh& mesh) {
  BemFile f;
  BemSurface inner;
  inner.mesh = mesh;
  f.surfaces = {inner};
  write_bem_file(path, f);
  return path;
}

} // namespace testing_support
