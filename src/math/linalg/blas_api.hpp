// The one door to BLAS and LAPACK: OpenBLAS as scientific Python ships it (the
// scipy-openblas32 wheel), whose symbols all carry the prefix "scipy_". Code calls the usual
// names in veskar::linalg::blas (blas::cblas_sgemm, blas::LAPACKE_dpotrf, ...); the mapping to the
// prefixed symbols lives here alone, so another build of OpenBLAS changes this file only.
// Integers are 32-bit (blasint, lapack_int). Enums and layout macros (CblasRowMajor,
// LAPACK_ROW_MAJOR) keep their usual names.
#pragma once

#include <cblas.h>
#include <lapacke.h>

namespace veskar::linalg::blas {

#define VESKAR_BLAS_MAP(name) inline constexpr auto& name = ::scipy_##name;

// OpenBLAS's own controls.
VESKAR_BLAS_MAP(openblas_set_num_threads)
VESKAR_BLAS_MAP(openblas_get_num_threads)
VESKAR_BLAS_MAP(openblas_get_corename)
VESKAR_BLAS_MAP(openblas_get_config)

// Level 1-3, single and double precision.
VESKAR_BLAS_MAP(cblas_sdot)
VESKAR_BLAS_MAP(cblas_ddot)
VESKAR_BLAS_MAP(cblas_saxpy)
VESKAR_BLAS_MAP(cblas_daxpy)
VESKAR_BLAS_MAP(cblas_sscal)
VESKAR_BLAS_MAP(cblas_dscal)
VESKAR_BLAS_MAP(cblas_snrm2)
VESKAR_BLAS_MAP(cblas_dnrm2)
VESKAR_BLAS_MAP(cblas_sgemv)
VESKAR_BLAS_MAP(cblas_dgemv)
VESKAR_BLAS_MAP(cblas_dsymv)
VESKAR_BLAS_MAP(cblas_dger)
VESKAR_BLAS_MAP(cblas_dtrsv)
VESKAR_BLAS_MAP(cblas_sgemm)
VESKAR_BLAS_MAP(cblas_dgemm)
VESKAR_BLAS_MAP(cblas_ssyrk)
VESKAR_BLAS_MAP(cblas_dsyrk)
VESKAR_BLAS_MAP(cblas_dsymm)
VESKAR_BLAS_MAP(cblas_strsm)
VESKAR_BLAS_MAP(cblas_dtrsm)
VESKAR_BLAS_MAP(cblas_dtrmm)

// LAPACK through LAPACKE: Cholesky, LU, QR, symmetric eigendecomposition, SVD.
VESKAR_BLAS_MAP(LAPACKE_spotrf)
VESKAR_BLAS_MAP(LAPACKE_dpotrf)
VESKAR_BLAS_MAP(LAPACKE_dpotrs)
VESKAR_BLAS_MAP(LAPACKE_dpotri)
VESKAR_BLAS_MAP(LAPACKE_dpotrf_work)
VESKAR_BLAS_MAP(LAPACKE_dpotrs_work)
VESKAR_BLAS_MAP(LAPACKE_dpotri_work)
VESKAR_BLAS_MAP(LAPACKE_dgetrf)
VESKAR_BLAS_MAP(LAPACKE_dgetrs)
VESKAR_BLAS_MAP(LAPACKE_dgeqrf)
VESKAR_BLAS_MAP(LAPACKE_dorgqr)
VESKAR_BLAS_MAP(LAPACKE_sgeqrf)
VESKAR_BLAS_MAP(LAPACKE_sorgqr)
VESKAR_BLAS_MAP(LAPACKE_dsyevd)
VESKAR_BLAS_MAP(LAPACKE_dsyevr)
VESKAR_BLAS_MAP(LAPACKE_ssyevd)
VESKAR_BLAS_MAP(LAPACKE_dgesdd)
VESKAR_BLAS_MAP(LAPACKE_dgesvd)
VESKAR_BLAS_MAP(LAPACKE_sgesdd)
VESKAR_BLAS_MAP(LAPACKE_sgesvd)

#undef VESKAR_BLAS_MAP

}  // namespace veskar::linalg::blas
