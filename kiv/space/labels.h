// A label of a segmentation: its number, name and colour. Label tables read
// from text and the labels a source space keeps share this one record.
#pragma once

/// One label; name malloc'ed, owned by whatever holds the label.
struct kivLabel {
  int id;
  char* name;
  int rgba[4]; // 0..255
};

/// Frees each label's name, then the array (both may be null; a name
/// never set must be null).
void kiv_free_labels(kivLabel* labels, int n);
