\name{simulate.selinv}
\alias{simulate.selinv}
\title{Draws from a Gaussian Markov random field, exact under constraints}
\description{
  Draws from the Gaussian model whose covariance a \code{"selinv"} object
  describes: \eqn{x \sim N(\mu, Q^{-1})}{x ~ N(mu, Q^-1)}, or, when the
  object was built with \code{constraints} \eqn{A}, the same model
  conditioned on \eqn{Ax = e}, intrinsic models (ICAR, random walks)
  included. No dense covariance is formed.
}
\usage{
\method{simulate}{selinv}(object, nsim = 1, seed = NULL, mean = NULL, b = NULL, e = NULL, ...)
}
\arguments{
  \item{object}{a \code{"selinv"} object from \code{\link{selinv}}.}
  \item{nsim}{the number of draws, a positive whole number.}
  \item{seed}{\code{NULL}, or a seed for \code{\link{set.seed}}, as in
    \code{\link[stats]{simulate}}: with a seed the caller's random stream is
    left as it was.}
  \item{mean}{the mean \eqn{\mu}{mu}, a numeric vector with one value per
    coordinate (default 0).}
  \item{b}{instead of \code{mean}, the linear term of the canonical form
    \eqn{\exp(-x'Qx/2 + b'x)}{exp(-x'Qx/2 + b'x)}: the mean is then
    \eqn{Q^{-1}b}{Q^-1 b}, or under constraints the point of the constrained
    space that maximises that density.}
  \item{e}{for an object with constraints: the values of \eqn{Ax = e},
    one per constraint (default 0).}
  \item{\dots}{not used: any further argument is refused by name.}
}
\details{
  Without constraints each draw is \eqn{\mu + P'L^{-T}z}{mu + P' L^-T z}
  with \eqn{z} standard normal and \eqn{P'LL'P = Q}: one triangular solve
  with the object's factor. Under constraints the draws come from the same
  route as the object's covariance (see \code{\link{selinv}}): a draw of
  the coordinates left free by the pinned ones is conditioned on the
  constraints through a term of rank \eqn{k}, exactly, without a jitter, so
  draws of an intrinsic model have exactly its constrained covariance and
  satisfy \eqn{Ax = e} to rounding; a coordinate that the constraints fix
  is drawn at its exact value. Their mean is the conditional mean
  \eqn{E[x \mid Ax = e]}{E[x | A x = e]} of a model with mean \code{mean}
  (or the constrained maximiser for \code{b}).

  Draws are made in blocks of at most \eqn{2^{20}/n}{2^20 / n}, so that
  beyond the \eqn{n \times}{n x }\code{nsim} result the working memory is
  at most about 8 MiB per matrix. The same seed and \code{nsim} give the
  same bits.
}
\value{
  As \code{\link[stats]{simulate}} methods do, a data frame with one column
  per draw (\code{sim_1}, \code{sim_2}, \ldots) and one row per coordinate,
  named after the coordinates (when their names are unique, as a data
  frame's row names must be); \code{as.matrix()} of it is the
  \eqn{n \times}{n x }\code{nsim} matrix of draws. Attribute \code{"seed"}
  holds the random state before the draws (the seed with the
  \code{RNGkind} when one was given).
}
\seealso{\code{\link{selinv}}, \code{\link{log_density}}, \code{\link{determinant.selinv}}}
\examples{
library(Matrix)
## ICAR on the US counties under one sum-to-zero constraint per component
data(USCounties, package = "Matrix")
W <- USCounties
Q <- forceSymmetric(Diagonal(x = rowSums(W)) - W)
s <- selinv(Q, constraints = component_constraints(Q))
X <- as.matrix(simulate(s, nsim = 100, seed = 1))
dim(X)
range(component_constraints(Q) \%*\% X)  # zero to rounding
## the sample variances against the exact ones (isolated counties, which
## their own constraint fixes at zero, have variance zero: left out of the
## logarithmic axes)
v <- marginal_variances(s)
free <- v > 0
plot(v[free], apply(X[free, ], 1, var), log = "xy",
     xlab = "exact variance", ylab = "sample variance of 100 draws")
abline(0, 1)
}
\keyword{distribution}
