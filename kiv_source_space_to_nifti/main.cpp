// kiv_source_space_to_nifti: writes a volume source space as a NIfTI-1
// image, at its grid or at the voxels of its MRI, so that any viewer or
// analysis package can open it. Console output goes to stderr (the --help
// listing to stdout); the exit status is 0 after an image was written,
// --help or --version, 1 otherwise (an unknown word with the usage).
#include <cstdio>
#include <string>
#include <vector>

#include "base/version.h"
#include "err/errors.h"
#include "kiv/io/nifti_export.h"
#include "kiv/io/output_file.h"
#include "kiv_source_space_to_nifti/to_nifti_args.h"

namespace {

constexpr int kOk = 0;
constexpr int kFail = 1;

int fail() {
  err_print_error();
  return kFail;
}

void report(const char* outname, const kivNiftiExportResult& r) {
  std::fprintf(stderr, "Wrote %s: %d x %d x %d %s voxels, in %s coordinates\n", outname, r.dims[0],
               r.dims[1], r.dims[2], kiv_nifti_datatype_name(r.datatype),
               r.xform_code == KIV_NIFTI_XFORM_SCANNER_ANAT ? "scanner RAS"
               : r.xform_code == KIV_NIFTI_XFORM_MNI_152    ? "MNI"
                                                            : "MRI surface RAS");
}

} // namespace

int main(int argc, char** argv) {
  const char* name = argc > 0 && argv[0] ? argv[0] : "kiv_source_space_to_nifti";
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  ToNiftiSettings s;
  switch (parse_to_nifti_args(args, s)) {
  case ToNiftiArgs::Version:
    print_program_version(name, __DATE__, __TIME__);
    return kOk;
  case ToNiftiArgs::Help:
    to_nifti_usage(stdout, name);
    return kOk;
  case ToNiftiArgs::Failed:
    return fail();
  case ToNiftiArgs::Unknown:
    fail();
    to_nifti_usage(stderr, name);
    return kFail;
  case ToNiftiArgs::Run:
    break;
  }
  kiv_output_remove_on_signals(); // an interrupted export leaves no temporary file
  const kivNiftiExport request = s.request();
  kivNiftiExportResult result{};
  if (kiv_source_space_to_nifti(&request, &result) != 0)
    return fail();
  report(s.outname.c_str(), result);
  return kOk;
}
