// Tagged files: every tag read in sequence from the first byte on, whatever
// the file starts with (as the inspector does); then open (identifier
// checks, stored or scanned directory, block tree), every tag of every
// block read back, matrices decoded by their type, and the same file
// opened for update and given an environment record, which first looks for
// its place among the file's blocks.
#include <cstdlib>

#include "base/owned.h"
#include "fuzz/fuzz_input.h"
#include "kiv/io/env.h"
#include "kiv/num/sparse.h"
#include "kiv/space/source_space.h"
#include "vesk/vesk.h"

namespace {

void read_matrix(veskTag* tag) {
  if (vesk_type_fundamental(tag->type) != VESKT_MATRIX)
    return;
  std::free(vesk_get_matrix_dims(tag));
  const vesk_int_t coding = vesk_type_matrix_coding(tag->type);
  if (coding == VESKT_CODING_CCS || coding == VESKT_CODING_RCS) {
    kiv_free_sparse(vesk_get_float_sparse_matrix(tag));
  } else if (vesk_type_base(tag->type) == VESKT_INT) {
    kiv_free_icmatrix(vesk_get_int_matrix(tag));
  } else {
    kiv_free_cmatrix(vesk_get_float_matrix(tag));
  }
}

void read_block(veskFile* f, veskDirNode* node) {
  for (int k = 0; k < node->nent; ++k) {
    veskTag tag{};
    if (vesk_read_this_tag_ext(f, node->dir[k].pos, &tag) >= 0)
      read_matrix(&tag);
    std::free(tag.data);
    vesk_free_tag(vesk_dir_tree_get_tag(f, node, node->dir[k].kind));
  }
  for (int c = 0; c < node->nchild; ++c)
    read_block(f, node->children[c]);
}

// Tags one after the other, as far as they go; a file of n bytes holds at
// most n / 16 headers.
void read_sequence(const std::uint8_t* data, std::size_t size) {
  if (size == 0)
    return;
  std::FILE* in = fmemopen(const_cast<std::uint8_t*>(data), size, "rb");
  if (!in)
    return;
  for (std::size_t k = 0; k <= size / 16; ++k) {
    veskTag tag{};
    const int pos = vesk_read_tag(in, &tag);
    if (pos >= 0)
      read_matrix(&tag);
    std::free(tag.data);
    if (pos < 0 || tag.next < 0)
      break;
  }
  std::free(vesk_make_dir(in));
  std::fclose(in);
}

void read_all(const char* name) {
  Owned<veskFile, vesk_close> f{vesk_open(name)};
  if (!f)
    return;
  read_block(f.get(), f->dirtree);
  std::free(vesk_dir_tree_find(f->dirtree, VESKB_ROOT));
  std::free(vesk_make_dir(f->fd));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  read_sequence(data, size);
  const fuzz_support::InputFile in(data, size, ".vsk");
  read_all(in.name());
  vesk_close(vesk_open_update(in.name()));
  kiv_attach_env(in.name(), "fuzz");
  return 0;
}
