// vesk_show: prints the tags of .vsk files for inspection.
//
//   vesk_show FILE...        the tags of each file in sequence order (along
//                            the next links, so a directory is not listed)
//   vesk_show --dir FILE...  the directory of each file as stored in it
//
// Output, on standard output, per file: a line "# FILE", then one line per
// tag, fields separated by blanks:
//
//   %8d  %*s%-4d %-15s %-7s %7d[  preview]
//   pos  indent  kind  explanation  type  size
//
//   pos          the tag's file position
//   indent       two blanks per enclosing block (a block's start and end
//                lines stand at the level outside it)
//   kind         the tag kind, then its name padded to 15: the toolkit's
//                own name (vesk_tag_names), else the library's explanation
//                text, else "unknown"
//   type         void byte short int float double string id dirent trans
//                dataref ... or "matrix"; an unnamed code as a number
//   size         data bytes
//   preview      int, float, double: up to 8 values, "... (N values)"
//                after more; string: quoted, cut after 60 characters;
//                id: "version 1.3 machine 00:11:22:33:44:55 time S s U us";
//                trans: "FROM -> TO" with frame names; matrix: "dense float
//                R x C", "dense int R x C", "rcs float M x N, NZ values";
//                bytes: up to 16 in hex; decoded after the number where
//                the name table says what it means: "351 (source space)"
//                for a block, "4 (head)" for a frame, "2 (volume)" for a
//                source type, "1 (inner skull)" for a surface id, "37 of
//                1331 in use" for a selection
//
// Example:
//   # src.vsk
//          0  100  file ID         id           20  version 1.3 machine ...
//         36  101  dir pointer     int           4  -1
//         56  106  free list       int           4  -1
//         76  104  {               int           4  350 (source spaces)
//        480    104  {               int           4  358 (environment)
//
// With --dir: "# FILE", then "# directory at POS, N entries" (N counts the
// terminator) or "# no directory", then one line per entry before the
// terminator:
//   %8d  %-4d %-15s %-7s %7d      pos kind name type size
//
// A file that does not open with a file identifier tag is refused before
// anything is printed for it. A damaged file is shown up to the damage; then
// "FILE: message" goes to standard error and the exit status is 1. After a
// complete walk the file is also opened as a reader would (directory and
// block tree). Exit 0 when every file is whole. --help prints the usage on
// standard output, status 0; --version the version line on standard error,
// status 0, as every program of the project does. Either wins over any
// word after it and over an unknown option before it. No files or an
// unknown option ("Unrecognized argument : WORD" first) print the usage on
// standard error, status 1; the same convention as the other programs.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/owned.h"
#include "base/scope_exit.h"
#include "base/version.h"
#include "err/errors.h"
#include "vesk/vesk.h"
#include "vesk/vesk_internal.h"
#include "vesk/vesk_tag_names.h"

