\name{combination_variances}
\alias{combination_variances}
\title{Variances of linear combinations: diag(A Sigma A')}
\description{
  The variances of the linear combinations \eqn{A x} of a Gaussian vector
  \eqn{x} with covariance \eqn{\Sigma = Q^{-1}}{Sigma = Q^-1}: the diagonal of
  \eqn{A \Sigma A'}{A Sigma A'}, without forming it. Typical rows are a
  projector from the nodes of a mesh or lattice to observation locations (a
  few entries per row) and area aggregates (many entries per row).
}
\usage{
combination_variances(x, A, factor = FALSE, ...)
}
\arguments{
  \item{x}{a \code{"selinv"} object from \code{\link{selinv}}, or anything that
    \code{selinv} accepts (a matrix or a factor), which is then passed to it.}
  \item{A}{an \eqn{m \times n}{m x n} numeric matrix, sparse or dense (any
    \code{Matrix} or a base matrix), one row per combination. Column names,
    if any, must be the matrix's names, in its order.}
  \item{factor}{\code{TRUE} when \code{x} is a triangular Cholesky factor,
    as in \code{\link{selinv}}.}
  \item{\dots}{not used: any further argument is refused by name. Options
    of the factorization go to \code{\link{selinv}}.}
}
\details{
  Each row takes one of two routes, chosen row by row; with \eqn{k} the
  number of non-zero entries of the row and \eqn{|L|} the number of entries
  of the Cholesky factor:
  \describe{
    \item{entries}{when every pair of the row's coordinates lies on the
      factor's pattern, the variance is
      \eqn{\sum_e a_e^2 \Sigma_{ee} + 2\sum_{e < f} a_e a_f \Sigma_{ef}}{sum_e a_e^2 Sigma_ee + 2 sum_{e<f} a_e a_f Sigma_ef},
      read from the selected inverse: \eqn{k(k-1)/2} lookups (each a binary
      search in one column of the factor) and no solve. Pairs are listed in
      groups of at most \eqn{2^{20}}{2^20}.}
    \item{solves}{otherwise, \eqn{\Sigma a}{Sigma a} is computed by a forward
      and a backward triangular solve with the factor, about
      \eqn{2|L|} multiply-adds per row, whatever \eqn{k}. Rows go through the
      solves in blocks of \eqn{\max(1, \lfloor 2^{20}/n \rfloor)}{max(1, floor(2^20 / n))},
      so each dense \eqn{n}-row block matrix holds at most \eqn{2^{20}}{2^20}
      doubles (8 MiB), and a block's solves keep a handful of them at once.}
  }
  A row with more coordinates than the factor's longest column cannot have
  all its pairs on the pattern, and one with more than \eqn{2^{20}}{2^20}
  pairs would not fit a group: both go straight to the solves, without their
  pairs being listed, so the entries route never holds more than
  \eqn{2^{20}}{2^20} pairs at once. Rows of a projector (a few neighbouring coordinates
  each) mostly take the entries route; to make sure that every one does, add
  the projector's pairs to the pattern with
  \code{selinv(Q, pattern = crossprod(A))}, which costs some fill in the
  factor (\code{print} reports how many positions were added). Aggregates
  over many coordinates take the solves route. An all-zero row has variance
  zero.
}
\value{
  A numeric vector of length \eqn{m}, named by \code{rownames(A)}.
}
\seealso{\code{\link{selinv}}, \code{\link{trace_product}},
  \code{\link{selinv_entries}}}
\examples{
library(Matrix)
## A 30 x 30 lattice GMRF (first-order, with a small nugget)
k <- 30; n <- k * k
id <- matrix(seq_len(n), k, k)
edges <- rbind(cbind(c(id[-k, ]), c(id[-1, ])), cbind(c(id[, -k]), c(id[, -1])))
W <- sparseMatrix(i = edges[, 1], j = edges[, 2], x = 1, dims = c(n, n), symmetric = TRUE)
Q <- Diagonal(x = rowSums(W) + 0.1) - W

## 1. A projector: 500 observation points, each in a triangle of lattice
##    nodes, with linear interpolation weights (3 entries per row)
set.seed(2)
m <- 500
r <- sample.int(k - 1, m, TRUE); c <- sample.int(k - 1, m, TRUE)
u <- runif(m); w <- runif(m) * (1 - u)
A <- sparseMatrix(i = rep(seq_len(m), 3),
                  j = c(id[cbind(r, c)], id[cbind(r + 1, c)], id[cbind(r, c + 1)]),
                  x = c(1 - u - w, u, w), dims = c(m, n))
s <- selinv(Q, pattern = crossprod(A))   # every projector pair on the pattern
s
v <- combination_variances(s, A)          # variance of the field at each point
all.equal(v, diag(as.matrix(A \%*\% solve(Q, t(A)))))

## 2. Area aggregates: the mean over each 10 x 10 block (100 entries per row)
block <- (row(id) - 1) \%/\% 10 * 3 + (col(id) - 1) \%/\% 10 + 1
M <- sparseMatrix(i = c(block), j = c(id), x = 1 / 100,
                  dimnames = list(paste0("block", 1:9), NULL))
combination_variances(s, M)
}
\keyword{array}
