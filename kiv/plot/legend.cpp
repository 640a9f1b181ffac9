// Label colours: a point's entry found through its label number, one map
// lookup a point, so that a grid of millions of points is coloured at once.
#include "kiv/plot/legend.h"

#include <cstddef>
#include <unordered_map>

namespace {

// A null inuse array means every point is in use.
bool in_use(const kivSourceSpace& s, int k) { return !s.inuse || s.inuse[k] != 0; }

Rgb colour_of(const kivLabel& l) {
  // Each channel is clamped to 0 to 255 and alpha is ignored.
  auto byte = [](int v) { return static_cast<unsigned char>(v < 0 ? 0 : v > 255 ? 255 : v); };
  return {byte(l.rgba[0]), byte(l.rgba[1]), byte(l.rgba[2])};
}

// The first table entry of each label number.
std::unordered_map<int, int> table_rows(const kivSourceSpace& s) {
  std::unordered_map<int, int> rows;
  for (int t = 0; t < s.nlabel && s.label_table; ++t)
    rows.emplace(s.label_table[t].id, t);
  return rows;
}

} // namespace

std::vector<LegendEntry> legend_entries(const kivSourceSpace& s) {
  std::vector<LegendEntry> legend;
  if (!s.labels)
    return legend;
  const std::unordered_map<int, int> rows = table_rows(s);
  std::vector<char> used(static_cast<std::size_t>(s.nlabel > 0 ? s.nlabel : 0), 0);
  bool unlabelled = false;
  for (int k = 0; k < s.np; ++k) {
    if (!in_use(s, k))
      continue;
    const auto row = rows.find(s.labels[k]);
    // Label 0 counts as unlabelled even when the table lists id 0.
    if (s.labels[k] == 0 || row == rows.end())
      unlabelled = true;
    else
      used[static_cast<std::size_t>(row->second)] = 1;
  }
  // label_table is read only for rows marked used, and marks exist only when the table had rows.
  for (int t = 0; t < s.nlabel; ++t)
    if (used[static_cast<std::size_t>(t)])
      legend.push_back({s.label_table[t].id, s.label_table[t].name, colour_of(s.label_table[t])});
  if (unlabelled)
    legend.push_back({0, nullptr, kInUseColour});
  return legend;
}

std::vector<int> legend_index(const kivSourceSpace& s, const std::vector<LegendEntry>& legend) {
  std::unordered_map<int, int> entry;
  int unlabelled = -1;
  // Maps each named entry's id to its position; unlabelled stays -1 when the legend has no such
  // entry.
  for (std::size_t e = 0; e < legend.size(); ++e) {
    if (legend[e].name)
      entry.emplace(legend[e].id, static_cast<int>(e));
    else
      unlabelled = static_cast<int>(e);
  }
  std::vector<int> index(static_cast<std::size_t>(s.np), -1);
  for (int k = 0; k < s.np; ++k) {
    if (!in_use(s, k))
      continue;
    const auto e = s.labels ? entry.find(s.labels[k]) : entry.end();
    index[static_cast<std::size_t>(k)] =
        e != entry.end() && s.labels[k] != 0 ? e->second : unlabelled;
  }
  return index;
}
