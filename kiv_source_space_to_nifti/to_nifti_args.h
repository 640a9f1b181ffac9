// The command line of kiv_source_space_to_nifti, parsed apart from main so
// that it can be tested without running the program.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "kiv/io/nifti_export.h"

/// Everything the options set.
struct ToNiftiSettings {
  std::string srcname; // --src (required)
  std::string outname; // --out (required)
  int at = KIV_NIFTI_AT_GRID;
  int values = KIV_NIFTI_VALUES_INUSE;
  std::string valuesname; // --values FILE
  int empty_nan = 0;      // --empty nan
  bool empty_given = false;
  int space = 0;                      // --space N; 0: the first volume source space
  int frame = KIV_NIFTI_FRAME_NATIVE; // --frame

  /// The export these settings ask for; points into the settings.
  kivNiftiExport request() const;
};

enum class ToNiftiArgs {
  Run,     // settings complete
  Version, // --version seen
  Help,    // --help seen
  Failed,  // the pending error says why
  Unknown, // a word the program does not know; the pending error names it
};

/// Applies the arguments after the program name from left to right; a later
/// option overrides an earlier one. Stops at --version, --help or the first
/// option that fails; then refuses an unknown word (Unknown), missing or bad
/// values, --empty without a values file and a missing --src or --out.
ToNiftiArgs parse_to_nifti_args(const std::vector<std::string>& args, ToNiftiSettings& s);

/// The usage text.
void to_nifti_usage(std::FILE* out, const char* name);
