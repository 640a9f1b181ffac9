// Dense row-pointer matrices: row i of an nr x nc matrix is
// m[i] = m[0] + i * nc, all rows in one block. The tagged-file library's
// matrices have the same layout, so either library's release fits both.
#pragma once

/// Float matrix nr x nc, contents unset. Never null: ends the program
/// (status 1) when memory runs out.
float** kiv_cmatrix(int nr, int nc);
/// Integer matrix nr x nc, as kiv_cmatrix.
int** kiv_imatrix(int nr, int nc);
/// Release the block and the row pointers; null is ignored.
void kiv_free_cmatrix(float** m);
void kiv_free_icmatrix(int** m);

/// Prints "Failed to allocate memory for a <nr> x <nc> matrix" and "Cannot
/// continue. Sorry." (reported as warnings) and ends the program with status 1: running
/// out of memory for a matrix or record is fatal by design.
[[noreturn]] void kiv_matrix_out_of_memory(int nr, int nc);
