// The environment record inserted into finished files.
#pragma once

/// Inserts the env block (id, working directory, command line) as the first
/// item of the file's top-level block. 0 or -1.
int kiv_attach_env(const char* name, const char* command);