namespace {

constexpr int kMaxValues = 8;
constexpr std::size_t kMaxText = 60;
constexpr int kMaxBytes = 16;

struct TypeName {
  vesk_int_t type;
  const char* name;
};

constexpr TypeName kTypeNames[] = {
    {VESKT_VOID, "void"},
    {VESKT_BYTE, "byte"},
    {VESKT_SHORT, "short"},
    {VESKT_INT, "int"},
    {VESKT_FLOAT, "float"},
    {VESKT_DOUBLE, "double"},
    {VESKT_JULIAN, "julian"},
    {VESKT_USHORT, "ushort"},
    {VESKT_UINT, "uint"},
    {VESKT_ULONG, "ulong"},
    {VESKT_STRING, "string"},
    {VESKT_LONG, "long"},
    {VESKT_DAU_PACK13, "pack13"},
    {VESKT_DAU_PACK14, "pack14"},
    {VESKT_DAU_PACK16, "pack16"},
    {VESKT_COMPLEX_FLOAT, "cfloat"},
    {VESKT_COMPLEX_DOUBLE, "cdouble"},
    {VESKT_OLD_PACK, "oldpack"},
    {VESKT_CH_INFO_STRUCT, "chinfo"},
    {VESKT_ID_STRUCT, "id"},
    {VESKT_DIR_ENTRY_STRUCT, "dirent"},
    {VESKT_DIG_POINT_STRUCT, "digpt"},
    {VESKT_CH_POS_STRUCT, "chpos"},
    {VESKT_COORD_TRANS_STRUCT, "trans"},
    {VESKT_DATA_REF_STRUCT, "dataref"},
};

std::string type_name(vesk_int_t type) {
  if (vesk_type_fundamental(type) == VESKT_MATRIX)
    return "matrix";
  for (const TypeName& t : kTypeNames)
    if (t.type == type)
      return t.name;
  return std::to_string(type);
}

std::string format(const char* fmt, auto... args) {
  char buf[256];
  std::snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}

template <class T> std::string values(const veskTag& tag, const char* fmt) {
  const int n = tag.size / static_cast<int>(sizeof(T));
  std::string out;
  for (int k = 0; k < n && k < kMaxValues; ++k) {
    T v;
    std::memcpy(&v, static_cast<const char*>(tag.data) + k * sizeof(T), sizeof v);
    if (k)
      out += ' ';
    out += format(fmt, v);
  }
  if (n > kMaxValues)
    out += format(" ... (%d values)", n);
  return out;
}

std::string quoted(const veskTag& tag) {
  const auto* s = static_cast<const unsigned char*>(tag.data);
  const std::size_t n = static_cast<std::size_t>(tag.size);
  std::string out = "\"";
  for (std::size_t k = 0; k < n && k < kMaxText; ++k) {
    if (s[k] == '"' || s[k] == '\\')
      out += std::string("\\") + static_cast<char>(s[k]);
    else if (std::isprint(s[k]))
      out += static_cast<char>(s[k]);
    else
      out += format("\\x%02x", s[k]);
  }
  out += '"';
  if (n > kMaxText)
    out += "...";
  return out;
}

std::string id_text(const veskTag& tag) {
  if (tag.size < static_cast<int>(sizeof(veskId)))
    return "";
  veskId id;
  std::memcpy(&id, tag.data, sizeof id);
  const auto w0 = static_cast<unsigned>(id.machid[0]);
  const auto w1 = static_cast<unsigned>(id.machid[1]);
  return format("version %d.%d machine %02x:%02x:%02x:%02x:%02x:%02x time %d s %d us",
                id.version >> 16, id.version & 0xFFFF, w0 >> 24, (w0 >> 16) & 0xFF,
                (w0 >> 8) & 0xFF, w0 & 0xFF, w1 >> 24, (w1 >> 16) & 0xFF, id.time.secs,
                id.time.usecs);
}

std::string trans_text(const veskTag& tag) {
  const int n = tag.size / static_cast<int>(sizeof(veskCoordTrans));
  if (n < 1)
    return "";
  veskCoordTrans t;
  std::memcpy(&t, tag.data, sizeof t);
  std::string out =
      std::string(vesk_coord_frame_name(t.from)) + " -> " + vesk_coord_frame_name(t.to);
  if (n > 1)
    out += format(" (%d transforms)", n);
  return out;
}

std::string bytes_text(const veskTag& tag) {
  const auto* b = static_cast<const unsigned char*>(tag.data);
  std::string out;
  for (int k = 0; k < tag.size && k < kMaxBytes; ++k)
    out += format(k ? " %02x" : "%02x", b[k]);
  if (tag.size > kMaxBytes)
    out += " ...";
  return out;
}

std::string dataref_text(const veskTag& tag) {
  veskDataRef r{};
  std::memcpy(&r, tag.data, std::min<std::size_t>(sizeof r, static_cast<std::size_t>(tag.size)));
  return format("external data: type %d endian %d size %lld offset %lld", r.type, r.endian,
                static_cast<long long>(r.size), static_cast<long long>(r.offset));
}

// "dense float 2 x 3", "rcs float 3 x 3, 4 values"; empty with the pending
// error set when the dimensions cannot be read.
std::string matrix_text(veskTag& tag) {
  Malloced<vesk_int_t> dims{vesk_get_matrix_dims(&tag)};
  if (!dims)
    return "";
  const vesk_int_t coding = vesk_type_matrix_coding(tag.type);
  const vesk_int_t base = vesk_type_base(tag.type);
  std::string out = coding == VESKT_CODING_DENSE ? "dense"
                    : coding == VESKT_CODING_CCS ? "ccs"
                                                 : "rcs";
  out += ' ' + type_name(base);
  const vesk_int_t ndim = dims.get()[0];
  if (coding == VESKT_CODING_DENSE) {
    // Slowest dimension first: rows x columns.
    for (vesk_int_t k = ndim; k >= 1; --k)
      out += format(k == ndim ? " %d" : " x %d", dims.get()[k]);
  } else {
    for (vesk_int_t k = 1; k <= ndim; ++k)
      out += format(k == 1 ? " %d" : " x %d", dims.get()[k]);
    out += format(", %d values", dims.get()[ndim + 1]);
  }
  return out;
}

// "351 (source space)": the number, then its name when it has one.
std::string with_name(vesk_int_t value, const char* name) {
  return name ? format("%d (%s)", value, name) : format("%d", value);
}

std::string in_use_text(const veskTag& tag) {
  const int n = tag.size / static_cast<int>(sizeof(vesk_int_t));
  int used = 0;
  for (int k = 0; k < n; ++k)
    if (vesk_internal::word_at(tag.data, k * static_cast<long>(sizeof(vesk_int_t))) != 0)
      ++used;
  return format("%d of %d in use", used, n);
}

// What an int tag's value means, from the name table; empty for a kind
// without a meaning (or stored with another type), which shows its numbers.
std::string decoded(const veskTag& tag) {
  const veskTagName* t = vesk_tag_name(tag.kind);
  if (!t || t->meaning == veskValueMeaning::plain || tag.type != VESKT_INT ||
      tag.size < static_cast<int>(sizeof(vesk_int_t)))
    return "";
  const vesk_int_t v = vesk_internal::word_at(tag.data, 0);
  switch (t->meaning) {
  case veskValueMeaning::coord_frame:
    return with_name(v, vesk_coord_frame_name(v));
  case veskValueMeaning::space_type:
    return with_name(v, vesk_space_type_name(v));
  case veskValueMeaning::surface_id:
    return with_name(v, vesk_surface_id_name(v));
  case veskValueMeaning::block_kind:
    return with_name(v, vesk_block_kind_name(v));
  case veskValueMeaning::in_use_flags:
    return in_use_text(tag);
  case veskValueMeaning::plain:
    break;
  }
  return "";
}

std::string preview(veskTag& tag) {
  if (!tag.data || tag.size <= 0)
    return "";
  if (vesk_type_fundamental(tag.type) == VESKT_MATRIX)
    return matrix_text(tag);
  if (std::string text = decoded(tag); !text.empty())
    return text;
  switch (tag.type) {
  case VESKT_INT:
    return values<vesk_int_t>(tag, "%d");
  case VESKT_FLOAT:
    return values<float>(tag, "%g");
  case VESKT_DOUBLE:
    return values<double>(tag, "%g");
  case VESKT_STRING:
    return quoted(tag);
  case VESKT_ID_STRUCT:
    return id_text(tag);
  case VESKT_COORD_TRANS_STRUCT:
    return trans_text(tag);
  case VESKT_DIR_ENTRY_STRUCT:
    return format("%d entries", tag.size / 16);
  case VESKT_DATA_REF_STRUCT:
    return dataref_text(tag);
  case VESKT_BYTE:
    return bytes_text(tag);
  default:
    return "";
  }
}

// The readers the library offers for matrices check what the dimensions
// promise against the data; a matrix they refuse is damage.
int check_matrix(veskTag& tag) {
  if (vesk_type_fundamental(tag.type) != VESKT_MATRIX)
    return 0;
  Malloced<vesk_int_t> dims{vesk_get_matrix_dims(&tag)};
  if (!dims)
    return -1;
  if (tag.type == VESKT_MATRIX_FLOAT) {
    float** m = vesk_get_float_matrix(&tag);
    vesk_free_float_matrix(m);
    return m ? 0 : -1;
  }
  if (tag.type == VESKT_MATRIX_INT) {
    int** m = vesk_get_int_matrix(&tag);
    vesk_free_int_matrix(m);
    return m ? 0 : -1;
  }
  if (tag.type == VESKT_CCS_MATRIX_FLOAT || tag.type == VESKT_RCS_MATRIX_FLOAT) {
    veskSparseMatrix* m = vesk_get_float_sparse_matrix(&tag);
    vesk_free_sparse_matrix(m);
    return m ? 0 : -1;
  }
  return 0;
}

// The toolkit's own name of a kind, else the library's explanation text.
const char* kind_name(vesk_int_t kind) {
  const veskTagName* t = vesk_tag_name(kind);
  return t ? t->name : vesk_get_tag_explanation(kind);
}

void print_line(int pos, int level, int kind, vesk_int_t type, int size, const std::string& text) {
  std::printf("%8d  %*s%-4d %-*s %-7s %7d", pos, 2 * level, "", kind, VESK_TAG_NAME_WIDTH,
              kind_name(kind), type_name(type).c_str(), size);
  if (!text.empty())
    std::printf("  %s", text.c_str());
  std::printf("\n");
}

int fail(const char* name) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %s\n", name, err_get_error() ? err_get_error() : "failed");
  return 1;
}

