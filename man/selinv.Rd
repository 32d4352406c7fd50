\name{selinv}
\alias{selinv}
\alias{print.selinv}
\title{Selected inverse of a sparse symmetric positive-definite matrix}
\description{
  Computes the entries of the inverse of a sparse symmetric positive-definite
  matrix on the pattern of its Cholesky factor (the selected inverse), without
  forming the dense inverse. Every sum is accumulated in extended precision, so
  the result is reproducible bit for bit for a given factor: the same matrix,
  \pkg{Matrix} version and ordering give the same bits (see Details).
}
\usage{
selinv(x, factor = FALSE, perm = TRUE, super = NA, constraints = NULL,
       pattern = NULL, ...)

\method{print}{selinv}(x, ...)
}
\arguments{
  \item{x}{one of
    \itemize{
      \item a symmetric positive-definite matrix (the precision): a
        \code{\link[Matrix:dsCMatrix-class]{dsCMatrix}}, or anything that \pkg{Matrix} coerces
        to one (a symmetric \code{\link[Matrix:dgCMatrix-class]{dgCMatrix}}, a dense
        symmetric \code{Matrix}, a base numeric matrix, a diagonal matrix of
        any class, triangular classes included). It is factored by
        \code{\link[Matrix]{Cholesky}} on a private copy, so a factor that
        \pkg{Matrix} cached in \code{x} is neither read nor left behind;
      \item a Cholesky factorization, a \code{\link[Matrix:CHMfactor-class]{CHMfactor}} from
        \code{\link[Matrix]{Cholesky}}, simplicial or supernodal, \eqn{LL'}
        or \eqn{LDL'} (the latter is read as \eqn{LL'}; the factor itself is
        not changed);
      \item with \code{factor = TRUE}, a triangular Cholesky factor (a
        \code{\link[Matrix:dtCMatrix-class]{dtCMatrix}}, any triangular \code{Matrix} or a
        base matrix), taken in its own ordering: a lower-triangular \eqn{L}
        stands for \eqn{A = LL'}, an upper-triangular \eqn{R}, as
        \code{chol()} returns it, for \eqn{A = R'R}. A \code{"pivot"}
        attribute, as \code{chol(x, pivot = TRUE)} sets it, is honoured:
        results come back in the original ordering.
    }
    For \code{print}, a \code{"selinv"} object.}
  \item{factor}{\code{TRUE} when \code{x} is a triangular Cholesky factor.
    A triangular matrix is never taken for a factor otherwise: a diagonal
    one is a (diagonal) precision matrix, any other is refused.}
  \item{perm}{for a matrix \code{x}: the ordering of the factorization.
    \code{TRUE} (the default): \code{\link[Matrix]{Cholesky}}'s
    fill-reducing ordering; \code{FALSE}: the matrix's own; or a
    fill-reducing ordering from elsewhere (a mesh generator, METIS, the
    model's geometry) as a permutation \code{p} of \code{1:n}: the factor
    is then that of \code{x[p, p]} in its own order, exactly
    \code{Cholesky(x[p, p], perm = FALSE)}'s. Answers are in the user's
    order whatever the ordering. Anything else is refused with an error
    naming \code{perm}.}
  \item{super}{for a matrix \code{x}: \code{TRUE} for the supernodal
    factorization, \code{FALSE} for the simplicial one, \code{NA} (the
    default) for the one predicted to be the faster end to end (see
    Details).}
  \item{constraints}{\code{NULL}, or a \eqn{k \times n}{k x n} numeric matrix
    \eqn{A} (base or \pkg{Matrix}, dense or sparse; a vector is one row) of
    hard linear constraints \eqn{Ax = e} on the latent field. Every accessor
    then answers for the covariance of \eqn{x} given \eqn{Ax = e} (the value
    of \eqn{e} does not matter). With constraints, \code{x} may be the
    singular precision of an intrinsic model, as long as the constraints
    remove its null space; see Details.}
  \item{pattern}{for a matrix \code{x}: positions \eqn{(i, j)} whose entries of
    the inverse must be available, beyond the factor's own pattern, given as
    a sparse \eqn{n \times n}{n x n} \code{Matrix} (its stored positions; a
    dense one's non-zeros) or a two-column matrix of (row, column) pairs, by
    index or by name; either triangle will do. They are added to the matrix
    as explicit zeros before it is factored, so the factor, and with it the
    selected inverse, covers them: \code{\link{selinv_entries}} answers them
    and \code{\link{combination_variances}} reads rows on them without
    solves. The price is fill in the factor; \code{print} reports how many
    positions were added, and the factor's size. Refused for a factor,
    whose pattern was fixed when it was factored.}
  \item{\dots}{not used: any further argument is refused by name, so that a
    misspelt option is never ignored. There is no \code{LDL} option: the
    recurrence always works on \eqn{L} with \eqn{A = LL'}. For \code{print},
    ignored.}
}
\details{
  The selected inverse holds the entries of \eqn{A^{-1}} at the positions that
  the Cholesky factor stores. That always includes the diagonal (the marginal
  variances of a Gaussian Markov random field with precision \eqn{A}) and every
  position where \eqn{A} itself has a non-zero entry.

  Arguments are checked before any factoring or native work, and errors name
  the offending argument and say what to do. Every error is a condition of
  class \code{"quorvane_error"}, with a second class for its kind:
  \code{"quorvane_argument_error"} (with \code{"quorvane_null_space_error"}
  before it for constraints that leave a null direction free),
  \code{"quorvane_not_positive_definite_error"},
  \code{"quorvane_singular_error"}, \code{"quorvane_cap_error"},
  \code{"quorvane_accuracy_error"}, or
  \code{"quorvane_native_error"} for the native library's own checks (whose
  messages start with \code{"Selected inverse: "}). Its call is the call of
  the function you called, so R prints where it failed; an optimiser loop can
  catch, say, an indefinite trial value with
  \code{tryCatch(..., quorvane_not_positive_definite_error = function(e) Inf)}.

  \strong{Accuracy estimate and refusals.} Every object carries an
  estimate of the relative accuracy of its entries,
  \eqn{\epsilon\, c \max_j \Sigma_{jj} A_{jj}}{eps c max_j Sigma_jj A_jj},
  with \eqn{c} the number of entries in the factor's longest column (under
  constraints, over the free block, and at least the constraints' own
  conditioning, below), raised where needed to twice the error measured
  with the factor itself: the direction in which the scaled covariance is
  largest (a few steps of inverse iteration), its image under the matrix
  formed to one rounding and solved back with the factor. The count
  \eqn{c} cannot see how the factor's values round, which depends on the
  ordering: an RW2 of 680 coordinates pinned at both ends loses about 20
  times more digits in a shuffled order than in its band order, whatever
  the factor's longest column, and the measurement follows it within a few
  percent (five solves with the factor). \code{print()} shows the estimate. A matrix is refused
  when its estimate exceeds \eqn{10^{-4}}, by that one rule whatever the
  ordering. When a pivot of the factor lost all its digits to rounding
  (\eqn{d_j^2 \le 1000\, c_j\, \epsilon\, A_{jj}}{d_j^2 <= 1000 c_j eps A_jj},
  \eqn{c_j} the entries in row \eqn{j} of the factor) the matrix is singular
  to working precision, as the precisions of intrinsic models (ICAR, random
  walks) are by design: the error, of class
  \code{"quorvane_singular_error"}, says to add linear constraints. Otherwise
  the matrix is too ill-conditioned, usually through a coordinate with a
  vague prior (an intercept of tiny prior precision): the error, of classes
  \code{"quorvane_accuracy_error"} and \code{"quorvane_singular_error"},
  says to give it a proper prior or to constrain it. On a proper CAR centred
  on an intercept of prior precision \eqn{\delta}{delta} from \eqn{2^{-10}}
  to \eqn{2^{-24}}, eliminated in the matrix's own order
  (\code{perm = FALSE}), the estimate is about 17 times the measured worst
  error when the intercept is eliminated last, and 40 to 270 times when it
  is eliminated first (its factor column then carries the conditioning
  without passing it to the others); past \eqn{2^{-27}} both orders are
  refused.

  \strong{Constraints.} Proper and intrinsic models go one way, exactly,
  without a diagonal jitter (which would cost accuracy in proportion to the
  jitter over the smallest non-zero eigenvalue: percents on an RW2). The
  \eqn{k} coordinates that the constraints act on most, relative to their
  prior spread (a column-pivoted QR of \eqn{A} with its columns scaled by
  \eqn{1/\sqrt{Q_{jj}}}{1/sqrt(Q_jj)}), are pinned; the block
  \eqn{Q_{FF}}{Q_FF} of the other coordinates is factored once and its
  selected inverse computed; \eqn{2k} solves with that factor give the
  rest, a term of rank \eqn{2k} that every accessor adds. For an intrinsic
  model (ICAR with a sum-to-zero constraint per connected component, see
  \code{\link{component_constraints}}; RW1 with sum-to-zero; RW2 with the
  constant and the linear trend) the answer is the covariance of the model
  under the constraints (for constraints that span the null space, the
  pseudo-inverse of \eqn{Q}). No test has to tell a null direction of
  \eqn{Q} from a near-null one, so long random walks are answered too. A
  coordinate that the constraints fix comes out with variance and
  covariances exactly 0, and no variance is negative.

  Accuracy is entry by entry: each returned covariance is compared with its
  own size, not the largest. The route subtracts nothing that the
  constraints make large, and the answer is exact for a precision within
  the rounding of its factorization; what limits it is the conditioning of
  \eqn{Q_{FF}}{Q_FF}. Measured against references that do not lose digits
  themselves (closed forms and double-double arithmetic): RW1 to
  \eqn{n = 60000}, ICAR on lattices up to \eqn{244 \times 244}{244 x 244}
  and on the US counties, seasonal models, nearly intrinsic models (ICAR
  plus \eqn{\delta I}{delta I} from \eqn{10^{-11}}), vague coordinates and
  badly scaled \eqn{2 \times 2}{2 x 2} models within \eqn{10^{-8}} of each
  entry (covariances of \eqn{10^{-5}} of their variances' scale within
  about \eqn{10^{-8}}); second-order random walks, whose conditioning grows
  like \eqn{n^4}, within \eqn{10^{-9}} at length 365, \eqn{10^{-7}} at
  1000, \eqn{3 \times 10^{-7}}{3e-7} at 1500, \eqn{10^{-6}} at 2000 and
  \eqn{2 \times 10^{-5}}{2e-5} at 5000. These figures hold in the band
  order and in Matrix's fill-reducing order; an ordering that fills the
  factor costs digits in proportion to its longest column (an RW2 of length
  1000 with its coordinates shuffled and \code{perm = FALSE}: \eqn{1.5
  \times 10^{-6}}{1.5e-6}). The route estimates its error as
  \eqn{\epsilon\, c \max_j \Sigma_{jj} Q_{jj}}{eps c max_j Sigma_jj Q_jj}
  over the free block, with \eqn{c} the number of entries in the factor's
  longest column (on RW2 of length 365 to 2000, in each of these orders and after
  positions added with \code{pattern}, the measured errors on each entry's
  scale \eqn{\sqrt{\Sigma_{ii}\Sigma_{jj}}}{sqrt(Sigma_ii Sigma_jj)} are
  within a factor of three of it). Nearly dependent constraint rows (two
  rows that span their space only through a large multiple of one another)
  fix that space to \eqn{\epsilon}{eps} times the condition of the rows
  normalised to length 1, and the covariance moves with it by the square
  root of the ratio of the largest variance of the unconstrained free block
  to the largest constrained one; the estimate includes that product (RW2
  of length 400 under the constant and the trend mixed by factors
  \eqn{10^4} to \eqn{10^7}: 2 to 12 times the measured error). A model
  whose estimate exceeds \eqn{10^{-4}} is refused with class
  \code{"quorvane_accuracy_error"}.

  Named columns of \code{constraints} are matched to the matrix's names
  (in any order); names that are not the matrix's are refused. Refused
  too: constraints that leave part of the null space free (class
  \code{"quorvane_null_space_error"}), redundant constraints, rows of
  zeros, non-finite entries, and a matrix that is not positive
  semi-definite. Constraints on a factor are applied to the matrix it
  factors. The memory beyond the selected inverse is two dense
  \eqn{n \times k}{n x k} matrices and a \eqn{k \times n}{k x n} one.

  \strong{Factorization.} A matrix is factored by
  \code{\link[Matrix]{Cholesky}(x, perm, LDL = FALSE, super)}. The
  supernodal factorization works on dense blocks and is the faster where the
  factor's columns are long (3-D problems); the simplicial one is the faster
  where they are short (2-D problems), since the supernodal factor also
  stores the explicit zeros of its merged blocks (45\% more entries on a
  244 x 244 lattice), which the recurrence pays for. \acronym{CHOLMOD}
  measures this by the flops per factor entry of its symbolic analysis,
  \eqn{\sum_j c_j^2 / \sum_j c_j}{sum(c^2) / sum(c)} over the factor's column
  counts \eqn{c_j}; end to end, with the recurrence, the supernodal
  factorization pays from about 400 (reference BLAS: a 3-D lattice of
  \eqn{25^3} has 600, a 244 x 244 lattice 125). With \code{super = NA} the
  figure is predicted before factoring (\pkg{Matrix} runs the analysis only
  with a factorization): the graph Laplacian of the \eqn{n/64}, and when
  that does not settle it the \eqn{n/16}, coordinates nearest a start
  inside the graph is factored in the same ordering, and its figure is
  scaled to \eqn{n} by the growth \eqn{s^{1-1/d}}{s^(1 - 1/d)} of a graph of
  dimension \eqn{d}, read from the search. The prediction is close for 2-D
  problems and about half the figure for 3-D ones, and the supernodal
  factorization is taken from a prediction of 350; matrices of fewer than
  2000 coordinates are factored simplicially. The prediction costs a few
  milliseconds and depends on the pattern alone, so a matrix always gets
  the same factorization; \code{print(s)} and \code{class(s$analysis$factor)}
  show which.

  \strong{Reproducibility.} The bits of a result depend on the factor:
  on the ordering, the factorization (simplicial or supernodal) and the
  \pkg{Matrix} version whose \acronym{CHOLMOD} computed it. Results are
  bit-identical within a \pkg{Matrix} version and ordering; across versions
  what changes is mostly the ordering (with the same \code{perm},
  \pkg{Matrix} 1.5-3, 1.6-5 and 1.7-3 gave the same bits on the lattices the
  package benchmarks): \pkg{Matrix} 1.7 and later (R 4.4 and later) build \acronym{CHOLMOD} with
  METIS, and \code{Cholesky(perm = TRUE)} then tries a nested-dissection
  ordering on heavy factors (3-D lattices from about \eqn{24^3}) and keeps
  the one with the smaller factor. A pair on one version's pattern may then
  be off another's: pass the pairs you need with \code{pattern}, or an
  ordering of your own with \code{perm}, to be independent of it.

  \strong{Factors.} A \code{CHMfactor} of any kind is read in a way that
  works with every \pkg{Matrix} version from 1.5-3 on (newer versions
  return supernodal factors in another form), including factors from
  \code{update()}; an \eqn{LDL'} factor is read as \eqn{LL'} without
  changing it, and one with a non-positive \eqn{D} is refused as not
  positive definite. \pkg{Matrix} 1.6 and later drop the permutation from
  the sparse \code{chol(x, pivot = TRUE)}, so such a factor cannot be told
  from an unpivoted one: pass \code{Cholesky(x)} or \code{x} itself
  instead.

  \strong{Optimiser loops.} At each new parameter value, pass the new matrix
  to \code{\link[=update.selinv]{update}(s, Q)}, which reuses the ordering and
  symbolic analysis of the object's first factorization; or pass the new
  matrix to \code{selinv} (it is factored afresh, and nothing is cached in
  it), or a factor that \code{update(F, Q)} made from an earlier one.

  The problem must stay within the caps that \code{\link{selinv_caps}()}
  reports; a matrix above the dimension cap, or whose lower triangle alone
  exceeds the fill cap, is refused before it is factored.
}
\value{
  \code{selinv} returns an object of class \code{"selinv"}; its components
  are internal, read it through the accessors. Among them:
  \item{p, i}{the factor's pattern in compressed sparse column form (0-based
    column pointers and row indices, lower triangle);}
  \item{x}{the selected inverse on that pattern, in the factor's entry order
    and the factor's ordering;}
  \item{position}{integer: \code{position[k]} is the 1-based position in the
    factor of coordinate \code{k} of \code{x} (the inverse of the
    \code{CHMfactor}'s own \code{perm} slot, shifted to 1-based, or of the
    ordering given as \code{perm}), 0 for a coordinate pinned by
    constraints;}
  \item{dimension}{the order \eqn{n} of the matrix;}
  \item{names}{the matrix's dimnames (row names, else column names), or
    \code{NULL}; a \code{CHMfactor} from \pkg{Matrix} 1.5 carries no
    dimnames, so pass the matrix itself to keep them;}
  \item{source}{what \code{x} was: \code{"matrix"}, \code{"CHMfactor"} or
    \code{"triangular factor"};}
  \item{report}{the native work report of the factored matrix (under
    constraints, of the free block): \code{factor_entries},
    \code{inner_products} (the recurrence products; the field keeps the
    native routine's name) and \code{value_bytes}.}
  \item{analysis}{for a matrix \code{x}, what \code{\link[=update.selinv]{update}}
    reuses: the \code{CHMfactor} (\code{factor}), the lower-triangular
    pattern that was factored (\code{p}, \code{i}: the matrix's own plus the
    positions from \code{pattern}) and the number of positions that
    \code{pattern} added (\code{added}, \code{NULL} without it);
    \code{NULL} for a factor.}
  \code{print} describes the covariance in the model's terms: the number
  of variables, the constraints and the null directions they remove (when
  given), at how many positions of the lower triangle the covariance is
  known (the diagonal, the precision's non-zeros and the factor's fill,
  including any positions added with \code{pattern}), and on one line the
  cost (recurrence products and bytes of values); it returns \code{x}
  invisibly.
}
\seealso{
  \code{\link{marginal_variances}}, \code{\link{selinv_matrix}},
  \code{\link{selinv_entries}}, \code{\link{local_contractions}},
  \code{\link{trace_product}}, \code{\link{combination_variances}},
  \code{\link{update.selinv}}, \code{\link{simulate.selinv}},
  \code{\link{determinant.selinv}}, \code{\link{log_density}},
  \code{\link{selinv_caps}}.
}
\examples{
library(Matrix)
## a first-order 2-D lattice precision (10 x 10) with a small diagonal shift
m <- 10
T1 <- bandSparse(m, k = 1)
A <- kronecker(T1, Diagonal(m)) + kronecker(Diagonal(m), T1)
A <- A + t(A)
Q <- forceSymmetric(Diagonal(x = rowSums(A)) - A + 0.1 * Diagonal(m * m))
s <- selinv(Q)
s
all.equal(marginal_variances(s), diag(solve(as.matrix(Q))))

## the same from a factorization, supernodal and LDL'
selinv(Cholesky(Q, LDL = TRUE, super = TRUE))
## or from a triangular factor, in its own ordering
selinv(t(chol(Q)), factor = TRUE)
## a pivoted dense factor comes back in the original ordering
all.equal(marginal_variances(chol(as.matrix(Q), pivot = TRUE), factor = TRUE),
          marginal_variances(s))

## an ordering from elsewhere (a mesh generator, METIS, the model's
## geometry) is a permutation p of 1:n, and the factor is that of Q[p, p]:
## here the lattice's middle column last, which separates its two halves
column <- (seq_len(m * m) - 1) \%/\% m + 1
p <- c(which(column < 5), which(column > 5), which(column == 5))
sn <- selinv(Q, perm = p)
all.equal(marginal_variances(sn), marginal_variances(s))

## positions off the factor's pattern, added before factoring
sp <- selinv(Q, pattern = cbind(c(1, 1), c(100, 55)))
sp
selinv_entries(sp, c(1, 1), c(100, 55))
solve(as.matrix(Q))[cbind(c(1, 1), c(100, 55))]

## an intrinsic model (ICAR) is singular: refused without constraints...
Qi <- forceSymmetric(Diagonal(x = rowSums(A)) - A)
tryCatch(selinv(Qi), quorvane_error = function(e) conditionMessage(e))
## ...and answered exactly under a sum-to-zero constraint
si <- selinv(Qi, constraints = matrix(1, 1, m * m))
si
summary(marginal_variances(si))
}
\keyword{array}
