// Writing BEM surfaces into tagged files.
#include "kiv/io/bem_write.h"

#include <cstdio>

#include "base/owned.h"
#include "err/errors.h"
#include "vesk/vesk.h"

namespace {

using IntMatrix = Owned<int*, kiv_free_icmatrix>;

// Triangles with vertex numbers from 1, as the files keep them; null with
// the error pending when memory runs out.
IntMatrix one_based(const kivSurface* s) {
  // The triangles are copied, so the record's 0-based itris is left untouched.
  IntMatrix t{kiv_imatrix(s->ntri, 3)};
  if (!t)
    return t;
  for (int p = 0; p < s->ntri; ++p)
    for (int c = 0; c < 3; ++c)
      t.get()[p][c] = s->itris[p][c] + 1;
  return t;
}

int write_content(std::FILE* out, const kivSurface* const* surfs, int nsurf, const float* sigmas) {
  if (vesk_start_file(out) < 0 || vesk_start_block(out, VESKB_BEM) < 0)
    return -1;
  // The BEM block takes the first surface's frame. Each surface block also writes its own frame,
  // which the reader prefers.
  const int frame = nsurf > 0 ? surfs[0]->coord_frame : VESKV_COORD_MRI;
  if (vesk_write_int_tag(out, VESK_BEM_COORD_FRAME, frame) < 0)
    return -1;
  for (int k = 0; k < nsurf; ++k)
    if (kiv_write_bem_surface_block(out, surfs[k], sigmas ? sigmas[k] : -1.0f) != 0)
      return -1;
  if (vesk_end_block(out, VESKB_BEM) < 0 || vesk_end_file(out) < 0)
    return -1;
  return 0;
}

int write_file(const char* name, const kivSurface* const* surfs, int nsurf, const float* sigmas) {
  OwnedFile out{std::fopen(name, "wb")};
  if (!out) {
    err_set_file_error(name);
    return -1;
  }
  // On failure, `out` closes the stream as it goes out of scope, before the caller removes the
  // file.
  if (write_content(out.get(), surfs, nsurf, sigmas) != 0)
    return -1;
  // release() hands the stream to fclose so that it is closed only once. A failing close counts as
  // a write failure, and the tag directory is added only after the close succeeds.
  if (std::fclose(out.release()) != 0) {
    err_set_file_error(name);
    return -1;
  }
  return vesk_add_dir(name);
}

} // namespace

int kiv_write_bem_surface_block(std::FILE* out, const kivSurface* s, float sigma) {
  if (vesk_start_block(out, VESKB_BEM_SURF) < 0)
    return -1;
  if (sigma > 0 && vesk_write_float_tag(out, VESK_SURF_SIGMA, sigma) < 0)
    return -1;
  // A block written with id -1 can be chosen only as the first block, because a negative `which`
  // always takes the first.
  if (vesk_write_int_tag(out, VESK_SURF_ID, s->id > 0 ? s->id : -1) < 0 ||
      vesk_write_int_tag(out, VESK_COORD_FRAME, s->coord_frame) < 0 ||
      vesk_write_int_tag(out, VESK_SURF_NNODE, s->np) < 0 ||
      vesk_write_int_tag(out, VESK_SURF_NTRI, s->ntri) < 0)
    return -1;
  if (vesk_write_float_matrix(out, VESK_SURF_NODES, s->rr, s->np, 3) < 0)
    return -1;
  IntMatrix tris = one_based(s);
  if (!tris || vesk_write_int_matrix(out, VESK_SURF_TRIANGLES, tris.get(), s->ntri, 3) < 0)
    return -1;
  if (s->nn && vesk_write_float_matrix(out, VESK_SURF_NORMALS, s->nn, s->np, 3) < 0)
    return -1;
  return vesk_end_block(out, VESKB_BEM_SURF) < 0 ? -1 : 0;
}

int kiv_write_bem_surfaces(const char* name, const kivSurface* const* surfs, int nsurf,
                           const float* sigmas) {
  if (write_file(name, surfs, nsurf, sigmas) == 0)
    return 0;
  // A partly written file is removed, and the error from the failed step stays pending.
  std::remove(name);
  return -1;
}
