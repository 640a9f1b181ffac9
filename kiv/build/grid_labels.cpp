// Choosing segmentation labels for a grid and keeping the points that lie
// in them.
#include "kiv/build/grid_labels.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "err/errors.h"
#include "kiv/io/label_table.h"
#include "kiv/misc.h"

namespace {

using Table = Owned<kivLabelTable, kiv_free_label_table>;

// Colours for labels that no table names, given in the order of the list.
constexpr int kPalette[][3] = {{230, 25, 75},  {60, 180, 75},  {0, 130, 200},  {245, 130, 48},
                               {145, 30, 180}, {70, 240, 240}, {240, 50, 230}, {210, 245, 60},
                               {0, 128, 128},  {170, 110, 40}, {128, 0, 0},    {0, 0, 128}};

// Only spaces and tabs are removed, so "17 , 53" yields "17" and "53".
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// A whole 32-bit integer, optionally signed, and nothing else.
bool label_number(std::string_view s, int* v) {
  // Anything longer than 12 characters cannot be a 32-bit value written plainly, so it is rejected
  // before conversion; the range is checked after.
  if (s.empty() || s.size() > 12)
    return false;
  const std::string text(s);
  char* end = nullptr;
  errno = 0;
  const long long n = std::strtoll(text.c_str(), &end, 10);
  // The character check rejects leading blanks and letters, which `strtoll` would otherwise skip
  // or stop at; "+-5" converts nothing and fails on `end`.
  const bool digits = text.find_first_not_of("+-0123456789") == std::string::npos;
  if (!digits || errno != 0 || *end != '\0' || end == text.c_str() || n < INT_MIN || n > INT_MAX)
    return false;
  *v = static_cast<int>(n);
  return true;
}

// What the volume holds, for the messages that refuse a choice:
// "0 (Unknown), 17 (Left-Hippocampus), 99".
std::string held_labels(const kivSegmentation& seg, const kivLabelTable* table) {
  std::string held;
  for (int j = 0; j < seg.npresent; ++j) {
    held += (j ? ", " : "") + std::to_string(seg.present[j]);
    if (const kivLabel* l = kiv_label_by_number(table, seg.present[j]))
      held += std::string(" (") + l->name + ")";
  }
  return held;
}

// An entry is taken as a number first, with a table name if one exists, and only otherwise as a
// name looked up in the table; a number unknown to the table is still accepted, without a name.
int choose(std::string_view entry, const kivSegmentation& seg, const kivLabelTable* table,
           GridLabels* out) {
  GridLabel g;
  const std::string text(entry);
  if (label_number(entry, &g.id)) {
    if (const kivLabel* l = kiv_label_by_number(table, g.id))
      g.name = l->name;
  } else if (const kivLabel* l = kiv_label_by_name(table, text.c_str())) {
    g.id = l->id;
    g.name = l->name;
  } else if (table) {
    err_printf_set_error("The label table %s names no label \"%s\"; the labels the segmentation "
                         "%s holds are: %s.",
                         table->filename, text.c_str(), seg.filename,
                         held_labels(seg, table).c_str());
    return -1;
  } else {
    err_printf_set_error("The label \"%s\" is not a number; names need a label table (--lut). "
                         "The labels the segmentation %s holds are: %s.",
                         text.c_str(), seg.filename, held_labels(seg, table).c_str());
    return -1;
  }
  // Label 0 is refused even when it is reached through a name in the table.
  if (g.id == 0) {
    err_set_error("Label 0 cannot be chosen: it marks the points without a label.");
    return -1;
  }
  // A number and a name of the same label both resolve to one id, so giving both is refused as a
  // duplicate.
  for (const GridLabel& c : out->chosen)
    if (c.id == g.id) {
      err_printf_set_error("The label %d is chosen twice.", g.id);
      return -1;
    }
  if (!kiv_segmentation_has_label(&seg, g.id)) {
    err_printf_set_error("The segmentation %s holds no voxel of label %d%s%s%s; the labels it "
                         "holds are: %s.",
                         seg.filename, g.id, g.name.empty() ? "" : " (", g.name.c_str(),
                         g.name.empty() ? "" : ")", held_labels(seg, table).c_str());
    return -1;
  }
  if (const kivLabel* l = kiv_label_by_number(table, g.id)) {
    std::copy(l->rgba, l->rgba + 4, g.rgba);
  } else {
    // Unnamed labels take palette colours in the order they were chosen, wrapping after 12; the
    // thirteenth choice (size 12) gets kPalette[0] again.
    const std::size_t k = out->chosen.size() % std::size(kPalette);
    std::copy(kPalette[k], kPalette[k] + 3, g.rgba);
    // Setting the name to the number is what lets label_points tell an unnamed label apart.
    g.name = std::to_string(g.id);
  }
  out->chosen.push_back(std::move(g));
  return 0;
}

int choose_all(const char* list, const kivSegmentation& seg, const kivLabelTable* table,
               GridLabels* out) {
  const std::string_view all(list ? list : "");
  if (trimmed(all).empty()) {
    err_set_error("No labels were chosen (--labels).");
    return -1;
  }
  // Looping while `start <= size` makes a trailing comma produce an empty final entry: for "17,",
  // start becomes 3 and the empty substring is refused.
  for (std::size_t start = 0; start <= all.size();) {
    // `find` returns npos when no comma is left, and `min` clamps that to the end of the string.
    const std::size_t end = std::min(all.find(',', start), all.size());
    const std::string_view entry = trimmed(all.substr(start, end - start));
    if (entry.empty()) {
      err_printf_set_error("The label list \"%s\" has an empty entry.", list);
      return -1;
    }
    if (choose(entry, seg, table, out) != 0)
      return -1;
    start = end + 1;
  }
  return 0;
}

kivLabel* label_table_of(const GridLabels& labels) {
  const std::size_t n = labels.chosen.size();
  // At least one entry is allocated, so an empty choice still returns a non-null table.
  auto* table = static_cast<kivLabel*>(std::calloc(n > 0 ? n : 1, sizeof(kivLabel)));
  if (!table)
    return nullptr;
  for (std::size_t k = 0; k < n; ++k) {
    const GridLabel& g = labels.chosen[k];
    table[k].id = g.id;
    std::copy(g.rgba, g.rgba + 4, table[k].rgba);
    if (!(table[k].name = kiv_strdup(g.name.c_str()))) {
      // Entries not yet filled are still zeroed by `calloc`, so freeing all `n` entries covers a
      // partly built table.
      kiv_free_labels(table, static_cast<int>(n));
      return nullptr;
    }
  }
  return table;
}

int label_points(kivSourceSpace* s, const GridLabels& labels) {
  const kivSegmentation& seg = *labels.seg;
  const std::size_t n = labels.chosen.size();
  std::vector<long long> kept(n, 0);
  // Points that are dropped keep label 0 from `calloc`.
  Malloced<int> point_labels{static_cast<int*>(std::calloc(s->np > 0 ? s->np : 1, sizeof(int)))};
  // Each name is freed with the table on every way out, until the record takes it.
  const auto free_table = [n](kivLabel* t) { kiv_free_labels(t, static_cast<int>(n)); };
  std::unique_ptr<kivLabel, decltype(free_table)> table{label_table_of(labels), free_table};
  if (!point_labels || !table) {
    err_set_memory_error("Cannot allocate the labels of the source points.");
    return -1;
  }
  for (int k = 0; k < s->np; ++k) {
    // The cancel check runs at k = 0 and then every 65536 points.
    if ((k & 0xffff) == 0 && err_check_cancel() != 0)
      return -1;
    if (!s->inuse[k])
      continue;
    // Each point that is in use is looked up in the segmentation; if its voxel holds no chosen
    // label, the point is taken out of use and `nuse` is lowered.
    const int label = kiv_segmentation_label_at(&seg, s->rr[k], 0);
    std::size_t j = 0;
    while (j < n && labels.chosen[j].id != label)
      ++j;
    if (label != 0 && j < n) {
      point_labels.get()[k] = label;
      ++kept[j];
    } else {
      s->inuse[k] = 0;
      s->nuse--;
    }
  }
  for (std::size_t j = 0; j < n; ++j) {
    const GridLabel& g = labels.chosen[j];
    // A label without a table's name is named by its number alone.
    const std::string named = g.name == std::to_string(g.id) ? "" : " (" + g.name + ")";
    if (kept[j] > 0)
      err_report(ERR_INFO, "Label %d%s : %lld sources\n", g.id, named.c_str(), kept[j]);
    else
      err_report(ERR_WARNING, "Warning : label %d%s keeps no source point\n", g.id, named.c_str());
  }
  err_report(ERR_INFO, "%d sources remaining in the chosen labels.\n", s->nuse);
  // The old labels and table are freed only after every new allocation has succeeded, so a failure
  // leaves the record as it was.
  std::free(s->labels);
  kiv_free_labels(s->label_table, s->nlabel);
  s->labels = point_labels.release();
  s->label_table = table.release();
  s->nlabel = static_cast<int>(n);
  return 0;
}

} // namespace

