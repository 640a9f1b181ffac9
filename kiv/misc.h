// Small helpers shared by the tool and the library.
#pragma once

#include <cstdio>
#include <string>

/// Millimetres per metre. Lengths are metres in memory and in .vsk files;
/// the command line, Brellix and .vxm files and every printed report use
/// millimetres.
inline constexpr float kMmPerM = 1000.0f;

/// malloc'ed copy of s; null for null.
char* kiv_strdup(const char* s);
/// malloc'ed "$KIV_ROOT/path/filename" ("$KIV_ROOT/filename" when path is
/// null or empty), or null with the pending error set. With KIV_ROOT unset
/// or empty, the root is the running program's install tree (the directory
/// above its own), and the file must exist there; otherwise the message
/// starts with the line "Environment variable KIV_ROOT not set" and goes on
/// to say where the file was looked for.
char* kiv_compose_kiv_name(const char* path, const char* filename);
/// "<basename of name> version <vers> compiled at <date> <time>\n".
void kiv_print_version_info(std::FILE* out, const char* name, const char* prog_vers,
                            const char* date, const char* time);

/// Reads the whole of text file `filename` into `text`; `what` names it in
/// the messages ("the label table"): "Cannot open <what> <file>: <reason>",
/// "Cannot read <what> <file>: <reason>", and of kind ERR_NO_MEMORY "Cannot
/// hold <what> <file> in memory.". 0, or -1 with the pending error.
int kiv_read_text_file(const char* filename, const char* what, std::string& text);
