// A source-space record copied whole, for callers that edit a space while
// its original stays as it was (a restricted copy, an object duplicated in
// Python).
#pragma once

#include "kiv/space/source_space.h"

/// A deep copy of `s`: every array, row, matrix, transformation, string,
/// label and tag group of its own, laid out as in `s` (neighbour rows in
/// one block stay in one block, with the rows that shared a row sharing
/// one again; triangles and nearest-point records point into the copy).
/// The user data is not the library's to copy: the copy has none. Null
/// with the pending error when memory runs out (nothing is left behind).
kivSourceSpace* kiv_copy_source_space(const kivSourceSpace* s);
