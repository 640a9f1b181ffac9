// The colours of a labelled source space in its picture: each point in use
// takes the colour of its label from the space's label table, and a legend
// under the panels names what each colour stands for.
#pragma once

#include <vector>

#include "kiv/plot/colours.h"
#include "kiv/space/source_space.h"

/// One colour of the legend: a label of the table, or the points in use
/// that carry none of them (label 0, or a number the table lacks).
struct LegendEntry {
  int id;           // the label's number; 0 for the unlabelled entry
  const char* name; // the table's name (not owned); null for the unlabelled entry
  Rgb colour;
};

/// The legend of `s`: the labels of its table that some point in use
/// carries, in table order, then the unlabelled entry (in the colour of
/// unlabelled points in use) when some point in use carries no label of
/// the table. Empty for a space without labels. The table's alpha is not
/// used: tables commonly write 0 for an opaque colour.
std::vector<LegendEntry> legend_entries(const kivSourceSpace& s);

/// For each point of `s`, the number of its entry in `legend`, -1 for a
/// point not in use.
std::vector<int> legend_index(const kivSourceSpace& s, const std::vector<LegendEntry>& legend);
