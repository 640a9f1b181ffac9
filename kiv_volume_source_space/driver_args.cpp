// Command-line options of kiv_volume_source_space. Values in millimetres on
// the command line are kept in metres.
#include "kiv_volume_source_space/driver_args.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "err/errors.h"
#include "kiv/build/build.h"
#include "kiv/build/template_grid.h"
#include "kiv/command_line.h"
#include "kiv/misc.h"

namespace {

// Option ids, carried in kOptions and switched on by apply_option and print_usage; check_args acts
// on Version and Help itself before apply_option is reached.
enum Opt {
  Version,
  Help,
  Bem,
  Surf,
  Origin,
  Rad,
  Pos,
  Meters,
  Head,
  Src,
  Mri,
  Mindist,
  MindistTo,
  Exclude,
  Grid,
  All,
  Seg,
  Labels,
  Lut,
  MniXfm,
  TemplateGrid,
  TemplateBox
};

// In the order of the usage text.
constexpr kivOption kOptions[] = {
    {"--bem", "name", Bem, "The BEM file file specifying the inner skull surface."},
    {"--surf", "name", Surf,
     "A Brellix surface file specifying the boundary of the source volume.\n"
     "In the absense of one of the above, a spherical source space will be created."},
    {"--origin", "x:y:z/mm", Origin,
     "use a sphere with this origin given MRI coordinates\n(default = %.1f:%.1f:%.1f mm)"},
    {"--rad", "rad/mm", Rad, "use a sphere with this radius (default = %.1f mm)"},
    {"--grid", "dist/mm", Grid, "Source space grid spacing (default = %6.1f mm).", 9},
    {"--mindist", "dist/mm", Mindist,
     "Exclude points which are closer than this distance from the bounding surface  "
     "(default = %6.1f mm)."},
    {"--mindist-to", "what", MindistTo,
     "What --mindist is measured to: vertices, the nearest vertex of the surface\n"
     "(the default), or surface, the nearest point of its triangles."},
    {"--exclude", "dist/mm", Exclude,
     "Exclude points which are closer than this distance from the center of mass of the "
     "bounding surface."},
    {"--mri", "name", Mri,
     "MRI volume (vxm, vxz, nii or nii.gz) to create the interpolation matrix."},
    {"--mni-xfm", "file", MniXfm,
     "Linear MNI transform of the subject (talairach.xfm: scanner RAS -> MNI), kept in the\n"
     "source space; auto takes the one that the --mri volume (vxm or vxz) names."},
    {"--template-grid", nullptr, TemplateGrid,
     "Lay the grid out in MNI space (needs --mni-xfm): the same grid for every subject,\n"
     "its points stored in this subject's MRI coordinates."},
    {"--template-box", "box", TemplateBox,
     "MNI box x0:x1:y0:y1:z0:z1 (mm) that the template grid covers\n"
     "(default = -90:90:-126:90:-72:108 mm)"},
    {"--pos", "name", Pos,
     "Make a source space with these source locations (given in MRI coordinates)\n"
     "With this option, all of the previous options will be ignored"},
    {"--meters", nullptr, Meters,
     "coordinates specified in meters instead of millimeters in the above file"},
    {"--head", nullptr, Head, "coordinates are specified in head instead of MRI coordinates"},
    {"--all", nullptr, All,
     "Write all vertices into the output file instead of the used ones only."},
    {"--seg", "name", Seg, "Segmentation volume (vxm, vxz, nii or nii.gz) holding integer labels."},
    {"--labels", "list", Labels,
     "Keep only the points whose --seg voxel holds one of these labels:\n"
     "numbers, or names of the --lut table, comma-separated. Without --bem\n"
     "and --surf the grid covers the labels' extent, with no inside test."},
    {"--lut", "name", Lut, "Label table naming the labels: lines of id name r g b a."},
    {"--src", "name", Src, "The output source space file."},
    {"--help", nullptr, Help, "print this info."},
    {"--version", nullptr, Version, "print version info."},
};

void append_command(DriverSettings& s, const char* item) {
  // build_command_line reallocates the old buffer, so it is released from s.command first. The
  // result is then taken back; it is the old pointer itself when the item is null or empty or the
  // realloc fails. For example, "prog" plus "--grid" gives "prog --grid".
  s.command.reset(build_command_line(s.command.release(), item));
}

// What the tool has always taken: anything "%f" reads ("5mm" is 5, "0x10"
// is 16, and 1e-300 is 0); the library refuses what is not finite, with
// the message of an unreadable value.
bool read_values(const char* arg, int n, float* values) {
  // The room covers the longest read, the six bounds of --template-box.
  kivNumber read[6];
  // Reading fewer than n numbers is a failure; "1:2" for the origin is refused this way. The tests
  // show "1:2:3:4" accepted for the origin, with 3 mm as its last value.
  if (kiv_read_numbers(arg, ':', n, read) != n)
    return false;
  // values is written only after all n numbers were read, so a failed read leaves the caller's NAN
  // defaults in place.
  for (int k = 0; k < n; ++k)
    values[k] = read[k].value;
  return true;
}

// A distance in mm; values <= 0 become 0 (a grid spacing of 0 is refused
// with the run, where the road is known).
int read_distance(const char* arg, float* dest) {
  float value = NAN;
  // The result is not checked. An unreadable word such as "mm5" leaves value NAN, and
  // kiv_distance_from_mm refuses it, so the option fails.
  read_values(arg, 1, &value);
  // This converts millimetres to metres and applies the rule for values <= 0: "7" gives 0.007 and
  // "-3" gives 0, as the tests show.
  return kiv_distance_from_mm(value, dest);
}

int read_origin(const char* arg, float r0[3]) {
  float v[3] = {NAN, NAN, NAN};
  // A failed read leaves the first coordinate NAN for kiv_origin_from_mm to refuse; for "1:2" the
  // tests show "Could not interpret the origin.".
  if (!read_values(arg, 3, v))
    v[0] = NAN;
  // The origin is converted into a local first and copied to r0 only on success, so a failed
  // --origin leaves r0 as it was.
  float m[3];
  if (kiv_origin_from_mm(v, m) != 0)
    return -1;
  for (int c = 0; c < 3; ++c)
    r0[c] = m[c];
  return 0;
}

int read_radius(const char* arg, float* rad) {
  float value = NAN;
  read_values(arg, 1, &value);
  // The word goes along for the message. Unlike distances, a radius that is not positive is
  // refused: "0" gives "Radius must be positive", and "1e-300" is refused too.
  return kiv_radius_from_mm(value, arg, rad);
}

int read_template_box(const char* arg, float box[6]) {
  float v[6] = {NAN, NAN, NAN, NAN, NAN, NAN};
  if (!read_values(arg, 6, v))
    v[0] = NAN;
  // The word goes along for the message. Five numbers, a non-number or nan give "Incomprehensible
  // template box", and a lower bound not below its upper one is refused.
  return kiv_template_box_from_mm(v, arg, box);
}

// Applies one option with its argument (null for options without one).
int apply_option(int opt, const char* arg, DriverSettings& s) {
  // Options that name files keep a fresh kiv_strdup copy in place of any earlier one, so the last
  // occurrence wins. The numeric readers return their status and write their field only on
  // success.
  switch (opt) {
  case Bem:
    // --bem and --surf forget each other, so of the two the later one names the bounding surface.
    s.bemname.reset(kiv_strdup(arg));
    s.surfname.reset();
    return 0;
  case Surf:
    s.surfname.reset(kiv_strdup(arg));
    s.bemname.reset();
    return 0;
  case Origin:
    return read_origin(arg, s.r0);
  case Rad:
    return read_radius(arg, &s.rad);
  case Pos:
    // --pos forgets the bounding surfaces and the MRI given so far; options after it set them
    // again, as in "--pos p --bem a --mri m".
    s.posname.reset(kiv_strdup(arg));
    s.surfname.reset();
    s.bemname.reset();
    s.mriname.reset();
    return 0;
  case Meters:
    // These flags take no argument; they only change how the position file's coordinates are read.
    s.pos_mm = 0;
    return 0;
  case Head:
    s.pos_head = 1;
    return 0;
  case Src:
    s.srcname.reset(kiv_strdup(arg));
    return 0;
  case Mri:
    s.mriname.reset(kiv_strdup(arg));
    return 0;
  case Mindist:
    return read_distance(arg, &s.mindist);
  case MindistTo:
    return kiv_mindist_to_from_word(arg, &s.mindist_to);
  case Exclude:
    return read_distance(arg, &s.exclude);
  case Grid:
    return read_distance(arg, &s.grid);
  case All:
    s.write_all = 1;
    return 0;
  case Seg:
    s.segname.reset(kiv_strdup(arg));
    return 0;
  case Labels:
    s.labels.reset(kiv_strdup(arg));
    return 0;
  case Lut:
    s.lutname.reset(kiv_strdup(arg));
    return 0;
  case MniXfm:
    s.mni_xfm.reset(kiv_strdup(arg));
    return 0;
  case TemplateGrid:
    s.template_grid = 1;
    return 0;
  case TemplateBox:
    return read_template_box(arg, s.template_box);
  case Version:
  // check_args returns on these before calling here, so these cases only complete the switch.
  case Help:
    break;
  }
  return 0;
}

} // namespace

