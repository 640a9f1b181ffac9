// The project's version and the line its programs print for --version.
// Header-only, so that a program linked with nothing but the lowest
// libraries (the .vsk inspector) prints the very same line.
#pragma once

#include <cstdio>
#include <cstring>

// The one version of the project is the build's: project() in the top
// CMakeLists.txt, handed to every compilation.
#ifndef KIV_PROJECT_VERSION
#error "KIV_PROJECT_VERSION is defined by the build from its project() version"
#endif

/// The project's version.
inline constexpr const char* kProjectVersion = KIV_PROJECT_VERSION;

/// What follows the last '/' of a path: all of it without one, "" after a
/// trailing '/'.
inline const char* base_name(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

/// "<base name of program> version <version> compiled at <date> <time>\n".
inline void print_version_line(std::FILE* out, const char* program, const char* version,
                               const char* date, const char* time) {
  std::fprintf(out, "%s version %s compiled at %s %s\n", base_name(program), version, date, time);
}

/// What every program does for --version before it exits with status 0:
/// the version line on the standard error stream. `date` and `time` are the
/// program's __DATE__ and __TIME__.
inline void print_program_version(const char* program, const char* date, const char* time) {
  print_version_line(stderr, program, kProjectVersion, date, time);
}
