\name{trace_product}
\alias{trace_product}
\title{Trace products tr(Sigma B): gradient terms of a log-determinant}
\description{
  \eqn{\mathrm{tr}(\Sigma B)}{tr(Sigma B)} for a sparse symmetric matrix
  \eqn{B}, with \eqn{\Sigma = Q^{-1}}{Sigma = Q^-1}, or one such trace for
  each matrix of a list. With \eqn{B = \partial Q / \partial\theta_k}{B = dQ/dtheta_k}
  these are the trace terms of the gradient of \eqn{\log\det Q(\theta)}{log det Q(theta)}:
  \deqn{\partial \log\det Q / \partial\theta_k = \mathrm{tr}(Q^{-1}\, \partial Q / \partial\theta_k).}{d log det Q / d theta_k = tr(Q^-1 dQ/dtheta_k).}
}
\usage{
trace_product(x, B, factor = FALSE, ...)
}
\arguments{
  \item{x}{a \code{"selinv"} object from \code{\link{selinv}}, or anything that
    \code{selinv} accepts (a matrix or a factor), which is then passed to it.}
  \item{B}{a symmetric \eqn{n \times n}{n x n} numeric matrix (a
    \code{\link[Matrix:dsCMatrix-class]{dsCMatrix}} with either triangle stored, a symmetric
    \code{\link[Matrix:dgCMatrix-class]{dgCMatrix}}, a diagonal or a base matrix), or a list of
    them. Its non-zero entries must lie on the pattern of the factor, which
    always holds the pattern of the factored matrix itself, so every
    derivative of \eqn{Q(\theta)}{Q(theta)} qualifies; for other positions, see
    the \code{pattern} argument of \code{\link{selinv}}. Dimnames, if any,
    must be the matrix's own, in its order.}
  \item{factor}{\code{TRUE} when \code{x} is a triangular Cholesky factor,
    as in \code{\link{selinv}}.}
  \item{\dots}{not used: any further argument is refused by name. Options
    of the factorization go to \code{\link{selinv}}.}
}
\details{
  Each \eqn{B} costs one pass of lookups in the selected inverse over the
  non-zero entries of its lower triangle, an off-diagonal entry standing
  for itself and its mirror image: \eqn{\mathrm{tr}(\Sigma B) =
  \sum_k B_{kk}\Sigma_{kk} + 2\sum_{i > j} B_{ij}\Sigma_{ij}}{tr(Sigma B) =
  sum_k B_kk Sigma_kk + 2 sum_{i > j} B_ij Sigma_ij}. No solve is made.

  A \code{B} with non-zero entries off the factor's pattern is refused, with
  the number of such entries in its lower triangle; so are matrices of
  another size, non-symmetric ones (a triangle alone is refused too: pass
  \code{forceSymmetric(B)}) and non-finite values.

  Under constraints, a \code{B} that lies largely along the constraints'
  row space (\eqn{B = aa'} with \eqn{a} along a constraint row, say) makes
  the two terms of the constrained covariance cancel: the trace is refused
  (class \code{"quorvane_accuracy_error"}) when the estimated error passes
  \eqn{10^{-6}} of the result. Its part along the row space does not change
  the trace; unlike a combination's row it cannot be removed without
  filling \code{B} in, so remove it yourself, or pass the rows of a
  low-rank \code{B} to \code{\link{combination_variances}}, which removes it
  exactly.
}
\value{
  A number for a single \code{B}; for a list, a numeric vector with one trace
  per matrix, named by the list's names.
}
\seealso{\code{\link{selinv}}, \code{\link{combination_variances}},
  \code{\link{local_contractions}}}
\examples{
library(Matrix)
## A proper CAR model on the US counties: Q = tau (D - rho W)
data(USCounties, package = "Matrix")
W <- USCounties[rowSums(USCounties) > 0, rowSums(USCounties) > 0]
D <- Diagonal(x = rowSums(W))
Q_at <- function(tau, rho) tau * (D - rho * W)
tau <- 2; rho <- 0.9
s <- selinv(Q_at(tau, rho))

## Gradient of the Gaussian log density of a field x,
##   log p(x) = 1/2 log det Q - 1/2 x'Q x + const,
## with respect to (tau, rho): 1/2 tr(Sigma dQ) - 1/2 x' dQ x.
dQ <- list(tau = D - rho * W, rho = -tau * W)
set.seed(1)
x <- as.vector(solve(chol(Q_at(tau, rho)), rnorm(nrow(W))))  # a draw from the model
0.5 * trace_product(s, dQ) -
  0.5 * sapply(dQ, function(B) as.numeric(crossprod(x, B \%*\% x)))

## tr(Sigma dQ/dtau) = n / tau, as log det(tau Q0) = n log tau + log det Q0
trace_product(s, dQ$tau) - nrow(W) / tau
}
\keyword{array}
