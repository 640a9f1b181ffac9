// The tool's settings and the parsing of its command line, kept apart from
// main so that they can be tested without running the program.
#pragma once

#include <cstdio>
#include <vector>

#include "base/owned.h"
#include "kiv/build/build.h"
#include "kiv/command_line.h"

/// Everything the options set, as they set it (the usage text shows these). Lengths in metres;
/// strings malloc'ed or null.
struct DriverSettings {
  Malloced<char> bemname;  // --bem: BEM file with the inner skull
  Malloced<char> surfname; // --surf: Brellix bounding surface
  Malloced<char> posname;  // --pos: position file (discrete road)
  Malloced<char> mriname;  // --mri: MRI volume for the interpolator
  Malloced<char> srcname;  // --src: output file (required)
  Malloced<char> segname;  // --seg: segmentation whose labels choose the points
  Malloced<char> labels;   // --labels: the labels chosen, comma-separated
  Malloced<char> lutname;  // --lut: label table naming them
  Malloced<char> mni_xfm;  // --mni-xfm: MNI transform file, or "auto"
  float r0[3] = {0.0f, 0.0f, 0.0f};
  float rad = kDefaultSphereRadius;
  float grid = kDefaultGridSpacing;
  float mindist = kDefaultMinDistance;
  int mindist_to = KIV_MINDIST_TO_VERTICES; // --mindist-to: what mindist is measured to
  float exclude = 0.0f;
  int pos_mm = 1;        // position file in millimetres (else metres)
  int pos_head = 0;      // position file in head coordinates (else MRI)
  int write_all = 0;     // write all points with their flags (else those in use)
  int template_grid = 0; // --template-grid: the grid laid out in MNI space
  float template_box[6] = {kDefaultTemplateBox[0], kDefaultTemplateBox[1],
                           kDefaultTemplateBox[2], kDefaultTemplateBox[3],
                           kDefaultTemplateBox[4], kDefaultTemplateBox[5]}; // its box
  Malloced<char> command; // the recorded command line
};

/// What the command line asks for after check_args.
enum class ArgsOutcome {
  Run,     // all recognised options applied
  Version, // --version seen: print the version line, exit 0
  Help,    // --help seen: print the usage text, exit 1
  Failed,  // an option failed; the pending error is set
};

/// `old` extended by one space and `new_item`; `old` unchanged when
/// `new_item` is null or empty; a copy of `new_item` when `old` is null.
/// `old` is consumed (reallocated); the result is malloc'ed.
char* build_command_line(char* old, const char* new_item);

/// The usage text, with the current settings as the defaults shown; `name`
/// is the program as invoked.
void print_usage(std::FILE* out, const char* name, const DriverSettings& s);

/// Applies the options in `args` (the arguments after the program name) from
/// left to right, appending each recognised option and its argument to
/// s.command and removing them from `args`; unrecognised words stay. Stops at
/// the first failure, --version or --help.
ArgsOutcome check_args(std::vector<const char*>& args, DriverSettings& s);

/// The request the settings ask for: the files of the road the options
/// choose (a position file wins over everything, then a BEM file, then a
/// Brellix surface, else the sphere), its numbers and the output. Points
/// into `s`, which must outlive it.
kivBuildRequest build_request(const DriverSettings& s);
