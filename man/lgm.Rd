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
\alias{plot.lgm}
\title{A latent Gaussian model from one formula}
\description{
  Fits a latent Gaussian model written as a formula: fixed effects from
  \code{\link{model.matrix}}, latent terms such as random walks, spatial
  (ICAR, BYM2) and Matérn fields written \code{latent(index, model = )},
  and observations from the Poisson, binomial, negative binomial or
  Gaussian family. The model is built once; its hyperparameters
  \eqn{\theta}{theta} (precisions, mixing and correlation parameters, a
  family's own parameter) are integrated out over a design of points
  around their posterior mode (the mode of the Laplace approximation of
  \eqn{\log p(y \mid \theta)}{log p(y | theta)} plus the log prior, found
  with its exact gradient), or plugged in at that mode (empirical Bayes).
  The latent marginals follow the data's skew.
}
\usage{
lgm(formula, family = "gaussian", data = NULL, weights = NULL, offset = NULL,
    priors = list(), fixed = list(precision = 0.001),
    hyper = c("auto", "grid", "ccd", "eb"), control = list())

latent(index, model = "iid", ..., prior = list())

\method{summary}{lgm}(object, ...)
\method{logLik}{lgm}(object, ...)
\method{coef}{lgm}(object, ...)
\method{fitted}{lgm}(object, type = c("response", "link"), ...)
\method{predict}{lgm}(object, newdata, type = c("link", "response"), ...)
\method{simulate}{lgm}(object, nsim = 1, seed = NULL, ...)
\method{plot}{lgm}(x, ...)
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
  \item{hyper}{how the hyperparameters are treated: \code{"grid"}
    (a grid over them), \code{"ccd"} (a central composite design),
    \code{"eb"} (their posterior mode plugged in), or \code{"auto"}, the
    default: the grid up to two hyperparameters, the CCD above. See
    Details.}
  \item{control}{a named list: \code{progress} (\code{TRUE} prints each
    evaluation), \code{maxit} (the search's iterations, 200),
    \code{step} (the step of the Hessian's central differences on the
    internal scale, \code{1e-4}), \code{quantiles} (the probabilities
    reported, \code{c(0.025, 0.5, 0.975)}), \code{latent} (the latent
    marginals at each point: \code{"corrected"}, the default, the
    Gaussian approximation corrected for the likelihood's skew;
    \code{"gaussian"}; or \code{"laplace"}, the fixed effects' marginals
    by the Laplace approximation with the coordinate fixed, the others
    corrected), \code{laplace} (a list passed to \code{\link{laplace}}'s
    \code{control}).}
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
  \item{object, x}{a fit of \code{lgm()}.}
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
  approximation (\code{\link{laplace}}) starts from the mode of a
  neighbouring \eqn{\theta}{theta}, on the same symbolic analysis. The
  mode of \eqn{\theta}{theta} is found by BFGS with the exact gradient and
  polished by Newton steps on the Hessian \eqn{H} from central differences
  of that gradient. A posterior that is flat along some direction (a sd
  above 10 on the internal scale, or no curvature at all) is refused,
  naming the hyperparameter, with the advice to give it a proper prior.

  \strong{The design.} Around the mode \eqn{\hat\theta}{theta^}, with
  \eqn{-H^{-1} = V \Lambda V'}{-H^-1 = V Lambda V'}, a point is given in
  the standardised scale \eqn{z} and placed at
  \eqn{\hat\theta + V \Lambda^{1/2} (s(z) z)}{theta^ + V Lambda^(1/2) (s(z) z)},
  where \eqn{s} scales each axis on each side from the log posterior
  measured at \eqn{z = \pm 2}{z = +-2}: a skewed posterior gets a longer
  side where its tail is heavier. \code{"grid"} takes the points of the
  lattice of step 1 in \eqn{z} reached from the mode through points whose
  log posterior is within 7 of the mode's (each sd is then kept to about
  0.4\%, \eqn{\log p(y)}{log p(y)} to about 0.001); \code{"ccd"} the centre,
  the corners of a two-level factorial (full up to five hyperparameters,
  a half fraction of resolution at least V above) and the axial points,
  all at radius \eqn{1.1\sqrt{p}}{1.1 sqrt(p)}, with weights that
  integrate a Gaussian and its second moments exactly. Each point weighs
  its posterior density times the volume it stands for; the log marginal
  likelihood \eqn{\log p(y)}{log p(y)} is the log of that sum. Every point
  starts from the mode's fit, so it does not matter in which order, or in
  which process, the points are evaluated: with a \pkg{future} plan of
  more than one worker (\code{future::plan(multisession)}, a cluster, a
  batch scheduler through \pkg{future.batchtools}) the design is
  evaluated through \pkg{future.apply} with the same bits as
  sequentially. A point where the Laplace approximation fails is skipped
  when it lies in the design's tail (\code{summary()} reports how many and
  the share of a Gaussian posterior's weight they stand for), and refused
  near the mode.

  \strong{Latent marginals.} At each point the Gaussian approximation is
  corrected for the skew of the likelihood: to first order in its third
  derivatives \eqn{l'''}{l'''}, a linear combination \eqn{b'x} has mean
  \eqn{b'\hat x + b' S A' c}{b'x^ + b' S A' c}, \eqn{c_j = l'''_j v_j / 2}{c_j = l'''_j v_j / 2}
  (\eqn{v_j} the predictors' variances) and third cumulant
  \eqn{\sum_j l'''_j (b' S a_j)^3}{sum_j l'''_j (b' S a_j)^3}; its marginal
  there is the skew normal with these moments. (The cumulant needs
  \eqn{S A'}, formed up to four million numbers; above that a predictor
  takes only its own observation's term and a coordinate only the mean
  shift.) Across points the marginals are mixed with the design's weights:
  means and sds exactly, quantiles by solving the mixture's distribution
  function. Fixed effects, terms' nodes and predictors get the same
  treatment.

  Results: \code{fit$fixed} (fixed effects) and \code{fit$hyper}
  (hyperparameters on the internal scale) are data frames with columns
  \code{mean}, \code{sd} and the quantiles named as \code{\link{quantile}}
  names them. A hyperparameter's marginal comes from the design's points,
  not from a Gaussian around the mode (with \code{"eb"}: the Gaussian with
  the inverse of \eqn{-H}). \code{summary()} adds the hyperparameters on
  the user scale (precision, \eqn{\phi}{phi}, range, ...) and says which
  design, how many points and how long it took. \code{\link{latent_summary}}
  gives a term's nodes; \code{fitted()} the data's rows (missing
  responses included; rows dropped by \code{na.exclude} as \code{NA}), on
  the response scale by quadrature of the inverse link over each point's
  marginal; \code{predict()} the same for new rows.
  \code{\link{hyper_marginals}} and \code{\link{latent_marginals}} give
  densities on grids; \code{plot()} draws the hyperparameters' posterior
  densities with their priors. \code{logLik()} is the log marginal
  likelihood \eqn{\log p(y)}{log p(y)} from the design (with \code{"eb"},
  the Laplace approximation over \eqn{\theta}{theta} at its mode), with as
  many degrees of freedom as hyperparameters; it needs proper priors to
  compare models. \code{simulate()} draws \eqn{\theta}{theta} from the
  design by its weights and the latent field given \eqn{\theta}{theta} from
  that point's Gaussian approximation (attribute \code{"theta"}: each
  draw's \eqn{\theta}{theta}).

  The fit holds its design (\code{fit$design}: the \eqn{\theta}{theta}
  points with their weights, log posteriors and Laplace fits; one point for
  \code{"eb"}), the Laplace fit at the mode (\code{fit$laplace}, a
  \code{"selinv"} object) and the problem (\code{fit$problem$evaluate(theta)} gives the value, the
  gradient and the Laplace fit at any \eqn{\theta}{theta}).

  Missing covariates and indices follow \code{getOption("na.action")}:
  \code{na.omit} (the default) and \code{na.exclude} drop those rows,
  \code{na.fail} refuses them. The caller's data and graphs are never
  changed.
}
\value{
  \code{lgm()}: an object of class \code{"lgm"}. \code{latent()}: the
  term as \code{lgm()} reads it (class \code{"lgm_latent"}).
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
plot(fit)
}
# A Gaussian random-intercept model.
set.seed(1)
d <- data.frame(g = factor(rep(1:6, each = 5)), x = rnorm(30))
d$y <- 1 + 0.5 * d$x + rnorm(6)[d$g] + rnorm(30, sd = 0.3)
fit <- lgm(y ~ x + latent(g, model = "iid"), data = d, hyper = "eb")
fit$fixed
}
