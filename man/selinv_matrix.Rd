\name{selinv_matrix}
\alias{selinv_matrix}
\title{The selected inverse as a sparse symmetric matrix}
\description{
  Returns the selected inverse as a \code{\link[Matrix:dsCMatrix-class]{dsCMatrix}}: the
  entries of the inverse on the pattern of the Cholesky factor, with every
  other entry a structural zero (not a zero of the inverse).
}
\usage{
selinv_matrix(x, ordering = c("original", "factor"), factor = FALSE, ...)
}
\arguments{
  \item{x}{a \code{"selinv"} object from \code{\link{selinv}}, or anything that
    \code{selinv} accepts.}
  \item{ordering}{\code{"original"} (the default) for the rows and columns of
    the matrix that was inverted, or \code{"factor"} for the factor's
    fill-reducing ordering, in which the pattern is that of the factor itself.}
  \item{factor}{\code{TRUE} when \code{x} is a triangular Cholesky factor,
    as in \code{\link{selinv}}.}
  \item{\dots}{not used: any further argument is refused by name. Options
    of the factorization (\code{perm}, \code{super}) go to
    \code{\link{selinv}}, whose result this function takes.}
}
\value{
  A \code{\link[Matrix:dsCMatrix-class]{dsCMatrix}} storing its lower triangle, with the
  matrix's dimnames (permuted along with the rows for
  \code{ordering = "factor"}).
}
\seealso{\code{\link{selinv}}, \code{\link{selinv_entries}}}
\examples{
library(Matrix)
Q <- forceSymmetric(bandSparse(6, k = 0:1,
                               diagonals = list(rep(3, 6), rep(-1, 5))),
                    uplo = "U")
S <- selinv_matrix(Q)
S
## on the stored pattern it agrees with the dense inverse
V <- solve(as.matrix(Q))
ij <- which(as.matrix(S) != 0, arr.ind = TRUE)
all.equal(as.matrix(S)[ij], V[ij])
selinv_matrix(Q, ordering = "factor")
}
\keyword{array}
