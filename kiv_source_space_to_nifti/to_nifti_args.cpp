// Options of kiv_source_space_to_nifti. Keywords are whole words; any other
// --values word names a file ("./inuse" reaches a file called inuse).
#include "kiv_source_space_to_nifti/to_nifti_args.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "err/errors.h"

namespace {

enum class Opt { Version, Help, Src, Out, At, Values, Empty, Space };

struct OptionEntry {
  std::string_view name;
  Opt opt;
  bool takes_arg;
};

constexpr std::array<OptionEntry, 8> kOptions = {{
    {"--version", Opt::Version, false},
    {"--help", Opt::Help, false},
    {"--src", Opt::Src, true},
    {"--out", Opt::Out, true},
    {"--at", Opt::At, true},
    {"--values", Opt::Values, true},
    {"--empty", Opt::Empty, true},
    {"--space", Opt::Space, true},
}};

const OptionEntry* find_option(std::string_view word) {
  for (const OptionEntry& o : kOptions)
    if (o.name == word)
      return &o;
  return nullptr;
}

int read_at(const std::string& arg, int* at) {
  if (arg == "grid" || arg == "mri") {
    *at = arg == "grid" ? KIV_NIFTI_AT_GRID : KIV_NIFTI_AT_MRI;
    return 0;
  }
  err_printf_set_error("--at takes grid or mri : %s", arg.c_str());
  return -1;
}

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

int read_empty(const std::string& arg, ToNiftiSettings& s) {
  if (arg == "0" || arg == "nan") {
    s.empty_nan = arg == "nan" ? 1 : 0;
    s.empty_given = true;
    return 0;
  }
  err_printf_set_error("--empty takes 0 or nan : %s", arg.c_str());
  return -1;
}

int read_space(const std::string& arg, int* space) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(arg.c_str(), &end, 10);
  if (arg.empty() || *end != '\0' || errno != 0 || v < 1 || v > 1'000'000) {
    err_printf_set_error("--space takes the number of a source space in the file, from 1 : %s",
                         arg.c_str());
    return -1;
  }
  *space = static_cast<int>(v);
  return 0;
}

int apply_option(Opt opt, const std::string& arg, ToNiftiSettings& s) {
  switch (opt) {
  case Opt::Src:
    s.srcname = arg;
    return 0;
  case Opt::Out:
    s.outname = arg;
    return 0;
  case Opt::At:
    return read_at(arg, &s.at);
  case Opt::Values:
    read_values(arg, s);
    return 0;
  case Opt::Empty:
    return read_empty(arg, s);
  case Opt::Space:
    return read_space(arg, &s.space);
  case Opt::Version:
  case Opt::Help:
    break;
  }
  return 0;
}

ToNiftiArgs check_complete(const ToNiftiSettings& s) {
  if (s.srcname.empty() || s.outname.empty()) {
    err_printf_set_error("%s is required (see --help).", s.srcname.empty() ? "--src" : "--out");
    return ToNiftiArgs::Failed;
  }
  if (s.empty_given && s.values != KIV_NIFTI_VALUES_GIVEN) {
    err_set_error("--empty applies to values from a file (--values FILE) only.");
    return ToNiftiArgs::Failed;
  }
  return ToNiftiArgs::Run;
}

} // namespace

kivNiftiExport ToNiftiSettings::request() const {
  kivNiftiExport e{};
  e.srcname = srcname.c_str();
  e.outname = outname.c_str();
  e.at = at;
  e.values = values;
  e.valuesname = values == KIV_NIFTI_VALUES_GIVEN ? valuesname.c_str() : nullptr;
  e.empty_nan = empty_nan;
  e.space = space;
  return e;
}

ToNiftiArgs parse_to_nifti_args(const std::vector<std::string>& args, ToNiftiSettings& s) {
  for (std::size_t k = 0; k < args.size(); ++k) {
    const OptionEntry* o = find_option(args[k]);
    if (!o) {
      err_printf_set_error("Unrecognized argument : %s", args[k].c_str());
      return ToNiftiArgs::Failed;
    }
    if (o->opt == Opt::Version)
      return ToNiftiArgs::Version;
    if (o->opt == Opt::Help)
      return ToNiftiArgs::Help;
    if (o->takes_arg && k + 1 >= args.size()) {
      err_printf_set_error("%s: argument required.", args[k].c_str());
      return ToNiftiArgs::Failed;
    }
    const std::string arg = o->takes_arg ? args[++k] : std::string();
    if (apply_option(o->opt, arg, s) != 0)
      return ToNiftiArgs::Failed;
  }
  return check_complete(s);
}

void to_nifti_usage(std::FILE* out, const char* name) {
  std::fprintf(out, "usage: %s --src name --out name [options]\n", name);
  std::fprintf(out, "Write a volume source space as a NIfTI-1 image.\n");
  std::fprintf(out, "\t--src name        The source-space file.\n");
  std::fprintf(out, "\t--out name        The image: name.nii, or name.nii.gz (gzip-compressed).\n");
  std::fprintf(out, "\t--at grid|mri     One voxel per grid point (grid, the default), or one per "
                    "voxel of the MRI\n");
  std::fprintf(out, "\t                  given with --mri when the source space was made (mri).\n");
  std::fprintf(out, "\t--values what     inuse (default): 1 for the points in use, else 0 (at "
                    "the MRI, the interpolated\n");
  std::fprintf(out, "\t                  fraction); index: the number of the point, -1 where not "
                    "in use (at the MRI,\n");
  std::fprintf(out, "\t                  of the point with the largest weight); or a text file "
                    "of one number per\n");
  std::fprintf(out, "\t                  point in use, in order (interpolated at the MRI).\n");
  std::fprintf(out, "\t--empty 0|nan     With a values file: the value of the points not in use "
                    "(default 0).\n");
  std::fprintf(out, "\t--space n         Which source space of the file, counted from 1 "
                    "(default: the first volume one).\n");
  std::fprintf(out, "\t--help            print this info.\n");
  std::fprintf(out, "\t--version         print version info.\n\n");
}
