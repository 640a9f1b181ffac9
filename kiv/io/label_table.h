// A label table: the names and colours of the numbers that a segmentation
// volume holds, as text, one label per line:
//
//   # anything after a '#' is a comment; blank lines are skipped
//   id  name  r  g  b  a
//   17  Left-Hippocampus  220 216 20 0
//
// Fields are separated by blanks or tabs. id is a 32-bit integer, the name
// any run of characters without blanks, ',' or '#' that is not itself an
// integer (so that a list of labels can mix names and numbers), and r, g, b,
// a are integers from 0 to 255. Numbers and names are each given once.
#pragma once

#include "kiv/space/labels.h"

/// Labels in the order of the file.
struct kivLabelTable {
  char* filename; // as given to the reader
  int nlabel;
  kivLabel* labels; // nlabel, malloc'ed
};

/// Reads a label table. Null with the pending error set when the file
/// cannot be read, a line is malformed (the message names the file and the
/// line), or the file holds no label. Release with kiv_free_label_table.
kivLabelTable* kiv_read_label_table(const char* filename);

/// The same from text in memory (len bytes); `filename` names it in
/// messages.
kivLabelTable* kiv_parse_label_table(const char* text, long long len, const char* filename);

/// Releases the table and everything it owns; null is ignored.
void kiv_free_label_table(kivLabelTable* table);

/// The label of that name (exact, case-sensitive match) or that number;
/// null when the table (or null table) has none. The result points into the
/// table.
const kivLabel* kiv_label_by_name(const kivLabelTable* table, const char* name);
const kivLabel* kiv_label_by_number(const kivLabelTable* table, int id);