int read_grid_labels(const char* segname, const char* list, const char* lutname,
                     GridLabels* out) try {
  Table table;
  // The label table is optional; without one, labels can be chosen only by number.
  if (lutname && !(table = Table{kiv_read_label_table(lutname)}))
    return -1;
  out->seg.reset(kiv_read_segmentation(segname));
  if (!out->seg)
    return -1;
  // Clearing `chosen` makes a reused `out` start fresh, so the duplicate check sees only this
  // list.
  out->chosen.clear();
  return choose_all(list, *out->seg, table.get(), out);
} catch (const std::bad_alloc&) {
  err_set_memory_error("Cannot allocate the list of chosen labels.");
  return -1;
}

int label_grid_points(kivSourceSpace* s, const GridLabels& labels) try {
  if (!labels.seg) {
    err_set_error("No segmentation to label the grid with.");
    return -1;
  }
  return label_points(s, labels);
} catch (const std::bad_alloc&) {
  err_set_memory_error("Cannot allocate the labels of the source points.");
  return -1;
}

// The box covers the chosen labels in the order they were chosen; any negative result from the
// segmentation becomes -1.
int grid_labels_box(const GridLabels& labels, double lo[3], double hi[3]) try {
  std::vector<int> ids;
  for (const GridLabel& g : labels.chosen)
    ids.push_back(g.id);
  return kiv_segmentation_label_box(labels.seg.get(), ids.data(), static_cast<int>(ids.size()), lo,
                                    hi) < 0
             ? -1
             : 0;
} catch (const std::bad_alloc&) {
  err_set_memory_error("Cannot allocate the list of chosen labels.");
  return -1;
}
