// The project's version and the line its programs print for --version.
// Header-only, so that a program linked with nothing but the lowest
// libraries (the .vsk inspector) prints the very same line.
#pragma once

#include <cstdio>
#include <cstring>

/// The project's version; the top CMakeLists.txt's project() names the same.
inline constexpr const char* kProjectVersion = "1.11";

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
