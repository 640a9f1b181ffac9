// Dense row-pointer matrices.
#include "kiv/num/matrix.h"

#include <cstdlib>

#include "err/errors.h"
#include "vesk/vesk.h"

namespace {

template <class T> T** alloc_matrix(int nr, int nc) {
  const std::size_t rows = nr > 0 ? static_cast<std::size_t>(nr) : 0;
  const std::size_t cols = nc > 0 ? static_cast<std::size_t>(nc) : 0;
  // One row pointer at least, so that m[0] names the block even for 0 rows.
  auto** m = static_cast<T**>(std::malloc((rows ? rows : 1) * sizeof(T*)));
  if (!m) {
    err_printf_set_memory_error("Failed to allocate memory pointers for a %d x %d matrix", nr, nc);
    return nullptr;
  }
  const std::size_t n = rows * cols;
  auto* blk = static_cast<T*>(std::malloc((n ? n : 1) * sizeof(T)));
  if (!blk) {
    std::free(m);
    kiv_matrix_out_of_memory(nr, nc);
    return nullptr;
  }
  m[0] = blk;
  for (std::size_t i = 1; i < rows; ++i)
    m[i] = blk + i * cols;
  return m;
}

} // namespace

float** kiv_cmatrix(int nr, int nc) { return alloc_matrix<float>(nr, nc); }
int** kiv_imatrix(int nr, int nc) { return alloc_matrix<int>(nr, nc); }
void kiv_free_cmatrix(float** m) { vesk_free_float_matrix(m); }
void kiv_free_icmatrix(int** m) { vesk_free_int_matrix(m); }

void kiv_matrix_out_of_memory(int nr, int nc) {
  err_printf_set_memory_error("Failed to allocate memory for a %d x %d matrix", nr, nc);
}
