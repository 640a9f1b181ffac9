// Blocks of interpolator rows read straight from the tag's three arrays:
// each block costs three seeks and reads into buffers that are reused, so
// the memory taken is that of one block whatever the matrix's size.
#include "kiv/io/interpolator_rows.h"

#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "base/owned.h"
#include "err/errors.h"
#include "vesk/vesk.h"

struct kivInterpolatorRows {
  Owned<veskFile, vesk_close> file;
  std::string name;
  off_t data_at = 0; // first value
  int m = 0, n = 0, nz = 0;
  int next_row = 0;
  std::vector<int> ptrs;
  std::vector<float> data;
  std::vector<int> inds;
};

namespace {

constexpr int kTrailerWords = 4; // nz, m, n, ndim

// The interpolator's entry: in the source space's MRI block, or in the
// source-space block itself in older files.
const veskDirEntry* find_interpolator(const veskDirNode* space) {
  const veskDirNode* where[2] = {nullptr, space};
  for (int k = 0; k < space->nchild; ++k)
    if (space->children[k]->type == VESKB_MRI_VOLUME && !where[0])
      where[0] = space->children[k];
  for (const veskDirNode* node : where) {
    if (!node)
      continue;
    for (int k = 0; k < node->nent; ++k)
      if (node->dir[k].kind == VESK_SOURCE_INTERPOLATOR)
        return &node->dir[k];
    // The reader looks no further once there is an MRI block.
    return nullptr;
  }
  return nullptr;
}

template <class T>
int read_words(kivInterpolatorRows* r, off_t at, std::vector<T>* out, std::size_t count) {
  out->resize(count);
  if (count == 0)
    return 0;
  if (fseeko(r->file->fd, at, SEEK_SET) != 0 ||
      std::fread(out->data(), sizeof(T), count, r->file->fd) != count) {
    err_printf_set_error("The interpolator in %s is cut short", r->name.c_str());
    return -1;
  }
  be::to_host(std::span<T>(*out));
  return 0;
}

int damaged(const kivInterpolatorRows* r) {
  err_printf_set_error("The interpolator in %s is damaged", r->name.c_str());
  return -1;
}

// The dimensions from the end of the tag, checked against its size.
int read_trailer(kivInterpolatorRows* r, const veskDirEntry& e) {
  if (e.type != VESKT_RCS_MATRIX_FLOAT || e.size < 4 * kTrailerWords)
    return damaged(r);
  r->data_at = static_cast<off_t>(e.pos) + VESK_TAG_INFO_SIZE;
  std::vector<int> t;
  if (read_words(r, r->data_at + e.size - 4 * kTrailerWords, &t, kTrailerWords) != 0)
    return -1;
  r->nz = t[0];
  r->m = t[1];
  r->n = t[2];
  if (t[3] != 2 || r->nz < 0 || r->m < 0 || r->n < 0 ||
      8LL * r->nz + 4LL * (r->m + 1LL) + 4LL * kTrailerWords != e.size)
    return damaged(r);
  return 0;
}

// Pointers climb within the entries; columns lie inside the matrix.
bool block_is_sound(const kivInterpolatorRows& r, int first, int count) {
  if (first == 0 && r.ptrs[0] != 0)
    return false;
  if (first + count == r.m && r.ptrs[static_cast<std::size_t>(count)] != r.nz)
    return false;
  for (int k = 0; k < count; ++k) {
    const int a = r.ptrs[static_cast<std::size_t>(k)], b = r.ptrs[static_cast<std::size_t>(k) + 1];
    if (a < 0 || b < a || b > r.nz)
      return false;
  }
  for (const int c : r.inds)
    if (c < 0 || c >= r.n)
      return false;
  return true;
}

} // namespace

kivInterpolatorRows* kiv_open_interpolator_rows(const char* name, int number, int* missing) {
  *missing = 0;
  Owned<kivInterpolatorRows, kiv_close_interpolator_rows> r{new kivInterpolatorRows};
  r->name = name;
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
  if (read_trailer(r.get(), *e) != 0)
    return nullptr;
  return r.release();
}

int kiv_interpolator_rows_m(const kivInterpolatorRows* r) { return r->m; }
int kiv_interpolator_rows_n(const kivInterpolatorRows* r) { return r->n; }

int kiv_read_interpolator_rows(kivInterpolatorRows* r, int max_rows, kivRowBlock* block) {
  const int first = r->next_row;
  if (first >= r->m)
    return 0;
  const int count = std::clamp(max_rows, 1, r->m - first);
  const off_t ptrs_at = r->data_at + 8 * static_cast<off_t>(r->nz) + 4 * static_cast<off_t>(first);
  if (read_words(r, ptrs_at, &r->ptrs, static_cast<std::size_t>(count) + 1) != 0)
    return -1;
  const int p0 = r->ptrs.front(), p1 = r->ptrs.back();
  if (p0 < 0 || p1 < p0 || p1 > r->nz)
    return damaged(r);
  const auto entries = static_cast<std::size_t>(p1 - p0);
  if (read_words(r, r->data_at + 4 * static_cast<off_t>(p0), &r->data, entries) != 0 ||
      read_words(r, r->data_at + 4 * (static_cast<off_t>(r->nz) + p0), &r->inds, entries) != 0)
    return -1;
  if (!block_is_sound(*r, first, count))
    return damaged(r);
  *block = {first, count, r->ptrs.data(), r->data.data(), r->inds.data()};
  r->next_row = first + count;
  return 1;
}

void kiv_close_interpolator_rows(kivInterpolatorRows* r) { delete r; }