char* build_command_line(char* old, const char* new_item) {
  // Returning old for a null or empty item also covers a null old, so nothing added to nothing
  // stays null.
  if (!new_item || !*new_item)
    return old;
  if (!old)
    return kiv_strdup(new_item);
  const std::size_t old_len = std::strlen(old);
  const std::size_t new_len = std::strlen(new_item);
  // The size covers old, one space, the new item and its terminator: "prog" and "--grid" need 4 +
  // 1 + 6 + 1 = 12 bytes.
  auto* grown = static_cast<char*>(std::realloc(old, old_len + 1 + new_len + 1));
  if (!grown)
    return old; // keep what was recorded rather than lose it
  grown[old_len] = ' ';
  // Copying new_len + 1 bytes brings the terminator along with the item.
  std::memcpy(grown + old_len + 1, new_item, new_len + 1);
  return grown;
}

void print_usage(std::FILE* out, const char* name, const DriverSettings& s) {
  std::fprintf(out, "usage: %s [options]\n", name);
  std::fprintf(out, "Create a volume source space.\n");
  // Each help text gets the current settings, converted from metres to millimetres, for its printf
  // conversions. Options without numbers get zeros that their texts never print.
  for (const kivOption& o : kOptions) {
    double shown[3] = {0, 0, 0};
    switch (o.id) {
    case Origin:
      for (int c = 0; c < 3; ++c)
        shown[c] = kMmPerM * s.r0[c];
      break;
    case Rad:
      // The default radius of 0.09 m shows as 90.0 mm.
      shown[0] = kMmPerM * s.rad;
      break;
    case Grid:
      shown[0] = kMmPerM * s.grid;
      break;
    case Mindist:
      shown[0] = kMmPerM * s.mindist;
      break;
    default:
      break;
    }
    kiv_print_option(out, o, shown);
  }
  std::fprintf(out, "\n");
}

