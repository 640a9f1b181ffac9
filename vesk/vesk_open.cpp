// Opening existing files: the checks of the opening tags, the directory
// (read through VESK_DIR_POINTER, or made by walking the sequence), the
// block tree, and the update mode that removes the directory so that tags
// can be appended and linked in.
//
// The opening tags every file must have:
//   offset  tag                                  checked
//        0  VESK_FILE_ID     id struct, size 20  kind, type and size
//       36  VESK_DIR_POINTER int                 kind; its value > 0 is the
//                                                directory's position
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/owned.h"
#include "base/scope_exit.h"
#include "err/errors.h"
#include "vesk/vesk.h"
#include "vesk/vesk_internal.h"

int vesk_internal::check_start(std::FILE* f, const char* name) {
  veskTag head{};
  const bool ok = vesk_read_tag_info(f, &head) >= 0 && head.kind == VESK_FILE_ID &&
                  head.type == VESKT_ID_STRUCT && head.size == 20;
  if (!ok) {
    const int saved = errno;
    err_printf_set_error("File %s does not start properly!", name);
    errno = saved;
    return -1;
  }
  return 0;
}

namespace {

using OwnedVeskFile = Owned<veskFile, vesk_close>;

struct TagBuffer {
  veskTag tag{};
  ~TagBuffer() { std::free(tag.data); }
  void* take() {
    void* d = tag.data;
    tag.data = nullptr;
    return d;
  }
};

int read_id(veskFile* f) {
  std::rewind(f->fd);
  TagBuffer t;
  if (vesk_read_tag(f->fd, &t.tag) < 0)
    return -1;
  if (t.tag.kind != VESK_FILE_ID) {
    err_set_error("VESK file should start with VESK_FILE_ID!");
    return -1;
  }
  f->id = static_cast<veskId*>(t.take());
  return 0;
}

// The directory pointer's value, or -2 on failure (message pending).
long read_dir_pointer(veskFile* f) {
  TagBuffer t;
  if (vesk_read_tag(f->fd, &t.tag) < 0)
    return -2;
  if (t.tag.kind != VESK_DIR_POINTER || !t.tag.data || t.tag.size < 4) {
    err_set_error("VESK_DIR_POINTER should follow VESK_FILE_ID!");
    return -2;
  }
  return vesk_internal::word_at(t.tag.data, 0);
}

int scan_directory(veskFile* f) {
  bool damaged = false;
  f->dir = vesk_internal::scan_dir(f->fd, &damaged);
  if (f->dir)
    return 0;
  if (damaged) {
    const std::string why = err_get_error() ? err_get_error() : "";
    err_printf_set_error("Could not create tag directory! %s", why.c_str());
  } else {
    err_set_error("Could not create tag directory!");
  }
  return -1;
}

int read_stored_directory(veskFile* f, long where) {
  TagBuffer t;
  if (vesk_read_this_tag(f->fd, where, &t.tag) < 0) {
    err_set_error("Could not read the tag directory (file probably damaged)!");
    return -1;
  }
  if (vesk_internal::check_stored_dir(t.tag, vesk_internal::stream_length(f->fd)) < 0)
    return -1;
  f->dir = static_cast<veskDirEntry*>(t.take());
  return 0;
}

int load_directory(veskFile* f) {
  const long where = read_dir_pointer(f);
  if (where == -2)
    return -1;
  if ((where <= 0 ? scan_directory(f) : read_stored_directory(f, where)) != 0)
    return -1;
  f->nent = vesk_how_many_entries(f->dir);
  // A directory that lists itself last: its own entry becomes the end.
  if (f->nent >= 2 && f->dir[f->nent - 2].kind == VESK_DIR) {
    f->dir[f->nent - 2] = f->dir[f->nent - 1];
    --f->nent;
  }
  if (f->nent < 2) {
    err_set_error("Could not read the tag directory (file probably damaged)! It lists no tag.");
    return -1;
  }
  return 0;
}

// The record over `stream` (taken over, also on failure), which messages
// call `name`.
veskFile* open_stream(std::FILE* stream, const char* name) {
  OwnedFile owned{stream};
  OwnedVeskFile f{static_cast<veskFile*>(std::calloc(1, sizeof(veskFile)))};
  if (!f) {
    err_set_memory_error("Could not allocate memory for the file record");
    return nullptr;
  }
  f->file_name = strdup(name);
  f->fd = owned.release();
  if (!f->file_name || vesk_internal::check_start(f->fd, f->file_name) != 0 ||
      read_id(f.get()) != 0)
    return nullptr;
  if (load_directory(f.get()) != 0 || vesk_dir_tree_create(f.get()) != 0)
    return nullptr;
  if (std::fseek(f->fd, 0, SEEK_SET) != 0) {
    err_set_sys_error("fseek");
    return nullptr;
  }
  return f.release();
}

veskFile* open_file(const char* name, const char* mode) {
  std::FILE* stream = std::fopen(name, mode);
  if (!stream) {
    err_set_file_error(name);
    return nullptr;
  }
  return open_stream(stream, name);
}

// The last listed tag must close the sequence, so that appended tags stay
// outside it until they are linked in.
int close_sequence(veskFile* f) {
  const veskDirEntry& last = f->dir[f->nent - 2];
  TagBuffer t;
  if (vesk_read_this_tag(f->fd, last.pos, &t.tag) < 0) {
    err_set_error("Could not read last tag in the directory list!");
    return -1;
  }
  if (t.tag.next == -1)
    return 0;
  t.tag.next = -1;
  if (vesk_write_this_tag(f->fd, last.pos, &t.tag) < 0) {
    err_set_error("Could not update the last tag in the directory list!");
    return -1;
  }
  return 0;
}

int remove_directory(veskFile* f) {
  TagBuffer t;
  // Only a real pointer tag may decide where the file is cut.
  if (vesk_read_this_tag(f->fd, f->dir[1].pos, &t.tag) < 0 || t.tag.kind != VESK_DIR_POINTER ||
      !t.tag.data || t.tag.size < 4) {
    err_set_error("Could not read directory pointer!");
    return -1;
  }
  const vesk_int_t where = vesk_internal::word_at(t.tag.data, 0);
  if (where <= 0)
    return 0;
  const vesk_int_t none = -1;
  std::memcpy(t.tag.data, &none, sizeof none);
  if (vesk_write_this_tag(f->fd, f->dir[1].pos, &t.tag) < 0) {
    err_set_error("Could not update directory pointer!\n");
    return -1;
  }
  std::fflush(f->fd);
  (void)vesk_truncate_file(fileno(f->fd), where);
  return 0;
}

} // namespace

