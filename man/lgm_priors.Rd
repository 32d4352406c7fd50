\name{lgm_priors}
\alias{lgm_priors}
\alias{pc_prec}
\alias{pc_phi}
\alias{pc_cor0}
\alias{pc_matern}
\alias{loggamma}
\alias{logitbeta}
\alias{normal_prior}
\alias{user_prior}
\alias{print.lgm_prior}
\alias{format.lgm_prior}
\title{Priors for the hyperparameters of lgm()}
\description{
  Densities of a latent component's hyperparameters on their internal
  scale, where \code{lgm()} works: \eqn{\theta = \log\tau}{theta = log tau}
  for a precision, \eqn{\theta = \mathrm{logit}\,\phi}{theta = logit(phi)}
  for a mixing parameter, \eqn{\theta = \log((1+\rho)/(1-\rho))}{theta =
  log((1 + rho)/(1 - rho))} for an AR1 correlation, \eqn{\theta = (\log r,
  \log\sigma)}{theta = (log range, log sd)} for a Matern field. Each is the
  density of the user-scale parameter times the Jacobian of the map, with
  its exact gradient. Pass them to \code{lgm()} as
  \code{priors = list("district:prec" = pc_prec(1, 0.01))}.
}
\usage{
pc_prec(u = 1, alpha = 0.01)
pc_phi(u = 0.5, alpha = 2/3)
pc_cor0(u = 0.5, alpha = 0.5)
pc_matern(range, alpha_range = 0.05, sd, alpha_sd = 0.05)
loggamma(shape = 1, rate = 5e-05)
logitbeta(a = 1, b = 1)
normal_prior(mean = 0, sd = 1)
user_prior(log_density, gradient = NULL)

\method{print}{lgm_prior}(x, \dots)
\method{format}{lgm_prior}(x, \dots)
}
\arguments{
  \item{u}{\code{pc_prec}: a standard deviation \eqn{u > 0} with
    \eqn{P(\sigma > u) = \alpha}{P(sigma > u) = alpha},
    \eqn{\sigma = \tau^{-1/2}}{sigma = tau^(-1/2)}.
    \code{pc_phi}: \eqn{0 < u < 1} with \eqn{P(\phi < u) = \alpha}{P(phi < u)
    = alpha}. \code{pc_cor0}: \eqn{0 < u < 1} with \eqn{P(|\rho| > u) =
    \alpha}{P(|rho| > u) = alpha}.}
  \item{alpha}{the probability of that statement, strictly between 0 and 1.}
  \item{range, alpha_range}{\eqn{P(r < \code{range}) = \code{alpha_range}}{P(r < range) = alpha_range}
    for the Matern field's range \eqn{r}, in cell widths of the lattice;
    \code{range} has no default.}
  \item{sd, alpha_sd}{\code{pc_matern}: \eqn{P(\sigma > \code{sd}) =
    \code{alpha_sd}}{P(sigma > sd) = alpha_sd} for its marginal standard
    deviation \eqn{\sigma}{sigma}; \code{sd} has no default.
    \code{normal_prior}: the normal's standard deviation (positive).}
  \item{shape, rate}{the precision's Gamma distribution (positive), mean
    \code{shape / rate}.}
  \item{a, b}{the mixing parameter's Beta distribution (positive).}
  \item{mean}{the normal's mean (finite), on the internal scale.}
  \item{log_density}{\code{function(theta)}: the log density of the
    internal value \code{theta} (a number), Jacobian included, normalised if
    the marginal likelihood is to be compared across priors. It must return
    a single number, \code{-Inf} allowed, never \code{NaN} or \code{+Inf}.}
  \item{gradient}{\code{NULL}, or \code{function(theta)}: the derivative of
    \code{log_density}, a single finite number.}
  \item{x}{a prior.}
  \item{\dots}{not used.}
}
\details{
  Notation: \eqn{\lambda}{lambda} is the rate fixed by the prior's
  statement; densities are on the user scale first, then on the internal
  scale \eqn{\theta}{theta}.

  \describe{
    \item{\code{pc_prec(u, alpha)}}{Penalised-complexity prior of a
      precision, the default of every precision (\code{pc_prec(1, 0.01)}):
      \eqn{\sigma}{sigma} is exponential with \eqn{\lambda = -\log(\alpha)/u}{lambda = -log(alpha) / u},
      \deqn{\pi(\tau) = \frac{\lambda}{2}\tau^{-3/2} e^{-\lambda\tau^{-1/2}},\qquad
        \pi(\theta) = \frac{\lambda}{2} \exp(-\lambda e^{-\theta/2} - \theta/2).}{%
        pi(tau) = (lambda/2) tau^(-3/2) exp(-lambda tau^(-1/2)),
        pi(theta) = (lambda/2) exp(-lambda exp(-theta/2) - theta/2).}
      Intrinsic models are scaled first (\code{\link{scale_precision}}), so
      that \eqn{\sigma}{sigma} means the same on every graph.}
    \item{\code{pc_phi(u, alpha)}}{Penalised-complexity prior of the BYM2
      model's mixing parameter, its default (\code{pc_phi(0.5, 2/3)}: the
      values of its authors; \code{alpha = 0.5} is the other common
      choice). The base model is \eqn{\phi = 0}{phi = 0} (unstructured
      effects, covariance \eqn{I}); the flexible one has covariance
      \eqn{(1-\phi) I + \phi S}{(1 - phi) I + phi S}, \eqn{S} the scaled
      ICAR's constrained covariance, with non-zero eigenvalues
      \eqn{1/\gamma_i}{1 / gamma_i} and \eqn{k} null directions (one per
      connected component). Its distance from the base model is
      \eqn{d(\phi) = \sqrt{2\,\mathrm{KLD}(\phi)}}{d(phi) = sqrt(2 KLD(phi))},
      \deqn{2\,\mathrm{KLD}(\phi) = n\phi(\bar v - 1) - \sum_i \log(1 + \phi(1/\gamma_i - 1)) - k\log(1-\phi),}{%
        2 KLD(phi) = n phi (vbar - 1) - sum_i log(1 + phi (1/gamma_i - 1)) - k log(1 - phi),}
      \eqn{\bar v}{vbar} the mean of the diagonal of \eqn{S}, computed
      exactly from the graph's eigenvalues (those of a dense matrix, computed
      once per model: about ten seconds at 3,000 nodes). \eqn{d(\phi)}{d(phi)}
      is exponential with \eqn{\lambda = -\log(1-\alpha)/d(u)}{lambda = -log(1 - alpha) / d(u)}:
      \deqn{\pi(\phi) = \lambda e^{-\lambda d(\phi)} d'(\phi),\qquad
        \pi(\theta) = \pi(\phi)\,\phi(1-\phi).}{%
        pi(phi) = lambda exp(-lambda d(phi)) d'(phi),
        pi(theta) = pi(phi) phi (1 - phi).}
      Near \eqn{\phi = 0}{phi = 0}, \eqn{d(\phi)}{d(phi)} grows linearly,
      so \eqn{\pi(\phi)}{pi(phi)} has a finite positive limit there; the
      density is evaluated without cancellation for every \eqn{\theta}{theta}.}
    \item{\code{pc_cor0(u, alpha)}}{Penalised-complexity prior of a
      correlation with base model \eqn{\rho = 0}{rho = 0}, the default of
      the AR1 model's \eqn{\rho}{rho} (\code{pc_cor0(0.5, 0.5)}):
      \eqn{\mu(\rho) = \sqrt{-\log(1-\rho^2)}}{mu(rho) = sqrt(-log(1 - rho^2))}
      is exponential with \eqn{\lambda = -\log(\alpha)/\mu(u)}{lambda = -log(alpha) / mu(u)},
      half the mass on each sign, and \eqn{\rho = \tanh(\theta/2)}{rho = tanh(theta/2)}:
      \deqn{\pi(\rho) = \frac{\lambda}{2} e^{-\lambda\mu(\rho)} \frac{|\rho|}{(1-\rho^2)\mu(\rho)},\qquad
        \pi(\theta) = \frac{\lambda}{4} e^{-\lambda\mu(\rho)} \frac{|\rho|}{\mu(\rho)}.}{%
        pi(rho) = (lambda/2) exp(-lambda mu(rho)) |rho| / ((1 - rho^2) mu(rho)),
        pi(theta) = (lambda/4) exp(-lambda mu(rho)) |rho| / mu(rho).}
      The density has a cusp at \eqn{\rho = 0}{rho = 0}, where its gradient
      jumps from \eqn{\lambda/2}{lambda/2} to \eqn{-\lambda/2}{-lambda/2}
      (and is given as 0).}
    \item{\code{pc_matern(range, alpha_range, sd, alpha_sd)}}{Penalised-complexity
      prior of a Matern field's range \eqn{r} and marginal standard deviation
      \eqn{\sigma}{sigma} in dimension \eqn{d = 2}, the default of the
      \code{"matern2d"} model (which sets \code{range} and \code{sd} from
      the lattice). With \eqn{\lambda_r = -\log(\alpha_r)\, r_0^{d/2}}{lambda_r = -log(alpha_range) range^(d/2)}
      and \eqn{\lambda_\sigma = -\log(\alpha_\sigma)/\sigma_0}{lambda_s = -log(alpha_sd) / sd}:
      \deqn{\pi(r, \sigma) = \frac{d}{2}\lambda_r r^{-1-d/2} e^{-\lambda_r r^{-d/2}}\,\lambda_\sigma e^{-\lambda_\sigma\sigma},\qquad
        \pi(\theta) = \pi(r, \sigma)\, r\sigma,}{%
        pi(r, sigma) = (d/2) lambda_r r^(-1-d/2) exp(-lambda_r r^(-d/2)) lambda_s exp(-lambda_s sigma),
        pi(theta) = pi(r, sigma) r sigma,}
      a density of dimension 2 on \eqn{(\log r, \log\sigma)}{(log r, log sigma)}.}
    \item{\code{loggamma(shape, rate)}}{\eqn{\tau \sim \mathrm{Gamma}(a, b)}{tau ~ Gamma(shape a, rate b)}:
      \eqn{\pi(\theta) = b^a/\Gamma(a)\, \exp(a\theta - b e^\theta)}{pi(theta) = b^a / Gamma(a) exp(a theta - b exp(theta))}.}
    \item{\code{logitbeta(a, b)}}{\eqn{\phi \sim \mathrm{Beta}(a, b)}{phi ~ Beta(a, b)}:
      \eqn{\pi(\theta) = \phi^a (1-\phi)^b / B(a, b)}{pi(theta) = phi^a (1 - phi)^b / B(a, b)}.}
    \item{\code{normal_prior(mean, sd)}}{A normal density of the internal
      value itself, on any internal scale.}
    \item{\code{user_prior(log_density, gradient)}}{A density of the
      internal value, on any internal scale. Without \code{gradient}, the
      derivative is the central difference
      \eqn{(f(\theta+h) - f(\theta-h))/(2h)}{(f(theta + h) - f(theta - h)) / (2h)} with
      step \eqn{h = \epsilon^{1/3}\max(1, |\theta|)}{h = eps^(1/3) max(1, |theta|)}
      (\eqn{\epsilon}{eps} the machine epsilon: \eqn{h \approx 6\times 10^{-6}}{h = 6e-6}
      near 0), accurate to about 10 digits on a smooth density.}
  }
  \code{lgm()} refuses a prior on another internal scale than its
  parameter's (\code{normal_prior} and \code{user_prior} fit any).
}
\value{
  An object of class \code{"lgm_prior"}: a list with \code{name},
  \code{arguments}, \code{dimension}, \code{kind} (its internal scale:
  \code{"log_precision"}, \code{"logit_mixing"}, \code{"ar1_correlation"},
  \code{"matern"} or \code{"any"}), \code{log_density(theta, context)} and
  \code{gradient(theta, context)}, and \code{needs}, what it reads of its
  component's \code{context} (\code{pc_phi}: the graph; \code{pc_matern}:
  the lattice's dimension). \code{format} gives the prior's statement in
  one line, which \code{print} shows.
}
\seealso{\code{\link{scale_precision}}}
\examples{
pc_prec(u = 1, alpha = 0.01)
pc_phi()
pc_cor0(0.9, 0.1)
pc_matern(range = 10, sd = 1)
loggamma(1, 5e-05)

## The density of log(tau) and its gradient; it integrates to one
p <- pc_prec(1, 0.01)
p$log_density(log(4), list())
p$gradient(log(4), list())
integrate(function(t) exp(p$log_density(t, list())), -Inf, Inf)

## A prior of one's own: log(tau) ~ N(2, 0.5^2) with its derivative by
## central differences
user_prior(function(theta) dnorm(theta, 2, 0.5, log = TRUE))
}
\keyword{models}
