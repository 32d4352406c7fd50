\name{local_contractions}
\alias{local_contractions}
\title{Per-observation local contractions of the selected inverse}
\description{
  For observations that each touch a few coordinates of a latent Gaussian
  field, projects the local block of the inverse (the covariance of those
  coordinates) with a local design, and contracts it with per-observation
  curvature blocks: the terms that the gradient of a latent Gaussian model's
  approximate likelihood needs.
}
\usage{
local_contractions(x, index, design, curvature, factor = FALSE, ...)
}
\arguments{
  \item{x}{a \code{"selinv"} object from \code{\link{selinv}}, or anything that
    \code{selinv} accepts.}
  \item{index}{a \eqn{t \times o}{t x o} matrix of whole numbers: row \eqn{i}
    lists the \eqn{o} coordinates (1-based, in the matrix's own ordering) that
    observation \eqn{i} touches. A coordinate may appear twice in a row.}
  \item{design}{an \eqn{h \times o}{h x o} numeric matrix \eqn{\Lambda}, the
    local design shared by all observations; column \eqn{l} belongs to the
    \eqn{l}-th coordinate of every observation.}
  \item{curvature}{a numeric \eqn{t \times h \times h}{t x h x h} array (or a
    vector of that length, in that order): \eqn{C_i}, the curvature block of
    observation \eqn{i}, is \code{curvature[i, , ]}.}
  \item{factor}{\code{TRUE} when \code{x} is a triangular Cholesky factor,
    as in \code{\link{selinv}}.}
  \item{\dots}{not used: any further argument is refused by name. Options
    of the factorization (\code{perm}, \code{super}) go to
    \code{\link{selinv}}, whose result this function takes.}
}
\details{
  With \eqn{S_i} the \eqn{o \times o}{o x o} block of the inverse at the
  coordinates of observation \eqn{i}, the results are
  \eqn{Q_i = \Lambda S_i \Lambda'} for every observation and
  \eqn{\sum_i C_i \Lambda S_i}. The permutation into the factor's ordering is
  applied for the caller. Every pair of coordinates within an observation must
  lie on the pattern of the Cholesky factor; otherwise the call is refused
  with an error of class \code{"quorvane_argument_error"} that counts the
  pairs of \code{index} off the pattern and shows how to add them with
  \code{selinv(Q, pattern = )}.
  Sizes are bounded by the caps of \code{\link{selinv_caps}()}. With
  constraints (see \code{\link{selinv}}), \eqn{S_i} is the block of the
  constrained covariance.

  \strong{In a Laplace approximation.} Take a latent Gaussian model whose
  observation \eqn{i} depends on the latent field through \eqn{h} linear
  predictors \eqn{\eta_i = \Lambda x_{[i]}}{eta_i = Lambda x[index[i, ]]},
  with likelihood \eqn{p(y_i \mid \eta_i)}{p(y_i | eta_i)}. At the mode, the
  curvature \eqn{C_i = -\partial^2 \log p(y_i \mid \eta_i) / \partial\eta_i
  \partial\eta_i'}{C_i = -d^2 log p(y_i | eta_i) / d eta_i d eta_i'} enters
  the posterior precision \eqn{P = Q + \sum_i E_i' \Lambda' C_i \Lambda
  E_i}{P = Q + sum_i E_i' Lambda' C_i Lambda E_i} (\eqn{E_i} picks observation
  \eqn{i}'s coordinates). Pass \eqn{P} (or its factor) as \code{x}: then
  \eqn{S_i} is the posterior covariance of \eqn{x_{[i]}}{x[index[i, ]]},
  \eqn{Q_i} that of the predictors \eqn{\eta_i} (their posterior variances
  are its diagonal), and \code{factor_trace} is the gradient of
  \eqn{\frac{1}{2}\log\det P}{(1/2) log det P} with respect to the design
  \eqn{\Lambda}, since \eqn{d\,\frac{1}{2}\log\det P = \sum_i
  \mathrm{tr}(C_i \Lambda S_i\, d\Lambda')}{d (1/2) log det P = sum_i
  tr(C_i Lambda S_i dLambda')}. A parameter \eqn{\theta} of the
  likelihood contributes
  \eqn{\frac{1}{2}\sum_i \mathrm{tr}(Q_i\, \partial C_i / \partial\theta)}{(1/2)
  sum_i tr(Q_i dC_i/d theta)} to the same gradient. In an optimiser loop,
  recompute \eqn{P} at each step and pass it afresh (see \code{\link{selinv}}).

  Under constraints, an observation whose projected rows lie largely along
  the constraints' row space (a design row along a constraint, over an
  observation that touches every coordinate it acts on) is taken off that
  space first, as \code{\link{combination_variances}} does, and its blocks
  and its share of \code{factor_trace} formed from solves: they are exact
  where the two terms of the constrained covariance would cancel.
}
\value{
  A list with
  \item{Q}{a \eqn{t \times h \times h}{t x h x h} array: \code{Q[i, , ]} is
    \eqn{Q_i};}
  \item{factor_trace}{the \eqn{h \times o}{h x o} matrix
    \eqn{\sum_i C_i \Lambda S_i};}
  and, as attributes, the native library's figures
  \code{"local_queries_upper_bound"} (\eqn{t o^2}, a bound on the entry
  lookups) and \code{"scratch_bytes"} (the scratch memory that the call
  used).
}
\seealso{\code{\link{selinv}}, \code{\link{selinv_entries}}}
\examples{
library(Matrix)
n <- 8
Q <- forceSymmetric(bandSparse(n, k = 0:1,
                               diagonals = list(rep(3, n), rep(-1, n - 1))),
                    uplo = "U")
## each observation touches two neighbouring coordinates
index <- cbind(1:(n - 1), 2:n)
design <- matrix(c(1, 0.5), nrow = 1)
curvature <- rep(2, n - 1)
res <- local_contractions(Q, index, design, curvature)
res$Q[, 1, 1]
## the same by hand from the dense inverse
V <- solve(as.matrix(Q))
sapply(1:(n - 1), function(i)
  drop(design \%*\% V[index[i, ], index[i, ]] \%*\% t(design)))
}
\keyword{array}
