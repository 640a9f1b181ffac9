// Coordinate transformations between frames, stored with their inverses.
#include "kiv/num/transforms.h"

#include <cstdlib>
#include <cstring>

#include "base/owned.h"
#include "err/errors.h"
#include "kiv/misc.h"
#include "kiv/num/matrix.h"
#include "vesk/vesk.h"

namespace {

using OwnedMatrix = Owned<float*, kiv_free_cmatrix>;

// Shared by both directions: out_j = move_j + rot_j0 r0 + rot_j1 r1 + rot_j2 r2,
// all outputs formed before any is written back.
void apply(float r[3], const float rot[3][3], const float move[3], int do_move) {
  // The out buffer is needed because r is both input and output: writing r[0] first would change
  // what rows 1 and 2 read.
  float out[3];
  for (int j = 0; j < 3; ++j) {
    float v = do_move ? move[j] : 0.0f;
    v += rot[j][0] * r[0];
    v += rot[j][1] * r[1];
    v += rot[j][2] * r[2];
    out[j] = v;
  }
  r[0] = out[0];
  r[1] = out[1];
  r[2] = out[2];
}

// Keeping "singular" apart from "no memory" lets the caller add its own message only when the
// allocator has not already set one.
enum class Inverse { kDone, kSingular, kNoMemory };

Inverse fill_inverse(veskCoordTrans* t) {
  // Builds the 4 x 4 homogeneous matrix [rot move; 0 0 0 1]. The upper 3 x 3 of its inverse is
  // rot^-1, and the last column is -rot^-1 * move.
  OwnedMatrix m{kiv_cmatrix(4, 4)};
  if (!m)
    return Inverse::kNoMemory;
  float** a = m.get();
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j)
      a[i][j] = t->rot[i][j];
    a[i][3] = t->move[i];
  }
  a[3][0] = a[3][1] = a[3][2] = 0.0f;
  a[3][3] = 1.0f;
  // On failure, kiv_lu_invert's message is left pending; vesk_make_transform2 replaces it, while
  // add_inverse keeps it.
  if (!kiv_lu_invert(a, 4))
    return Inverse::kSingular;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j)
      t->invrot[i][j] = a[i][j];
    t->invmove[i] = a[i][3];
  }
  return Inverse::kDone;
}

} // namespace

const char* kiv_coord_frame_name(int frame) { return vesk_coord_frame_name(frame); }

int add_inverse(veskCoordTrans* t) { return fill_inverse(t) == Inverse::kDone ? 0 : -1; }

veskCoordTrans* vesk_make_transform2(int from, int to, const float rot[3][3], const float move[3]) {
  // Malloced frees the record on every early return; release hands it to the caller only on
  // success.
  Malloced<veskCoordTrans> t{static_cast<veskCoordTrans*>(std::calloc(1, sizeof(veskCoordTrans)))};
  if (!t) {
    err_set_memory_error("Could not allocate memory for a coordinate transformation");
    return nullptr;
  }
  t->from = from;
  t->to = to;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j)
      t->rot[i][j] = rot[i][j];
    t->move[i] = move[i];
  }
  switch (fill_inverse(t.get())) {
  case Inverse::kDone:
    break;
  case Inverse::kSingular:
    err_set_error("Failed to add the inverse coordinate transformation");
    return nullptr;
  case Inverse::kNoMemory: // the allocator's message is pending
    return nullptr;
  }
  return t.release();
}

// With do_move 0, only the rotation is applied, as for a direction rather than a point.
void vesk_coord_trans(float r[3], const veskCoordTrans* t, int do_move) {
  apply(r, t->rot, t->move, do_move);
}

void vesk_coord_trans_inv(float r[3], const veskCoordTrans* t, int do_move) {
  apply(r, t->invrot, t->invmove, do_move);
}

// A flat byte copy; null when memory runs out, and t must not be null.
veskCoordTrans* vesk_dup_transform(const veskCoordTrans* t) {
  auto* copy = static_cast<veskCoordTrans*>(std::malloc(sizeof(veskCoordTrans)));
  if (copy)
    std::memcpy(copy, t, sizeof(veskCoordTrans));
  return copy;
}

// move is held in metres and printed in millimetres, so 0.0125 prints as 12.50 mm. The last line
// prints the fixed bottom row of the homogeneous matrix.
void kiv_print_coord_transform_label(std::FILE* out, const char* label, const veskCoordTrans* t) {
  std::fputs((label && *label) ? label : "Coordinate transformation: ", out);
  std::fprintf(out, "%s -> ", kiv_coord_frame_name(t->from));
  std::fprintf(out, "%s\n", kiv_coord_frame_name(t->to));
  for (int i = 0; i < 3; ++i)
    std::fprintf(out, "\t% 8.6f % 8.6f % 8.6f\t% 7.2f mm\n", t->rot[i][0], t->rot[i][1],
                 t->rot[i][2], kMmPerM * t->move[i]);
  std::fprintf(out, "\t% 8.6f % 8.6f % 8.6f  % 7.2f\n", 0.0, 0.0, 0.0, 1.0);
}

void kiv_print_coord_transform(std::FILE* out, const veskCoordTrans* t) {
  kiv_print_coord_transform_label(out, nullptr, t);
}
