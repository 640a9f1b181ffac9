// A grid restricted to segmentation labels: the labels a run chooses, read
// with their segmentation, and the step that keeps the grid points whose
// voxel holds one of them.
#pragma once

#include <string>
#include <vector>

#include "base/owned.h"
#include "kiv/io/segmentation.h"
#include "kiv/space/source_space.h"

/// One chosen label: its number, its name (the table's, or the number as
/// text without one) and its colour.
struct GridLabel {
  int id = 0;
  std::string name;
  int rgba[4] = {0, 0, 0, 255};
};

/// The chosen labels, in the order they were asked for, and the
/// segmentation that places them.
struct GridLabels {
  Owned<kivSegmentation, kiv_free_segmentation> seg;
  std::vector<GridLabel> chosen;
};

/// Reads the segmentation `segname` and the label table `lutname` (may be
/// null: numbers only), and chooses the labels of `list` (comma-separated
/// numbers or names). Refuses an empty list, an entry that is neither a
/// number nor a name of the table, label 0 (it marks the points without a
/// label), a label chosen twice, and a label that no voxel holds; the last
/// messages list the labels the volume holds. 0 or -1.
int read_grid_labels(const char* segname, const char* list, const char* lutname, GridLabels* out);

/// Keeps in use only the points in use whose voxel holds a chosen label,
/// and gives the record its labels: each point in use its label, every
/// other point 0, and the table of the chosen labels. Reports per label
/// the points it kept; a label that keeps none is a warning. 0 or -1.
int label_grid_points(kivSourceSpace* s, const GridLabels& labels);

/// The box in surface RAS (metres) of the chosen labels' voxels. 0 or -1.
int grid_labels_box(const GridLabels& labels, double lo[3], double hi[3]);
