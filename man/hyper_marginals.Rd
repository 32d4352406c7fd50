\name{hyper_marginals}
\alias{hyper_marginals}
\alias{latent_marginals}
\title{Posterior densities of an lgm() fit on grids}
\description{
  The hyperparameters' posterior densities, and a latent term's nodes'
  posterior densities, each on a grid of values, for plots.
}
\usage{
hyper_marginals(fit, ...)

latent_marginals(fit, term, points = 101L, ...)
}
\arguments{
  \item{fit}{a fit of \code{\link{lgm}}.}
  \item{term}{the label of one of the fit's latent terms (the index as
    written in the formula).}
  \item{points}{the number of grid values for each node.}
  \item{\dots}{not used: any further argument is refused by name.}
}
\value{
  \code{hyper_marginals()}: a data frame with one row per grid value of
  each hyperparameter: \code{hyperparameter}, \code{x} (the internal
  scale), \code{density}, \code{user} (the value on the user scale),
  \code{user_density} (the density there) and \code{prior} (the prior's
  density at \code{x}; \code{NA} under a prior of two parameters).
  The densities come from the design's points (a Gaussian kernel over the
  grid's weighted points, or the split normal that shaped a CCD); with
  \code{hyper = "eb"}, the Gaussian at the mode.

  \code{latent_marginals()}: a data frame with columns \code{node},
  \code{x} and \code{density}: each node's marginal, the mixture over the
  design of its (skewness-corrected) marginals at the design's points.
}
\seealso{\code{\link{lgm}}, \code{\link{latent_summary}}.}
\examples{
set.seed(3)
d <- data.frame(g = factor(rep(letters[1:6], each = 4)))
d$y <- rpois(24, exp(1 + rnorm(6, sd = 0.5)[d$g]))
fit <- lgm(y ~ latent(g, model = "iid"), family = "poisson", data = d)
h <- hyper_marginals(fit)
head(h)
m <- latent_marginals(fit, "g", points = 51)
with(m[m$node == "a", ], plot(x, density, type = "l"))
}
