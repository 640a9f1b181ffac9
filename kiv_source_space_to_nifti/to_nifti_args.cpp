// Options of kiv_source_space_to_nifti. Keywords are whole words; any other
// --values word names a file ("./inuse" reaches a file called inuse).
#include "kiv_source_space_to_nifti/to_nifti_args.h"

#include <cctype>
#include <span>

#include "err/errors.h"
#include "kiv/command_line.h"

namespace {

// Version and Help are answered in parse_to_nifti_args before any argument is taken; apply_option
// only returns 0 for them.
enum Opt { Version, Help, Src, Out, At, Values, Empty, Space, Frame };

// The largest --space accepted; it keeps the value well inside int for the cast in read_space.
constexpr int kMaxSpace = 1'000'000;

// Listed by to_nifti_usage in this order; no help text here has a numeric placeholder.
constexpr kivOption kOptions[] = {
    {"--src", "name", Src, "The source-space file."},
    {"--out", "name", Out, "The image: name.nii, or name.nii.gz (gzip-compressed)."},
    {"--at", "grid|mri", At,
     "One voxel per grid point (grid, the default), or one per voxel of the MRI\n"
     "given with --mri when the source space was made (mri)."},
    {"--values", "what", Values,
     "inuse (default): 1 for the points in use, else 0 (at the MRI, the interpolated\n"
     "fraction); index: the number of the point, -1 where not in use (at the MRI,\n"
     "of the point with the largest weight); or a text file of one number per\n"
     "point in use, in order (interpolated at the MRI)."},
    {"--empty", "0|nan", Empty,
     "With a values file: the value of the points not in use (default 0)."},
    {"--space", "n", Space,
     "Which source space of the file, counted from 1 (default: the first volume one)."},
    {"--frame", "native|mni", Frame,
     "The image's world: the subject's (native, the default: scanner RAS when the\n"
     "source space knows it, else MRI surface RAS), or MNI space (mni) through the\n"
     "transform the source space was made with (--mni-xfm)."},
    {"--help", nullptr, Help, "print this info."},
    {"--version", nullptr, Version, "print version info."},
};

// Only the exact lowercase words are accepted, so "Grid" or "MRI" is refused with the word quoted.
int read_at(const std::string& arg, int* at) {
  if (arg == "grid" || arg == "mri") {
    *at = arg == "grid" ? KIV_NIFTI_AT_GRID : KIV_NIFTI_AT_MRI;
    return 0;
  }
  err_printf_set_error("--at takes grid or mri : %s", arg.c_str());
  return -1;
}

// This never fails: any word other than the two keywords becomes a file name. valuesname is
// cleared first, so a keyword given after a file forgets the file.
void read_values(const std::string& arg, ToNiftiSettings& s) {
  s.valuesname.clear();
  if (arg == "inuse") {
    s.values = KIV_NIFTI_VALUES_INUSE;
  } else if (arg == "index") {
    s.values = KIV_NIFTI_VALUES_INDEX;
  } else {
    s.values = KIV_NIFTI_VALUES_GIVEN;
    s.valuesname = arg;
  }
}

// empty_given records that --empty appeared at all, even as "0", which matches the default, so
// that check_complete can refuse it when no values file is given.
int read_empty(const std::string& arg, ToNiftiSettings& s) {
  if (arg == "0" || arg == "nan") {
    s.empty_nan = arg == "nan" ? 1 : 0;
    s.empty_given = true;
    return 0;
  }
  err_printf_set_error("--empty takes 0 or nan : %s", arg.c_str());
  return -1;
}

// A whole number written in digits (a sign and leading blanks allowed), so
// that "1.0", "1e0" or "2x" name no source space.
bool digits_only(const std::string& arg) {
  // Leading blanks and one sign are skipped before requiring at least one digit and only digits: "
  // +3" and "-2" pass, while "", "+" and "3 " fail. A negative number is refused later by
  // read_space's range check.
  std::size_t k = 0;
  while (k < arg.size() && std::isspace(static_cast<unsigned char>(arg[k])))
    ++k;
  if (k < arg.size() && (arg[k] == '+' || arg[k] == '-'))
    ++k;
  if (k == arg.size())
    return false;
  for (; k < arg.size(); ++k)
    if (!std::isdigit(static_cast<unsigned char>(arg[k])))
      return false;
  return true;
}

int read_space(const std::string& arg, int* space) {
  // Exactly one decimal number must be read and lie in 1 ... kMaxSpace; "0" and "1000001" fail
  // here. The range test is written as !(a && b), so a NaN would also fail.
  kivNumber n{};
  if (!digits_only(arg) || kiv_read_numbers(arg.c_str(), ':', 1, &n) != 1 ||
      n.kind != kivNumberKind::Decimal || !(n.value >= 1 && n.value <= kMaxSpace)) {
    err_printf_set_error("--space takes the number of a source space in the file, from 1 : %s",
                         arg.c_str());
    return -1;
  }
  *space = static_cast<int>(n.value);
  return 0;
}

int read_frame(const std::string& arg, int* frame) {
  if (arg == "native" || arg == "mni") {
    *frame = arg == "mni" ? KIV_NIFTI_FRAME_MNI : KIV_NIFTI_FRAME_NATIVE;
    return 0;
  }
  err_printf_set_error("--frame takes native or mni : %s", arg.c_str());
  return -1;
}

// Repeating an option overwrites the earlier value; the options never depend on each other here,
// so checks across options wait until the end.
int apply_option(int opt, const std::string& arg, ToNiftiSettings& s) {
  switch (opt) {
  case Src:
    s.srcname = arg;
    return 0;
  case Out:
    s.outname = arg;
    return 0;
  case At:
    return read_at(arg, &s.at);
  case Values:
    read_values(arg, s);
    return 0;
  case Empty:
    return read_empty(arg, s);
  case Space:
    return read_space(arg, &s.space);
  case Frame:
    return read_frame(arg, &s.frame);
  case Version:
  case Help:
    break;
  }
  return 0;
}

// This runs after every argument is applied, so "--empty nan --values f.txt" is accepted in either
// order.
ToNiftiArgs check_complete(const ToNiftiSettings& s) {
  if (!kiv_src_and_out_given(s.srcname.c_str(), s.outname.c_str()))
    return ToNiftiArgs::Failed;
  if (s.empty_given && s.values != KIV_NIFTI_VALUES_GIVEN) {
    err_set_error("--empty applies to values from a file (--values FILE) only.");
    return ToNiftiArgs::Failed;
  }
  return ToNiftiArgs::Run;
}

} // namespace

