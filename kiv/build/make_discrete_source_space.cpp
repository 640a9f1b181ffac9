// A discrete source space from a text file of positions, optionally each
// followed by an orientation.
//
// The first line fixes the layout: exactly 3 numbers (x y z) or 6 numbers
// (x y z nx ny nz), nothing else. Then the whole file is read as a stream of
// words, regardless of lines:
//   - words are separated by blanks, tabs, newlines and carriage returns;
//   - a word starting with " runs to the next " (blanks included, quotes
//     dropped); an empty quoted word is skipped;
//   - # or % where a word would start begins a comment up to the line end;
//   - only the leading number of a word counts ("1.5mm" is 1.5).
// Positions are millimetres (or metres), orientations are normalised.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/owned.h"
#include "err/errors.h"
#include "kiv/build/build.h"
#include "kiv/build/roads.h"
#include "kiv/misc.h"
#include "kiv/words.h"

namespace {

constexpr int kMaxLine = 999; // characters of the first line examined
constexpr int kMaxWord = 999; // characters of a word

using Space = Owned<kivSourceSpace, kiv_free_source_space>;

bool to_float(const char* text, float* v) { return std::sscanf(text, "%g", v) == 1; }

// The number of values per source (3 or 6) that the first line declares,
// or -1.
int values_per_source(std::FILE* in) {
  char line[kMaxLine + 1];
  if (!std::fgets(line, sizeof line, in)) {
    err_set_error("Bad source position data!");
    return -1;
  }
  int count = 0;
  char* save = nullptr;
  for (char* piece = strtok_r(line, " \t\n", &save); piece;
       piece = strtok_r(nullptr, " \t\n", &save)) {
    float v;
    if (!to_float(piece, &v)) {
      err_printf_set_error("Item %s on a line cannot be interpreted as a float.", piece);
      return -1;
    }
    ++count;
  }
  if (count != 3 && count != 6) {
    err_printf_set_error("Cannot understand %d-item lines in source position file", count);
    return -1;
  }
  return count;
}

// The words of a position file after its first line has been checked.
int read_values(std::FILE* in, const char* name, std::vector<float>& values) {
  std::rewind(in);
  kivWords words(in, {" \t\n\r", true, kMaxWord});
  std::string word;
  int rc;
  while ((rc = words.next(&word)) > 0) {
    if (word.size() > kMaxWord) {
      err_printf_set_error("Too long a word in %s", name);
      return -1;
    }
    float v;
    if (kiv_position_value(word.c_str(), &v) != 0)
      return -1;
    values.push_back(v);
  }
  if (rc < 0) {
    err_set_file_error(name);
    return -1;
  }
  return 0;
}

// Positions scaled to metres; orientations normalised, +z without them.
Space make_space(const float* pos, const float* ori, int nsource, double scale, int frame) {
  Space s{kiv_new_source_space(nsource)};
  if (!s)
    return nullptr;
  s->type = VESKV_SPACE_DISCRETE;
  s->coord_frame = frame;
  for (int k = 0; k < nsource; ++k) {
    const float* p = pos + 3 * static_cast<std::ptrdiff_t>(k);
    s->inuse[k] = 1;
    s->vertno[k] = k;
    for (int c = 0; c < 3; ++c)
      s->rr[k][c] = static_cast<float>(p[c] * scale);
    if (!ori) {
      s->nn[k][0] = s->nn[k][1] = 0;
      s->nn[k][2] = 1;
    } else {
      const float* o = ori + 3 * static_cast<std::ptrdiff_t>(k);
      const float len = std::sqrt(o[0] * o[0] + o[1] * o[1] + o[2] * o[2]);
      if (len == 0) {
        err_set_error("One of the sources has zero length normal.");
        return nullptr;
      }
      for (int c = 0; c < 3; ++c)
        s->nn[k][c] = o[c] / len;
    }
    s->nuse++;
  }
  return s;
}

// The words are read in a second pass from the start, which a pipe or a
// terminal cannot rewind to: such input is kept in `keep` and read from
// there. Null with the pending error after a read failure.
OwnedFile rereadable(OwnedFile in, const char* name, std::string& keep) {
  if (std::fseek(in.get(), 0, SEEK_CUR) == 0)
    return in;
  char chunk[1 << 16];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, in.get())) > 0)
    keep.append(chunk, n);
  if (std::ferror(in.get())) {
    err_set_file_error(name);
    return nullptr;
  }
  OwnedFile copy{fmemopen(keep.data(), keep.size(), "r")};
  if (!copy)
    err_set_file_error(name);
  return copy;
}

} // namespace

int kiv_position_value(const char* word, float* value) {
  // nan, inf and values beyond the float range would make sources
  // nowhere.
  if (!to_float(word, value) || !std::isfinite(*value)) {
    err_printf_set_error("Bad number : %s", word);
    return -1;
  }
  return 0;
}

int kiv_read_position_file(const char* posname, int pos_mm, kivPositionArrays* out) {
  // Declared first so that it outlives `in`, which may read from its buffer.
  std::string kept;
  OwnedFile in{std::fopen(posname, "r")};
  if (!in) {
    err_set_file_error(posname);
    return -1;
  }
  in = rereadable(std::move(in), posname, kept);
  if (!in)
    return -1;
  const int per_source = values_per_source(in.get());
  if (per_source < 0)
    return -1;
  const char* unit = pos_mm ? "millimeters" : "meters";
  if (per_source == 3)
    err_report(ERR_INFO, "Positions only (in %s)\n", unit);
  else
    err_report(ERR_INFO, "Positions (in %s) and orientations\n", unit);
  std::vector<float> values;
  if (read_values(in.get(), posname, values) != 0)
    return -1;
  if (values.size() % static_cast<std::size_t>(per_source) != 0) {
    err_printf_set_error("Incorrect number of values in %s", posname);
    return -1;
  }
  const int n = static_cast<int>(values.size() / per_source);
  err_report(ERR_INFO, "%d sources\n", n);
  out->n = n;
  out->positions.resize(3 * static_cast<std::size_t>(n));
  out->orientations.assign(per_source == 6 ? 3 * static_cast<std::size_t>(n) : 0, 0.0f);
  for (std::size_t k = 0; k < static_cast<std::size_t>(n); ++k)
    for (std::size_t c = 0; c < 3; ++c) {
      out->positions[3 * k + c] = values[per_source * k + c];
      if (per_source == 6)
        out->orientations[3 * k + c] = values[per_source * k + 3 + c];
    }
  return 0;
}

kivSourceSpace* make_discrete_from_arrays(const float* positions, const float* orientations, int n,
                                          int pos_mm, int pos_head) {
  if (n <= 0 || !positions) {
    err_set_error("No source positions given");
    return nullptr;
  }
  return make_space(positions, orientations, n, pos_mm ? 1.0 / kMmPerM : 1.0,
                    pos_head ? VESKV_COORD_HEAD : VESKV_COORD_MRI)
      .release();
}

kivSourceSpace* make_discrete_source_space(const char* posname, int pos_mm, int pos_head) {
  kivPositionArrays read;
  if (kiv_read_position_file(posname, pos_mm, &read) != 0)
    return nullptr;
  return make_discrete_from_arrays(read.positions.data(),
                                   read.orientations.empty() ? nullptr : read.orientations.data(),
                                   read.n, pos_mm, pos_head);
}