// The tags along the sequence, with the nesting of blocks.
int show_sequence(const char* name, std::FILE* f) {
  vesk_internal::SequenceWalker walker(f);
  veskTag tag{};
  auto release = scope_exit([&tag] { std::free(tag.data); });
  veskDirEntry e{};
  vesk_int_t next = 0;
  int level = 0;
  for (;;) {
    const int rc = walker.step(e, next);
    if (rc < 0)
      return fail(name);
    if (rc == 0)
      return 0;
    if (e.kind == VESK_BLOCK_END && level == 0) {
      err_printf_set_error("Block end at position %d has no matching block start (file "
                           "probably damaged)",
                           e.pos);
      return fail(name);
    }
    if (vesk_read_this_tag(f, e.pos, &tag) < 0)
      return fail(name);
    if (e.kind == VESK_BLOCK_END)
      --level;
    err_clear_error();
    const std::string text = preview(tag);
    print_line(e.pos, level, e.kind, e.type, e.size, text);
    if (err_get_error() || check_matrix(tag) != 0)
      return fail(name);
    if (e.kind == VESK_BLOCK_START)
      ++level;
  }
}

// Whatever a reader needs beyond the sequence: the stored directory and a
// block tree.
int check_as_reader(const char* name) {
  veskFile* v = vesk_open(name);
  if (!v)
    return fail(name);
  vesk_close(v);
  return 0;
}

