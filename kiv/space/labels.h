// A label of a segmentation: its number, name and colour. Label tables read
// from text and the labels a source space keeps share this one record.
#pragma once

/// One label; name malloc'ed, owned by whatever holds the label.
struct kivLabel {
  int id;
  char* name;
  int rgba[4]; // 0..255
};