// The returned request points into this object's strings, so it is valid only while these settings
// live unchanged; main keeps `s` in scope through the export.
kivNiftiExport ToNiftiSettings::request() const {
  kivNiftiExport e{};
  e.srcname = srcname.c_str();
  e.outname = outname.c_str();
  e.at = at;
  e.values = values;
  // A file name is passed only when the values come from a file; for inuse and index valuesname is
  // empty and the export gets null.
  e.valuesname = values == KIV_NIFTI_VALUES_GIVEN ? valuesname.c_str() : nullptr;
  e.empty_nan = empty_nan;
  e.space = space;
  e.frame = frame;
  return e;
}

// A word the program does not know stops nothing before the end, so that
// --version and --help after it still answer (the convention of the
// project's programs, README.md).
ToNiftiArgs parse_to_nifti_args(const std::vector<std::string>& args, ToNiftiSettings& s) {
  // Only the first unknown word is kept for the message, and the scan goes on so that a later
  // --version or --help still answers.
  const std::string* unknown = nullptr;
  for (std::size_t k = 0; k < args.size(); ++k) {
    const kivOption* o = kiv_find_option(kOptions, args[k].c_str());
    if (!o) {
      unknown = unknown ? unknown : &args[k];
      continue;
    }
    if (o->id == Version)
      return ToNiftiArgs::Version;
    if (o->id == Help)
      return ToNiftiArgs::Help;
    std::string arg;
    if (!kiv_take_option_arg(*o, args, k, arg) || apply_option(o->id, arg, s) != 0)
      return ToNiftiArgs::Failed;
  }
  if (unknown) {
    err_printf_set_error("Unrecognized argument : %s", unknown->c_str());
    // Unknown differs from Failed so that main prints the usage after the error, which it does not
    // do for a refused value.
    return ToNiftiArgs::Unknown;
  }
  // The completeness checks run only when every word was known, so an unknown word is reported
  // rather than a missing --src.
  return check_complete(s);
}

void to_nifti_usage(std::FILE* out, const char* name) {
  std::fprintf(out, "usage: %s --src name --out name [options]\n", name);
  std::fprintf(out, "Write a volume source space as a NIfTI-1 image.\n");
  // No option text here has a numeric placeholder, so all zeros are passed.
  const double none[3] = {0, 0, 0};
  for (const kivOption& o : kOptions)
    kiv_print_option(out, o, none);
  std::fputc('\n', out);
}
