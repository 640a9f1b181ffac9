// Reading tags through an open file record, with the refusal of tags whose
// data is kept in another file (a veskDataRef in place of the data).
//
// A veskDataRef on disk (24 bytes, big-endian):
//   offset size  field
//        0    4  type     data type of the referenced data
//        4    4  endian   its byte order
//        8    8  size     bytes
//       16    8  offset   position in the other file
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "err/errors.h"
#include "vesk/vesk.h"

void* vesk_ext_read_data(veskFile* /*file*/, veskDataRef* ref) {
  err_report(ERR_INFO, "external data : type = %d endian = %d size = %ld offset = %ld\n", ref->type,
             ref->endian, static_cast<long>(ref->size), static_cast<long>(ref->offset));
  err_set_error("Cannot read external data yet");
  return nullptr;
}

int vesk_read_tag_ext(veskFile* file, veskTag* tag) {
  const int pos = vesk_read_tag(file->fd, tag);
  if (pos < 0 || tag->type != VESKT_DATA_REF_STRUCT)
    return pos;
  // A short reference is read as far as it goes; the rest stays zero.
  veskDataRef ref{};
  if (tag->data && tag->size > 0)
    std::memcpy(&ref, tag->data,
                std::min<std::size_t>(sizeof ref, static_cast<std::size_t>(tag->size)));
  void* data = vesk_ext_read_data(file, &ref);
  std::free(tag->data);
  tag->data = data;
  return data ? pos : -1;
}

int vesk_read_this_tag_ext(veskFile* file, long pos, veskTag* tag) {
  if (std::fseek(file->fd, pos, SEEK_SET) != 0) {
    err_set_sys_error("fseek");
    return -1;
  }
  return vesk_read_tag_ext(file, tag);
}
