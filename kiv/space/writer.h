// Source-space files: writing and reading back.
#pragma once

#include <cstdio>

#include "kiv/space/source_space.h"

int kiv_write_source_spaces(const char* name, kivSourceSpace** spaces, int nspace,
                            int selected_only);
int kiv_write_one_source_space(std::FILE* out, kivSourceSpace* ss, int selected_only);
/// Every VESKB_SOURCE_SPACE block of the file; *spacesp gets a malloc'ed
/// array of *nspacep records. 0 or -1.
int kiv_read_source_spaces(const char* name, kivSourceSpace*** spacesp, int* nspacep);
