// Names and explanation texts of the tag kinds, and names of the block kinds
// and enumerated values the toolkit uses.
#include "vesk/vesk_tag_names.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "vesk/vesk.h"

namespace {

using M = veskValueMeaning;

// One row per tag kind the library knows: the toolkit's own name (null for
// kinds it does not write or read) and the historical explanation text
// (null for kinds the historical table lacks; blank-padded to 15 characters
// except "HPI coil no" and "event list", kept as they have always been).
// Kinds 3401-3405 of a separate application are left out: "unknown".
constexpr std::array kTagNames = std::to_array<veskTagName>({
    {VESK_FILE_ID, "file ID", M::plain, "file ID        "},
    {VESK_DIR_POINTER, "dir pointer", M::plain, "dir pointer    "},
    {VESK_DIR, "directory", M::plain, "directory      "},
    {VESK_BLOCK_ID, "block ID", M::plain, "block ID       "},
    {VESK_BLOCK_START, "{", M::block_kind, "{              "},
    {VESK_BLOCK_END, "}", M::block_kind, "}              "},
    {VESK_FREE_LIST, "free list", M::plain, "free list      "},
    {VESK_FREE_BLOCK, "free block", M::plain, "free block     "},
    {VESK_NOP, "NOP", M::plain, "NOP            "},
    {VESK_PARENT_FILE_ID, "parent FID", M::plain, "parent FID     "},
    {VESK_PARENT_BLOCK_ID, "parent BID", M::plain, "parent BID     "},
    {VESK_BLOCK_NAME, "block name", M::plain, "block name     "},
    {150, nullptr, M::plain, "acq. pars.     "},
    {151, nullptr, M::plain, "acq. stim seq. "},
    {200, nullptr, M::plain, "nchan          "},
    {201, nullptr, M::plain, "sfreq          "},
    {202, nullptr, M::plain, "packing        "},
    {203, nullptr, M::plain, "channel        "},
    {204, nullptr, M::plain, "date           "},
    {205, nullptr, M::plain, "subject        "},
    {206, nullptr, M::plain, "comment        "},
    {207, nullptr, M::plain, "nave           "},
    {208, nullptr, M::plain, "firstsamp      "},
    {209, nullptr, M::plain, "lastsamp       "},
    {210, nullptr, M::plain, "aspect type    "},
    {211, nullptr, M::plain, "ref. event     "},
    {212, nullptr, M::plain, "scientist      "},
    {213, nullptr, M::plain, "dig. point     "},
    {215, nullptr, M::plain, "HPI slopes     "},
    {216, nullptr, M::plain, "HPI # coils    "},
    {217, nullptr, M::plain, "req. event     "},
    {218, nullptr, M::plain, "req. limit     "},
    {219, nullptr, M::plain, "lowpass        "},
    {220, nullptr, M::plain, "bad chs        "},
    {221, nullptr, M::plain, "artefacts      "},
    {VESK_COORD_TRANS, "coord transform", M::plain,
     "transform      "}, // the trans type names its frames
    {223, nullptr, M::plain, "highpass       "},
    {224, nullptr, M::plain, "channel cals   "},
    {225, nullptr, M::plain, "HPI bad chs    "},
    {226, nullptr, M::plain, "HPI cor coef   "},
    {227, nullptr, M::plain, "event comment  "},
    {228, nullptr, M::plain, "nsamp          "},
    {229, nullptr, M::plain, "time minimum   "},
    {230, nullptr, M::plain, "subave size    "},
    {231, nullptr, M::plain, "subave first   "},
    {233, nullptr, M::plain, "block name     "},
    {234, nullptr, M::plain, "dig. string    "},
    {240, nullptr, M::plain, "HPI moments    "},
    {241, nullptr, M::plain, "HPI g-values   "},
    {242, nullptr, M::plain, "HPI fit accept "},
    {243, nullptr, M::plain, "HPI g limit    "},
    {244, nullptr, M::plain, "HPI dist limit "},
    {245, nullptr, M::plain, "HPI coil no"},
    {255, nullptr, M::plain, "channel pos    "},
    {300, nullptr, M::plain, "data buffer    "},
    {301, nullptr, M::plain, "data skip      "},
    {302, nullptr, M::plain, "epoch          "},
    {400, nullptr, M::plain, "subject id     "},
    {401, nullptr, M::plain, "first name     "},
    {402, nullptr, M::plain, "middle name    "},
    {403, nullptr, M::plain, "last name      "},
    {404, nullptr, M::plain, "birthday       "},
    {405, nullptr, M::plain, "sex            "},
    {406, nullptr, M::plain, "handedness     "},
    {407, nullptr, M::plain, "weight         "},
    {408, nullptr, M::plain, "height         "},
    {409, nullptr, M::plain, "comment        "},
    {VESK_SUBJECT_NAME, "subject name", M::plain, nullptr},
    {500, nullptr, M::plain, "project id     "},
    {501, nullptr, M::plain, "proj. name     "},
    {502, nullptr, M::plain, "project aim    "},
    {503, nullptr, M::plain, "proj. pers.    "},
    {504, nullptr, M::plain, "proj. comm.    "},
    {600, nullptr, M::plain, "event ch #'s   "},
    {601, nullptr, M::plain, "event list"},
    {1101, nullptr, M::plain, "MRI source     "},
    {2002, nullptr, M::plain, "MRI src fmt    "},
    {2003, nullptr, M::plain, "pixel type     "},
    {2004, nullptr, M::plain, "pixel offset   "},
    {2005, nullptr, M::plain, "pixel scale    "},
    {2006, nullptr, M::plain, "pixel data     "},
    {2007, nullptr, M::plain, "overlay type   "},
    {2008, nullptr, M::plain, "overlay data   "},
    {VESK_MRI_WIDTH, "MRI width", M::plain, "pixel width    "},
    {2011, nullptr, M::plain, "real width     "},
    {VESK_MRI_HEIGHT, "MRI height", M::plain, "pixel height   "},
    {2013, nullptr, M::plain, "real height    "},
    {VESK_MRI_DEPTH, "MRI depth", M::plain, "pixel depth    "},
    {2015, nullptr, M::plain, "real depth     "},
    {2016, nullptr, M::plain, "slice thickness"},
    {2020, nullptr, M::plain, "MRI orig source"},
    {2021, nullptr, M::plain, "MRI orig format"},
    {2022, nullptr, M::plain, "MRI opixel type"},
    {2023, nullptr, M::plain, "MRI opixel offs"},
    {3001, nullptr, M::plain, "sphere orig.   "},
    {3002, nullptr, M::plain, "sphere coord fr"},
    {3003, nullptr, M::plain, "sphere layers  "},
    {VESK_SURF_ID, "surface id", M::surface_id, "surface id     "},
    {3102, nullptr, M::plain, "surface name   "},
    {VESK_SURF_NNODE, "surface nnode", M::plain, "surf.  nnode   "},
    {VESK_SURF_NTRI, "surface ntri", M::plain, "surface ntri   "},
    {VESK_SURF_NODES, "surface nodes", M::plain, "surf.  nodes   "},
    {VESK_SURF_TRIANGLES, "surf triangles", M::plain, "surf. triang   "},
    {VESK_SURF_NORMALS, "surface normals", M::plain, "surf. normals  "},
    {3108, nullptr, M::plain, "surf. curv. vec"},
    {3109, nullptr, M::plain, "surf. curv. val"},
    {3110, nullptr, M::plain, "BEM pot. sol.  "},
    {3111, nullptr, M::plain, "BEM method     "},
    {VESK_BEM_COORD_FRAME, "BEM coord frame", M::coord_frame, nullptr},
    {VESK_SURF_SIGMA, "conductivity", M::plain, nullptr},
    {3201, nullptr, M::plain, "source dipole  "},
    {3411, nullptr, M::plain, "proj item kind "},
    {3412, nullptr, M::plain, "proj item time "},
    {3413, nullptr, M::plain, "proj item ign  "},
    {3414, nullptr, M::plain, "proj nvec      "},
    {3415, nullptr, M::plain, "proj item vect "},
    {3417, nullptr, M::plain, "proj item chs  "},
    {VESK_COORD_FRAME, "coord frame", M::coord_frame, nullptr},
    {VESK_MRI_VOLUME_NAME, "MRI volume name", M::plain, nullptr},
    {VESK_SOURCE_POINTS, "source points", M::plain, nullptr},
    {VESK_SOURCE_NORMALS, "source normals", M::plain, nullptr},
    {VESK_SOURCE_NPOINTS, "source npoints", M::plain, nullptr},
    {VESK_SOURCE_SELECTION, "source in use", M::in_use_flags, nullptr},
    {VESK_SOURCE_NUSE, "source nuse", M::plain, nullptr},
    {VESK_SOURCE_NEAREST, "nearest vertex", M::plain, nullptr},
    {VESK_SOURCE_NEAREST_DIST, "nearest dist", M::plain, nullptr},
    {VESK_SOURCE_ID, "source id", M::plain, nullptr},
    {VESK_SOURCE_TYPE, "source type", M::space_type, nullptr},
    {VESK_WORKING_DIR, "working dir", M::plain, nullptr},
    {VESK_COMMAND_LINE, "command line", M::plain, nullptr},
    {VESK_SOURCE_NTRI, "source ntri", M::plain, nullptr},
    {VESK_SOURCE_TRIANGLES, "src triangles", M::plain, nullptr},
    {VESK_SOURCE_NUSE_TRI, "src nuse tri", M::plain, nullptr},
    {VESK_SOURCE_USE_TRIANGLES, "src used tris", M::plain, nullptr},
    {VESK_SOURCE_NNEIGHBORS, "neighbor counts", M::plain, nullptr},
    {VESK_SOURCE_NEIGHBORS, "neighbors", M::plain, nullptr},
    {VESK_SOURCE_VOXEL_DIMS, "grid dims", M::plain, nullptr},
    {VESK_SOURCE_INTERPOLATOR, "interpolator", M::plain, nullptr},
    {VESK_SOURCE_MRI_FILE, "MRI file", M::plain, nullptr},
    {VESK_SOURCE_DIST, "source dist", M::plain, nullptr},
    {VESK_SOURCE_DIST_LIMIT, "dist limit", M::plain, nullptr},
    {VESK_SOURCE_LABELS, "point labels", M::plain, nullptr},
    {VESK_SOURCE_LABEL_IDS, "label ids", M::plain, nullptr},
    {VESK_SOURCE_LABEL_NAMES, "label names", M::plain, nullptr},
    {VESK_SOURCE_LABEL_COLORS, "label colors", M::plain, nullptr},
    {4001, nullptr, M::plain, "volume id      "},
    {4002, nullptr, M::plain, "volume name    "},
    {4003, nullptr, M::plain, "volume uid     "},
    {4004, nullptr, M::plain, "volume uname   "},
    {4005, nullptr, M::plain, "vol.  urname   "},
    {4006, nullptr, M::plain, "volume type    "},
    {4007, nullptr, M::plain, "volume host    "},
    {4008, nullptr, M::plain, "volume rroot   "},
    {4009, nullptr, M::plain, "volume sroot   "},
    {4010, nullptr, M::plain, "volume mntpt   "},
    {4011, nullptr, M::plain, "vol.  blocks   "},
    {4012, nullptr, M::plain, "vol. fblocks   "},
    {4013, nullptr, M::plain, "vol. ablocks   "},
    {4014, nullptr, M::plain, "volume bsize   "},
    {4015, nullptr, M::plain, "volume dir     "},
    {5001, nullptr, M::plain, "index kind     "},
    {5002, nullptr, M::plain, "index          "},
});

// A value paired with its printable name, for the short tables below; each name is a string
// literal, never freed.
struct ValueName {
  vesk_int_t value;
  const char* name;
};

// Names of the block kinds; a kind not listed gets null from vesk_block_kind_name.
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

// Names of the source space types, looked up by vesk_space_type_name; any other type gets null.
constexpr ValueName kSpaceTypes[] = {
    {VESKV_SPACE_SURFACE, "surface"},
    {VESKV_SPACE_VOLUME, "volume"},
    {VESKV_SPACE_DISCRETE, "discrete"},
};

// Names of surface ids; only these two are known, and any other id gets null.
constexpr ValueName kSurfaceIds[] = {
    {VESKV_SURF_INNER_SKULL, "inner skull"},
    {VESKV_SURF_ICOSAHEDRON, "icosahedron"},
};

// Checked at compile time for each row of kTagNames: the row must carry a name or an explanation,
// and a name, when present, must be non-empty and no wider than the listing's column. The longest
// names, such as "coord transform" and "BEM coord frame", have 15 characters, so the build needs
// VESK_TAG_NAME_WIDTH of at least 15. Explanations are not measured.
consteval bool names_fit() {
  return std::all_of(kTagNames.begin(), kTagNames.end(), [](const veskTagName& t) {
    // A row with both texts null would give nothing to either lookup, so it is refused, as is a
    // name of zero length.
    return (t.name || t.explanation) &&
           (!t.name ||
            (!std::string_view(t.name).empty() &&
             std::string_view(t.name).size() <= static_cast<std::size_t>(VESK_TAG_NAME_WIDTH)));
  });
}
// A row that breaks these rules stops the build instead of showing up at run time.
static_assert(names_fit(),
              "a row without text, or a name empty or wider than the listing's column");

// Each pair of rows is compared once, N*(N-1)/2 comparisons, all done by the compiler, so the
// check costs nothing at run time. Only kinds must differ: the explanation "block name" appears
// for VESK_BLOCK_NAME and for kind 233, and "comment" for 206 and 409.
consteval bool kinds_unique() {
  for (std::size_t i = 0; i < kTagNames.size(); ++i)
    for (std::size_t j = i + 1; j < kTagNames.size(); ++j)
      if (kTagNames[i].kind == kTagNames[j].kind)
        return false;
  return true;
}
// With unique kinds row_of finds at most one row, so neither lookup depends on the order of the
// table.
static_assert(kinds_unique(), "a tag kind has two rows");

// The array size is a template parameter, so the range-for sees the whole table. The first row
// with a matching value wins, and null stands for a value not listed; values within a table are
// not checked for repeats.
template <std::size_t N> const char* lookup(const ValueName (&table)[N], vesk_int_t value) {
  for (const ValueName& v : table)
    if (v.value == value)
      return v.name;
  return nullptr;
}

} // namespace

