\name{laplace_family}
\alias{laplace_family}
\alias{print.laplace_family}
\title{Observation families for laplace(), built-in or the user's own}
\description{
  The likelihood of the observations given their linear predictors, as
  \code{\link{laplace}} takes it: one of the built-in families with its own
  parameter, or a family defined by its log-likelihood and its first three
  derivatives in the predictor.
}
\usage{
laplace_family(family, size = NULL, precision = NULL, loglik = NULL,
               derivatives = NULL)
}
\arguments{
  \item{family}{\code{"poisson"} (log link), \code{"binomial"} (logit
    link), \code{"nbinomial"} (log link; needs \code{size}) or
    \code{"gaussian"} (identity link; needs \code{precision}); for a user's
    family, its name.}
  \item{size}{the negative binomial's size \eqn{\phi}{phi}: variance
    \eqn{\mu + \mu^2/\phi}{mu + mu^2 / phi}, as \code{\link{dnbinom}}'s
    \code{size}.}
  \item{precision}{the Gaussian observations' precision
    \eqn{\tau}{tau} (variance \eqn{1/(\tau w_i)}{1 / (tau w_i)} with weights
    \eqn{w_i}).}
  \item{loglik}{for a user's family: \code{function(y, eta)} returning the
    log-likelihood of each observation, a vector of the length of \code{y}
    (the observed entries only are passed).}
  \item{derivatives}{for a user's family: \code{function(y, eta)}
    returning \code{list(d1 = , d2 = , d3 = )}, the first three derivatives
    of each observation's log-likelihood in its predictor, each a finite
    vector of the length \eqn{t} of \code{y}. With \eqn{h > 1} predictors per
    observation (\code{laplace()}'s local form of \code{A}), \code{eta} is a
    \eqn{t \times h}{t x h} matrix and the derivatives are arrays of
    dimensions \eqn{t \times h}{t x h}, \eqn{t \times h \times h}{t x h x h}
    and \eqn{t \times h \times h \times h}{t x h x h x h}: gradient,
    Hessian and third derivatives of each observation's log-likelihood.}
}
\details{
  \code{laplace()} calls a user's functions at every Newton step and checks
  what they return: values of the wrong type or length, and derivatives that
  are not finite, are refused with an error that names the family. A
  log-likelihood that is not log-concave (\code{d2 > 0} somewhere) is
  allowed: the steps then use the curvature clamped at zero, and the
  curvature at the mode must be positive definite with the prior's.

  The family parameter of \code{"nbinomial"} and \code{"gaussian"} has its
  derivative in \code{laplace()}'s gradient, named \code{size} or
  \code{precision}.

  \strong{Accuracy.} The built-in count families do not form their
  log-likelihoods as \eqn{y\eta - e^\eta - \log y!}{y eta - exp(eta) -
  lgamma(y + 1)}, whose terms are of order \eqn{y \log y}{y log y} where the
  result is of order one (at \eqn{y = 10^9} half the digits are lost), but
  in a saddle-point form: Stirling's remainders and deviance terms
  \eqn{x \log(x/M) + M - x}{x log(x / M) + M - x}, each of the order of the
  result and summed as a series near \eqn{x = M}{x = M}. Each observation's
  log-likelihood and its derivatives in \eqn{\eta}{eta} are so formed
  within \eqn{2 \times 10^{-14}}{2e-14} of their size (the first
  derivative, a difference by nature, of its terms' size), for counts and
  trials up to
  \eqn{10^{15}} and rates \eqn{e^\eta}{exp(eta)} from \eqn{10^{-300}} to
  \eqn{10^{300}}. The negative binomial keeps them for any \code{size}
  from \eqn{10^{-8}} up, with the derivatives in \code{size}: as it grows,
  the value tends to the Poisson one and its size derivatives to zero
  smoothly, as series in \eqn{1/size}{1 / size} where the closed forms
  would cancel. \code{laplace()}'s value then holds within
  \eqn{10^{-10}} relative and its gradient within \eqn{10^{-7}} there too.
}
\value{
  An object of class \code{"laplace_family"}.
}
\seealso{\code{\link{laplace}}}
\examples{
laplace_family("nbinomial", size = 2)

## A user's family: Student-t observations with 3 degrees of freedom and
## scale 0.5 around the predictor (not log-concave)
student <- laplace_family("student-t",
  loglik = function(y, eta) dt((y - eta) / 0.5, df = 3, log = TRUE) - log(0.5),
  derivatives = function(y, eta) {
    r <- (y - eta) / 0.5
    u <- 3 + r^2
    list(d1 = 4 * r / u / 0.5,
         d2 = -4 * (3 - r^2) / u^2 / 0.5^2,
         d3 = -8 * r * (9 - r^2) / u^3 / 0.5^3)
  })
library(Matrix)
n <- 50
Q <- forceSymmetric(bandSparse(n, k = 0:1, diagonals = list(rep(2.5, n), rep(-1, n - 1))))
set.seed(2)
y <- sin(seq_len(n) / 8) + 0.5 * rt(n, df = 3)
fit <- laplace(Q, y, student)
logLik(fit)
}
\keyword{models}
