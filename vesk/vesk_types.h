// Types and constants of the tagged .vsk format.
//
// A file is a sequence of tags linked by their `next` fields. A tag is a
// 16-byte big-endian header followed by `size` data bytes, no padding:
//   offset size  field
//        0    4  kind   what the data is
//        4    4  type   data-type code: fundamental (0xFF000000) |
//                       matrix coding (0x00FF0000) | base (0x00000FFF)
//        8    4  size   number of data bytes
//       12    4  next   0 = follows, >0 = absolute position, <0 = last tag
//       16 size  data   each value big-endian as its type prescribes
#pragma once

#include <cstdint>
#include <cstdio>

using vesk_int_t = std::int32_t;
using vesk_float_t = float;
using vesk_double_t = double;
using vesk_short_t = std::int16_t;
using vesk_long_t = std::int64_t;
using vesk_byte_t = std::uint8_t;
using vesk_char_t = char;
using vesk_data_t = void;

struct veskTag {
  vesk_int_t kind;
  vesk_int_t type;
  vesk_int_t size;
  vesk_int_t next;
  vesk_data_t* data; // null or a malloc'ed buffer owned by the holder
};
inline constexpr int VESK_TAG_INFO_SIZE = 16;

struct veskTimeRec {
  vesk_int_t secs;
  vesk_int_t usecs;
};

struct veskId {
  vesk_int_t version;
  vesk_int_t machid[2];
  veskTimeRec time;
};

struct veskDirEntry {
  vesk_int_t kind;
  vesk_int_t type;
  vesk_int_t size;
  vesk_int_t pos;
};

/// Affine transformation `from` -> `to`: r' = rot r + move, with its inverse.
/// Lengths in metres. 104 bytes on disk, field by field in this order.
struct veskCoordTrans {
  vesk_int_t from;
  vesk_int_t to;
  vesk_float_t rot[3][3];
  vesk_float_t move[3];
  vesk_float_t invrot[3][3];
  vesk_float_t invmove[3];
};

struct veskDigPoint {
  vesk_int_t kind;
  vesk_int_t ident;
  vesk_float_t r[3];
};

struct veskChPos {
  vesk_int_t coil_type;
  vesk_float_t r0[3];
  vesk_float_t ex[3];
  vesk_float_t ey[3];
  vesk_float_t ez[3];
};

struct veskChInfo {
  vesk_int_t scanNo;
  vesk_int_t logNo;
  vesk_int_t kind;
  vesk_float_t range;
  vesk_float_t cal;
  veskChPos chpos;
  vesk_int_t unit;
  vesk_int_t unit_mul;
  vesk_char_t ch_name[16];
};

struct veskDataRef {
  vesk_int_t type;
  vesk_int_t endian;
  vesk_long_t size;
  vesk_long_t offset;
};

/// Compressed sparse matrix. `data` (nz floats), `inds` (nz ints) and `ptrs`
/// (m+1 for RCS, n+1 for CCS) are consecutive parts of ONE malloc'ed block
/// that starts at `data`; releasing frees `data`, then the record.
struct veskSparseMatrix {
  vesk_int_t coding;
  vesk_int_t m;
  vesk_int_t n;
  vesk_int_t nz;
  vesk_float_t* data;
  vesk_int_t* inds;
  vesk_int_t* ptrs;
  // Found by the reader (0 elsewhere, which claims nothing): 1 when the
  // indices of every row (RCS) or column (CCS) do not decrease, and 1 in
  // `canonical` when they even increase (no index twice in one row).
  int sorted;
  int canonical;
};
using kivSparseMatrix = veskSparseMatrix;

struct veskDirNode {
  int type;          // block kind; VESKB_ROOT for the whole file
  veskId* id;        // owned, may be null
  veskDirEntry* dir; // owned: the block's own tags
  int nent;
  veskDirEntry* dir_tree; // into the file's dir: where this block starts
  int nent_tree;
  veskDirNode* parent;
  veskDirNode** children; // owned
  int nchild;
};

