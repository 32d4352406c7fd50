// The Poisson BYM2 model of the lip cancer data in bench/posterior.R, written
// for TMB so that aghq can integrate its hyperparameters out: counts
// y_i ~ Poisson(E_i exp(eta_i)), eta = X beta + b,
// b = (sqrt(1 - phi) v + sqrt(phi) u) / sqrt(tau), v ~ N(0, I), u the scaled
// ICAR of the districts' graph, beta ~ N(0, 1 / fixed_precision). The
// hyperparameters (log tau, logit phi) carry the PC priors
// P(1 / sqrt(tau) > prec_u) = prec_alpha and P(phi < phi_u) = phi_alpha; beta,
// v and u are the random effects TMB's Laplace approximation integrates out.
//
// The scaled ICAR is improper along the constant; a soft sum to zero,
// sum(u) ~ N(0, sum_sd^2) with sum_sd = 0.001 sqrt(m), stands for the hard
// constraint (the graph is connected: one null direction). Its normalising
// constant does not depend on theta and is left out.
//
// pc_phi's distance from the base model phi = 0 is exact from the scaled
// structure's non-zero eigenvalues gamma (passed as data), with k null
// directions:
//   2 KLD(phi) = sum_i (phi a_i - log(1 + phi a_i)) + k (-phi - log(1 - phi)),
// a_i = 1 / gamma_i - 1, d(phi) = sqrt(2 KLD), d ~ Exponential(lambda),
// lambda = -log(1 - phi_alpha) / d(phi_u); on logit phi the density takes
// the Jacobian d'(phi) phi (1 - phi).
#include <TMB.hpp>

// 2 KLD(phi) and its derivative in phi.
template<class Type>
Type two_kld(Type phi, vector<Type> a, Type k) {
  Type s = Type(0);
  for (int i = 0; i < a.size(); i++) s += phi * a(i) - log(Type(1) + phi * a(i));
  return s + k * (-phi - log(Type(1) - phi));
}

template<class Type>
Type two_kld_derivative(Type phi, vector<Type> a, Type k) {
  Type s = Type(0);
  for (int i = 0; i < a.size(); i++) s += phi * a(i) * a(i) / (Type(1) + phi * a(i));
  return s + k * phi / (Type(1) - phi);
}

template<class Type>
Type objective_function<Type>::operator() ()
{
  DATA_VECTOR(y);
  DATA_VECTOR(log_expected);
  DATA_VECTOR(log_y_factorial);  // lgamma(y + 1), a constant of the data
  DATA_MATRIX(X);
  DATA_SPARSE_MATRIX(Q_u);       // the scaled ICAR structure
  DATA_VECTOR(gamma);            // its non-zero eigenvalues
  DATA_SCALAR(fixed_precision);
  DATA_SCALAR(sum_sd);
  DATA_SCALAR(prec_u);
  DATA_SCALAR(prec_alpha);
  DATA_SCALAR(phi_u);
  DATA_SCALAR(phi_alpha);
  PARAMETER(log_tau);
  PARAMETER(logit_phi);
  PARAMETER_VECTOR(beta);
  PARAMETER_VECTOR(v);
  PARAMETER_VECTOR(u);

  Type tau = exp(log_tau);
  Type phi = invlogit(logit_phi);
  vector<Type> b = (sqrt(Type(1) - phi) * v + sqrt(phi) * u) / sqrt(tau);
  vector<Type> eta = log_expected + X * beta + b;

  // The full Poisson log-likelihood.
  Type nll = -(y * eta - exp(eta) - log_y_factorial).sum();
  nll -= dnorm(beta, Type(0), Type(1) / sqrt(fixed_precision), true).sum();
  nll -= dnorm(v, Type(0), Type(1), true).sum();
  vector<Type> Qu = Q_u * u;
  nll += Type(0.5) * (u * Qu).sum();
  nll -= dnorm(u.sum(), Type(0), sum_sd, true);

  // pc_prec on log tau.
  Type lambda_prec = -log(prec_alpha) / prec_u;
  nll -= log(lambda_prec / Type(2)) - lambda_prec * exp(-log_tau / Type(2)) - log_tau / Type(2);

  // pc_phi on logit phi.
  vector<Type> a = Type(1) / gamma - Type(1);
  Type k = Type(u.size()) - Type(gamma.size());
  Type lambda_phi = -log(Type(1) - phi_alpha) / sqrt(two_kld(phi_u, a, k));
  Type d = sqrt(two_kld(phi, a, k));
  Type d_prime = two_kld_derivative(phi, a, k) / (Type(2) * d);
  nll -= log(lambda_phi) - lambda_phi * d + log(d_prime) + log(phi) + log(Type(1) - phi);

  return nll;
}
