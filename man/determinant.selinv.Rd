\name{determinant.selinv}
\alias{determinant.selinv}
\title{Log-determinant of a model's precision, generalised for intrinsic models}
\description{
  The (log-)determinant of the precision \eqn{Q} of the model that a
  \code{"selinv"} object describes, as \code{\link[base]{determinant}}
  returns it: \eqn{\log\det Q}{log det Q} for a proper model, and for an
  intrinsic model (built with constraints that remove its null space) the
  generalised determinant \eqn{|Q|^*}{|Q|*}, the product of the non-zero
  eigenvalues, that its density uses.
}
\usage{
\method{determinant}{selinv}(x, logarithm = TRUE, ...)
}
\arguments{
  \item{x}{a \code{"selinv"} object.}
  \item{logarithm}{\code{TRUE} (the default) for the logarithm of the
    determinant.}
  \item{\dots}{not used: any further argument is refused by name.}
}
\details{
  Without constraints this is \eqn{2\sum_j \log L_{jj}}{2 sum log L_jj}
  from the object's factor. With constraints the object holds the factor of
  the block \eqn{Q_{FF}}{Q_FF} of the coordinates left free by \eqn{k}
  pinned ones, and the \eqn{k \times k}{k x k} Schur complement \eqn{S};
  a change of variables of determinant one turns \eqn{Q} into
  \eqn{\mathrm{diag}(Q_{FF}, S)}{diag(Q_FF, S)}, so
  \eqn{\det Q = \det Q_{FF} \det S}{det Q = det Q_FF det S}. When \eqn{S}
  has null directions \eqn{Z} (orthonormal; an eigenvalue of the diagonally
  scaled \eqn{S} below \eqn{10^{-8}} counts as one) the model is intrinsic,
  its null space is \eqn{NZ}, and
  \eqn{|Q|^* = \det Q_{FF} \det(S + ZZ') \det(Z'N'NZ)}{|Q|* = det Q_FF det(S + ZZ') det(Z'N'NZ)}.

  For a proper model under constraints the value is still that of \eqn{Q},
  not of the constrained covariance; \code{\link{log_density}} accounts for
  the constraints.
}
\value{
  A list of class \code{"det"} with \code{modulus} (with attribute
  \code{"logarithm"}) and \code{sign} (always 1: a precision's determinant
  is positive).
}
\seealso{\code{\link{log_density}}, \code{\link{selinv}}}
\examples{
library(Matrix)
n <- 50
R <- forceSymmetric(crossprod(diff(Diagonal(n), differences = 2)))
s <- selinv(R, constraints = rbind(1, seq_len(n)))
determinant(s)$modulus
ev <- eigen(as.matrix(R), only.values = TRUE)$values
sum(log(ev[1:(n - 2)]))  # the same: the product of the non-zero eigenvalues
}
\keyword{algebra}
