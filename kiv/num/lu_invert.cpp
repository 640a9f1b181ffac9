// In-place inversion of a square float matrix through LAPACK's LU routines.
#include <cstdio>
#include <vector>

#include "err/errors.h"
#include "kiv/num/transforms.h"

extern "C" {
void sgetrf_(const int* m, const int* n, float* a, const int* lda, int* ipiv, int* info);
void sgetri_(const int* n, float* a, const int* lda, const int* ipiv, float* work, const int* lwork,
             int* info);
}

namespace {
constexpr int kQuietDim = 100;
}

float** kiv_lu_invert(float** mat, int dim) {
  std::vector<int> pivots(static_cast<std::size_t>(dim > 0 ? dim : 1));
  if (dim > kQuietDim)
    err_report(ERR_INFO, "\t\tLU factorization...\n");
  int info = 0;
  // LAPACK sees the row-major block as its transpose; the inverse of the
  // transpose is the transpose of the inverse, so no transposition is needed.
  sgetrf_(&dim, &dim, mat[0], &dim, pivots.data(), &info);
  if (info != 0) {
    err_set_error("dgetrf failed in lu_invert");
    return nullptr;
  }
  const int lwork = 64 * dim;
  std::vector<float> work(static_cast<std::size_t>(lwork > 0 ? lwork : 1));
  if (dim > kQuietDim)
    err_report(ERR_INFO, "\t\tCompute inverse...\n");
  sgetri_(&dim, mat[0], &dim, pivots.data(), work.data(), &lwork, &info);
  if (info != 0) {
    err_set_error("dgetri failed in lu_invert");
    return nullptr;
  }
  return mat;
}
