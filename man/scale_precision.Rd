\name{scale_precision}
\alias{scale_precision}
\alias{component_constraints}
\title{Scale the precision of an intrinsic model}
\description{
  Scales a precision matrix so that the geometric mean of its marginal
  variances under linear constraints is 1. This is the scaling of intrinsic
  models (ICAR, random walks) that makes a precision parameter mean the
  same thing whatever the graph: it is used by the BYM2 model and by
  penalised-complexity priors.
}
\usage{
scale_precision(Q, constraints = NULL, ...)

component_constraints(Q, ...)
}
\arguments{
  \item{Q}{a symmetric positive semi-definite precision matrix (anything
    that \code{\link{selinv}} accepts as a matrix), typically singular.}
  \item{constraints}{\code{NULL} (the default) for one sum-to-zero
    constraint per connected component of the graph of \code{Q}, each
    component scaled on its own; or a \eqn{k \times n}{k x n} constraint
    matrix, as in \code{\link{selinv}}, for one scaling factor for the whole
    model.}
  \item{\dots}{not used: any further argument is refused by name.}
}
\details{
  With the default constraints, the connected components are those of the
  graph of \code{Q}'s non-zero off-diagonal entries. A component of a single
  node (a node without neighbours, whose row is zero in an ICAR precision)
  has no meaningful sum-to-zero constraint: it gets unit precision, and no
  scaling factor. Every other component \eqn{c} gets the scaling factor
  \eqn{s_c}, the geometric mean of its marginal variances under its
  sum-to-zero constraint, and its block of \code{Q} is multiplied by
  \eqn{s_c}, so that the scaled block's constrained variances have
  geometric mean 1.

  The constrained variances come from \code{\link{selinv}(Q, constraints)},
  exactly (no jitter), so the cost is about that of one selected inverse
  of \code{Q} plus a few solves.
}
\value{
  \code{component_constraints} returns a sparse \eqn{k \times n}{k x n}
  matrix with one sum-to-zero row per connected component of the graph of
  \code{Q}, a single node included, with ones on its nodes and the
  matrix's names as column names: the constraints under which an ICAR
  model on a graph with islands and isolated nodes is proper. Pass it to
  \code{\link{selinv}} as \code{constraints}; an isolated node's variance is
  then 0. (\code{scale_precision} itself gives isolated nodes unit
  precision instead, as said above.)

  \code{scale_precision} returns the scaled precision, a \code{\link[Matrix:dsCMatrix-class]{dsCMatrix}} with the dimnames
  of \code{Q}, with attribute \code{"scaling_factor"}: one factor per
  component of two or more nodes (in the order of their smallest node) with
  the default constraints, or a single factor with given constraints.
}
\seealso{\code{\link{selinv}}, \code{\link{marginal_variances}}}
\examples{
library(Matrix)
## ICAR on the US counties graph shipped with Matrix
data(USCounties, package = "Matrix")
W <- USCounties
Q <- forceSymmetric(Diagonal(x = rowSums(W)) - W)
Qs <- scale_precision(Q)
attr(Qs, "scaling_factor")
## the same constraints, for the variances themselves
A <- component_constraints(Q)
dim(A)
summary(marginal_variances(selinv(Q, constraints = A)))

## a second-order random walk with its constant and linear trend constrained
n <- 100
D <- diff(Diagonal(n), differences = 2)
Q2 <- forceSymmetric(crossprod(D))
attr(scale_precision(Q2, constraints = rbind(1, seq_len(n))), "scaling_factor")
}
\keyword{array}
