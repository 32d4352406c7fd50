// The Poisson proper CAR model of bench/laplace.R, written for TMB as the
// outside comparison: counts y_i ~ Poisson(exp(offset_i + x_i)), latent
// x ~ N(0, Q^-1) with Q = tau (D - rho W), hyperparameters (log tau, rho).
// TMB's Laplace approximation over x (random = "x") gives the negative log
// marginal likelihood and its gradient in (log tau, rho).
#include <TMB.hpp>

template<class Type>
Type objective_function<Type>::operator() ()
{
  DATA_VECTOR(y);
  DATA_VECTOR(offset);
  DATA_VECTOR(log_y_factorial);  // lgamma(y + 1), a constant of the data
  DATA_SPARSE_MATRIX(D);
  DATA_SPARSE_MATRIX(W);
  PARAMETER(log_tau);
  PARAMETER(rho);
  PARAMETER_VECTOR(x);

  Eigen::SparseMatrix<Type> Q = exp(log_tau) * (D - rho * W);
  // GMRF() is the negative log-density, normalising constant included.
  Type nll = density::GMRF(Q)(x);
  // The full Poisson log-likelihood, log(y!) included, as laplace() states it.
  vector<Type> eta = offset + x;
  nll -= (y * eta - exp(eta) - log_y_factorial).sum();
  return nll;
}
