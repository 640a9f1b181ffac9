// The environment record of a finished file: a block telling how the file
// was made, linked in as the first item of the file's main block.
//
// The block as inserted (appended at the end of the file, linked in after
// the chosen VESK_BLOCK_START):
//   tag                 type       size   data
//   VESK_BLOCK_START    int           4   VESKB_ENV (358)
//   VESK_BLOCK_ID       id struct    20   a new identifier
//   VESK_WORKING_DIR    string      len   the working directory, no NUL
//   VESK_COMMAND_LINE   string      len   the command line, no NUL
//   VESK_BLOCK_END      int           4   VESKB_ENV (358)
// The file grows by 108 bytes plus the two string lengths.
#include "kiv/io/env.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/owned.h"
#include "base/scope_exit.h"
#include "err/errors.h"
#include "vesk/vesk.h"

namespace {

constexpr std::size_t kMaxWorkingDir = 1024;

// Where the record goes, in order of preference.
constexpr vesk_int_t kPlaces[] = {VESKB_KIV, VESKB_MEAS, VESKB_MRI, VESKB_BEM, -1};

int working_dir(std::string& out) {
  char buf[kMaxWorkingDir + 1];
  if (!getcwd(buf, sizeof buf)) {
    err_printf_set_error("Cannot determine the working directory (%s). Cannot attach env info.",
                         std::strerror(errno));
    return -1;
  }
  out = buf;
  return 0;
}

int check_access(const char* name) {
  if (access(name, F_OK) != 0) {
    err_printf_set_error("File %s does not exist. Cannot attach env info.", name);
    return -1;
  }
  if (access(name, W_OK) != 0) {
    err_printf_set_error("File %s is not writable. Cannot attach env info.", name);
    return -1;
  }
  return 0;
}

// Index of the first block start of the most preferred kind, -1 when none
// qualifies, -2 when a block-start tag cannot be read.
int insertion_point(veskFile* file) {
  veskTag tag{}; // the block-start tags are read through one buffer
  auto release = scope_exit([&tag] { std::free(tag.data); });
  for (const vesk_int_t* kind = kPlaces; *kind != -1; ++kind) {
    for (int k = 0; k < file->nent - 1; ++k) {
      if (file->dir[k].kind != VESK_BLOCK_START)
        continue;
      if (vesk_read_this_tag(file->fd, file->dir[k].pos, &tag) < 0)
        return -2;
      vesk_int_t value = 0;
      if (!tag.data || tag.size < 4)
        continue;
      std::memcpy(&value, tag.data, sizeof value);
      if (value == *kind)
        return k;
    }
  }
  return -1;
}

int insert_block(veskFile* file, int where, const veskId& id, const std::string& cwd,
                 const std::string& command) {
  vesk_int_t kind = VESKB_ENV;
  vesk_int_t end_kind = VESKB_ENV;
  veskId block_id = id;
  std::string dir_text = cwd;
  std::string command_text = command;
  veskTag tags[] = {
      {VESK_BLOCK_START, VESKT_INT, 4, 0, &kind},
      {VESK_BLOCK_ID, VESKT_ID_STRUCT, sizeof(veskId), 0, &block_id},
      {VESK_WORKING_DIR, VESKT_STRING, static_cast<vesk_int_t>(dir_text.size()), 0,
       dir_text.data()},
      {VESK_COMMAND_LINE, VESKT_STRING, static_cast<vesk_int_t>(command_text.size()), 0,
       command_text.data()},
      {VESK_BLOCK_END, VESKT_INT, 4, 0, &end_kind},
  };
  return vesk_insert_after(file, where, tags, 5);
}

// Inserts the record into the file `name`, or, when `stream` is given, into
// the file behind it (which messages call `name`).
int attach(const char* name, std::FILE* stream, const char* command) {
  std::string cwd;
  if (working_dir(cwd) != 0)
    return -1;
  veskId id{};
  if (vesk_new_file_id(&id) != 0)
    return -1;
  if (!stream && check_access(name) != 0)
    return -1;
  Owned<veskFile, vesk_close> file{stream ? vesk_open_update_stream(stream, name)
                                          : vesk_open_update(name)};
  if (!file)
    return -1;
  const int where = insertion_point(file.get());
  if (where == -2)
    return -1;
  if (where < 0) {
    err_set_error("Suitable place for environment insertion not found.");
    return -1;
  }
  if (insert_block(file.get(), where, id, cwd, command ? command : "") != 0)
    return -1;
  // Closing would flush without a word: a full disk must show here.
  return vesk_flush(file->fd, name);
}

} // namespace

long long kiv_env_bytes(const char* command) {
  char buf[kMaxWorkingDir + 1];
  if (!getcwd(buf, sizeof buf))
    return -1;
  constexpr long long kTags = 5, kFixed = 4 + sizeof(veskId) + 4;
  return kTags * VESK_TAG_INFO_SIZE + kFixed + static_cast<long long>(std::strlen(buf)) +
         static_cast<long long>(command ? std::strlen(command) : 0);
}

int kiv_attach_env(const char* name, const char* command) { return attach(name, nullptr, command); }

int kiv_attach_env_stream(std::FILE* f, const char* name, const char* command) {
  return attach(name, f, command);
}