struct veskFile {
  char* file_name;
  std::FILE* fd;
  veskId* id;
  veskDirEntry* dir; // ends with the all -1 entry
  int nent;          // entries in dir, terminator included
  veskDirNode* dirtree;
  char* ext_file_name;
  std::FILE* ext_fd;
};

// --- data types ---------------------------------------------------------------
inline constexpr vesk_int_t VESKT_VOID = 0;
inline constexpr vesk_int_t VESKT_BYTE = 1;
inline constexpr vesk_int_t VESKT_SHORT = 2;
inline constexpr vesk_int_t VESKT_INT = 3;
inline constexpr vesk_int_t VESKT_FLOAT = 4;
inline constexpr vesk_int_t VESKT_DOUBLE = 5;
inline constexpr vesk_int_t VESKT_JULIAN = 6;
inline constexpr vesk_int_t VESKT_USHORT = 7;
inline constexpr vesk_int_t VESKT_UINT = 8;
inline constexpr vesk_int_t VESKT_ULONG = 9;
inline constexpr vesk_int_t VESKT_STRING = 10;
inline constexpr vesk_int_t VESKT_LONG = 11;
inline constexpr vesk_int_t VESKT_DAU_PACK13 = 13;
inline constexpr vesk_int_t VESKT_DAU_PACK14 = 14;
inline constexpr vesk_int_t VESKT_DAU_PACK16 = 16;
inline constexpr vesk_int_t VESKT_COMPLEX_FLOAT = 20;
inline constexpr vesk_int_t VESKT_COMPLEX_DOUBLE = 21;
inline constexpr vesk_int_t VESKT_OLD_PACK = 23;
inline constexpr vesk_int_t VESKT_CH_INFO_STRUCT = 30;
inline constexpr vesk_int_t VESKT_ID_STRUCT = 31;
inline constexpr vesk_int_t VESKT_DIR_ENTRY_STRUCT = 32;
inline constexpr vesk_int_t VESKT_DIG_POINT_STRUCT = 33;
inline constexpr vesk_int_t VESKT_CH_POS_STRUCT = 34;
inline constexpr vesk_int_t VESKT_COORD_TRANS_STRUCT = 35;
inline constexpr vesk_int_t VESKT_DATA_REF_STRUCT = 38;

inline constexpr vesk_int_t VESKT_FUNDAMENTAL_MASK = static_cast<vesk_int_t>(0xFF000000u);
inline constexpr vesk_int_t VESKT_CODING_MASK = 0x00FF0000;
inline constexpr vesk_int_t VESKT_BASE_MASK = 0x00000FFF;
inline constexpr vesk_int_t VESKT_SCALAR = 0;
inline constexpr vesk_int_t VESKT_MATRIX = 0x40000000;
inline constexpr vesk_int_t VESKT_CODING_DENSE = 0;
inline constexpr vesk_int_t VESKT_CODING_CCS = 0x00100000;
inline constexpr vesk_int_t VESKT_CODING_RCS = 0x00200000;
inline constexpr vesk_int_t VESKT_MATRIX_INT = VESKT_MATRIX | VESKT_INT;     // 0x40000003
inline constexpr vesk_int_t VESKT_MATRIX_FLOAT = VESKT_MATRIX | VESKT_FLOAT; // 0x40000004
inline constexpr vesk_int_t VESKT_CCS_MATRIX_FLOAT = VESKT_MATRIX | VESKT_CODING_CCS | VESKT_FLOAT;
inline constexpr vesk_int_t VESKT_RCS_MATRIX_FLOAT = VESKT_MATRIX | VESKT_CODING_RCS | VESKT_FLOAT;

// --- byte orders ----------------------------------------------------------------
inline constexpr int VESKV_NATIVE_ENDIAN = 0;
inline constexpr int VESKV_LITTLE_ENDIAN = 1;
inline constexpr int VESKV_BIG_ENDIAN = 2;

