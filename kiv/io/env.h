// The environment record inserted into finished files.
#pragma once

#include <cstdio>

/// Inserts the env block (id, working directory, command line) as the first
/// item of the file's top-level block. 0 or -1.
int kiv_attach_env(const char* name, const char* command);
/// Bytes by which kiv_attach_env makes a file grow with this command line
/// in the present working directory; -1 when that cannot be determined.
long long kiv_env_bytes(const char* command);
/// As kiv_attach_env, into the file behind the open stream `f` (readable and
/// writable), which messages call `name`; `f` stays open.
int kiv_attach_env_stream(std::FILE* f, const char* name, const char* command);