// The directory pointer's value, or -2 with the error set.
long dir_pointer(std::FILE* f) {
  vesk_internal::SequenceWalker walker(f);
  veskDirEntry e{};
  vesk_int_t next = 0;
  // show_file has checked the identifier's header at 0: this step can only
  // refuse its data cut short or a link outside the file, with the error set.
  if (walker.step(e, next) != 1)
    return -2;
  if (walker.step(e, next) != 1 || e.kind != VESK_DIR_POINTER || e.size < 4) {
    if (!err_get_error())
      err_set_error("VESK_DIR_POINTER should follow VESK_FILE_ID!");
    return -2;
  }
  veskTag tag{};
  auto release = scope_exit([&tag] { std::free(tag.data); });
  if (vesk_read_this_tag(f, e.pos, &tag) < 0)
    return -2;
  return vesk_internal::word_at(tag.data, 0);
}

int show_directory(const char* name, std::FILE* f) {
  err_clear_error();
  const long where = dir_pointer(f);
  if (where == -2)
    return fail(name);
  if (where <= 0) {
    std::printf("# no directory\n");
    return 0;
  }
  veskTag tag{};
  auto release = scope_exit([&tag] { std::free(tag.data); });
  if (vesk_read_this_tag(f, where, &tag) < 0) {
    err_set_error("Could not read the tag directory (file probably damaged)!");
    return fail(name);
  }
  const int n = vesk_internal::check_stored_dir(tag, vesk_internal::stream_length(f));
  if (n < 0)
    return fail(name);
  std::printf("# directory at %ld, %d entries\n", where, n);
  const auto* dir = static_cast<const veskDirEntry*>(tag.data);
  for (int k = 0; k < n - 1; ++k)
    std::printf("%8d  %-4d %-*s %-7s %7d\n", dir[k].pos, dir[k].kind, VESK_TAG_NAME_WIDTH,
                kind_name(dir[k].kind), type_name(dir[k].type).c_str(), dir[k].size);
  return 0;
}

