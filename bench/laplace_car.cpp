// The Poisson proper CAR model of bench/laplace.R, written for TMB as the
// outside comparison: counts y_i ~ Poisson(exp(offset_i + x_i)), latent
// x ~ N(0, Q^-1) with Q = tau R, R = D - rho W fixed, hyperparameter log tau.
// TMB's Laplace approximation over x (random = "x") gives the negative log
// marginal likelihood and its derivative in log tau.
//
// The prior's normalising constant is written out, with log det R passed as
// data: log det Q = n log tau + log det R. (Through density::GMRF(Q) TMB
// would tape a sparse Cholesky factorization of Q on the lattice, which
// takes more than 14 GB.)
#include <TMB.hpp>

template<class Type>
Type objective_function<Type>::operator() ()
{
  DATA_VECTOR(y);
  DATA_VECTOR(offset);
  DATA_VECTOR(log_y_factorial);  // lgamma(y + 1), a constant of the data
  DATA_SPARSE_MATRIX(R);
  DATA_SCALAR(log_det_R);
  PARAMETER(log_tau);
  PARAMETER_VECTOR(x);

  Type n = Type(x.size());
  vector<Type> Rx = R * x;
  Type nll = Type(0.5) * n * log(Type(2) * M_PI) - Type(0.5) * (n * log_tau + log_det_R) +
    Type(0.5) * exp(log_tau) * (x * Rx).sum();
  // The full Poisson log-likelihood, log(y!) included, as laplace() states it.
  vector<Type> eta = offset + x;
  nll -= (y * eta - exp(eta) - log_y_factorial).sum();
  return nll;
}
