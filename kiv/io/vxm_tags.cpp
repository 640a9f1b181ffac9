// Trailing tag block and volume geometry.
//
// Item layout after the 4-byte big-endian id (see the table in the header):
// the length field is absent (ids 1, 2, 20), 4 bytes counting one byte more
// than is stored (id 30) or 8 bytes (all others). Byte items are held with a
// zero byte after them so that text items read as strings.
//
// Volume-geometry text (id 20), one keyword line per field, millimetres:
//   valid = 1  # volume info valid
//   filename = <name>
//   volume = <width> <height> <depth>
//   voxelsize = <x> <y> <z>
//   xras   = ... / yras   = ... / zras   = ... / cras   = ...
#include "kiv/io/vxm_tags.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/byte_order.h"
#include "base/owned.h"
#include "err/errors.h"
#include "kiv/io/binio.h"
#include "kiv/misc.h"

namespace {

constexpr int kLineRoom = 256; // 255 characters and the terminator
constexpr int kGeomLines = 8;  // the printed form has eight lines
constexpr std::int64_t kFirstPiece = 4 << 10;
constexpr std::int64_t kLargestPiece = 1 << 20;

using OwnedGeom = Owned<kivVolGeom, kiv_free_vol_geom>;

// The id of the next item; false at the end of the block (no id, or the
// stream at its end). Read without touching the pending error: running out
// of items is the normal end.
bool read_id(std::FILE* in, std::int32_t* id) {
  unsigned char b[4];
  if (std::fread(b, sizeof b, 1, in) != 1 || std::feof(in))
    return false;
  *id = be::load<std::int32_t>(b);
  return true;
}

// The length field of an item; 0 for the ids that have none.
int read_length(std::FILE* in, std::int32_t id, std::int64_t* len) {
  *len = 0;
  if (id == 1 || id == 2 || id == VXM_TAG_VOL_GEOM)
    return 0;
  if (id == VXM_TAG_XFORM_NAME_LEN32) {
    int l32 = 0;
    if (kiv_read_int(in, &l32) != 0)
      return -1;
    *len = static_cast<std::int64_t>(l32) - 1;
    return 0;
  }
  return kiv_read_long(in, len);
}

// `len` data bytes and a zero byte after them. A length beyond what a file
// still holds fails at once; from a stream of unknown length (a pipe) the
// buffer grows in pieces that start small and double, so that a length
// field far beyond the end of the data never turns into a large allocation.
void* read_data(std::FILE* in, std::int64_t len) {
  const std::int64_t left = kiv_bytes_left(in);
  std::vector<char> buf;
  std::int64_t got = 0;
  while (got < len && (left < 0 || len <= left)) {
    const std::int64_t want = std::min(std::clamp(got, kFirstPiece, kLargestPiece), len - got);
    buf.resize(static_cast<std::size_t>(got + want));
    const std::size_t n = std::fread(buf.data() + got, 1, static_cast<std::size_t>(want), in);
    got += static_cast<std::int64_t>(n);
    if (static_cast<std::int64_t>(n) < want)
      break;
  }
  if (got < len) {
    err_printf_set_error("Failed to read %lld bytes of tag data", static_cast<long long>(len));
    return nullptr;
  }
  auto* data = static_cast<char*>(std::malloc(static_cast<std::size_t>(len) + 1));
  if (!data) {
    err_printf_set_error("Failed to read %lld bytes of tag data", static_cast<long long>(len));
    return nullptr;
  }
  std::memcpy(data, buf.data(), static_cast<std::size_t>(len));
  data[len] = '\0';
  return data;
}

// One 4-byte big-endian integer, held in host order; null when missing,
// which is no failure of the block: no error is set for it.
void* read_int_item(std::FILE* in) {
  unsigned char b[4];
  if (std::fread(b, sizeof b, 1, in) != 1)
    return nullptr;
  auto* data = static_cast<std::int32_t*>(std::malloc(sizeof(std::int32_t)));
  if (data)
    *data = be::load<std::int32_t>(b);
  return data;
}

int append_item(void** group, std::int32_t id, std::int64_t len, void* data) {
  auto* grp = static_cast<kivVXMtagGroup*>(*group);
  if (!grp) {
    grp = static_cast<kivVXMtagGroup*>(std::calloc(1, sizeof(kivVXMtagGroup)));
    if (!grp) {
      err_set_memory_error("Cannot allocate a tag group");
      return -1;
    }
    *group = grp;
  }
  auto* item = static_cast<kivVXMtag*>(std::malloc(sizeof(kivVXMtag)));
  auto** tags = static_cast<kivVXMtag**>(
      std::realloc(grp->tags, (static_cast<std::size_t>(grp->ntags) + 1) * sizeof(kivVXMtag*)));
  if (tags)
    grp->tags = tags;
  if (!item || !tags) {
    std::free(item);
    err_set_memory_error("Cannot allocate a tag item");
    return -1;
  }
  item->tag = id;
  item->len = len;
  item->data = data;
  grp->tags[grp->ntags++] = item;
  return 0;
}

void unknown_tag_notice(std::int32_t id) { std::fprintf(stderr, VXM_UNKNOWN_TAG_NOTICE, id); }

// Reads one item after its id and appends it. The data is owned here until
// the group holds it.
int read_item(std::FILE* in, std::int32_t id, void** group) {
  std::int64_t len = 0;
  if (read_length(in, id, &len) != 0)
    return -1;
  if (len > 0) {
    void* data = read_data(in, len);
    if (!data)
      return -1;
    if (append_item(group, id, len, data) == 0)
      return 0;
    std::free(data);
    return -1;
  }
  if (id == VXM_TAG_VOL_GEOM) {
    OwnedGeom g{read_vol_geom(in)};
    if (!g) {
      err_set_memory_error("Cannot allocate a volume geometry");
      return -1;
    }
    if (append_item(group, id, 0, g.get()) != 0)
      return -1;
    g.release();
    return 0;
  }
  if (id == 2 || id == 4) {
    void* data = read_int_item(in);
    if (append_item(group, id, 4, data) == 0)
      return 0;
    std::free(data);
    return -1;
  }
  unknown_tag_notice(id);
  return append_item(group, id, 0, nullptr);
}

// --- geometry text -------------------------------------------------------------

int parse_ints(const char* values, int* a, int* b, int* c) {
  return std::sscanf(values, "%d %d %d", a, b, c);
}

void parse_vec(const char* values, float v[3], float scale) {
  float t[3];
  const int n = std::sscanf(values, "%g %g %g", &t[0], &t[1], &t[2]);
  for (int k = 0; k < n && k < 3; ++k)
    v[k] = t[k] / scale;
}

void parse_filename(const char* values, kivVolGeom* g) {
  char word[kLineRoom];
  if (std::sscanf(values, "%255s", word) != 1)
    return;
  char* name = kiv_strdup(word);
  if (!name)
    return;
  std::free(g->filename);
  g->filename = name;
}

// Applies one keyword line; false when the first word is not a keyword.
bool parse_line(const char* line, kivVolGeom* g, bool* seen_valid) {
  char key[kLineRoom];
  int used = 0;
  if (std::sscanf(line, "%255s%n", key, &used) != 1)
    return false;
  // The second word is an equals sign; it is skipped without looking at it.
  int skipped = 0;
  char eq[kLineRoom];
  if (std::sscanf(line + used, "%255s%n", eq, &skipped) != 1)
    skipped = 0;
  const char* values = line + used + skipped;
  if (std::strcmp(key, "valid") == 0) {
    std::sscanf(values, "%d", &g->valid);
    *seen_valid = true;
  } else if (std::strcmp(key, "filename") == 0) {
    if (skipped > 0)
      parse_filename(values, g);
  } else if (std::strcmp(key, "volume") == 0) {
    parse_ints(values, &g->width, &g->height, &g->depth);
  } else if (std::strcmp(key, "voxelsize") == 0) {
    float v[3] = {g->xsize, g->ysize, g->zsize};
    parse_vec(values, v, kMmPerM);
    g->xsize = v[0];
    g->ysize = v[1];
    g->zsize = v[2];
  } else if (std::strcmp(key, "xras") == 0) {
    parse_vec(values, g->x_ras, 1.0f);
  } else if (std::strcmp(key, "yras") == 0) {
    parse_vec(values, g->y_ras, 1.0f);
  } else if (std::strcmp(key, "zras") == 0) {
    parse_vec(values, g->z_ras, 1.0f);
  } else if (std::strcmp(key, "cras") == 0) {
    parse_vec(values, g->c_ras, kMmPerM);
  } else {
    return false;
  }
  return true;
}

} // namespace

