// Linking new tags into an existing file without moving anything: the tags
// are appended at the end of a file opened for update, the last of them
// links to where the sequence went on, and the tag at the insertion point
// is rewritten to link to the first of them.
//
//   before:  ... [A next=c] [B] ...                 (c: where B starts)
//   after:   ... [A next=e] [B] ... | e: [T1 next=0] ... [Tn next=c]
#include <algorithm>
#include <cstdlib>

#include "base/owned.h"
#include "base/scope_exit.h"
#include "err/errors.h"
#include "vesk/vesk.h"

namespace {

// Back to the length before the insertion; buffered bytes of a failed
// write must not land behind the cut.
void cut_back(std::FILE* f, long length) {
  std::fflush(f);
  (void)vesk_truncate_file(fileno(f), length);
  std::clearerr(f);
}

} // namespace

int vesk_insert_after(veskFile* file, int where, veskTag* tags, int ntag) {
  if (ntag <= 0)
    return 0;
  if (where < 0 || where >= file->nent - 1) {
    err_set_error("illegal insertion point in vesk_insert_after!");
    return -1;
  }
  const veskDirEntry& at = file->dir[where];
  veskTag link{};
  auto release = scope_exit([&link] { std::free(link.data); });
  if (vesk_read_this_tag(file->fd, at.pos, &link) < 0)
    return -1;
  if (link.next < 0) {
    err_printf_set_error("Cannot insert after the tag at position %d: it ends the tag sequence, "
                         "and the inserted tags would link back to themselves (a loop)",
                         at.pos);
    return -1;
  }
  const long continuation = std::ftell(file->fd);
  for (int k = 0; k < ntag; ++k)
    tags[k].next = 0;
  tags[ntag - 1].next = static_cast<vesk_int_t>(continuation);
  if (std::fseek(file->fd, 0, SEEK_END) != 0) {
    err_set_sys_error("fseek");
    return -1;
  }
  const long old_end = std::ftell(file->fd);
  const int total = file->nent + ntag;
  Malloced<veskDirEntry> fresh{static_cast<veskDirEntry*>(
      std::malloc(static_cast<std::size_t>(total) * sizeof(veskDirEntry)))};
  if (!fresh) {
    err_set_memory_error("Could not allocate memory for the tag directory");
    return -1;
  }
  veskDirEntry* out = std::copy(file->dir, file->dir + where + 1, fresh.get());
  for (int k = 0; k < ntag; ++k) {
    const int pos = vesk_write_tag(file->fd, &tags[k]);
    if (pos < 0) {
      cut_back(file->fd, old_end);
      return -1;
    }
    *out++ = {tags[k].kind, tags[k].type, tags[k].size, pos};
  }
  std::copy(file->dir + where + 1, file->dir + file->nent, out);
  link.next = static_cast<vesk_int_t>(old_end);
  if (vesk_write_this_tag(file->fd, at.pos, &link) < 0) {
    cut_back(file->fd, old_end);
    return -1;
  }
  std::free(file->dir);
  file->dir = fresh.release();
  file->nent += ntag;
  return 0;
}
