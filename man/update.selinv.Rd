\name{update.selinv}
\alias{update.selinv}
\title{Recompute a selected inverse at new parameter values}
\description{
  Recomputes a \code{"selinv"} object for the matrix at new parameter
  values, with the same pattern: the fill-reducing ordering and the symbolic
  analysis of the first factorization are reused, and only the numeric
  factorization and the selected inverse are redone. This is the step of an
  optimiser loop over the parameters \eqn{\theta}{theta} of a precision
  \eqn{Q(\theta)}{Q(theta)}.
}
\usage{
\method{update}{selinv}(object, x, ...)
}
\arguments{
  \item{object}{a \code{"selinv"} object that \code{\link{selinv}} built from a
    matrix (not from a factor).}
  \item{x}{the matrix at the new parameter values: the same size as the one
    \code{object} was built from, and no non-zero entry outside its pattern
    (plus the positions added with \code{pattern}); entries that were
    non-zero may be zero now. Accepted in every form that
    \code{\link{selinv}} accepts for a matrix, and never changed.}
  \item{\dots}{not used: any further argument is refused by name.}
}
\details{
  The object keeps the \code{\link[Matrix:CHMfactor-class]{CHMfactor}} of its first
  factorization; \code{update} refactors with \pkg{Matrix}'s
  \code{update(F, x)}, which returns a new factor and leaves the stored one,
  and so \code{object}, as they were. The new matrix is laid onto the
  pattern that was first analysed (explicit zeros where it has no entry), so
  the factor keeps its pattern and every position added with
  \code{pattern} stays available. The options \code{perm} and \code{super}
  are those of the first call, and the result is checked like a first
  factorization (a matrix that is not positive definite, or singular to
  working precision, is refused with the same classed errors). An object
  with constraints keeps its pinned coordinates and refactors the block of
  the others, so the new matrix is checked the same way, and a new matrix
  whose null space its constraints no longer remove is refused.

  Refused, with a message saying why: an object built from a factor (its
  pattern was fixed when it was factored, and the object does not hold the
  matrix: call \pkg{Matrix}'s \code{update()} on the factor and pass the
  result to \code{selinv}); a matrix of another size; a matrix with non-zero
  entries outside the analysed pattern (call \code{selinv} on it, with
  \code{pattern} for the new positions); a factor or a \code{"selinv"}
  object in place of the matrix; dimnames that differ from the object's.
  An unnamed matrix keeps the object's names.

  The object keeps its factorization, supernodal or simplicial (with the
  default \code{super = NA}, the one chosen for the first matrix), and its
  ordering, a \code{perm} vector included. A supernodal object's result is
  the same, bit for bit, as a fresh \code{selinv(x, perm, super = TRUE)}.
  \acronym{CHOLMOD}'s simplicial refactorization takes another arithmetic
  path than its first factorization, so a simplicial object's result agrees
  with a fresh call to rounding (a few units in the last place), and is
  itself reproducible bit for bit. A matrix that is not positive definite
  is refused with the class \code{"quorvane_not_positive_definite_error"},
  and the object is left as it was.
}
\value{
  A new \code{"selinv"} object, as \code{\link{selinv}} returns it.
}
\seealso{\code{\link{selinv}}, \code{\link{trace_product}}}
\examples{
library(Matrix)
data(USCounties, package = "Matrix")
W <- USCounties[rowSums(USCounties) > 0, rowSums(USCounties) > 0]
D <- Diagonal(x = rowSums(W))
Q_at <- function(tau, rho) tau * (D - rho * W)

## Score of log det Q(tau, rho) in rho along a few optimiser steps: the
## ordering and symbolic analysis are computed once.
s <- selinv(Q_at(1, 0.5))
for (rho in c(0.6, 0.7, 0.8, 0.9)) {
  s <- update(s, Q_at(1, rho))
  cat(sprintf("rho = \%.1f: d log det Q / d rho = \%.3f\n", rho, trace_product(s, -W)))
}
all.equal(marginal_variances(s), marginal_variances(Q_at(1, 0.9)))
}
\keyword{array}
