\name{selinv_entries}
\alias{selinv_entries}
\title{Entries of the inverse at chosen pairs}
\description{
  Entries of the inverse (covariances, for a precision matrix) at chosen
  (row, column) pairs in the matrix's own ordering, read from the selected
  inverse.
}
\usage{
selinv_entries(x, i, j, factor = FALSE, ...)
}
\arguments{
  \item{x}{a \code{"selinv"} object from \code{\link{selinv}}, or anything that
    \code{selinv} accepts.}
  \item{i, j}{rows and columns of the wanted entries, 1-based, of equal length:
    whole numbers or names from the matrix's dimnames. With \code{j} missing,
    \code{i} is a two-column matrix of (row, column) pairs, as in
    \code{S[cbind(i, j)]}.}
  \item{factor}{\code{TRUE} when \code{x} is a triangular Cholesky factor,
    as in \code{\link{selinv}}.}
  \item{\dots}{not used: any further argument is refused by name. Options
    of the factorization (\code{perm}, \code{super}) go to
    \code{\link{selinv}}, whose result this function takes.}
}
\details{
  Pairs \code{(i, j)} and \code{(j, i)} give the same value. Only pairs that
  lie on the pattern of the Cholesky factor (in the factor's ordering) are
  known; any other pair is refused, never answered with a zero, by an error
  of class \code{"quorvane_argument_error"} that counts the pairs and shows
  how to add them: \code{selinv(Q, pattern = cbind(i, j))} makes them part
  of the factor's pattern. Every diagonal pair, and every pair where the
  matrix itself has a non-zero entry, is on the pattern.
}
\value{A numeric vector with one entry per pair.}
\seealso{\code{\link{selinv}}, \code{\link{marginal_variances}},
  \code{\link{selinv_matrix}}}
\examples{
library(Matrix)
Q <- forceSymmetric(bandSparse(6, k = 0:1,
                               diagonals = list(rep(3, 6), rep(-1, 5))),
                    uplo = "U")
s <- selinv(Q)
selinv_entries(s, c(1, 2, 3), c(2, 1, 3))
solve(as.matrix(Q))[cbind(c(1, 2, 3), c(2, 1, 3))]
selinv_entries(s, cbind(c(4, 5), c(5, 6)))
}
\keyword{array}
