\name{latent_summary}
\alias{latent_summary}
\title{The posterior of a latent term's nodes}
\description{
  One row per node of a latent term of an \code{\link{lgm}} fit: the
  posterior mean, sd and quantiles of the node's effect (for a BYM2 term,
  the total area effect \eqn{b}), in the order of the term's index (a
  factor's levels, or \eqn{1, \dots, m}{1, ..., m}), observed or not.
}
\usage{
latent_summary(fit, term, ...)
}
\arguments{
  \item{fit}{a fit of \code{\link{lgm}}.}
  \item{term}{the term's label: the index as written in the formula
    (\code{"district"} for \code{latent(district, ...)}).}
  \item{\dots}{not used: any further argument is refused by name.}
}
\value{
  A data frame with columns \code{mean}, \code{sd} and the quantiles of
  \code{control$quantiles}, named as \code{\link{quantile}} names them,
  and the nodes' names as row names.
}
\examples{
set.seed(2)
d <- data.frame(g = factor(rep(letters[1:5], each = 4)))
d$y <- rnorm(5)[d$g] + rnorm(20, sd = 0.5)
fit <- lgm(y ~ latent(g, model = "iid"), data = d)
latent_summary(fit, "g")
}