veskFile* vesk_open(const char* name) { return open_file(name, "rb"); }

namespace {

// The update mode over a record just opened.
veskFile* start_update(veskFile* file) {
  OwnedVeskFile f{file};
  if (!f)
    return nullptr;
  if (close_sequence(f.get()) != 0 || remove_directory(f.get()) != 0)
    return nullptr;
  if (std::fseek(f->fd, 0, SEEK_END) != 0) {
    err_set_sys_error("fseek");
    return nullptr;
  }
  return f.release();
}

} // namespace

veskFile* vesk_open_update(const char* name) { return start_update(open_file(name, "r+b")); }

int vesk_flush(std::FILE* f, const char* name) {
  if (std::fflush(f) != 0) {
    err_set_file_error(name);
    return -1;
  }
  return 0;
}

veskFile* vesk_open_update_stream(std::FILE* f, const char* name) {
  if (vesk_flush(f, name) != 0)
    return nullptr;
  const int fd = dup(fileno(f));
  if (fd < 0) {
    err_set_file_error(name);
    return nullptr;
  }
  OwnedFile own{fdopen(fd, "r+b")};
  if (!own) {
    err_set_file_error(name);
    close(fd);
    return nullptr;
  }
  // The two streams share one position, left wherever `f` wrote last.
  if (std::fseek(own.get(), 0, SEEK_SET) != 0) {
    err_set_file_error(name);
    return nullptr;
  }
  return start_update(open_stream(own.release(), name));
}

void vesk_close(veskFile* file) {
  if (!file)
    return;
  if (file->fd)
    std::fclose(file->fd);
  if (file->ext_fd)
    std::fclose(file->ext_fd);
  std::free(file->file_name);
  std::free(file->ext_file_name);
  std::free(file->id);
  std::free(file->dir);
  vesk_dir_tree_free(file->dirtree);
  std::free(file);
}