// --- structural tag kinds -------------------------------------------------------
inline constexpr vesk_int_t VESK_FILE_ID = 100;
inline constexpr vesk_int_t VESK_DIR_POINTER = 101;
inline constexpr vesk_int_t VESK_DIR = 102;
inline constexpr vesk_int_t VESK_BLOCK_ID = 103;
inline constexpr vesk_int_t VESK_BLOCK_START = 104;
inline constexpr vesk_int_t VESK_BLOCK_END = 105;
inline constexpr vesk_int_t VESK_FREE_LIST = 106;
inline constexpr vesk_int_t VESK_FREE_BLOCK = 107;
inline constexpr vesk_int_t VESK_NOP = 108;
inline constexpr vesk_int_t VESK_PARENT_FILE_ID = 109;
inline constexpr vesk_int_t VESK_PARENT_BLOCK_ID = 110;
inline constexpr vesk_int_t VESK_BLOCK_NAME = 111;
inline constexpr vesk_int_t VESK_COORD_TRANS = 222;
inline constexpr vesk_int_t VESK_SUBJECT_NAME = 410;

// --- content tag kinds ------------------------------------------------------------
inline constexpr vesk_int_t VESK_MRI_WIDTH = 2010;
inline constexpr vesk_int_t VESK_MRI_HEIGHT = 2012;
inline constexpr vesk_int_t VESK_MRI_DEPTH = 2014;
inline constexpr vesk_int_t VESK_SURF_ID = 3101;
inline constexpr vesk_int_t VESK_SURF_NNODE = 3103;
inline constexpr vesk_int_t VESK_SURF_NTRI = 3104;
inline constexpr vesk_int_t VESK_SURF_NODES = 3105;
inline constexpr vesk_int_t VESK_SURF_TRIANGLES = 3106;
inline constexpr vesk_int_t VESK_SURF_NORMALS = 3107;
inline constexpr vesk_int_t VESK_BEM_COORD_FRAME = 3112;
inline constexpr vesk_int_t VESK_SURF_SIGMA = 3113;
inline constexpr vesk_int_t VESK_COORD_FRAME = 3506;
inline constexpr vesk_int_t VESK_MRI_VOLUME_NAME = 3508;
inline constexpr vesk_int_t VESK_SOURCE_POINTS = 3510;
inline constexpr vesk_int_t VESK_SOURCE_NORMALS = 3511;
inline constexpr vesk_int_t VESK_SOURCE_NPOINTS = 3512;
inline constexpr vesk_int_t VESK_SOURCE_SELECTION = 3513;
inline constexpr vesk_int_t VESK_SOURCE_NUSE = 3514;
inline constexpr vesk_int_t VESK_SOURCE_NEAREST = 3515;
inline constexpr vesk_int_t VESK_SOURCE_NEAREST_DIST = 3516;
inline constexpr vesk_int_t VESK_SOURCE_ID = 3517;
inline constexpr vesk_int_t VESK_SOURCE_TYPE = 3518;
inline constexpr vesk_int_t VESK_WORKING_DIR = 3550;
inline constexpr vesk_int_t VESK_COMMAND_LINE = 3551;
inline constexpr vesk_int_t VESK_SOURCE_NTRI = 3590;
inline constexpr vesk_int_t VESK_SOURCE_TRIANGLES = 3591;
inline constexpr vesk_int_t VESK_SOURCE_NUSE_TRI = 3592;
inline constexpr vesk_int_t VESK_SOURCE_USE_TRIANGLES = 3593;
inline constexpr vesk_int_t VESK_SOURCE_NNEIGHBORS = 3594;
inline constexpr vesk_int_t VESK_SOURCE_NEIGHBORS = 3595;
inline constexpr vesk_int_t VESK_SOURCE_VOXEL_DIMS = 3596;
inline constexpr vesk_int_t VESK_SOURCE_INTERPOLATOR = 3597;
inline constexpr vesk_int_t VESK_SOURCE_MRI_FILE = 3598;
inline constexpr vesk_int_t VESK_SOURCE_DIST = 3599;
inline constexpr vesk_int_t VESK_SOURCE_DIST_LIMIT = 3600;
// A grid restricted to segmentation labels (an extension of the format,
// written after every other tag of the source-space block, so that a reader
// which skips unknown kinds reads the rest unchanged): one int32 label
// number per point written (0: unlabelled), and the chosen labels' numbers,
// names (one string, a name per line) and colours (nlabel x 4 ints, r g b a).
inline constexpr vesk_int_t VESK_SOURCE_LABELS = 3620;
inline constexpr vesk_int_t VESK_SOURCE_LABEL_IDS = 3621;
inline constexpr vesk_int_t VESK_SOURCE_LABEL_NAMES = 3622;
inline constexpr vesk_int_t VESK_SOURCE_LABEL_COLORS = 3623;

