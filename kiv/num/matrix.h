// Dense row-pointer matrices: row i of an nr x nc matrix is
// m[i] = m[0] + i * nc, all rows in one block. The tagged-file library's
// matrices have the same layout, so either library's release fits both.
#pragma once

/// Float matrix nr x nc, contents unset. Null when memory runs out, with
/// the pending error (kind ERR_NO_MEMORY) "Failed to allocate memory
/// pointers for a <nr> x <nc> matrix" (no room for the row pointers) or
/// "Failed to allocate memory for a <nr> x <nc> matrix" (no room for the
/// block). A matrix of millions of rows is also null with "Interrupted."
/// when the cancel flag is raised while its rows are set up
/// (err_check_cancel).
float** kiv_cmatrix(int nr, int nc);
/// Integer matrix nr x nc, as kiv_cmatrix.
int** kiv_imatrix(int nr, int nc);
/// Release the block and the row pointers; null is ignored.
void kiv_free_cmatrix(float** m);
void kiv_free_icmatrix(int** m);

/// Sets the pending error that a matrix allocator sets when it has no room
/// for the block of an nr x nc matrix, for records and arrays that other
/// allocations of the same data fail to get.
void kiv_matrix_out_of_memory(int nr, int nc);
