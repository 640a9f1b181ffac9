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
#include <cstring>

#include "vesk/vesk.h"
#include "vesk/vesk_internal.h"

namespace {

int write_value(veskWriter out, int kind, vesk_int_t type, void* value, vesk_int_t size) {
  veskTag tag{kind, type, size, 0, value};
  return vesk_write_tag(out, &tag);
}

} // namespace

int vesk_start_file(veskWriter out) {
  veskId id{};
  if (vesk_new_file_id(&id) != 0)
    return -1;
  if (write_value(out, VESK_FILE_ID, VESKT_ID_STRUCT, &id, sizeof id) < 0)
    return -1;
  if (vesk_write_int_tag(out, VESK_DIR_POINTER, -1) < 0)
    return -1;
  return vesk_write_int_tag(out, VESK_FREE_LIST, -1);
}

int vesk_start_block(veskWriter out, int kind) {
  return vesk_write_int_tag(out, VESK_BLOCK_START, kind);
}

int vesk_end_block(veskWriter out, int kind) {
  return vesk_write_int_tag(out, VESK_BLOCK_END, kind);
}

int vesk_end_file(veskWriter out) {
  veskTag tag{VESK_NOP, VESKT_VOID, 0, -1, nullptr};
  return vesk_write_tag(out, &tag);
}

int vesk_write_string_tag(veskWriter out, int kind, const char* text) {
  if (!text || !*text)
    return 0;
  // Strings are never converted, so the text is only read.
  return write_value(out, kind, VESKT_STRING, const_cast<char*>(text),
                     static_cast<vesk_int_t>(std::strlen(text)));
}

int vesk_write_int_tag(veskWriter out, int kind, vesk_int_t value) {
  return write_value(out, kind, VESKT_INT, &value, sizeof value);
}

int vesk_write_float_tag(veskWriter out, int kind, vesk_float_t value) {
  return write_value(out, kind, VESKT_FLOAT, &value, sizeof value);
}

int vesk_write_ints(veskWriter out, const vesk_int_t* v, long long n) {
  return vesk_internal::write_array(out.stream, v, n) != 0 ? vesk_internal::fwrite_failed(out) : 0;
}

int vesk_write_coord_trans(veskWriter out, veskCoordTrans* t) {
  return write_value(out, VESK_COORD_TRANS, VESKT_COORD_TRANS_STRUCT, t, sizeof *t);
}
