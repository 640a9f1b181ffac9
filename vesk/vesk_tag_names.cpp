// Names of the tag kinds, block kinds and enumerated values the toolkit uses.
#include "vesk/vesk_tag_names.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace {

using M = veskValueMeaning;

constexpr std::array kTagNames = std::to_array<veskTagName>({
    // File structure.
    {VESK_FILE_ID, "file ID", M::plain},
    {VESK_DIR_POINTER, "dir pointer", M::plain},
    {VESK_DIR, "directory", M::plain},
    {VESK_BLOCK_ID, "block ID", M::plain},
    {VESK_BLOCK_START, "{", M::block_kind},
    {VESK_BLOCK_END, "}", M::block_kind},
    {VESK_FREE_LIST, "free list", M::plain},
    {VESK_FREE_BLOCK, "free block", M::plain},
    {VESK_NOP, "NOP", M::plain},
    {VESK_PARENT_FILE_ID, "parent FID", M::plain},
    {VESK_PARENT_BLOCK_ID, "parent BID", M::plain},
    {VESK_BLOCK_NAME, "block name", M::plain},
    {VESK_COORD_TRANS, "coord transform", M::plain}, // the trans type names its frames
    {VESK_SUBJECT_NAME, "subject name", M::plain},
    // The MRI block of a source space.
    {VESK_MRI_WIDTH, "MRI width", M::plain},
    {VESK_MRI_HEIGHT, "MRI height", M::plain},
    {VESK_MRI_DEPTH, "MRI depth", M::plain},
    // Surfaces of a BEM file.
    {VESK_SURF_ID, "surface id", M::surface_id},
    {VESK_SURF_NNODE, "surface nnode", M::plain},
    {VESK_SURF_NTRI, "surface ntri", M::plain},
    {VESK_SURF_NODES, "surface nodes", M::plain},
    {VESK_SURF_TRIANGLES, "surf triangles", M::plain},
    {VESK_SURF_NORMALS, "surface normals", M::plain},
    {VESK_BEM_COORD_FRAME, "BEM coord frame", M::coord_frame},
    {VESK_SURF_SIGMA, "conductivity", M::plain},
    // Source spaces.
    {VESK_COORD_FRAME, "coord frame", M::coord_frame},
    {VESK_MRI_VOLUME_NAME, "MRI volume name", M::plain},
    {VESK_SOURCE_POINTS, "source points", M::plain},
    {VESK_SOURCE_NORMALS, "source normals", M::plain},
    {VESK_SOURCE_NPOINTS, "source npoints", M::plain},
    {VESK_SOURCE_SELECTION, "source in use", M::in_use_flags},
    {VESK_SOURCE_NUSE, "source nuse", M::plain},
    {VESK_SOURCE_NEAREST, "nearest vertex", M::plain},
    {VESK_SOURCE_NEAREST_DIST, "nearest dist", M::plain},
    {VESK_SOURCE_ID, "source id", M::plain},
    {VESK_SOURCE_TYPE, "source type", M::space_type},
    // The environment record.
    {VESK_WORKING_DIR, "working dir", M::plain},
    {VESK_COMMAND_LINE, "command line", M::plain},
    // Source spaces, continued.
    {VESK_SOURCE_NTRI, "source ntri", M::plain},
    {VESK_SOURCE_TRIANGLES, "src triangles", M::plain},
    {VESK_SOURCE_NUSE_TRI, "src nuse tri", M::plain},
    {VESK_SOURCE_USE_TRIANGLES, "src used tris", M::plain},
    {VESK_SOURCE_NNEIGHBORS, "neighbor counts", M::plain},
    {VESK_SOURCE_NEIGHBORS, "neighbors", M::plain},
    {VESK_SOURCE_VOXEL_DIMS, "grid dims", M::plain},
    {VESK_SOURCE_INTERPOLATOR, "interpolator", M::plain},
    {VESK_SOURCE_MRI_FILE, "MRI file", M::plain},
    {VESK_SOURCE_DIST, "source dist", M::plain},
    {VESK_SOURCE_DIST_LIMIT, "dist limit", M::plain},
});

struct ValueName {
  vesk_int_t value;
  const char* name;
};

constexpr ValueName kBlockKinds[] = {
    {VESKB_ROOT, "file"},
    {VESKB_MEAS, "measurement"},
    {VESKB_MRI, "MRI"},
    {VESKB_BEM, "BEM"},
    {VESKB_BEM_SURF, "BEM surface"},
    {VESKB_KIV, "source spaces"},
    {VESKB_SOURCE_SPACE, "source space"},
    {VESKB_MRI_VOLUME, "MRI volume"},
    {VESKB_ENV, "environment"},
};

constexpr ValueName kSpaceTypes[] = {
    {VESKV_SPACE_SURFACE, "surface"},
    {VESKV_SPACE_VOLUME, "volume"},
    {VESKV_SPACE_DISCRETE, "discrete"},
};

constexpr ValueName kSurfaceIds[] = {
    {VESKV_SURF_INNER_SKULL, "inner skull"},
    {VESKV_SURF_ICOSAHEDRON, "icosahedron"},
};

consteval bool names_fit() {
  return std::all_of(kTagNames.begin(), kTagNames.end(), [](const veskTagName& t) {
    return !std::string_view(t.name).empty() &&
           std::string_view(t.name).size() <= static_cast<std::size_t>(VESK_TAG_NAME_WIDTH);
  });
}
static_assert(names_fit(), "a tag name is empty or wider than the listing's name column");

consteval bool kinds_unique() {
  for (std::size_t i = 0; i < kTagNames.size(); ++i)
    for (std::size_t j = i + 1; j < kTagNames.size(); ++j)
      if (kTagNames[i].kind == kTagNames[j].kind)
        return false;
  return true;
}
static_assert(kinds_unique(), "a tag kind is named twice");

template <std::size_t N> const char* lookup(const ValueName (&table)[N], vesk_int_t value) {
  for (const ValueName& v : table)
    if (v.value == value)
      return v.name;
  return nullptr;
}

} // namespace

std::span<const veskTagName> vesk_tag_names() { return kTagNames; }

const veskTagName* vesk_tag_name(vesk_int_t kind) {
  for (const veskTagName& t : kTagNames)
    if (t.kind == kind)
      return &t;
  return nullptr;
}

const char* vesk_block_kind_name(vesk_int_t kind) { return lookup(kBlockKinds, kind); }

const char* vesk_space_type_name(vesk_int_t type) { return lookup(kSpaceTypes, type); }

const char* vesk_surface_id_name(vesk_int_t id) { return lookup(kSurfaceIds, id); }
