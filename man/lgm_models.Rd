\name{lgm_models}
\alias{lgm_models}
\title{Latent models of lgm()}
\description{
  The models a term \code{latent(index, model = , ...)} of an
  \code{lgm()} formula may have: \code{"iid"}, \code{"rw1"}, \code{"rw2"},
  \code{"ar1"}, \code{"seasonal"}, \code{"besag"}, \code{"bym2"},
  \code{"matern2d"}, \code{"generic"}, and a model of your own given as a
  function. Each has a precision \eqn{Q(\theta)} over the index's levels
  (its nodes), written as a sum \eqn{\sum_k c_k(\theta) S_k}{sum_k c_k(theta) S_k}
  of fixed structure matrices, so that its derivatives in the
  hyperparameters \eqn{\theta}{theta} are exact; its hyperparameters on an
  internal scale (where they are estimated and where priors are
  densities) and on the user's scale; its linear constraints; its scaling;
  and default priors (see \code{pc_prec()} and the other priors of
  \code{lgm()}).
}
\details{
  Every model takes, besides its own arguments, \code{prior}: a prior (for
  a model of one parameter) or a named list of priors replacing some or
  all of the defaults, each on the parameter's own internal scale (or a
  prior for any scale, \code{normal_prior()} or \code{user_prior()}); and
  \code{start}: a named numeric vector of starting values on the internal
  scale replacing the defaults. Any other argument a model does not take
  is refused by name.

  \emph{Scaling.} An intrinsic structure \eqn{R} (singular by design) is
  scaled by default so that the geometric mean of its marginal variances
  under its constraints is 1 (\code{\link{scale_precision}}): the
  precision \eqn{\tau}{tau} then means the same on every graph or length.
  \code{scale = FALSE} keeps \eqn{R} as it is. Constraints always have a
  zero right-hand side.

  \emph{Parameters.} The internal scales: \code{prec} is
  \eqn{\log\tau}{log tau} (user scale: the precision \eqn{\tau}{tau}),
  \code{phi} is \eqn{\mathrm{logit}\,\phi}{logit phi}, \code{rho} is
  \eqn{\log((1+\rho)/(1-\rho))}{log((1 + rho)/(1 - rho))}, \code{range}
  and \code{sd} are their logarithms. Default starting values:
  \eqn{\tau = 1}{tau = 1}, \eqn{\phi = 0.5}{phi = 0.5},
  \eqn{\rho = 0}{rho = 0}; for \code{"matern2d"} a range of a fifth of the
  lattice's longer side and \eqn{\sigma = 1}{sigma = 1}. Default priors:
  \code{pc_prec(1, 0.01)} on every precision, \code{pc_phi(0.5, 2/3)} on
  \eqn{\phi}{phi}, \code{pc_cor0(0.5, 0.5)} on \eqn{\rho}{rho}.

  The models, with \eqn{m} the number of nodes:
  \describe{
    \item{\code{"iid"}}{\eqn{Q = \tau I}{Q = tau I}. Parameter \code{prec}.
      Proper, no constraints. No arguments.}
    \item{\code{"rw1"}, \code{"rw2"}}{\eqn{Q = \tau R}{Q = tau R},
      \eqn{R = D'D} with \eqn{D} the first (second) differences of
      successive nodes, taken in the index's order and equally spaced;
      \code{cyclic = TRUE} also differences across the end back to the
      start. Constraints: the sum is zero; for a non-cyclic \code{"rw2"}
      also \eqn{\sum_i i x_i = 0}{sum_i i x_i = 0} (no linear trend).
      Scaled unless \code{scale = FALSE}. Parameter \code{prec}. Arguments
      \code{cyclic = FALSE}, \code{scale = TRUE}. At least 2 nodes
      (\code{"rw1"}), 3 (\code{"rw2"} or cyclic).}
    \item{\code{"ar1"}}{The stationary first-order autoregression with
      marginal precision \eqn{\kappa}{kappa} and lag-one correlation
      \eqn{\rho}{rho}:
      \eqn{Q = \kappa/(1-\rho^2)\,(I - \rho B + \rho^2 D)}{Q = kappa/(1 - rho^2) (I - rho B + rho^2 D)},
      \eqn{B} the adjacency of successive nodes and \eqn{D} the diagonal
      of the interior ones. Parameters \code{prec} (\eqn{\log\kappa}{log kappa})
      and \code{rho}. Proper. No arguments. At least 2 nodes.}
    \item{\code{"seasonal"}}{\eqn{Q = \tau R}{Q = tau R}, \eqn{x'Rx} the
      sum over every window of \code{period} successive nodes of their
      sum, squared. Its null space is the periodic sequences whose period
      sums to zero; the \code{period - 1} constraints remove it: the
      totals of the seasons (nodes \eqn{i}, \eqn{i + } \code{period},
      ...) are all equal. Scaled unless \code{scale = FALSE}. Parameter
      \code{prec}. Arguments \code{period} (required, at least 2, less
      than the number of nodes), \code{scale = TRUE}.}
    \item{\code{"besag"}}{The intrinsic CAR model of a graph:
      \eqn{Q = \tau R}{Q = tau R}, \eqn{R = D - W} with \eqn{W} the
      graph's weights and \eqn{D} their row sums. One sum-to-zero
      constraint per connected component of two or more nodes; a node
      without neighbours gets unit precision (times \eqn{\tau}{tau}).
      Scaled unless \code{scale = FALSE}, each connected component on its
      own. Parameter \code{prec}. Arguments \code{graph} (required),
      \code{scale = TRUE}.}
    \item{\code{"bym2"}}{The reparametrised Besag-York-Mollie model:
      \eqn{b = (\sqrt{1-\phi}\,v + \sqrt{\phi}\,u)/\sqrt{\tau}}{b = (sqrt(1 - phi) v + sqrt(phi) u) / sqrt(tau)},
      \eqn{v} independent standard normal, \eqn{u} the scaled ICAR of the
      graph (always scaled: \eqn{\phi}{phi} is defined by it). The term has
      \eqn{2m} coordinates \eqn{(b, u)}, named after the nodes and
      \code{"u:"} followed by the nodes; \eqn{b} enters the predictor. Its
      precision is
      \deqn{\left(\begin{array}{cc} aI & -a s I \\ -a s I & Q_u + a s^2 I\end{array}\right),\quad a = \frac{\tau}{1-\phi},\ s = \sqrt{\phi/\tau}.}{[a I, -a s I; -a s I, Q_u + a s^2 I], a = tau/(1 - phi), s = sqrt(phi/tau).}
      Constraints on \eqn{u} as for \code{"besag"}. Parameters \code{prec}
      and \code{phi}. Argument \code{graph} (required).}
    \item{\code{"matern2d"}}{A Matern field (smoothness 1) on a
      \code{dims[1]} by \code{dims[2]} lattice of unit cells, the nodes
      numbered down the rows of each column in turn (as a matrix is stored):
      \eqn{Q = \tau(\kappa^2 I + L)^2}{Q = tau (kappa^2 I + L)^2}, \eqn{L}
      the lattice's graph Laplacian (four neighbours),
      \eqn{\kappa = \sqrt 8/r}{kappa = sqrt(8)/range} and
      \eqn{\tau = 1/(4\pi\kappa^2\sigma^2)}{tau = 1/(4 pi kappa^2 sd^2)}:
      \eqn{r} the range (in cells) and \eqn{\sigma}{sd} the marginal
      standard deviation of the continuous field (a finite lattice inflates
      the variance near its edges). Parameters \code{range} and \code{sd}.
      Proper. Default prior \code{pc_matern(range = max(dims)/10,
      alpha_range = 0.05, sd = 1, alpha_sd = 0.01)}: a range shorter than a
      tenth of the longer side has probability 0.05, a standard deviation
      above 1 probability 0.01. Argument \code{dims = c(rows, columns)}
      (required, each at least 2).}
    \item{\code{"generic"}}{\eqn{Q = \tau C}{Q = tau C} for a fixed
      structure \code{Q} \eqn{= C}, positive definite, or positive
      semi-definite with \code{constraints} (a matrix, one row per
      constraint) that remove its null space. With \code{scale = TRUE},
      scaled to constrained marginal variances of geometric mean 1.
      Parameter \code{prec}. Arguments \code{Q} (required),
      \code{constraints = NULL}, \code{scale = FALSE}.}
    \item{a function}{\code{model = function(theta)} returning
      \code{list(Q = , derivatives = list(<name> = dQ/dtheta_name, ...))},
      \eqn{m \times m}{m x m} symmetric matrices, \code{theta} a named
      vector. \code{start} (required) names the parameters and gives their
      starting values; \code{prior} (required: there are no defaults) a
      named list with a prior for each; \code{constraints} optional. The
      positions \code{Q} and its derivatives store at \code{start} are the
      pattern of every later \code{Q}: a result with a non-zero entry off
      that pattern, of another size, or with entries that are not finite
      is refused with an error naming the \code{latent()} term.}
  }

  A graph is an adjacency matrix (base or \pkg{Matrix}; its non-zero
  entries are the edges, their values the weights) or a list of neighbour
  index vectors, one per node (a single 0 for none, as in an
  \code{"nb"} object). It must have one node per level of the index, be
  symmetric and have no self-loops. With names (dimnames, or the list's
  names) that are the levels in another order, it is put in the levels'
  order; without names, it is matched by position. The graph given is not
  changed.
}
\section{Derivatives and traces}{
  The derivative \eqn{\partial Q/\partial\theta_j = \sum_k (\partial c_k/\partial\theta_j) S_k}{dQ/dtheta_j = sum_k (dc_k/dtheta_j) S_k}
  is exact and stored on the pattern of \eqn{Q}. The term of the prior
  in the gradient of the Laplace approximation,
  \eqn{\mathrm{tr}(S_0\,\partial Q/\partial\theta_j)}{tr(S_0 dQ/dtheta_j)}
  with \eqn{S_0} the prior covariance on the constrained space, is in
  closed form for every built-in model: the rank of \eqn{R} on the
  constrained space for \eqn{\tau R}{tau R} models (\eqn{m} for
  \code{"iid"}); \eqn{(m, (m-1)\rho)}{(m, (m - 1) rho)} for \code{"ar1"};
  \eqn{(m, m\phi)}{(m, m phi)} for \code{"bym2"}; and for
  \code{"matern2d"}, from the lattice Laplacian's eigenvalues
  \eqn{\lambda}{lambda} (sums of \eqn{2 - 2\cos(\pi j/n)}{2 - 2 cos(pi j / n)}),
  \eqn{(2m - 4\kappa^2\sum 1/(\kappa^2+\lambda),\ -2m)}{(2m - 4 kappa^2 sum 1/(kappa^2 + lambda), -2m)}.
}
\seealso{
  \code{\link{scale_precision}} for the scaling, \code{\link{laplace}} for
  fits at fixed hyperparameters, \code{pc_prec()} and the other priors.
}
\examples{
# The structure of a scaled first-order random walk on 6 nodes and its
# constrained variances, whose geometric mean is 1.
library(Matrix)
R <- crossprod(diff(diag(6)))
S <- scale_precision(R, constraints = matrix(1, 1, 6))
v <- marginal_variances(selinv(S, constraints = matrix(1, 1, 6)))
exp(mean(log(v)))
\dontrun{
fit <- lgm(cases ~ aff + latent(district, model = "bym2", graph = W) +
             offset(log(expected)), family = "poisson", data = d)
}
}
\keyword{models}
\keyword{spatial}
