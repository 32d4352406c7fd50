\name{marginal_variances}
\alias{marginal_variances}
\title{Marginal variances: the diagonal of the inverse}
\description{
  The diagonal of the inverse of a sparse symmetric positive-definite matrix,
  in the matrix's own ordering: for a Gaussian Markov random field with
  precision \eqn{Q}, the marginal variances.
}
\usage{
marginal_variances(x, factor = FALSE, ...)
}
\arguments{
  \item{x}{a \code{"selinv"} object from \code{\link{selinv}}, or anything that
    \code{selinv} accepts (a matrix or a factor), which is then passed to it.}
  \item{factor}{\code{TRUE} when \code{x} is a triangular Cholesky factor,
    as in \code{\link{selinv}}.}
  \item{\dots}{not used: any further argument is refused by name. Options
    of the factorization (\code{perm}, \code{super}) go to
    \code{\link{selinv}}, whose result this function takes.}
}
\value{
  A numeric vector of length \eqn{n}, named by the matrix's dimnames when it
  has any.
}
\seealso{\code{\link{selinv}}, \code{\link{selinv_entries}}}
\examples{
library(Matrix)
Q <- forceSymmetric(Matrix(c(4, 1, 0,
                             1, 4, 1,
                             0, 1, 4), 3, 3, sparse = TRUE,
                           dimnames = list(c("a", "b", "c"), c("a", "b", "c"))))
marginal_variances(Q)
diag(solve(as.matrix(Q)))
}
\keyword{array}
