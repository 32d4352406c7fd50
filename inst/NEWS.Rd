% Generated from NEWS.md by tools/news-rd.R: edit NEWS.md, then rerun it.
\name{NEWS}
\title{News for Package 'Quorvane'}
\encoding{UTF-8}
\section{Changes in version 0.1.0}{
\subsection{The vignette on \code{lgm()}}{
\itemize{
\item The vignette writes its fits as \code{lgm()} formulas: the RW2 smoother, the US counties' BYM2 (a Gaussian response, its noise precision held by a tight prior), the lip cancer map fully Bayesian beside its empirical-Bayes fit with \code{plot()} of the hyperparameters' posteriors and priors, and the trees of Barro Colorado as a \code{"matern2d"} field with elevation and slope. A new section fits the Tokyo rainfall of 1983-84 (data package JapanAPIs, in Suggests) with a cyclic RW2 and a binomial response. The hand-written lip cancer model moved from \code{inst/examples} into the tests (\code{helper-lipcancer.R}), where it stays the independent reference of \code{lgm()}'s problem.
\item \code{lgm()}'s search for the mode of theta backs off from any theta where an evaluation fails, not only where the Laplace approximation fails to converge: BFGS's first step, the raw gradient, reached a Gaussian precision of exp(1e4) (refused as infinite) or a BYM2 precision where the constraints' null space is lost to rounding, and the fit stopped with that error. Its design over theta skips a tail point whose gradient traces cannot be had to working accuracy, as it skips one that does not converge: the default fit of the lip cancer map (\code{hyper = "auto"}) stopped at logit phi = 20.
}
}
\subsection{\code{laplace()}: answers that no longer mislead}{
\itemize{
\item \code{update(fit, Q = Q2)} of a fit with \code{derivatives} refuses to keep the old \code{Q}'s derivatives, which gave a gradient for the wrong dQ/dtheta without a word: pass \code{derivatives} for the new \code{Q}, or \code{derivatives = NULL} to fit without a gradient.
\item \code{logLik()} of a fit has \code{df} 0 whether a gradient was asked for or not (it was the gradient's length, so \code{AIC()} moved with \code{derivatives}): a fit at given hyperparameters estimates none of them.
\item \code{coef()} gives the mode, named as the latent field; \code{residuals()} the response residuals, as \code{glm()}'s \code{type = "response"} (binomial ones on the proportion scale, \code{NA} where \code{y} is missing). Both returned \code{NULL}.
\item At extreme hyperparameters, a Newton step that would move a predictor by more than 64 is shortened to that move first: from a start far below the counts under a prior 1/(4e16)^2 of a CAR's, steps of 1e33 ended in "the linear predictor overflows" as bad input; the fit now reaches the finite mode. A value that is not finite met during the iteration, and Q + A'WA singular to rounding at an iterate, are failures of class \code{quorvane_convergence_error}, so that an optimiser backs off.
\item Where the family's gradient loses its digits near the mode (complete separation of a binomial model under a vague prior, where 1 - p is near rounding), Newton's steps wandered around the mode for ever; the iteration now stops there when they move by at most sqrt(\code{tol}) of the mode's size (a logistic regression under precision 1e-12: 22 steps, the value within 5e-7 of the exact one), and otherwise refuses the fit with a classed error that says why.
\item A failed iteration says what is at fault: a \code{Q} that is not positive definite is named as such (it was "the log-likelihood of 'family' may be wrong in its derivatives", or the advice of \code{selinv()}), a built-in family is never blamed for its derivatives, and a user's log-likelihood that is not finite is reported as the family's, not as an overflow of the predictor. \code{selinv_entries()} of a pair off a fit's pattern says how to get it from \code{combination_variances()}, instead of advising \code{selinv(Q, pattern =)}, which a fit cannot take; \code{trace_product()} of a matrix off the pattern likewise.
\item A constrained fit whose steps take the constrained route (H singular to rounding along a direction the observations do not reach, as an RW2 observed at one point) keeps the last step's object as the fit, instead of factoring H's free part again at the same iterate.
\item The gradient's traces under constraints are checked along the constraints' row space as \code{trace_product()} checks them: a derivative that lies there (\code{theta * 11'} under a sum-to-zero constraint) is refused with a classed accuracy error instead of answered with its digits lost.
\item An option given twice in \code{control}, or an argument given twice to \code{update()}, is refused with its name, instead of one of them being used.
}
}
\subsection{A latent Gaussian model from one formula: \code{lgm()}}{
\itemize{
\item \code{lgm(formula, family, data, weights, offset, priors, fixed, hyper = "eb", control)} fits a latent Gaussian model written as one formula: fixed effects from \code{model.matrix()} (intercept, factors, interactions) as latent coordinates with a N(0, 1/precision) prior, \code{offset()} terms, and latent terms \code{latent(index, model = , ...)}; families \code{"gaussian"}, \code{"poisson"}, \code{"binomial"} (responses as \code{glm()} takes them) and \code{"nbinomial"}, whose own parameter (the Gaussian precision, the negative binomial size) is a hyperparameter like the others. Hyperparameters are named \code{"<term>:<parameter>"}; \code{priors = list("district:prec" = pc_prec(1, 0.01))} replaces a default, as does \code{latent(..., prior = list(prec = ...))}.
\item The model is built once (checks, the stacked field, its projector and constraints, the patterns); each theta is evaluated warm from the mode of the nearest theta before it, by the Laplace approximation with its exact gradient. \code{hyper = "eb"} finds the mode of the hyperparameters by BFGS with that gradient, polished by Newton steps on the Hessian from differences of the gradient; a posterior that is flat along a hyperparameter (a BYM2 mixing parameter under a flat prior, say) is refused, naming it.
\item Results: \code{fit$fixed}, \code{fit$hyper} (data frames with \code{mean}, \code{sd} and quantiles), \code{summary()} (also on the user scale), \code{latent_summary(fit, term)}, \code{fitted(fit, type = c("response", "link"))}, \code{predict(fit, newdata)}, \code{logLik()} (the log marginal likelihood), \code{coef()}, \code{simulate()}. Missing responses are predicted; missing covariates follow \code{na.action}.
\item The lip cancer demo is one \code{lgm()} call.
}
}
\subsection{Latent models of the model layer}{
\itemize{
\item The models of \code{latent()} terms: \code{"iid"}, \code{"rw1"} and \code{"rw2"} (cyclic or not), \code{"ar1"}, \code{"seasonal"}, \code{"besag"}, \code{"bym2"}, \code{"matern2d"}, \code{"generic"} and a user's own function of theta. Each writes its precision as a sum of fixed structures on one stored pattern times coefficients of theta with exact derivatives, so dQ/dtheta is exact and on Q's pattern by construction; gives its constraints (the null space of an intrinsic model), its scaling (constrained marginal variances of geometric mean 1), the prior's trace term in closed form, its parameters on the internal and user scales, starting values and default priors. A graph is an adjacency matrix or a list of neighbours, checked for size, symmetry and self-loops and put in the levels' order by its names. A user's function is checked at every theta: a Q or derivative off its pattern at \code{start}, of another size or not finite is refused. See \code{?lgm_models}.
}
}
\subsection{Priors for the hyperparameters of the model layer}{
\itemize{
\item \code{pc_prec()}, \code{pc_phi()}, \code{pc_cor0()} and \code{pc_matern()} (penalised-complexity priors of a precision, of BYM2's mixing parameter, of an AR1 correlation and of a Matern field's range and standard deviation), \code{loggamma()}, \code{logitbeta()}, \code{normal_prior()} and \code{user_prior()}: densities of a hyperparameter on its internal scale (log precision, logit mixing, ...), Jacobian included, with exact gradients. \code{pc_phi()} takes the exact distance from the base model, from the scaled ICAR's eigenvalues, and evaluates it without cancellation as phi tends to 0 or 1; \code{pc_cor0()} likewise near rho = 0. Arguments are checked with messages that name the argument and the constructor. See \code{?lgm_priors}.
}
}
\subsection{\code{laplace()}'s count families keep their digits}{
\itemize{
\item The Poisson, binomial and negative binomial log-likelihoods are formed from Stirling's remainders and deviance terms x log(x/M) + M - x (a series near x = M), not as y eta - exp(eta) - lgamma(y + 1), whose terms are of order y log y: with counts of 1e9 the value of a 20-coordinate model was 2.2e-8 off (2.6e-6 with 1e12, the binomial 1.7e-6 with 1e12 trials), against the 1e-10 \code{?laplace} states. Each observation's value and derivatives now hold within 2e-14 of their size for counts and trials to 1e15 and rates from 1e-300 to 1e300; a binomial with 1e15 trials and a hundred failures, whose Newton steps did not converge, fits.
\item The negative binomial keeps its value and its derivatives in \code{size} from size 1e-8 to the Poisson limit, which they now approach smoothly (series in 1/size where the closed forms cancel): an optimiser of log size on near-Poisson counts saw the gradient's sign flip at size 1e8, a value above the Poisson limit at 1e12 and no fit at 1e15.
\item Fits whose mode needed no mending keep it to the last bit for Poisson observations; binomial and negative binomial modes may move by a unit of rounding, and values by a few.
\item \code{laplace_family("poisson", size = 2)} names the argument it refuses (\code{'size' is not a parameter of the "poisson" family}), as do the other families for a parameter they do not take; \code{laplace_family("nbinomial", size = 2, precision = 1)} named "precision" as a family.
\item \code{weights} with a \code{cbind(successes, failures)} binomial response are prior weights multiplying each observation's log-likelihood, as \code{glm()} takes them, where they were refused.
}
}
\subsection{\code{laplace()} takes fewer factorizations}{
\itemize{
\item Newton steps of \code{laplace()} without constraints need not factor Q + A'WA afresh: between neighbouring iterates it changes little, and conjugate gradients preconditioned with the factor of an earlier step (or, where that factor is too far off, with the matrix's diagonal) solve a step in a few iterations, to a tolerance that shrinks with the step. A cost model from the factor's column counts decides where that pays; the step that ends the iteration is always factored at its iterate, so the fit's covariance is still H^-1 at the mode, and the choice follows the iterates alone, so a fit is reproducible bit for bit. \code{update(fit, Q = Q2)} takes its first steps with the old fit's factor.
\item A cold start of a Poisson, binomial or negative binomial fit first takes up to ten sweeps of nonlinear Jacobi from the prior mean, each kept only where it increases the objective (halved up to three times): the 244 x 244 lattice's Poisson CAR needs 4 Newton steps after them instead of 8.
\item Fits report \code{factorizations}, \code{solves} and \code{products} beside \code{iterations}; \code{bench/laplace.R} measures its floor from them (the factorizations, solves and selected inverse of the route taken).
\item Faster reading of the gradient: the solve with the posterior covariance uses the CHOLMOD factor the object keeps (no transposed copy), and a derivative matrix is not rebuilt once checked.
}
}
\subsection{Non-Gaussian observations: \code{laplace()}}{
\itemize{
\item \code{laplace(Q, y, family, A, offset, weights, constraints, e, mean, derivatives, start, control)} finds the posterior mode of a latent Gaussian field observed through Poisson, binomial, negative binomial, Gaussian or a user's own likelihood (\code{laplace_family()}; the stats family objects with canonical links and \code{MASS::negative.binomial()} are accepted), by Newton's method on one symbolic analysis of Q + A'WA, the constrained steps exact. The fit is a \code{"selinv"} object of the Gaussian approximation (every accessor answers for it), with \code{logLik()} the Laplace approximation of log p(y | theta) (densities on the constrained space under constraints), \code{fitted()} the predictors' mode, and \code{fit$gradient} its exact gradient in the hyperparameters of Q and in the family's own parameter. \code{update(fit, ...)} refits from the old mode and analysis. Missing observations (\code{NA}) keep their predictor's mode.
\item Several predictors per observation (a mean and a log-precision, say) in \code{local_contractions()}'s form, \code{A = list(index, design)}, with a user's family giving its gradient, Hessian and third derivatives per observation; the gradient then also holds the shared design's entries, from the contraction's curvature-weighted trace. A likelihood that is not log-concave takes Newton's own steps wherever Q + A'WA stays positive definite, and clamped curvatures only where it does not; a mode where it is not positive definite is a classed error.
\item The gradient keeps a term that is easy to lose: when the constraints move the prior's mean (A_c mean != e on a proper model), the prior's centre is the conditioned mean m_0, and the quadratic term is -1/2 (x^ + m_0 - 2 mean)' Q_j (x^ - m_0), not -1/2 (x^ - mean)' Q_j (x^ - mean).
\item Value, mode and gradient are tested against a dense Laplace approximation and central differences on proper CAR, ICAR, RW2 and BYM2 models (\code{tests/testthat/test-laplace-*.R}).
\item \code{simulate()} and \code{log_density()} of a fit are centred on its mode, under its own constraint values, unless another centre is given (they were centred on zero, a trap the help page had to warn of); a Newton iteration that does not converge or finds no ascent is classed \code{quorvane_convergence_error}, so that an optimiser can back off from such a theta without also catching argument errors.
\item \code{bench/laplace.R} measures value and gradient against their floor (the Newton steps' factorizations and the selected inverses) and against TMB's Laplace approximation of the same Poisson proper CAR (same value to 1.2e-12); \code{tools/laplace-accuracy.R} holds value, mode and gradient of 16 family and model cases to 1e-10, 1e-9 and 1e-7.
}
}
\subsection{Non-Gaussian fits on real data}{
\itemize{
\item The vignette fits two non-Gaussian latent Gaussian models with \code{laplace()}, their hyperparameters by L-BFGS-B or BFGS on the Laplace log marginal likelihood and its exact gradient: a Poisson BYM2 disease map of male lip cancer in the 56 districts of Scotland (the AFF effect with its sd, the districts' relative risks with intervals, set beside published full-Bayes figures), and a log-Gaussian Cox process of the 3,604 trees of the Barro Colorado Island plot (spatstat.data's \code{bei}, in Suggests) with elevation and slope and a smooth proper lattice field, its intensity and posterior sd drawn as maps and each step of the fit timed.
\item The lip cancer data ship in \code{inst/extdata} (counts, expected counts, AFF and the adjacency, their source in the README there); the models' code in \code{inst/examples}, which the vignette shows and \code{demo("lipcancer-bym2")} runs in a few seconds.
\item \code{bench/lgcp.R} fits the same Cox process at 344 x 172 cells (59,171 latent variables, the finest 2:1 grid under the dimension cap of 60,000) beside the vignette's grid, and records the times and estimates that the vignette quotes.
}
}
\subsection{No silently wrong answer: rows along the constraints, an accuracy estimate for every object}{
\itemize{
\item \code{combination_variances()} of a row with a large part along the constraints' row space is exact: the constrained covariance annihilates the constraint rows, and such a row is taken off their row space (least squares against the constraints as given, refined with double-double residuals) before its variance is formed from solves. On an RW2 of length 400 under its two constraints, \code{1 * (1:n) + e_200} gave 200208 against Var(x_200) = 199997.6 and \code{100 * (1:n) + e_200} gave -770048; both now agree with it to 4e-12, and pure constraint rows give exactly 0 (they gave 3732).
\item \code{local_contractions()} treats observations whose design rows lie along the constraints the same way; \code{trace_product()} refuses, with class \code{quorvane_accuracy_error}, a \code{B} along the constraints whose trace would keep fewer than six digits (its part along the row space cannot be taken off without filling \code{B} in), and says what to pass instead.
\item Every object carries an estimate of its entries' relative accuracy, eps c max_j Sigma_jj Q_jj, and \code{print()} shows it, constrained or not. A matrix is refused only when the estimate passes 1e-4, whatever the ordering: as singular when a pivot lost all its digits (intrinsic models without constraints), else as too ill-conditioned, with the advice to give a vague coordinate a proper prior or a constraint. The refusal used to come from a pivot test that depends on the ordering (a positive definite matrix with a vague intercept eliminated last was refused as singular, with advice to add constraints, and answered when eliminated first). On a CAR centred on an intercept of prior precision 2^-10 to 2^-24, eliminated in the matrix's own order, the estimate is about 17 times the measured error with the intercept last and 40 to 270 times with it first; at 2^-30 both orders are refused.
\item Nearly dependent constraint rows add their conditioning to the estimate: an RW2 under the constant and the trend mixed by a factor 1e6 showed 1e-7 against a measured 3e-6; it now shows 3.4e-6.
\item Refusals that were R's or the native library's own now name the argument and the function called, with the package's classes: \code{local_contractions()} with non-finite designs or curvatures, empty index or design, or past a cap; missing \code{index} or \code{x}; \code{simulate()} with an \code{nsim} whose draws would not fit (before allocating anything); unused arguments of \code{component_constraints()}, \code{log_density()}, \code{selinv_caps()} and \code{selinv_platform()}; a data frame as \code{trace_product()}'s \code{B}; and objects whose fields were altered or built by hand (\code{quorvane_invalid_object_error}, from every accessor).
\item The example of \code{simulate()} plots without a warning.
\item Found by the interface fuzzer's new families (rows and designs along the constraints, vague coordinates in either order, nearly dependent constraints, missing and unused arguments, altered objects) and mended: \code{log_density()} under nearly dependent constraints took det(AA') from AA' itself, whose factor lost every digit (+Inf at a mixing factor of 5e6); it now comes from a QR of A'. A row along such constraints came out as an exact 0 where 49.4 was due (a rank test dropped a coefficient). A row along the constraints of a model whose coordinates are mostly pinned lost digits to a cancellation within the low-rank term, which the test for lost digits now weighs too. Missing subjects of \code{selinv()}, the accessors, \code{scale_precision()}, \code{component_constraints()} and \code{log_density()} are refused by name.
}
}
\subsection{The layout of the sources}{
\itemize{
\item \code{update(s, Q2)} with a malformed or misnamed \code{Q2} now names \code{update(s, Q2)} in its error, as every other exported function names the user's call (it named \code{update.selinv(s, Q2)}).
\item \code{R/} holds one job a file, in layers from what users call down to the conditions; \code{R/README.md} maps them. No result changes: every result of a snapshot of unconstrained and constrained calls (lattices up to 244 x 244, random walks, ICARs, the US counties) is bit-identical before and after.
\item The tests are named for the layer they test: \code{test-native-*.R} (the five routines), \code{test-input-*.R}, \code{test-factors-*.R}, \code{test-routes-*.R} (the constrained route) and \code{test-api-*.R} (the exported functions). The interface fuzzer lives in \code{tests/testthat/fuzz/}, loaded by \code{test-api-fuzz.R} and \code{tools/fuzz-interface.R} only; \code{helper-models.R} holds the models the tests share.
\item \code{inst/models.R} builds the standard models (lattices, random walks, the US counties' graph) for the demo, the benchmarks and the tools. The benchmark scripts are named for what they measure (\code{bench/kernels.R}, \code{variances-end-to-end.R}, \code{constrained-variances.R}, \code{draws-densities.R}, \code{workflow-calls.R}, \code{factorization-choice.R}); the record of the latest run is one file, \code{inst/bench/latest.csv}, which the README and the vignette read, and \code{bench/records.md} is the one log of past runs. The fuzz scripts share one driver (\code{tools/script-options.R}), the sanitizer and valgrind checks one setup (\code{tools/long-check-setup.sh}).
}
}
\subsection{Tested on R 4.5 with Matrix 1.7}{
\itemize{
\item CI runs the suite a third time, and \code{R CMD check --as-cran} (offline), on R 4.5.0 with Matrix 1.7-3 from Debian 13's packages: \code{tools/r45.sh} makes a minimal Debian root with \code{debootstrap} once, outside the checkout, and runs the suite or the check there (\code{make test-r45}, \code{make check-r45}, as root). The README lists the R and Matrix versions CI tests.
\item The help pages' links to Matrix's classes name their package, as R 4.5's \code{R CMD check} asks.
\item \code{bench/orderings.R} records the ordering CHOLMOD chooses on the heavy lattices: Matrix 1.7-3 chooses METIS on the 25^3 and 30^3 lattices (on 30^3, 27 \% fewer factor entries and half the recurrence products of AMD's factor), AMD on the 244 x 244 one; with the same ordering, Matrix 1.5-3, 1.6-5 and 1.7-3 give the same bits.
}
}
\subsection{Factorizations, orderings and combinations at scale}{
\itemize{
\item \code{selinv(super = NA)}, the new default, takes the supernodal factorization where it is predicted to be the faster end to end, by CHOLMOD's flops per factor entry predicted from a sixteenth of the matrix (a few milliseconds, from the pattern alone): 3-D lattices from about 25^3 go supernodal (the 30^3 lattice end to end about a quarter faster), 2-D problems stay simplicial. Supernodal factors are read from their slots instead of through a copy in CHOLMOD.
\item \code{selinv(x, perm = p)} takes a fill-reducing ordering from elsewhere (METIS, a mesh generator, the model's geometry) as a permutation vector: the factor is \code{Cholesky(x[p, p], perm = FALSE)}'s, answers stay in the user's order, and \code{update()}, \code{pattern} and constraints follow it. A malformed ordering is refused with an error naming \code{perm}.
\item \code{combination_variances()} chooses each row's route by predicted cost: rows off the pattern take one sparse forward solve each (\code{||L^-1 P a||^2}, the work of the elimination-tree paths of the row's coordinates, instead of two full triangular solves), or a new factorization with their pairs added when the pairs are near (neighbours or sharing one) and the solves would cost more. From a matrix, the pairs are added at once when at least sqrt(n) rows need them. 10,000 random rows of 3 coordinates in lattice cells of the 244 x 244 lattice take about one \code{selinv(Q)}; rows of 3 coordinates anywhere about 0.6 ms each (they were 8 to 12 ms).
\item \code{combination_variances()} reads short rows (at most 8 coordinates, a projector's) of an unconstrained object slot by slot with one native query for all their pairs: 100,000 projector rows after \code{selinv(Q, pattern = crossprod(A))} cost about 6 to 7 \% of that call (17 to 24 \% before), in a third of the memory.
\item Bit reproducibility holds within a Matrix version and ordering: Matrix 1.7 (R 4.4 and later) may choose a nested-dissection ordering where earlier versions chose AMD. The help and README say so; every benchmark record carries the Matrix version and the ordering.
}
}
\subsection{Draws, determinants and densities}{
\itemize{
\item \code{simulate()} for \code{"selinv"} objects (stats' convention: \code{nsim}, \code{seed}, the state kept in attribute \code{"seed"}), with \code{mean =} or the canonical form's \code{b =}, and constraint values \code{e =}: draws of intrinsic models under their constraints are exact (no jitter) and meet \code{A x = e} to rounding. Memory beyond the result is bounded (blocks of at most 2^20 / n draws).
\item \code{determinant()}: log det Q, or for an intrinsic model the generalised determinant (the product of the non-zero eigenvalues), without an eigendecomposition of Q.
\item \code{log_density()}: the Gaussian log-density; under constraints, that of x given A x = e on the constrained space (Rue and Held's densities for proper and intrinsic models); points off the constraints are refused.
\item Badly scaled models keep their digits: the generalised determinant no longer takes the Schur complement's rounding in a null direction (in Q's units, about 1 when a pin's precision is 1e15) for part of the determinant (RW1 of length 3 scaled over 1e-3 .. 1e8 was off by up to 1.1 in the log), and log_density() under constraints takes det(P'P) as det(AA') / det(A N)^2 instead of forming it with terms of size |N|^2 |G|^2 (off by 3.6e-7 to all digits; now to 1e-13).
\item A coordinate the constraints fix is drawn at its exact value (e_i / A_ij for a row of its own, 0 when e = 0), not as mu_j - mu_j to rounding, and log_density() measures a point's residuals against |A| (|x| + |mu| + |centre|) + |e|, the rounding a correct draw carries: a draw with 2e-16 in a coordinate fixed at 0 was refused as off the constraints.
}
}
\subsection{Constrained and intrinsic models}{
\itemize{
\item One route for every constrained model: the k coordinates the constraints act on most are pinned, the rest is factored once, and the constraints' effect is a term of rank 2k taken in product forms. No shifted factorizations and no test that tells a null direction from a near-null one: second-order random walks of any length a user fits are answered (length 235 and longer used to be refused), each covariance to its own size; a coordinate that the constraints fix gets exactly 0. Variances that the constraints shrink no longer lose digits (a vague coordinate tied to a lattice's mean was 7 \% off; a nearly intrinsic ICAR 1e-5). Measured against exact references in \code{test-constrained-accuracy.R} and \code{tools/constrained-accuracy.R}.
\item Named columns of \code{constraints} are matched to the matrix's names (they were ignored, fixing the wrong coordinate), and so are the names of a vector.
\item Constraints that the first choice of pins cannot carry are answered: rows of very different scales (\code{1e-8} and \code{1e8}) are no longer taken for dependent ones; a coordinate of tiny precision is pinned before one of modest precision whatever the largest precision elsewhere (it was left free and lost its digits: 1.016 for 1); constraints that mix components of an ICAR get pins on every component's null direction (they were refused). A null direction left free only to rounding (\code{3 * [1 -1; -1 1]} under \code{x1 = x2}) is refused; it gave variances of 1e31.
\item A constrained object carries the route's estimate of its entries' relative error, and \code{print()} shows it; the estimate counts the factor's longest column, so an ordering that fills the factor (an RW2 shuffled and factored with \code{perm = FALSE}) shows the digits it costs.
\item \code{component_constraints()} gives a constraint for every component, single nodes included, so \code{selinv(Q, constraints = component_constraints(Q))} answers ICAR graphs with isolated nodes (the US counties were refused).
\item Constraints that leave a null direction free are refused with class \code{"quorvane_null_space_error"}; a row of zeros is named as such; a model too ill-conditioned for double precision is refused with class \code{"quorvane_accuracy_error"} instead of answered with noise.
\item Degenerate inputs that met base R's errors (a zero matrix under constraints, \code{trace_product()} or \code{combination_variances()} without their second argument) get the package's classed errors.
\item Cost: ICAR under sum-to-zero on the 244 x 244 lattice about 1.2x the proper CAR on the same graph (it was 2.2x), \code{scale_precision()} 1.4x; the solves for the constraints' term use CHOLMOD's factor of the free block directly.
}
}
\subsection{Code health}{
\itemize{
\item The R layer is one concern per file with calls going one way: \code{object.R} (the one constructor \code{new_selinv()} and its validator), \code{conditions.R} (one table of messages, the native messages built from the caps), \code{input.R} (one helper per check), \code{factor.R}, \code{selinv.R} (\code{selinv()} and \code{update()}), \code{constraints.R}, \code{covariance.R}, \code{accessors.R}, \code{combinations.R}, \code{contractions.R}, \code{scaling.R}, \code{draws.R}, \code{density.R}.
\item Every error carries the call of the function the user called; control flow catches classes, never message text; tolerances are named constants.
\item Pairs off the pattern in \code{selinv_entries()} and \code{local_contractions()} are counted and named, with the \code{pattern =} call that adds them.
\item \code{src/}: one header per concern (\code{caps.h}, \code{factor.h}, \code{kernels.h}, \code{exact.h}, \code{selected.h} for the interface), one name per thing, and a main loop whose control is in its header; the bits of every result unchanged.
}
}
\subsection{Code health}{
\itemize{
\item The component of a \code{"selinv"} object that gives each coordinate's place in the factor is now \code{position} (it was \code{perm}, easily confused with the \code{CHMfactor}'s \code{perm} slot, of which it is the inverse). The \code{perm} argument of \code{selinv()} is unchanged.
\item One name for the recurrence's work throughout: "recurrence products" (the native report keeps its field \code{inner_products}).
\item The entry queries' source is \code{src/queries.cpp} (was \code{src/factor.cpp}).
\item \code{print()} of a \code{"selinv"} object speaks of the model: the covariance of n variables, the constraints and null directions, at how many positions it is known (diagonal, the precision's non-zeros, the factor's fill, positions added with \code{pattern}), and the cost on one line.
}
}
\subsection{Reliability}{
\itemize{
\item A differential fuzzer of the R interface against dense references (\code{tools/fuzz-interface.R}, 20,000 calls under Matrix 1.5-3 and 1.6-5, and a seeded 300-call version in the suite): random small problems in every form the interface accepts, valid and invalid arguments; every call must agree with the dense answer or end in the package's own error, and leave its arguments unchanged. Its findings are mended, each with a test beside the other tests of the behaviour it checks.
\item A matrix that is not positive definite is refused after Matrix returns: CHOLMOD reports it by a warning raised inside the factorization, and leaving the warning by an error skipped CHOLMOD's cleanup of its workspace, so that a later supernodal factorization of another matrix crashed R (Matrix 1.5-3 and 1.6-5 alike). The warning is now noted and muffled; the guard that factored simplicially first, a second factorization for \code{super = TRUE} and for \code{update()}, is gone. A test runs the crashing sequence in a child process. The fuzzer found the crash.
\item The plain kernels are back as a readable reference compiled for the tests only, and the package's routines are checked bit for bit against them (\code{test-differential.R}; \code{tools/differential.R} for long runs).
}
}
\subsection{Performance}{
\itemize{
\item The selected inverse carries its dense block from column to column: a column whose rows, less its parent, are rows of the next one costs one new row and column instead of a fresh gather, and long columns are swept two at a time. On a 3-D 30^3 lattice the inverse went from 3.7 to about 1.1 to 1.3 times the extended multiply-add limit, on 35^3 from 5.2 to about 1.35, on a banded factor at the fill cap from 2.45 to about 1.3; every bit is kept. Dense scratch is at most the larger of 8 MiB and the result.
\item A simplicial factor that is already packed is read from its slots, without a conversion; \code{bench/endtoend.R} compares marginal variances from a fresh matrix with sparseinv's \code{Takahashi_Davis()}.
}
}
\subsection{Documentation}{
\itemize{
\item The vignette is rewritten around two complete fits, each in one page of code: an RW2 smoother of a year of daily data whose two precisions maximise the exact log marginal likelihood (generalised determinant, \code{trace_product()} in the gradient, \code{update()} across the optimiser's steps, bands and \code{simulate()} draws), and a BYM2 model on the US counties with its mixing parameter profiled through \code{log_density()} of the constrained posterior. Both are checked against dense computations at n = 50 when the vignette is built.
\item A vignette, \code{vignette("quorvane")}: marginal variances and covariances of a CAR model on the US counties, boundary effects on a lattice, intrinsic models under constraints with their scaling factor, and recorded timings.
\item Help pages in model terms: what \code{curvature} and \code{factor_trace} are in a Laplace approximation, optimiser loops, intrinsic models, what to do when a cap is hit. \code{selinv_caps()} prints the caps in full, each with what it limits. The README has a picture and a feature list.
\item \code{component_constraints()}: one sum-to-zero constraint per connected component, the usual constraints of an ICAR model on a graph with islands.
}
}
\subsection{Intrinsic models and linear constraints}{
\itemize{
\item \code{selinv(x, constraints = A)}: every accessor answers for the covariance under hard linear constraints \code{A x = e}, kept as the selected inverse plus a low-rank part (\code{k} solves with the factor; no dense inverse).
\item Intrinsic (singular) precisions are accepted with constraints that remove their null space (ICAR per component, RW1, RW2, ...), exactly: the null directions are found as the pivots that a tiny shift makes grow in proportion to it, those coordinates are pinned, the rest is factored without jitter, and the null space is projected out. Relative error against dense references is about 1e-10 on RW2 of length 100 to 120.
\item \code{scale_precision()} scales an intrinsic model so that its constrained marginal variances have geometric mean 1 (the scaling factor of BYM2 and of penalised-complexity priors), per connected component by default.
}
}
\subsection{Interface: every call right or refused}{
\itemize{
\item A triangular matrix is read as a Cholesky factor only with the new \code{factor = TRUE} argument (on \code{selinv()} and every accessor); a diagonal matrix of any class, \code{dtCMatrix} included, is a precision. Before, a diagonal \code{dtCMatrix} gave 1/d^2 instead of 1/d.
\item Matrices singular to working precision (ICAR and random-walk precisions, which CHOLMOD may factor with rounding-level pivots) are refused with a \code{"quorvane_singular_error"} instead of giving variances of 1e13 and more.
\item The caller's matrix is factored on a private copy: a factor that Matrix cached in it is neither read (stale answers after \code{Q@x} changed) nor left behind.
\item A \code{"pivot"} attribute from \code{chol(pivot = TRUE)} is honoured.
\item \code{...} no longer passes arguments on: \code{selinv()} has the named options \code{perm} and \code{super}, and any other argument, \code{LDL} included, is refused by name instead of being ignored.
\item Factors are read through \code{expand1()} where Matrix has it, so supernodal factors and factors from \code{update()} work on Matrix 1.6 and later; the suite runs against Matrix 1.5-3 and 1.6-5, and Matrix (>= 1.5-3) is required.
\item Clear, classed errors (\code{"quorvane_error"} and a class for each kind): an LDL' factor with a non-positive D is "not positive definite"; a triangular factor with non-finite values or without a positive diagonal entry is described in R; differing row and column dimnames are named as such; ambiguous names are refused by \code{selinv_entries()}; a matrix above the dimension cap or with a lower triangle above the fill cap is refused before it is factored.
\item Native library frame: five registered \code{.Call} routines, reachable only through their registered symbols; \code{selinv_caps()} and \code{selinv_platform()} report the library's caps and the arithmetic it accumulates in.
\item R interface in the Matrix package's conventions: \code{selinv()} takes a symmetric positive-definite matrix (\code{dsCMatrix} or anything Matrix coerces to one), a \code{CHMfactor} from \code{Matrix::Cholesky()} (simplicial or supernodal, LL' or LDL') or a triangular Cholesky factor, factors where needed with a fill-reducing ordering, and returns a \code{"selinv"} object with the pattern, the selected inverse, the permutation and the native work report.
\item \code{marginal_variances()}, \code{selinv_matrix()} (a \code{dsCMatrix}, in the original or the factor's ordering), \code{selinv_entries()} (covariances at chosen pairs, by index or by name) and \code{local_contractions()} answer in the user's own ordering; each also accepts the matrix itself.
\item Arguments are checked in R with messages that name the argument; a matrix that is not positive definite is refused rather than half-factored; errors from the native library reach the user unchanged.
\item \code{make demo} computes the marginal variances of a lattice GMRF, checked against \code{diag(solve(Q))} on a 20 x 20 lattice and timed at 244 x 244 (n = 59,536).
\item The selected inverse gathers each group of nested columns into a dense block once and runs four extended-precision sums at a time in registers; columns longer than 1024 rows are gathered in strips, so dense scratch stays within 8 MiB. On a 244 x 244 lattice it runs at about 1.3 times the machine's extended multiply-add limit, with the bits of the plain recurrence (checked against recorded fixtures).
\item Contractions gather each observation's block by one forward pass per column and share the blocked kernel; queries overlap their cache misses with a prefetch pipeline and hold nothing beyond their result.
\item \code{make bench} runs every routine beside its peers (the extended-precision limit, sparseinv's Takahashi kernel, dense \code{chol2inv}, Matrix indexing).
\item Reliability checks: AddressSanitizer/UBSan and valgrind runs of the test suite, a 100,000-call fuzzer in child processes, memory at the caps (\code{tools/}); \code{gctorture}, fuzz and interrupt tests in the suite.
}
}
\subsection{Fitting a model: gradients, predictions, optimiser steps}{
\itemize{
\item \code{trace_product(x, B)}: tr(Sigma B) for a sparse symmetric B on the factor's pattern, or a named vector of them for a list of matrices (the trace terms of the gradient of log det Q(theta)), by one lookup pass over the lower triangle of each B; a B off the pattern is refused with the count of entries outside it.
\item \code{combination_variances(x, A)}: diag(A Sigma A') for a sparse or dense A, named by \code{rownames(A)}. Rows whose pairs lie on the factor's pattern come from the selected inverse, the others from triangular solves in blocks of at most 2^20 / n rows (8 MiB per dense block).
\item \code{selinv(x, pattern = P)}: positions added to the factor's pattern as explicit zeros before factoring, so the selected inverse covers them; \code{print()} reports how many were added. Refused for factors.
\item \code{update(s, Q)}: the selected inverse at new parameter values, reusing the ordering and the symbolic factorization kept in objects built from a matrix; refused for objects built from a factor and for matrices of another size or with entries outside the analysed pattern.
}
}
}
