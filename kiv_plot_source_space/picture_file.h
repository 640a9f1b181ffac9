// The picture file, made atomically: written to a fresh temporary file next
// to the requested name and renamed over it only when complete, so that a
// failed run leaves whatever was there untouched and nothing behind.
#pragma once

#include <cstdio>
#include <functional>

/// Refuses an existing `name` that is not a regular file (or a link to one)
/// before any work is done. 0 or -1 with the pending error.
int check_picture_target(const char* name);

/// Runs `write` on a temporary file in the directory of `name`, then renames
/// it to `name`. 0, or -1 with the pending error and the temporary removed.
int write_picture_file(const char* name, const std::function<int(std::FILE*)>& write);
