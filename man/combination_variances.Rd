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
  Each row takes one of three routes, chosen by predicted cost; with \eqn{k}
  the number of non-zero entries of the row:
  \describe{
    \item{entries}{when every pair of the row's coordinates lies on the
      factor's pattern, the variance is
      \eqn{\sum_e a_e^2 \Sigma_{ee} + 2\sum_{e < f} a_e a_f \Sigma_{ef}}{sum_e a_e^2 Sigma_ee + 2 sum_{e<f} a_e a_f Sigma_ef},
      read from the selected inverse: \eqn{k(k-1)/2} lookups (each a binary
      search in one column of the factor) and no solve. Pairs are listed in
      groups of at most \eqn{2^{20}}{2^20}.}
    \item{solves}{otherwise, \eqn{a'\Sigma a = \|L^{-1} P a\|^2}{a' Sigma a = ||L^-1 P a||^2}
      from one sparse forward solve with the factor \eqn{L} of
      \eqn{PQP'}{P Q P'}: it visits only the factor's columns on the paths
      from the row's coordinates to the root of the elimination tree, and
      its work is the sum of their column counts (about 2,000 columns and
      half a million multiply-adds for a row of three coordinates of the
      244 x 244 lattice). Under constraints the low-rank part
      \eqn{(U'a)' M (U'a)} is added. Rows go through the solves in blocks
      whose paths hold at most \eqn{2^{20}}{2^20} entries together.}
    \item{a new factorization}{rows whose pairs off the pattern join
      coordinates that are neighbours in the graph of \eqn{Q} or share a
      neighbour (an interpolation's few neighbours, a cell of a lattice or
      mesh) can instead be covered by factoring \eqn{Q} once more with
      those pairs added to its pattern, as
      \code{selinv(Q, pattern = ...)} does. That is done when the rows'
      solves are predicted to cost more: their work as above (summed over
      each row's coordinates, an upper bound), against twice the
      recurrence's products of \code{x} scaled by the growth of the factor
      that the added pairs cause, measured by factoring a sixteenth of
      \eqn{Q} (the coordinates nearest one of the pairs) with and without
      them. Only rows off the pattern are weighed, and only when there are
      at least 32 of them. Pairs farther apart are never added (their fill
      has no useful bound: a pair joins two distant parts of the factor)
      and their rows take the solves.}
  }
  The new factorization needs \eqn{Q}: an object built by \code{selinv}
  from a matrix without constraints keeps the matrix it factored (as
  \code{x$analysis$matrix}), and that matrix is refactored in the object's
  ordering (\code{perm}, a vector included) and factorization choice;
  \code{x} itself is not changed. Objects built from a factor, and objects
  with constraints (whose factor is that of a part of \eqn{Q}), take the
  entries and the solves. When \code{x} is a matrix, it is factored once
  with the rows' near pairs off its own pattern added when at least
  \eqn{\sqrt{n}}{sqrt(n)} rows have such pairs (the solves of that many rows
  cost more than the factor's growth on the lattices measured), and as it
  is otherwise, after which the rows are weighed as for an object.

  A row with more coordinates than the factor's longest column cannot have
  all its pairs on the pattern, and one with more than \eqn{2^{20}}{2^20}
  pairs would not fit a group: both go straight to the solves, without their
  pairs being listed. Rows of more than 16 coordinates (aggregates) are
  never given pairs. An all-zero row has variance zero. The routes agree to
  rounding: the solves form a sum of squares, which cancels nothing.

  Under constraints \eqn{Cx = e} the covariance annihilates the constraint
  rows, so a row \eqn{a = C'c + b} has the variance of \eqn{b'x}, exactly:
  a pure constraint row has variance zero. The object holds that covariance
  as two terms that are each large along the constraints' row space and
  cancel there, so a row whose variance along that space under the two
  terms taken by their sizes exceeds 8 times its variance is first taken
  off the space (least squares against
  \eqn{C} as given, refined three times with residuals in double-double
  arithmetic) and its variance formed from solves, where that keeps it to
  \eqn{10^{-10}}. The plain part off the space spreads the row over every
  coordinate the constraints touch; where their variances are so much
  larger that it would not, the row is also taken off the space in least
  squares weighted by the variances, and of the row and its two parts the
  one whose variance sums the smallest terms gives the variance. A row
  \eqn{c\, C_i + e_j} then has the variance of \eqn{x_j} to
  \eqn{10^{-10}} for \eqn{c} up to \eqn{10^6} (RW2, ICAR and BYM2
  models, and a diagonal model of variances from \eqn{10^{-14}} to
  \eqn{10^{13}} under a sum-to-zero constraint), and no variance is
  negative.

  On the 244 x 244 lattice (\code{bench/workflow.R}): 10,000 rows of three
  coordinates of a lattice cell take about the time of one
  \code{selinv(Q)} from the object or the matrix; 10,000 rows of three
  coordinates anywhere take the solves, about 0.6 ms each.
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