ArgsOutcome check_args(std::vector<const char*>& args, DriverSettings& s) {
  std::size_t k = 0;
  // k advances only past unrecognised words. A recognised option is erased, so the next word
  // slides down to k.
  while (k < args.size()) {
    const kivOption* o = kiv_find_option(kOptions, args[k]);
    if (!o) {
      ++k; // left for check_unrecognized_args
      continue;
    }
    if (o->id == Version)
      return ArgsOutcome::Version;
    if (o->id == Help)
      return ArgsOutcome::Help;
    const char* arg = nullptr;
    if (o->arg) {
      // An option that needs a value but ends the list fails; a lone "--mindist-to" gives
      // "--mindist-to: argument required.".
      if (k + 1 >= args.size()) {
        err_printf_set_error("%s: argument required.", args[k]);
        return ArgsOutcome::Failed;
      }
      arg = args[k + 1]; // taken even when it looks like an option
    }
    // On failure the option is neither recorded nor erased; the options before it stay applied and
    // recorded, and nothing after it is examined.
    if (apply_option(o->id, arg, s) != 0)
      return ArgsOutcome::Failed;
    // Options are recorded only after they succeed. A flag's null argument adds nothing, so
    // "--all" records just its name.
    append_command(s, args[k]);
    append_command(s, arg);
    // This erases the option and, if it has one, its argument: one or two words.
    args.erase(args.begin() + static_cast<std::ptrdiff_t>(k),
               args.begin() + static_cast<std::ptrdiff_t>(k + (arg ? 2 : 1)));
  }
  // Unrecognised words remain in args, in their order, for the caller to deal with.
  return ArgsOutcome::Run;
}

kivBuildRequest build_request(const DriverSettings& s) {
  kivBuildRequest r;
  // A position file wins over everything, then a BEM file, which the
  // banner shows first (--pos then --bem lists the BEM file).
  if (s.posname)
    r.posname = s.posname.get();
  else if (s.bemname)
    r.bemname = s.bemname.get();
  else
    r.surfname = s.surfname.get();
  // The names are pointers into s, not copies; only the numbers and flags below are copied by
  // value.
  r.mriname = s.mriname.get();
  r.srcname = s.srcname.get();
  r.command = s.command.get();
  for (int c = 0; c < 3; ++c)
    r.r0[c] = s.r0[c];
  r.rad = s.rad;
  r.grid = s.grid;
  r.mindist = s.mindist;
  r.mindist_to = s.mindist_to;
  r.exclude = s.exclude;
  r.pos_mm = s.pos_mm;
  r.pos_head = s.pos_head;
  r.write_all = s.write_all;
  r.segname = s.segname.get();
  r.labels = s.labels.get();
  r.lutname = s.lutname.get();
  r.mni_xfm = s.mni_xfm.get();
  r.template_grid = s.template_grid;
  // The box is already in metres, as --template-box stored it.
  for (int c = 0; c < 6; ++c)
    r.template_box[c] = s.template_box[c];
  return r;
}
