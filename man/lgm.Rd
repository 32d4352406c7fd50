\name{lgm}
\alias{lgm}
\alias{latent}
\alias{print.lgm_latent}
\alias{print.lgm}
\alias{summary.lgm}
\alias{print.summary.lgm}
\alias{logLik.lgm}
\alias{nobs.lgm}
\alias{coef.lgm}
\alias{fitted.lgm}
\alias{predict.lgm}
\alias{simulate.lgm}
\title{A latent Gaussian model from one formula}
\description{
  Fits a latent Gaussian model written as a formula: fixed effects from
  \code{\link{model.matrix}}, latent terms such as random walks, spatial
  (ICAR, BYM2) and Matérn fields written \code{latent(index, model = )},
  and observations from the Poisson, binomial, negative binomial or
  Gaussian family. The model is built once; its hyperparameters
  \eqn{\theta}{theta} (precisions, mixing and correlation parameters, a
  family's own parameter) are found by empirical Bayes: the mode of the
  Laplace approximation of \eqn{\log p(y \mid \theta)}{log p(y | theta)}
  plus the log prior, with its exact gradient.
}
\usage{
lgm(formula, family = "gaussian", data = NULL, weights = NULL, offset = NULL,
    priors = list(), fixed = list(precision = 0.001), hyper = "eb",
    control = list())

latent(index, model = "iid", ..., prior = list())

\method{summary}{lgm}(object, ...)
\method{logLik}{lgm}(object, ...)
\method{coef}{lgm}(object, ...)
\method{fitted}{lgm}(object, type = c("response", "link"), ...)
\method{predict}{lgm}(object, newdata, type = c("link", "response"), ...)
\method{simulate}{lgm}(object, nsim = 1, seed = NULL, ...)
}
\arguments{
  \item{formula}{a formula with the response on the left, and on the right
    the fixed effects as \code{\link{lm}} takes them (intercept, covariates,
    factors, interactions, \code{offset()} terms) and the latent terms,
    each \code{latent(index, model = , ...)} added on its own. For
    \code{"binomial"} the response is as \code{\link{glm}} takes it:
    \code{cbind(successes, failures)}, proportions with the trials as
    \code{weights}, or 0/1 outcomes. A missing response is kept out of the
    likelihood and predicted.}
  \item{family}{\code{"gaussian"} (the default, identity link; its
    precision is the hyperparameter \code{"gaussian:prec"}),
    \code{"poisson"}, \code{"binomial"}, \code{"nbinomial"} (log link; its
    size is the hyperparameter \code{"nbinomial:size"}, on the log scale),
    or the stats family objects \code{gaussian()}, \code{poisson()},
    \code{binomial()} with their canonical links.}
  \item{data}{a data frame with the variables of the formula; the latent
    terms' indices and arguments are looked up there first, then in the
    formula's environment.}
  \item{weights}{optional prior weights, evaluated in \code{data}, as
    \code{glm()} takes them.}
  \item{offset}{an optional offset, evaluated in \code{data}, added to
    the \code{offset()} terms.}
  \item{priors}{a named list of priors replacing the defaults, named
    \code{"<term>:<parameter>"} (\code{"district:prec"},
    \code{"district:phi"}, \code{"gaussian:prec"}); see
    \code{\link{lgm_priors}} for the priors and \code{\link{lgm_models}}
    for each model's parameters and defaults. A prior of two parameters
    (\code{pc_matern()}) stands under the first.}
  \item{fixed}{\code{list(precision = )}: the fixed effects are latent
    coordinates with the prior \eqn{N(0, 1/\mathrm{precision})}{N(0, 1/precision)}.}
  \item{hyper}{how the hyperparameters are treated: \code{"eb"}, their
    posterior mode plugged in.}
  \item{control}{a named list: \code{progress} (\code{TRUE} prints each
    evaluation), \code{maxit} (the search's iterations, 200),
    \code{step} (the step of the Hessian's central differences on the
    internal scale, \code{1e-4}), \code{quantiles} (the probabilities
    reported, \code{c(0.025, 0.5, 0.975)}), \code{laplace} (a list passed
    to \code{\link{laplace}}'s \code{control}).}
  \item{index}{the variable that indexes the term's nodes: a factor (its
    levels are the nodes, every level gets a coordinate whether observed
    or not) or whole numbers \eqn{1, \dots, m}{1, ..., m}, where \eqn{m} is
    the graph's, lattice's or structure matrix's size, or else the largest
    index.}
  \item{model}{the latent model: \code{"iid"}, \code{"rw1"},
    \code{"rw2"}, \code{"ar1"}, \code{"seasonal"}, \code{"besag"},
    \code{"bym2"}, \code{"generic"}, \code{"matern2d"}, or a function of
    \eqn{\theta}{theta} for a model of your own (\code{\link{lgm_models}}).}
  \item{\dots}{for \code{latent()}, the model's own arguments, named
    (\code{graph}, \code{cyclic}, \code{period}, \code{Q}, \code{dims},
    \code{scale}, \code{constraints}, \code{start}); for the methods, not
    used.}
  \item{prior}{a named list of priors for this term's parameters, by the
    parameter's name (\code{list(prec = pc_prec(1, 0.01))}).}
  \item{object}{a fit of \code{lgm()}.}
  \item{type}{the scale of fitted values and predictions: the linear
    predictor (\code{"link"}) or the mean of the response
    (\code{"response"}).}
  \item{newdata}{a data frame with the fixed effects' covariates and the
    latent terms' indices of new rows; each index value must be a node of
    the fitted model.}
  \item{nsim, seed}{the number of joint draws of the latent field, and an
    optional seed, as \code{\link{simulate.selinv}} takes them.}
}
\details{
  The latent field stacks the fixed effects and each latent term's
  coordinates, \eqn{x = (\beta, x_1, \dots, x_K)}{x = (beta, x_1, ..., x_K)},
  with the block-diagonal precision
  \eqn{Q(\theta) = \mathrm{diag}(\mathrm{precision}\, I, Q_1(\theta_1), \dots)}{Q(theta) = diag(precision I, Q_1(theta_1), ...)}
  and the terms' linear constraints (sum to zero on an intrinsic model's
  components). Each component writes its precision as
  \eqn{\sum_k c_k(\theta) S_k}{sum_k c_k(theta) S_k} on one pattern, so
  \eqn{dQ/d\theta}{dQ/dtheta} is exact. The linear predictor is
  \eqn{\eta = X\beta + \sum_k A_k P_k x_k + \mathrm{offset}}{eta = X beta + sum_k A_k P_k x_k + offset}.

  The problem is built once: checks, the stacked field, the projector, the
  constraints and the patterns. At each \eqn{\theta}{theta} the Laplace
  approximation (\code{\link{laplace}}) starts from the mode of the nearest
  \eqn{\theta}{theta} evaluated before, on the same symbolic analysis. The
  mode of \eqn{\theta}{theta} is found by BFGS with the exact gradient and
  polished by Newton steps on the Hessian from central differences of that
  gradient. A posterior that is flat along some direction (a sd above 10 on
  the internal scale, or no curvature at all) is refused, naming the
  hyperparameter, with the advice to give it a proper prior.

  Results: \code{fit$fixed} (fixed effects) and \code{fit$hyper}
  (hyperparameters on the internal scale) are data frames with columns
  \code{mean}, \code{sd} and the quantiles named as \code{\link{quantile}}
  names them; with \code{"eb"} they are the Gaussian approximation at the
  mode of \eqn{\theta}{theta} (and, for \eqn{\theta}{theta}, the inverse of
  the negative Hessian). \code{summary()} adds the hyperparameters on the
  user scale (quantiles mapped, mean and sd by quadrature).
  \code{\link{latent_summary}} gives a term's nodes; \code{fitted()} the
  data's rows (missing responses included; rows dropped by
  \code{na.exclude} as \code{NA}), on the response scale by quadrature of
  the inverse link over the predictor's Gaussian marginal.
  \code{logLik()} is the log marginal likelihood \eqn{\log p(y)}{log p(y)}
  by the Laplace approximation over \eqn{\theta}{theta} at its mode, with
  as many degrees of freedom as hyperparameters; it needs proper priors to
  compare models. \code{simulate()} draws the latent field jointly at the
  mode of \eqn{\theta}{theta}.

  The fit holds its design (\code{fit$design}: the \eqn{\theta}{theta}
  points with their weights and log posterior; one point for \code{"eb"}),
  the Laplace fit there (\code{fit$laplace}, a \code{"selinv"} object) and
  the problem (\code{fit$problem$evaluate(theta)} gives the value, the
  gradient and the Laplace fit at any \eqn{\theta}{theta}).

  Missing covariates and indices follow \code{getOption("na.action")}:
  \code{na.omit} (the default) and \code{na.exclude} drop those rows,
  \code{na.fail} refuses them. The caller's data and graphs are never
  changed.
}
\value{
  \code{lgm()}: an object of class \code{"lgm"}. \code{latent()}: the
  term's specification (class \code{"lgm_latent"}), read by \code{lgm()}.
}
\seealso{
  \code{\link{lgm_models}}, \code{\link{lgm_priors}},
  \code{\link{latent_summary}}, \code{\link{laplace}}.
}
\examples{
\donttest{
library(Matrix)
# The Scottish lip cancer data: a Poisson BYM2 disease map.
d <- read.csv(system.file("extdata", "lipcancer.csv", package = "Quorvane"))
edges <- read.csv(system.file("extdata", "lipcancer-adjacency.csv", package = "Quorvane"))
W <- sparseMatrix(edges$from, edges$to, x = 1, dims = c(56, 56), symmetric = TRUE)
fit <- lgm(observed ~ I(aff / 10) + latent(district, model = "bym2", graph = W) +
             offset(log(expected)), family = "poisson", data = d)
summary(fit)
head(latent_summary(fit, "district"))
}
# A Gaussian random-intercept model.
set.seed(1)
d <- data.frame(g = factor(rep(1:6, each = 5)), x = rnorm(30))
d$y <- 1 + 0.5 * d$x + rnorm(6)[d$g] + rnorm(30, sd = 0.3)
fit <- lgm(y ~ x + latent(g, model = "iid"), data = d)
fit$fixed
}
