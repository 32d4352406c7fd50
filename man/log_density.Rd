\name{log_density}
\alias{log_density}
\title{Log-density of a Gaussian Markov random field, exact under constraints}
\description{
  The Gaussian log-density of the model that a \code{"selinv"} object
  describes, at one point or at the columns of a matrix; under constraints
  \eqn{Ax = e}, the density of \eqn{x} given \eqn{Ax = e} on the
  constrained space, intrinsic models included.
}
\usage{
log_density(object, x, mean = NULL, b = NULL, e = NULL, ...)
}
\arguments{
  \item{object}{a \code{"selinv"} object from \code{\link{selinv}}.}
  \item{x}{a numeric vector with one value per coordinate, or a matrix with
    one row per coordinate and one point per column; names, when given, must
    be the coordinates' own, in their order.}
  \item{mean}{the model's mean \eqn{\mu}{mu} (default 0).}
  \item{b}{instead of \code{mean}, the linear term of the canonical form
    \eqn{\exp(-x'Qx/2 + b'x)}{exp(-x'Qx/2 + b'x)}, as in
    \code{\link{simulate.selinv}}: the mean is then \eqn{Q^{-1}b}{Q^-1 b}, or
    under constraints the point of the constrained space that maximises that
    density (a posterior, say, given its precision and \eqn{b}).}
  \item{e}{for an object with constraints: the values of \eqn{Ax = e}
    (default 0). A point must meet them to rounding (each residual within
    \eqn{10^{-8}} of \eqn{|A|(|x| + |\mu| + |m|) + |e|}{|A| (|x| + |mu| + |m|) + |e|},
    \eqn{m} the conditional mean below: the rounding a draw carries), or
    it is refused.}
  \item{\dots}{not used: any further argument is refused by name.}
}
\details{
  Without constraints,
  \eqn{-\frac{n}{2}\log 2\pi + \frac12\log\det Q - \frac12 (x-\mu)'Q(x-\mu)}{-n/2 log 2 pi + 1/2 log det Q - 1/2 (x - mu)'Q(x - mu)}.

  With \eqn{k} constraints, the density of \eqn{x} given \eqn{Ax = e} with
  respect to the Lebesgue measure of the constrained space:
  \eqn{-\frac{n-k}{2}\log 2\pi - \frac12 \log|\Sigma_c|^* - \frac12 (x-m)'\Sigma_c^{+}(x-m)}{-(n - k)/2 log 2 pi - 1/2 log pdet(Sigma_c) - 1/2 (x - m)' Sigma_c^+ (x - m)},
  with \eqn{\Sigma_c}{Sigma_c} the constrained covariance and \eqn{m} the
  conditional mean \eqn{E[x \mid Ax = e]}{E[x | A x = e]}. For a proper
  model this is Rue and Held's (2005, section 2.3.3)
  \eqn{\log\pi(x) - \frac12\log|AA'| - \log\pi_{Ax}(e)}{log pi(x) - 1/2 log|AA'| - log pi_Ax(e)};
  for an intrinsic model whose constraints span its null space (the
  sum-to-zero constraints of an ICAR, the constant and trend of a
  second-order random walk) it is their density of section 3.2,
  \eqn{-\frac{n-r}{2}\log 2\pi + \frac12\log|Q|^* - \frac12 x'Qx}{-(n - r)/2 log 2 pi + 1/2 log |Q|* - 1/2 x'Qx}.
  Both come from the object's factor and its rank-\eqn{k} terms, without a
  dense matrix.
}
\value{
  A numeric vector: one log-density per point.
}
\references{
  Rue, H. and Held, L. (2005). \emph{Gaussian Markov Random Fields: Theory
  and Applications}. Chapman and Hall/CRC.
}
\seealso{\code{\link{determinant.selinv}}, \code{\link{simulate.selinv}}}
\examples{
library(Matrix)
m <- 6
L1 <- crossprod(diff(Diagonal(m)))
Q <- forceSymmetric(kronecker(L1, Diagonal(m)) + kronecker(Diagonal(m), L1))
s <- selinv(Q, constraints = matrix(1, 1, m * m))   # ICAR, sum to zero
x <- as.matrix(simulate(s, nsim = 3, seed = 1))
log_density(s, x)
}
\keyword{distribution}
