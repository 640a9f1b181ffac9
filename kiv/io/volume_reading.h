// What the volume formats' readers (vxm_io.h, nifti_io.h) share: the new
// record, how much of a file a read takes, the frame selection and the
// reading of a frame's voxels, the verbose report's common lines and the two
// transformations made from the record's geometry. For the readers only;
// programs read volumes through mri_io.h.
#pragma once

#include <cstdint>
#include <cstdio>

#include "kiv/io/volume.h"

namespace volume {

/// How much of a file a read takes.
enum class Extent {
  Header, // the header: dimensions, type and geometry; no voxel read
  Check,  // everything, but the selected frames are read through and dropped
  Keep,   // everything, the selected frames held in the record
};

struct Request {
  int frame = 0; // -2 none, -1 all, else that one
  int verbose = 0;
  Extent extent = Extent::Keep;
  // Integer voxels of a .vxm file are read too (a segmentation's labels);
  // volumes of intensities have never been stored so, and are refused.
  bool integers = false;
};

/// A record for a volume read from `name`: version 1, nothing read yet,
/// current_vol -1. Null with the pending error when memory runs out.
kivMRIdata* new_record(const char* name);

/// The frames of one file on its stream, as its format stores them.
class FrameSource {
public:
  virtual ~FrameSource() = default;
  /// Passes over `count` whole frames. 0, or -1 with the format's message.
  virtual int skip(int count) = 0;
  /// Called before a frame is read: refuses, with the format's message, a
  /// type whose voxels cannot be delivered. 0 or -1.
  virtual int start_frame() = 0;
  /// Whether the frame may be longer than what the stream still holds: the
  /// stream cannot tell (decompressed data), or holds less. Such a frame is
  /// read in growing pieces, so that nothing is allocated ahead of the data
  /// that arrives, and a frame cut short fails with the message of its read.
  virtual bool read_in_pieces() const = 0;
  /// Delivers the next n bytes of the current frame's voxels in the
  /// record's type and host order (n a multiple of 8, or the frame's rest).
  /// 0, or -1 with the format's message for data cut short.
  virtual int read(unsigned char* dst, std::int64_t n) = 0;
};

/// Reads the frames that r.frame selects: -2 none (they are skipped), -1 all,
/// 0 ... nframes - 1 that one, with the frames before and after it skipped.
/// What is read is held as new volumes of the record (Extent::Keep) or read
/// through in bounded pieces and dropped (Extent::Check). Reports what was
/// read when verbose. 0, or -1 with the pending error ("Frame number out of
/// range 0...<nframes - 1> (<frame>)", or the source's).
int read_frames(kivMRIdata* mri, const Request& r, FrameSource& src);

/// The verbose report's voxel sizes, axes and centre (mm).
void print_geometry(const kivMRIdata* mri);
/// The verbose report's TR, TE, TI, flip angle and field of view.
void print_scan_parameters(const kivMRIdata* mri);

/// Makes voxel_surf_RAS_t (voxel indices -> surface RAS, the centre of the
/// voxel grid at the origin) and surf_RAS_RAS_t (surface RAS -> scanner RAS,
/// a move by c_ras) from the record's geometry, printing each when verbose.
/// A transformation that cannot be inverted is left null; that is no
/// failure, and no error stays pending for it.
void make_transforms(kivMRIdata* mri, int verbose);

} // namespace volume
