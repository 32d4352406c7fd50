\name{Quorvane-package}
\alias{Quorvane-package}
\alias{Quorvane}
\docType{package}
\title{Bit-reproducible selected inversion of sparse Cholesky factors}
\description{
  Computes the entries of the inverse of a sparse symmetric positive-definite
  matrix on the pattern of its Cholesky factor (the selected inverse), with
  every sum accumulated in extended precision so that results are reproducible
  bit for bit.
}
\seealso{\code{\link{selinv}} (the entry point), \code{\link{marginal_variances}},
  \code{\link{selinv_matrix}}, \code{\link{selinv_entries}},
  \code{\link{local_contractions}}, \code{\link{selinv_caps}}}
