// Writers of surface files for tests and benchmarks: Brellix triangle and
// quadrilateral files (with optional comment and trailing tag bytes),
// curvature files, and BEM files with any mix of surfaces. Vertices are
// given in metres, as in memory; the Brellix writers convert to millimetres.
// Every field that a reader checks can be chosen, so damaged files are as
// easy to make as good ones.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/closed_surfaces.h"

namespace testing_support {

using Bytes = std::vector<unsigned char>;

/// The icosahedron subdivided `subdivisions` times on the sphere of `radius`
/// metres around the origin, counter-clockwise seen from outside (the same
/// generator that makes icos.vsk): 10 * 4^n + 2 vertices, 20 * 4^n
/// triangles (5120 for n = 4).
Mesh make_icosphere(int subdivisions, float radius);

// --- Brellix files --------------------------------------------------------------

/// Triangle file: FF FF FE, comment, "\n\n", nvert, ntri, vertices (mm),
/// triangles as given, then `trailing` bytes (a tag block, or anything).
Bytes triangle_file_bytes(const Mesh& m, const std::string& comment = "",
                          const Bytes& trailing = {});

enum class QuadFormat {
  kHundredths, // FF FF FF: coordinates as int2 in 1/100 mm
  kFloat,      // FF FF FD: coordinates as float32 in mm
};

struct QuadMesh {
  std::vector<std::array<float, 3>> verts; // metres
  std::vector<std::array<int, 4>> quads;   // written as int3 (low 24 bits)
};

Bytes quad_file_bytes(QuadFormat format, const QuadMesh& m, const Bytes& trailing = {});

/// Curvature file: the newer form (FF FF FF, nvert, nface, values per
/// vertex, float32 values) or the older one (int3 nvert, int3 nface, int2
/// values in hundredths).
Bytes curvature_file_bytes(const std::vector<float>& values, bool newer_form,
                           int values_per_vertex = 1);

/// A trailing-tag item of id 20 holding the volume-geometry text.
Bytes vol_geom_item(const std::string& text);

// --- BEM files ------------------------------------------------------------------

struct BemSurface {
  Mesh mesh; // metres, 0-based triangles (written from 1)
  int id = 1;
  bool id_tag = true;
  int frame = 5; // VESKV_COORD_MRI
  bool frame_tag = true;
  std::vector<std::array<float, 3>> normals; // VESK_SURF_NORMALS when not empty
  float sigma = -1.0f;                       // VESK_SURF_SIGMA when > 0
  std::optional<int> nnode;                  // VESK_SURF_NNODE; unset: the vertex count
  std::optional<int> ntri;                   // VESK_SURF_NTRI; unset: the triangle count
};

struct BemFile {
  std::vector<BemSurface> surfaces;
  bool bem_frame_tag = true; // VESK_BEM_COORD_FRAME in the VESKB_BEM block
  int bem_frame = -1;        // its value; -1: the first surface's frame
};

/// Writes a complete BEM file with its directory. Surfaces in the toolkit's
/// own layout go through the library writer; the others are written tag by
/// tag. Throws std::runtime_error when writing fails.
void write_bem_file(const std::string& path, const BemFile& f);

/// Writes a BEM file of the one surface `mesh`, every other field as
/// BemSurface has it; returns path.
std::string write_one_surface_bem(const std::string& path, const Mesh& mesh);

/// Unit outward normals of a sphere-like mesh around the origin.
std::vector<std::array<float, 3>> radial_normals(const Mesh& m);

} // namespace testing_support
