// The interpolator of a source space found in the file's tree; its rows are
// read by the tag layer a block at a time.
#include "kiv/io/interpolator_rows.h"

#include <string>

#include "base/owned.h"
#include "err/errors.h"
#include "vesk/vesk.h"

struct kivInterpolatorRows {
  Owned<veskFile, vesk_close> file;
  Owned<veskSparseRows, vesk_close_sparse_rows> rows;
};

namespace {

// The interpolator's entry: in the source space's MRI block, or in the
// source-space block itself in older files.
const veskDirEntry* find_interpolator(const veskDirNode* space) {
  // The reader looks no further once there is an MRI block.
  const veskDirNode* node = space;
  for (int k = 0; k < space->nchild; ++k)
    if (space->children[k]->type == VESKB_MRI_VOLUME) {
      node = space->children[k];
      break;
    }
  for (int k = 0; k < node->nent; ++k)
    if (node->dir[k].kind == VESK_SOURCE_INTERPOLATOR)
      return &node->dir[k];
  return nullptr;
}

} // namespace

kivInterpolatorRows* kiv_open_interpolator_rows(const char* name, int number, int* missing) {
  *missing = 0;
  Owned<kivInterpolatorRows, kiv_close_interpolator_rows> r{new kivInterpolatorRows};
  r->file.reset(vesk_open(name));
  if (!r->file)
    return nullptr;
  Malloced<veskDirNode*> nodes{vesk_dir_tree_find(r->file->dirtree, VESKB_SOURCE_SPACE)};
  if (!nodes)
    return nullptr;
  int count = 0;
  while (nodes.get()[count])
    ++count;
  const veskDirEntry* e =
      number >= 1 && number <= count ? find_interpolator(nodes.get()[number - 1]) : nullptr;
  if (!e) {
    *missing = 1;
    return nullptr;
  }
  const std::string what = std::string("The interpolator in ") + name;
  r->rows.reset(vesk_open_sparse_rows(r->file->fd, e, what.c_str()));
  return r->rows ? r.release() : nullptr;
}

int kiv_interpolator_rows_m(const kivInterpolatorRows* r) {
  return vesk_sparse_rows_m(r->rows.get());
}
int kiv_interpolator_rows_n(const kivInterpolatorRows* r) {
  return vesk_sparse_rows_n(r->rows.get());
}

int kiv_read_interpolator_rows(kivInterpolatorRows* r, int max_rows, kivRowBlock* block) {
  return vesk_read_sparse_rows(r->rows.get(), max_rows, block);
}

// The rows go before the file they read.
void kiv_close_interpolator_rows(kivInterpolatorRows* r) { delete r; }
