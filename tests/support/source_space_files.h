// Source-space records and files for tests: a hand-made volume grid, the tag
// sequence of a written file, reading files back, and the invariants every
// volume source space written by the tool must keep.
#pragma once

#include <string>
#include <vector>

#include "base/owned.h"
#include "kiv/space/source_space.h"
#include "vesk/vesk_types.h"

namespace testing_support {

using SourceSpace = Owned<kivSourceSpace, kiv_free_source_space>;

/// A volume source space laid out as the grid builder lays it out: nx x ny x
/// nz points `step` metres apart starting at the origin, x fastest, normals
/// (0, 0, 1), 26 neighbour slots per point in the builder's slot order, the
/// points listed in `in_use` in use (all when empty), neighbours not in use
/// blanked, the grid transformation, vol_dims and voxel_size.
kivSourceSpace* make_grid_space(int nx, int ny, int nz, float step,
                                const std::vector<int>& in_use = {});

/// The neighbour-slot displacements (dx, dy, dz) of the grid builder.
extern const int kNeighborSlots[26][3];

/// Directory entries of the file's tag sequence (by scanning it), without
/// the terminating entry. Empty when the file cannot be opened.
std::vector<veskDirEntry> scan_tags(const std::string& path);
/// Their kinds, in sequence order.
std::vector<int> tag_kinds(const std::string& path);

/// The source spaces of a file read with kiv_read_source_spaces; empty and
/// `error` set when reading fails.
struct ReadBack {
  std::vector<SourceSpace> spaces;
  std::string error;
};
ReadBack read_source_space_file(const std::string& path);

/// Empty when the volume source space keeps the grid invariants: nuse is the
/// number of points in use, every neighbour slot is -1 or names a point in
/// use, vol_dims multiply to np, and the grid transformation maps index
/// (0, 0, 0) to the first point and (vol_dims[0] - 1, 0, 0) to the last of
/// the first row. Otherwise the first broken invariant.
std::string grid_invariant_violation(const kivSourceSpace* s);

/// Empty when every neighbour entry of a selected-only volume source space
/// lies in -1 ... nuse - 1 (26 per point); otherwise what is wrong.
std::string selected_neighbor_violation(const kivSourceSpace* s);

} // namespace testing_support
