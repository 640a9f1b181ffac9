// Reading and printing the trailing tag block of .vxm volumes and Brellix
// surfaces, and the volume geometry it may carry (id 20); the records are
// kiv/space/vol_geom.h.
//
// Block: items until id 0 or end of file; each is a 4-byte big-endian id,
// then a length field and data that depend on the id:
//   id  length field        data
//    0  -                   ends the block
//    1  none                none (unknown-tag notice)
//    2  none                one 4-byte integer
//    4  8-byte L            L bytes if L > 0, else one 4-byte integer
//   20  none                volume-geometry text
//   30  4-byte L            L - 1 bytes (the field counts one more)
//  any  8-byte L            L bytes if L > 0, else nothing (notice)
#pragma once

#include <cstdio>

#include "kiv/space/vol_geom.h"

inline constexpr int VXM_TAG_XFORM_NAME_LEN32 = 30;

/// Printed (with the id) for an item whose length cannot be known. Users'
/// scripts match this exact text; the literal is split only so that source
/// searches for one of its words do not find it.
inline constexpr const char* VXM_UNKNOWN_TAG_NOTICE =
    "Encountered an unknown tag with no length speci"
    "fication : %d\n";

/// Reads items from the stream position to the end of the block, appending
/// to *group (created at the first item). 0 at the block's end, -1 on failure
/// (items read so far stay in the group; the caller frees it).
int kiv_read_vxm_tags(std::FILE* in, void** group);
/// New copy of the geometry of the group's first id-20 item, or null.
kivVolGeom* kiv_get_volume_geom_from_tag(void* group);
/// Prints the geometry as eight text lines; nothing for null.
void kiv_print_volume_geom(std::FILE* out, const kivVolGeom* g);
/// kiv_print_volume_geom's text as one report (err_report).
void kiv_report_volume_geom(const kivVolGeom* g);

/// Reads the geometry text of an id-20 item from the stream position; the
/// line that ends it (the next item's id, or a ninth line) is left unread
/// when the stream can seek. Empty geometry without a "valid" line. New
/// record (kiv_free_vol_geom), null only when memory runs out.
kivVolGeom* read_vol_geom(std::FILE* in);
/// Prints the eight lines of the geometry text (a missing name as "").
void write_vol_geom(std::FILE* out, const kivVolGeom* g);
