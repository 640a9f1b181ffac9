// .vxm volumes: as a file (frame 0, all frames, the frames skipped, the
// header alone, its size judged from the header, frame 0 only checked, as
// a segmentation of labels), and as a decompressed .vxz
// arrives: a stream that cannot seek or tell its length, so that the reader must take the data in
// bounded pieces.
#include <sys/types.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "fuzz/fuzz_input.h"
#include "kiv/build/roads.h"
#include "kiv/io/mri_io.h"
#include "kiv/io/segmentation.h"

namespace {

struct PipeLike {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos;
};

ssize_t pipe_read(void* cookie, char* buf, std::size_t n) {
  auto* p = static_cast<PipeLike*>(cookie);
  const std::size_t k = std::min(n, p->size - p->pos);
  std::memcpy(buf, p->data + p->pos, k);
  p->pos += k;
  return static_cast<ssize_t>(k);
}

void read_as_pipe(const std::uint8_t* data, std::size_t size) {
  PipeLike p{data, size, 0};
  const cookie_io_functions_t io{pipe_read, nullptr, nullptr, nullptr};
  std::FILE* in = fopencookie(&p, "r", io);
  if (!in)
    return;
  kiv_mri_free(kiv_mri_read_stream(in, "input.vxz", 0, 0));
  std::fclose(in);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz_support::InputFile in(data, size, ".vxm");
  for (const int frame : {0, -1, -2})
    kiv_mri_free(kiv_mri_read(in.name(), frame, frame == -2));
  kiv_mri_free(kiv_mri_read_header(in.name()));
  check_mri_size(in.name()); // the refusal from the header alone
  kiv_mri_free(kiv_mri_read_dropping_voxels(in.name(), 0, 0));
  kiv_free_segmentation(kiv_read_segmentation(in.name())); // integer voxels too
  read_as_pipe(data, size);
  return 0;
}
