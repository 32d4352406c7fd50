\name{selinv}
\alias{selinv}
\alias{print.selinv}
\title{Selected inverse of a sparse symmetric positive-definite matrix}
\description{
  Computes the entries of the inverse of a sparse symmetric positive-definite
  matrix on the pattern of its Cholesky factor (the selected inverse), without
  forming the dense inverse. Every sum is accumulated in extended precision, so
  the result is reproducible bit for bit.
}
\usage{
selinv(x, ...)

\method{print}{selinv}(x, ...)
}
\arguments{
  \item{x}{one of
    \itemize{
      \item a symmetric positive-definite matrix: a
        \code{\linkS4class{dsCMatrix}}, or anything that \pkg{Matrix} coerces
        to one (a symmetric \code{\linkS4class{dgCMatrix}}, a dense
        symmetric \code{Matrix}, a base numeric matrix). It is factored by
        \code{\link[Matrix]{Cholesky}} with a fill-reducing ordering;
      \item a Cholesky factorization, a \code{\linkS4class{CHMfactor}} from
        \code{\link[Matrix]{Cholesky}}, simplicial or supernodal, \eqn{LL'}
        or \eqn{LDL'} (the latter is read as \eqn{LL'}; the factor itself is
        not changed);
      \item a triangular Cholesky factor (a \code{\linkS4class{dtCMatrix}}),
        taken in its own ordering: a lower-triangular \eqn{L} stands for
        \eqn{A = LL'}, an upper-triangular \eqn{R}, as \code{chol()} returns
        it, for \eqn{A = R'R}.
    }
    For \code{print}, a \code{"selinv"} object.}
  \item{\dots}{for a matrix \code{x}, further arguments to
    \code{\link[Matrix]{Cholesky}}; the defaults are \code{perm = TRUE} and
    \code{super = FALSE} (a simplicial factor keeps only its true fill, so the
    recurrence does the least work), and \code{LDL} is always \code{FALSE}. Not used for a
    factor, nor by \code{print}.}
}
\details{
  The selected inverse holds the entries of \eqn{A^{-1}} at the positions that
  the Cholesky factor stores. That always includes the diagonal (the marginal
  variances of a Gaussian Markov random field with precision \eqn{A}) and every
  position where \eqn{A} itself has a non-zero entry.

  Arguments are checked before any factoring or native work, and errors name
  the offending argument. A matrix that is not positive definite is refused,
  as is a factor that is not a valid Cholesky factor; errors from the native
  library start with \code{"Selected inverse: "}. The problem must stay within
  the caps that \code{\link{selinv_caps}()} reports.
}
\value{
  \code{selinv} returns an object of class \code{"selinv"}: a list with
  \item{p, i}{the factor's pattern in compressed sparse column form (0-based
    column pointers and row indices, lower triangle);}
  \item{x}{the selected inverse on that pattern, in the factor's entry order
    and the factor's ordering;}
  \item{perm}{integer: \code{perm[k]} is the 1-based position in the factor
    of coordinate \code{k} of \code{x};}
  \item{dimension}{the order \eqn{n} of the matrix;}
  \item{names}{the matrix's dimnames (row names, else column names), or
    \code{NULL}; a \code{CHMfactor} from \pkg{Matrix} 1.5 carries no
    dimnames, so pass the matrix itself to keep them;}
  \item{permuted}{whether the factor's ordering differs from the identity;}
  \item{source}{what \code{x} was: \code{"matrix"}, \code{"CHMfactor"} or
    \code{"triangular factor"};}
  \item{report}{the native work report: \code{dimension},
    \code{factor_entries}, \code{inner_products} (the recurrence's
    multiply-adds) and \code{value_bytes}.}
  \code{print} shows a short summary and returns \code{x} invisibly.
}
\seealso{
  \code{\link{marginal_variances}}, \code{\link{selinv_matrix}},
  \code{\link{selinv_entries}}, \code{\link{local_contractions}},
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
selinv(t(chol(Q)))
}
\keyword{array}