// --- block kinds --------------------------------------------------------------------
inline constexpr vesk_int_t VESKB_ROOT = 999;
inline constexpr vesk_int_t VESKB_MEAS = 100;
inline constexpr vesk_int_t VESKB_MRI = 200;
inline constexpr vesk_int_t VESKB_BEM = 310;
inline constexpr vesk_int_t VESKB_BEM_SURF = 311;
inline constexpr vesk_int_t VESKB_KIV = 350;
inline constexpr vesk_int_t VESKB_SOURCE_SPACE = 351;
inline constexpr vesk_int_t VESKB_MRI_VOLUME = 353;
inline constexpr vesk_int_t VESKB_ENV = 358;

// --- enumerated values --------------------------------------------------------------
inline constexpr vesk_int_t VESKV_COORD_UNKNOWN = 0;
inline constexpr vesk_int_t VESKV_COORD_DEVICE = 1;
inline constexpr vesk_int_t VESKV_COORD_ISOTRAK = 2;
inline constexpr vesk_int_t VESKV_COORD_HPI = 3;
inline constexpr vesk_int_t VESKV_COORD_HEAD = 4;
inline constexpr vesk_int_t VESKV_COORD_MRI = 5;
inline constexpr vesk_int_t VESKV_COORD_MRI_SLICE = 6;
inline constexpr vesk_int_t VESKV_COORD_MRI_DISPLAY = 7;
inline constexpr vesk_int_t VESKV_COORD_CTF_DEVICE = 1001;
inline constexpr vesk_int_t VESKV_COORD_CTF_HEAD = 1004;
inline constexpr vesk_int_t VESKV_COORD_MRI_VOXEL = 2001;
inline constexpr vesk_int_t VESKV_COORD_RAS = 2002;
inline constexpr vesk_int_t VESKV_COORD_MNI_TAL = 2003;
inline constexpr vesk_int_t VESKV_COORD_TAL_GTZ = 2004;
inline constexpr vesk_int_t VESKV_COORD_TAL_LTZ = 2005;

inline constexpr vesk_int_t VESKV_SPACE_SURFACE = 1;
inline constexpr vesk_int_t VESKV_SPACE_VOLUME = 2;
inline constexpr vesk_int_t VESKV_SPACE_DISCRETE = 3;

// Surface ids (VESK_SURF_ID) this toolkit reads: the inner skull of a BEM
// file, and the icosahedron that the sphere road scales.
inline constexpr vesk_int_t VESKV_SURF_INNER_SKULL = 1;
inline constexpr vesk_int_t VESKV_SURF_ICOSAHEDRON = 9003;

inline constexpr vesk_int_t VESK_ID_VERSION = 0x00010003;

/// A stream being written, with the name that its failed writes are
/// reported under ("<name> : <system text>"); without a name they are
/// reported under the call that failed. The name stays the caller's and must
/// outlive the writes. A bare stream is a writer without a name.
struct veskWriter {
  std::FILE* stream = nullptr;
  const char* name = nullptr;
  veskWriter(std::FILE* s, const char* n = nullptr) : stream(s), name(n) {}
};
