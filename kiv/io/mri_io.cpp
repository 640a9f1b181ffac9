// Opening a volume file, picking its format by content, and the parts of a
// read that come after the format's own: the transformations and the
// progress line.
#include "kiv/io/mri_io.h"

#include <sys/stat.h>

#include <cstring>

#include "base/owned.h"
#include "err/errors.h"
#include "kiv/io/binio.h"
#include "kiv/io/decompress.h"
#include "kiv/io/nifti_io.h"
#include "kiv/io/volume_reading.h"
#include "kiv/io/vxm_io.h"

namespace {

bool ends_with(const char* s, const char* suffix) {
  const std::size_t n = std::strlen(s);
  const std::size_t k = std::strlen(suffix);
  return n >= k && std::memcmp(s + n - k, suffix, k) == 0;
}

using OwnedStream = Owned<kivReadStream, kiv_abandon_read_stream>;
using OwnedMri = Owned<kivMRIdata, kiv_mri_free>;

// A gzip stream under a plain name (a .nii.gz renamed .nii, say) is still
// decompressed. Only regular files are looked into: reading a pipe would
// lose the bytes.
bool holds_gzip(const char* name) {
  struct stat st {};
  if (stat(name, &st) != 0 || !S_ISREG(st.st_mode))
    return false;
  OwnedFile f{std::fopen(name, "rb")};
  unsigned char magic[2] = {0, 0};
  return f && std::fread(magic, 1, 2, f.get()) == 2 && magic[0] == 0x1f && magic[1] == 0x8b;
}

// The first four bytes tell a NIfTI header from a .vxm one.
kivMRIdata* read_stream(std::FILE* in, const char* filename, const volume::Request& r,
                        int* orientation_unknown) {
  OwnedMri mri{volume::new_record(filename)};
  if (!mri)
    return nullptr;
  int first = 0;
  if (kiv_read_int(in, &first) != 0)
    return nullptr;
  if ((kiv_is_nifti(first) ? kiv_nifti_read(in, first, mri.get(), r, orientation_unknown)
                           : kiv_vxm_read(in, first, mri.get(), r)) != 0)
    return nullptr;
  volume::make_transforms(mri.get(), r.verbose);
  return mri.release();
}

// The names this reader takes; `gzipped` tells whether the file is
// decompressed: its name says so, or its content does.
int check_suffix(const char* filename, bool* gzipped) {
  const bool packed = ends_with(filename, ".vxz") || ends_with(filename, ".nii.gz");
  if (!packed && !ends_with(filename, ".vxm") && !ends_with(filename, ".nii")) {
    err_set_error("Filename should end with vxm, vxz, nii or nii.gz");
    return -1;
  }
  *gzipped = packed || holds_gzip(filename);
  return 0;
}

// A read that took only the header leaves the rest of the file unjudged.
int end_stream(OwnedStream& input, volume::Extent extent, int* garbage_after) {
  *garbage_after = 0;
  if (extent == volume::Extent::Header) {
    kiv_close_read_stream(input.release());
    return 0;
  }
  return kiv_finish_read_stream(input.release(), garbage_after);
}

kivMRIdata* read_file(const char* filename, const volume::Request& r) {
  bool gzipped = false;
  if (check_suffix(filename, &gzipped) != 0)
    return nullptr;
  OwnedStream input{kiv_open_read_stream(filename, gzipped)};
  if (!input)
    return nullptr;
  const bool quiet = r.extent == volume::Extent::Header;
  if (!quiet) {
    err_report(ERR_INFO, "Reading %s...", filename);
    if (r.verbose)
      err_report(ERR_INFO, "\n");
  }
  int orientation_unknown = 0;
  int garbage_after = 0;
  OwnedMri mri{read_stream(kiv_read_stream_file(input.get()), filename, r, &orientation_unknown)};
  if (!mri || end_stream(input, r.extent, &garbage_after) != 0)
    return nullptr;
  if (!quiet) {
    err_report_text(ERR_INFO, r.verbose ? "Everything read.\n" : "[done]\n");
    if (garbage_after)
      err_report(ERR_WARNING, "Warning : %s holds data after its gzip stream; they were ignored\n",
                 filename);
    if (orientation_unknown)
      kiv_nifti_warn_orientation_unknown(filename);
  }
  return mri.release();
}

} // namespace

kivMRIdata* kiv_mri_read(const char* filename, int frame, int verbose) {
  return read_file(filename, {frame, verbose, volume::Extent::Keep});
}

kivMRIdata* kiv_mri_read_labels(const char* filename) {
  volume::Request r{0, 0, volume::Extent::Keep};
  r.integers = true;
  return read_file(filename, r);
}

kivMRIdata* kiv_mri_read_header(const char* filename) {
  return read_file(filename, {-2, 0, volume::Extent::Header});
}

kivMRIdata* kiv_mri_read_dropping_voxels(const char* filename, int frame, int verbose) {
  return read_file(filename, {frame, verbose, volume::Extent::Check});
}

int kiv_mri_check_name(const char* filename) {
  bool gzipped = false;
  if (check_suffix(filename, &gzipped) != 0)
    return -1;
  return kiv_check_read_stream(filename, gzipped);
}

kivMRIdata* kiv_mri_read_stream(std::FILE* in, const char* filename, int frame, int verbose) {
  int orientation_unknown = 0;
  return read_stream(in, filename, {frame, verbose, volume::Extent::Keep}, &orientation_unknown);
}