// The whole table in its listed order, rows without a toolkit name included. It is static storage,
// so the span stays valid for the life of the program.
std::span<const veskTagName> vesk_tag_names() { return kTagNames; }

namespace {

// A linear scan over every row; null when the kind has no row.
const veskTagName* row_of(vesk_int_t kind) {
  for (const veskTagName& t : kTagNames)
    if (t.kind == kind)
      return &t;
  return nullptr;
}

} // namespace

// Only rows with a toolkit name count: a kind that has just an explanation, such as 150, gives
// null exactly as an unlisted kind does.
const veskTagName* vesk_tag_name(vesk_int_t kind) {
  const veskTagName* t = row_of(kind);
  return t && t->name ? t : nullptr;
}

// Falls back to "unknown" both for kinds without a row, such as 3401-3405, and for rows without an
// explanation, such as VESK_SUBJECT_NAME, so it never returns null. The int kind is converted to
// vesk_int_t for the search.
const char* vesk_get_tag_explanation(int kind) {
  const veskTagName* t = row_of(kind);
  return t && t->explanation ? t->explanation : "unknown";
}

// Null for a kind not in kBlockKinds; a caller that prints the result must check it first.
const char* vesk_block_kind_name(vesk_int_t kind) { return lookup(kBlockKinds, kind); }

// Null for a type not in kSpaceTypes.
const char* vesk_space_type_name(vesk_int_t type) { return lookup(kSpaceTypes, type); }

// Null for an id not in kSurfaceIds.
const char* vesk_surface_id_name(vesk_int_t id) { return lookup(kSurfaceIds, id); }
