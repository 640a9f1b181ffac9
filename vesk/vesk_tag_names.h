// Names of the tag kinds, block kinds and enumerated values that the toolkit
// writes or reads, for listings such as the inspector's. The table sits
// beside the ids in vesk_types.h and is keyed by those constants, so a tag
// that a writer emits under a constant is named by that constant's entry.
//
// One table holds both texts of a kind: the historical explanation that
// vesk_get_tag_explanation gives (the library's messages quote it) and the
// name the toolkit itself means by the kind, which covers kinds the
// historical texts lack.
#pragma once

#include <span>

#include "vesk/vesk_types.h"

/// What a tag's value means beyond its data type, so that a listing can
/// decode it.
enum class veskValueMeaning {
  plain,        // the numbers or text as stored
  coord_frame,  // an int: a coordinate-frame code
  space_type,   // an int: surface, volume or discrete source space
  surface_id,   // an int: which surface of a BEM file
  block_kind,   // an int: the kind of the block that starts or ends here
  in_use_flags, // ints, one per point: 1 when the point is in use
};

struct veskTagName {
  vesk_int_t kind;
  const char* name; // at most VESK_TAG_NAME_WIDTH characters; null: none of the toolkit's
  veskValueMeaning meaning;
  const char* explanation; // vesk_get_tag_explanation's text, or null
};

/// Width of the name column in listings; every name fits in it.
inline constexpr int VESK_TAG_NAME_WIDTH = 15;

/// Every tag kind with a name or an explanation, in the order of the ids.
std::span<const veskTagName> vesk_tag_names();

/// The entry of a tag kind, or null when the toolkit has no name for it.
const veskTagName* vesk_tag_name(vesk_int_t kind);

/// Name of a block kind ("source space" for VESKB_SOURCE_SPACE), or null.
const char* vesk_block_kind_name(vesk_int_t kind);

/// Name of a source-space type ("volume" for VESKV_SPACE_VOLUME), or null.
const char* vesk_space_type_name(vesk_int_t type);

/// Name of a BEM surface id ("inner skull" for 1), or null.
const char* vesk_surface_id_name(vesk_int_t id);