kivVolGeom* read_vol_geom(std::FILE* in) {
  OwnedGeom g{kiv_new_vol_geom()};
  if (!g)
    return nullptr;
  bool seen_valid = false;
  int count = 0;
  long remembered = 0;
  char line[kLineRoom];
  while (std::fgets(line, sizeof line, in)) {
    // The next item's id starts with a zero byte; after eight lines the
    // text is complete. Either way the line belongs to the block reader.
    // A stream that cannot tell its position (a pipe) loses that line.
    if (count >= kGeomLines || line[0] == '\0') {
      if (remembered > 0)
        std::fseek(in, remembered, SEEK_SET);
      break;
    }
    if (parse_line(line, g.get(), &seen_valid))
      ++count;
    remembered = std::ftell(in);
  }
  if (!seen_valid) {
    std::free(g->filename);
    *g = kivVolGeom{};
  }
  return g.release();
}

void write_vol_geom(std::FILE* out, const kivVolGeom* g) {
  if (g->valid)
    std::fprintf(out, "valid = %d  # volume info valid\n", g->valid);
  else
    std::fprintf(out, "valid = %d  # volume info invalid\n", g->valid);
  std::fprintf(out, "filename = %s\n", g->filename ? g->filename : "");
  std::fprintf(out, "volume = %d %d %d\n", g->width, g->height, g->depth);
  std::fprintf(out, "voxelsize = %.4f %.4f %.4f\n", kMmPerM * g->xsize, kMmPerM * g->ysize,
               kMmPerM * g->zsize);
  std::fprintf(out, "xras   = %.4f %.4f %.4f\n", g->x_ras[0], g->x_ras[1], g->x_ras[2]);
  std::fprintf(out, "yras   = %.4f %.4f %.4f\n", g->y_ras[0], g->y_ras[1], g->y_ras[2]);
  std::fprintf(out, "zras   = %.4f %.4f %.4f\n", g->z_ras[0], g->z_ras[1], g->z_ras[2]);
  std::fprintf(out, "cras   = %.4f %.4f %.4f\n", kMmPerM * g->c_ras[0], kMmPerM * g->c_ras[1],
               kMmPerM * g->c_ras[2]);
}

void kiv_print_volume_geom(std::FILE* out, const kivVolGeom* g) {
  if (g)
    write_vol_geom(out, g);
}

int kiv_read_vxm_tags(std::FILE* in, void** group) {
  std::int32_t id = 0;
  while (read_id(in, &id) && id != 0)
    if (read_item(in, id, group) != 0)
      return -1;
  return 0;
}

kivVolGeom* kiv_get_volume_geom_from_tag(void* group) {
  const auto* grp = static_cast<const kivVXMtagGroup*>(group);
  if (!grp)
    return nullptr;
  for (int k = 0; k < grp->ntags; ++k) {
    const kivVXMtag* t = grp->tags[k];
    if (t->tag == VXM_TAG_VOL_GEOM)
      return kiv_dup_vol_geom(static_cast<kivVolGeom*>(t->data));
  }
  return nullptr;
}
