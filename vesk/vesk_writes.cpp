// Writing the structure of a file: the opening tags, blocks, single-value
// tags, coordinate transformations and the closing tag.
//
// A newly written file:
//   offset  tag                                   next
//        0  VESK_FILE_ID     id struct, 20 bytes     0
//       36  VESK_DIR_POINTER int, -1 until a directory is added   0
//       56  VESK_FREE_LIST   int, always -1          0
//       76  content: VESK_BLOCK_START kind ... VESK_BLOCK_END kind, nested
//      ...  VESK_NOP         no data                -1
//      ...  VESK_DIR         (optional, outside the sequence)  -1
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "vesk/vesk.h"
#include "vesk/vesk_internal.h"

namespace {

// The names of the streams whose failed writes name their file. Threads
// name, write and close their own streams at the same time, so the table
// is shared under a lock; its entries stay where they are while others come
// and go, so that a name handed out stays valid until its own stream is
// unnamed (the streamed sparse writer keeps it for its whole tag).
struct StreamNames {
  std::mutex lock;
  std::map<const std::FILE*, std::string> names;
};

StreamNames& stream_names() {
  static StreamNames table;
  return table;
}

int write_value(std::FILE* out, int kind, vesk_int_t type, void* value, vesk_int_t size) {
  veskTag tag{kind, type, size, 0, value};
  return vesk_write_tag(out, &tag);
}

} // namespace

int vesk_start_file(std::FILE* out) {
  veskId id{};
  if (vesk_new_file_id(&id) != 0)
    return -1;
  if (write_value(out, VESK_FILE_ID, VESKT_ID_STRUCT, &id, sizeof id) < 0)
    return -1;
  if (vesk_write_int_tag(out, VESK_DIR_POINTER, -1) < 0)
    return -1;
  return vesk_write_int_tag(out, VESK_FREE_LIST, -1);
}

int vesk_start_block(std::FILE* out, int kind) {
  return vesk_write_int_tag(out, VESK_BLOCK_START, kind);
}

int vesk_end_block(std::FILE* out, int kind) {
  return vesk_write_int_tag(out, VESK_BLOCK_END, kind);
}

int vesk_end_file(std::FILE* out) {
  veskTag tag{VESK_NOP, VESKT_VOID, 0, -1, nullptr};
  return vesk_write_tag(out, &tag);
}

int vesk_write_string_tag(std::FILE* out, int kind, const char* text) {
  if (!text || !*text)
    return 0;
  // Strings are never converted, so the text is only read.
  return write_value(out, kind, VESKT_STRING, const_cast<char*>(text),
                     static_cast<vesk_int_t>(std::strlen(text)));
}

int vesk_write_int_tag(std::FILE* out, int kind, vesk_int_t value) {
  return write_value(out, kind, VESKT_INT, &value, sizeof value);
}

int vesk_write_float_tag(std::FILE* out, int kind, vesk_float_t value) {
  return write_value(out, kind, VESKT_FLOAT, &value, sizeof value);
}

int vesk_write_ints(std::FILE* out, const vesk_int_t* v, long long n) {
  return vesk_internal::write_array(out, v, n) != 0 ? vesk_internal::fwrite_failed(out) : 0;
}

int vesk_write_coord_trans(std::FILE* out, veskCoordTrans* t) {
  return write_value(out, VESK_COORD_TRANS, VESKT_COORD_TRANS_STRUCT, t, sizeof *t);
}

void vesk_name_stream(std::FILE* out, const char* name) {
  StreamNames& t = stream_names();
  const std::lock_guard<std::mutex> hold(t.lock);
  t.names.insert_or_assign(out, name);
}

void vesk_unname_stream(std::FILE* out) {
  StreamNames& t = stream_names();
  const std::lock_guard<std::mutex> hold(t.lock);
  t.names.erase(out);
}

const char* vesk_internal::write_error_tag(const std::FILE* out, const char* call) {
  const int why = errno; // the failure being reported
  const char* tag = call;
  {
    StreamNames& t = stream_names();
    const std::lock_guard<std::mutex> hold(t.lock);
    if (const auto named = t.names.find(out); named != t.names.end())
      tag = named->second.c_str();
  }
  errno = why;
  return tag;
}
