\name{laplace}
\alias{laplace}
\alias{logLik.laplace}
\alias{fitted.laplace}
\alias{nobs.laplace}
\alias{coef.laplace}
\alias{residuals.laplace}
\alias{update.laplace}
\alias{print.laplace}
\title{Laplace approximation of a latent Gaussian model with non-Gaussian observations}
\description{
  For a latent Gaussian field \eqn{x \sim N(\mu, Q^{-1})}{x ~ N(mu, Q^-1)}
  (proper, or intrinsic under linear constraints) observed through
  non-Gaussian likelihoods, finds the posterior mode of \eqn{x} at fixed
  hyperparameters, the Gaussian approximation there, the Laplace
  approximation of the log marginal likelihood \eqn{\log p(y \mid \theta)}{log p(y | theta)}
  and its exact gradient in the hyperparameters.
}
\usage{
laplace(Q, y, family, A = NULL, offset = NULL, weights = NULL,
        constraints = NULL, e = NULL, mean = NULL, derivatives = NULL,
        start = NULL, control = list())

\method{logLik}{laplace}(object, ...)
\method{fitted}{laplace}(object, ...)
\method{nobs}{laplace}(object, ...)
\method{coef}{laplace}(object, ...)
\method{residuals}{laplace}(object, ...)
\method{update}{laplace}(object, ...)
\method{print}{laplace}(x, ...)
}
\arguments{
  \item{Q}{the latent field's \eqn{n \times n}{n x n} precision matrix (a
    \code{\link[Matrix:dsCMatrix-class]{dsCMatrix}} or anything Matrix coerces to a symmetric
    sparse matrix). Singular for an intrinsic model, which then needs
    \code{constraints} that remove its null space.}
  \item{y}{the observations, one per linear predictor; \code{NA} marks a
    missing one, which adds nothing to the likelihood (its predictor still
    has a mode and a variance). For \code{"binomial"}: as \code{\link{glm}}
    takes it, a two-column matrix \code{cbind(successes, failures)}, or
    proportions with the trials as \code{weights}, or 0/1 (or logical)
    outcomes.}
  \item{family}{\code{"poisson"} (log link; exposures through
    \code{offset}), \code{"binomial"} (logit link), a
    \code{\link{laplace_family}()} (which also gives \code{"nbinomial"}
    with its size and \code{"gaussian"} with its precision, and a user's own
    family), or one of the family objects \code{poisson()},
    \code{binomial()}, \code{gaussian()} (canonical links only; the last
    needs its precision, so pass \code{laplace_family("gaussian", precision = )})
    and \code{MASS::negative.binomial(theta)}.}
  \item{A}{the \eqn{t \times n}{t x n} projector from the latent field to the
    linear predictors, \eqn{\eta = Ax + \mathrm{offset}}{eta = A x + offset}
    (a sparse Matrix, say); the identity when \code{NULL}. Or, in
    \code{\link{local_contractions}}'s form, \code{list(index = , design = )}:
    observation \eqn{i} has the \eqn{h} predictors
    \eqn{\eta_i = \Lambda x_{[i]}}{eta_i = Lambda x[index[i, ]]}, with
    \code{index} a \eqn{t \times o}{t x o} matrix of coordinates and
    \code{design} the \eqn{h \times o}{h x o} local design
    \eqn{\Lambda}{Lambda} shared by all observations; with \eqn{h > 1} the
    family must be a user's own (see \code{\link{laplace_family}}).}
  \item{offset}{\code{NULL} or a finite vector of length \eqn{t} (a
    \eqn{t \times h}{t x h} matrix in the local form with \eqn{h > 1}).}
  \item{weights}{\code{NULL} or non-negative finite weights, one per
    observation: for \code{"binomial"} with proportions, the trials; for
    \code{"binomial"} with \code{cbind(successes, failures)} and the other
    built-in families, prior weights multiplying each observation's
    log-likelihood (the Gaussian's precision is multiplied by them), as
    \code{glm()} uses them. An observation of weight 0 contributes
    nothing, wherever its predictor lies (also where its own
    log-likelihood there is not finite).}
  \item{constraints}{\code{NULL} or the \eqn{k \times n}{k x n} matrix
    \eqn{A_c} of linear constraints \eqn{A_c x = e}{A_c x = e}, exactly as
    \code{\link{selinv}} takes it.}
  \item{e}{the constraints' values (default 0).}
  \item{mean}{the prior mean \eqn{\mu}{mu} (default 0).}
  \item{derivatives}{\code{NULL} or a named list with one element per
    hyperparameter \eqn{\theta_j}{theta_j}: the symmetric matrix
    \eqn{\partial Q / \partial\theta_j}{dQ/dtheta_j} (its non-zeros on the
    pattern of \code{Q}), or \code{list(dQ = , prior_trace = )} where the
    prior's trace term \eqn{\mathrm{tr}(S_0\, \partial Q/\partial\theta_j)}{tr(S_0 dQ/dtheta_j)}
    is known in closed form (\eqn{(n - r)/\tau}{(n - r) / tau} for
    \eqn{Q = \tau R}{Q = tau R} of rank \eqn{n - r}), which spares the
    prior's selected inverse when no constraint needs it.}
  \item{start}{\code{NULL} or a starting point for Newton's method, one
    value per coordinate (projected onto the constraints).}
  \item{control}{a list of \code{maxit} (the most Newton steps, 50) and
    \code{tol} (the relative size of a step and of a change of the objective
    at which the iteration stops, \eqn{10^{-10}}), each given at most once.}
  \item{object, x}{a fit from \code{laplace()}.}
  \item{\dots}{for \code{update()}: any of \code{laplace()}'s arguments, by
    name, each at most once; a new \code{Q} of a fit with \code{derivatives}
    needs its own \code{derivatives} (or \code{derivatives = NULL}), since
    the old ones are those of the old \code{Q}; otherwise not used.}
}
\details{
  \strong{The model.} \eqn{x \sim N(\mu, Q^{-1})}{x ~ N(mu, Q^-1)}, under
  \eqn{A_c x = e} when constraints are given; linear predictors
  \eqn{\eta = Ax + \mathrm{offset}}{eta = A x + offset}; observations with
  log-likelihood \eqn{\ell(\eta) = \sum_i \log p(y_i \mid \eta_i)}{l(eta) = sum_i log p(y_i | eta_i)}.

  \strong{The mode.} Newton's method with a backtracking line search
  maximises \eqn{\ell(Ax + \mathrm{offset}) - \frac12 (x - \mu)'Q(x - \mu)}{l(A x + offset) - 1/2 (x - mu)'Q(x - mu)}
  (on \eqn{A_c x = e}), each step solving \eqn{H d = g} with
  \eqn{H = Q + A'WA}{H = Q + A'W A}, \eqn{W = -\ell''}{W = -l''}, by a
  factorization in one symbolic analysis or, without constraints and where
  a factorization costs several of their iterations, by conjugate
  gradients preconditioned with the factor of an earlier step (or of the
  fit that \code{update()} starts from), to a tolerance that shrinks with
  the step; the choice follows the factor's pattern and the iterates alone,
  so a fit is reproducible bit for bit. From the prior mean (no
  \code{start}, no earlier fit), Poisson, binomial and negative binomial
  fits first take up to ten sweeps of nonlinear Jacobi,
  \eqn{x \leftarrow x + g / \mathrm{diag}(H)}{x <- x + g / diag(H)}, each
  kept only where it increases the objective. Under constraints a step is the unconstrained one
  conditioned on \eqn{A_c d = 0}{A_c d = 0} through \eqn{H}'s factor, or,
  where \eqn{H} is only semi-definite, the constrained route of
  \code{\link{selinv}}. Where a likelihood is not log-concave the steps
  use \eqn{W} clamped at zero; at the mode \eqn{H} itself must be positive
  definite. A step that would move a predictor by more than 64 (as where
  \eqn{H} is nearly singular, the prior far weaker than the observations)
  is shortened to that move before the line search halves it. The
  iteration stops when a step taken with \eqn{H} factored at
  its iterate and the change of the objective are both at rounding (\code{control$tol}), so the last step's
  factor is that of \eqn{H} at the mode, and its selected inverse is
  computed from it without another factorization (under constraints, the
  constrained route factors the free part of \eqn{H} once more, unless the
  last step took that route, whose object is then the fit's). Where the
  family's gradient itself loses digits near the mode (\eqn{1 - p}{1 - p}
  near \eqn{p = 1} under complete separation and a vague prior), steps
  that the objective no longer tells apart wander around the mode, each
  against the last; the iteration stops there, at the iterate where
  \eqn{H} was factored, when they move by at most
  \eqn{\sqrt{\mathtt{tol}}}{sqrt(tol)} of the mode's size, and refuses the
  fit otherwise.
  \code{update(fit, ...)} refits with any argument changed, from the old
  mode and on the old symbolic analysis (when the patterns of \code{Q} and
  \code{A} are unchanged); a prior whose \code{Q}, \code{mean} and
  constraints are unchanged is reused as it is.

  \strong{The approximation.} The fit is a \code{"selinv"} object of the
  Gaussian approximation \eqn{N(\hat x, H^{-1})}{N(x^, H^-1)}, restricted to
  the constraints where there are some, so that
  \code{\link{marginal_variances}}, \code{\link{selinv_entries}},
  \code{\link{combination_variances}}, \code{\link{trace_product}},
  \code{\link{simulate.selinv}} and \code{\link{log_density}} answer for
  it (draws and densities centred on the mode, under the fit's constraint
  values, unless another centre is given). \code{logLik()} is the Laplace
  approximation (Tierney and Kadane, 1986; Rue, Martino and Chopin, 2009)
  \deqn{\log\tilde p(y \mid \theta) = \ell(\hat\eta) + \log p(\hat x \mid \theta) - \log p_G(\hat x \mid y, \theta),}{log p~(y | theta) = l(eta^) + log p(x^ | theta) - log p_G(x^ | y, theta),}
  both densities taken on the constrained space under constraints, with
  the conventions of \code{\link{log_density}} (an intrinsic model whose
  constraints span its null space has the density given there), as a
  \code{"logLik"} object whose \code{nobs} is the number of observations
  that are not \code{NA} and whose \code{df} is 0: a fit at given
  hyperparameters estimates none of them, whatever gradient it was asked
  for (a model that estimates them reports their count itself).
  \code{coef()} is the mode \eqn{\hat x}{x^}, named as \code{Q} is;
  \code{residuals()} the response residuals, as \code{glm()}'s
  \code{type = "response"}: \eqn{y} minus the fitted mean at the
  predictors' mode (a binomial response as the proportion of successes),
  \code{NA} where \eqn{y} is missing; a user's own family has no mean the
  package knows, so its fit refuses them.

  \strong{The gradient.} With \eqn{S} and \eqn{S_0} the posterior and
  prior covariances on the constrained space, \eqn{v_i} the variance of
  \eqn{\eta_i} under \eqn{S}, \eqn{c_i = \frac12 \ell'''_i v_i}{c_i = 1/2 l'''_i v_i},
  \eqn{z = S A'c}{z = S A' c}, \eqn{Q_j = \partial Q / \partial\theta_j}{Q_j = dQ/dtheta_j}
  and \eqn{m_0} the prior mean conditioned on the constraints
  (\eqn{\mu}{mu} itself without constraints or when \eqn{A_c\mu = e}{A_c mu = e}):
  \deqn{\frac{\partial\log\tilde p}{\partial\theta_j} = \frac12\mathrm{tr}(S_0 Q_j) - \frac12\mathrm{tr}(S Q_j) - \frac12(\hat x + m_0 - 2\mu)'Q_j(\hat x - m_0) - z'Q_j(\hat x - \mu),}{d log p~ / d theta_j = 1/2 tr(S_0 Q_j) - 1/2 tr(S Q_j) - 1/2 (x^ + m_0 - 2 mu)' Q_j (x^ - m_0) - z' Q_j (x^ - mu),}
  from differentiating the three terms with the mode's own derivative
  \eqn{d\hat x = -S Q_j (\hat x - \mu)\, d\theta_j}{dx^ = -S Q_j (x^ - mu) dtheta_j}:
  the first two terms are stationary in \eqn{\hat x}{x^}, and the third
  sees it through \eqn{W}. For the family's own parameter \eqn{\psi}{psi}
  (negative binomial size, Gaussian precision), \eqn{\sum_i \partial_\psi \ell_i + \frac12\sum_i v_i\,\partial_\psi\ell''_i + z'A'\partial_\psi\ell'}{sum_i d_psi l_i + 1/2 sum_i v_i d_psi l''_i + z' A' d_psi l'}.
  In the local form the predictors' covariances \eqn{V_i} (\eqn{h \times
  h}{h x h}) come from \code{\link{local_contractions}}, with \eqn{T_i} the
  third derivatives of \eqn{\ell_i}{l_i} in \eqn{\eta_i}{eta_i},
  \eqn{c_i = \frac12 \sum_{r,s} (V_i)_{rs} (T_i)_{rs\cdot}}{c_i = 1/2 sum_{r,s} V_i[r, s] T_i[r, s, ]},
  and the gradient also holds the design's entries, \code{"design[r,l]"}:
  \eqn{\sum_i (\ell'_i + c_i - C_i\Lambda z_{[i]})\, \hat x_{[i]}' + \ell'_i z_{[i]}' - F}{sum_i (l'_i + c_i - C_i Lambda z[index[i, ]]) x^[index[i, ]]' + l'_i z[index[i, ]]' - F},
  with \eqn{C_i = -\ell''_i}{C_i = -l''_i} and \eqn{F = \sum_i C_i \Lambda S_i}{F = sum_i C_i Lambda S_i}
  the contraction's curvature-weighted trace.
  The traces come from the selected inverses on the pattern of the factors,
  \eqn{v} from the fit's variances of \eqn{A}'s rows, \eqn{z} from one
  solve: nothing dense in \eqn{n}.

  \strong{Accuracy, as measured} (\code{tests/testthat/test-laplace-*.R})
  against a dense Laplace approximation computed on an orthonormal basis of
  the constrained space, on models of 80 to 260 coordinates: proper CAR
  models of two-dimensional lattices (with and without a projector), an
  ICAR with a sum-to-zero constraint, an RW2 with its two constraints, a
  BYM2 with one constraint per component of its graph; Poisson, binomial,
  negative binomial and Gaussian observations. The value agrees within
  \eqn{10^{-10}} relative (Gaussian observations: with the exact marginal
  likelihood), the mode within \eqn{10^{-9}} entry by entry, and the
  gradient within \eqn{10^{-7}} relative of fourth-order central differences
  of \code{logLik()} (step \eqn{10^{-3}}). The same holds, against
  references that keep their digits (series, sums of logarithms), for
  counts and trials up to \eqn{10^{15}} and for the negative binomial's
  size from \eqn{10^{-8}} to \eqn{10^{20}}: as the size grows, the value
  and its gradient tend smoothly to the Poisson ones (the gradient in the
  size compared there with one-sided differences in 1/size that start at
  the Poisson fit). Each observation's log-likelihood is formed within
  \eqn{2 \times 10^{-14}}{2e-14} of its size for rates \eqn{e^\eta}{exp(eta)}
  from \eqn{10^{-300}} to \eqn{10^{300}}; see
  \code{\link{laplace_family}}.

  \strong{Refusals.} Bad input (negative or fractional counts, successes
  beyond trials, non-finite offsets or weights, lengths that disagree, a
  projector with the wrong number of columns, a user family whose functions
  return values of the wrong shape or non-finite derivatives, a
  log-likelihood that is not finite at the start) is refused
  with an error of class \code{"quorvane_argument_error"} that names the
  argument. A \code{Q} that is not positive definite (without constraints;
  class \code{"quorvane_not_positive_definite_error"}, as for a mode where
  \eqn{H} is not positive definite), a \code{Q} singular to rounding
  without constraints (class \code{"quorvane_singular_error"}), and
  failures of the iteration at the hyperparameters given (class
  \code{"quorvane_convergence_error"}, so that an optimiser can back off
  from such a \eqn{\theta}{theta}): no convergence within
  \code{control$maxit} steps, a predictor that overflows with no shorter
  step that does not, \eqn{H} not positive definite to rounding at an
  iterate though \code{Q} is, a line search that finds no ascent (a user's
  family may be wrong in its derivatives; a built-in one's are exact, so
  the posterior is too ill-conditioned there), or a stall at the
  gradient's rounding beyond \eqn{\sqrt{\mathtt{tol}}}{sqrt(tol)} of the
  mode, are errors, never a result. \code{selinv_entries()} of a pair off
  the fit's pattern (that of \eqn{H}) is refused: a fit cannot add pairs,
  and the covariance of \eqn{x_i} and \eqn{x_j} is a quarter of the
  difference of the variances of \eqn{x_i + x_j} and \eqn{x_i - x_j} from
  \code{\link{combination_variances}}.
}
\value{
  An object of class \code{c("laplace", "selinv")}: the Gaussian
  approximation as \code{\link{selinv}} builds it, plus
  \item{mode}{the latent mode \eqn{\hat x}{x^}, in the order and with the
    names of \code{Q}.}
  \item{predictor}{the predictors' mode \eqn{A\hat x + \mathrm{offset}}{A x^ + offset}
    (also \code{fitted(fit)}), missing observations included; a
    \eqn{t \times h}{t x h} matrix in the local form with \eqn{h > 1}.}
  \item{loglik}{the Laplace approximation (also \code{logLik(fit)}), and
    \code{loglik_parts} its three terms.}
  \item{gradient}{\code{NULL} without \code{derivatives}, family
    parameter and local form; else the named gradient, one entry per element
    of \code{derivatives}, then the design's entries in the local form, then
    the family parameter's (\code{size} or \code{precision}).}
  \item{iterations, factorizations, solves, products}{the Newton steps
    taken, the factorizations of \eqn{H} they took, their solves with a
    factor of \eqn{H} (each a pair of triangular solves: one per factored
    step; one per iteration of conjugate gradients preconditioned with a
    factor, and one to start them), and their products with \eqn{H} (one
    per iteration of conjugate gradients).}
  \item{family, nobs}{the family and the number of observations.}
}
\references{
  Tierney, L. and Kadane, J. B. (1986). Accurate approximations for
  posterior moments and marginal densities. \emph{Journal of the American
  Statistical Association}, 81, 82--86.

  Rue, H., Martino, S. and Chopin, N. (2009). Approximate Bayesian
  inference for latent Gaussian models by using integrated nested Laplace
  approximations. \emph{Journal of the Royal Statistical Society B}, 71,
  319--392.
}
\seealso{\code{\link{laplace_family}}, \code{\link{selinv}},
  \code{\link{log_density}}, \code{\link{trace_product}}}
\examples{
library(Matrix)
## Poisson counts on the US counties under a proper CAR, Q = tau (D - rho W)
data(USCounties, package = "Matrix")
W <- USCounties[rowSums(USCounties) > 0, rowSums(USCounties) > 0]
D <- Diagonal(x = rowSums(W))
Q_at <- function(tau, rho) forceSymmetric(tau * (D - rho * W))
set.seed(1)
n <- nrow(W)
exposure <- runif(n, 0.5, 2)
y <- rpois(n, exposure * exp(0.3 * sin(seq_len(n) / 50)))
fit <- laplace(Q_at(2, 0.9), y, "poisson", offset = log(exposure),
               derivatives = list(tau = Q_at(1, 0.9), rho = -2 * W))
logLik(fit)
fit$gradient
head(marginal_variances(fit))
head(coef(fit))       # the mode
head(residuals(fit))  # y minus the fitted mean

## A neighbouring hyperparameter, from the fit's mode and analysis
fit2 <- update(fit, Q = Q_at(2.1, 0.9),
               derivatives = list(tau = Q_at(1, 0.9), rho = -2.1 * W))
fit2$iterations

## An intrinsic CAR, one sum-to-zero constraint per connected component;
## its prior trace in closed form, (n - number of components) / tau
R <- forceSymmetric(D - W)
Ac <- component_constraints(R)
icar <- laplace(2 * R, y, "poisson", offset = log(exposure), constraints = Ac,
                derivatives = list(tau = list(dQ = R, prior_trace = (n - nrow(Ac)) / 2)))
icar$gradient
}
\keyword{models}