// A .vsk file opens with its 20-byte identifier tag. Checking that first
// refuses anything else (a volume given by mistake) after one 16-byte read,
// before a line is printed for it.
int check_start(const char* name, std::FILE* f) {
  if (vesk_internal::check_start(f, name) != 0) {
    if (std::ferror(f)) {
      err_set_sys_error(name);
    } else {
      const std::string why = err_get_error();
      err_printf_set_error("%s It is not a .vsk file.", why.c_str());
    }
    return -1;
  }
  if (std::fseek(f, 0, SEEK_SET) != 0) {
    err_set_sys_error(name);
    return -1;
  }
  return 0;
}

int show_file(const char* name, bool directory) {
  OwnedFile f{std::fopen(name, "rb")};
  if (!f)
    err_set_sys_error(name);
  if (!f || check_start(name, f.get()) != 0) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", err_get_error());
    return 1;
  }
  std::printf("# %s\n", name);
  if (directory)
    return show_directory(name, f.get());
  if (show_sequence(name, f.get()) != 0)
    return 1;
  return check_as_reader(name);
}

void usage(std::FILE* out, const char* me) {
  std::fprintf(out, "usage: %s [--dir] FILE...\n", me);
  std::fprintf(out, "Print the tags of .vsk files, one line per tag, for inspection.\n");
  std::fprintf(out, "\t--dir             print the directory stored in each file instead.\n");
  std::fprintf(out, "\t--help            print this info.\n");
  std::fprintf(out, "\t--version         print version info.\n");
}

int usage_error(const char* me) {
  usage(stderr, me);
  return 1;
}

} // namespace

int main(int argc, char** argv) {
  const char* me = argc > 0 && argv[0] ? argv[0] : "vesk_show";
  bool directory = false;
  std::vector<const char*> files;
  const char* unknown = nullptr;
  for (int k = 1; k < argc; ++k) {
    if (std::strcmp(argv[k], "--help") == 0) {
      usage(stdout, me);
      return 0;
    }
    if (std::strcmp(argv[k], "--version") == 0) {
      print_program_version(me, __DATE__, __TIME__);
      return 0;
    }
    if (std::strcmp(argv[k], "--dir") == 0)
      directory = true;
    else if (argv[k][0] == '-' && argv[k][1] == '-')
      unknown = unknown ? unknown : argv[k];
    else
      files.push_back(argv[k]);
  }
  if (unknown) {
    std::fprintf(stderr, "Unrecognized argument : %s\n", unknown);
    return usage_error(me);
  }
  if (files.empty())
    return usage_error(me);
  int status = 0;
  for (const char* name : files)
    if (show_file(name, directory) != 0)
      status = 1;
  return status;
}
