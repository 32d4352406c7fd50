## ----setup, include = FALSE---------------------------------------------------
knitr::opts_chunk$set(collapse = TRUE, comment = "#>", fig.width = 6, fig.height = 4.2,
                      dpi = 72, dev = "png")

## ----packages-----------------------------------------------------------------
library(Matrix)
library(Quorvane)

## ----car----------------------------------------------------------------------
data(USCounties, package = "Matrix")
W <- USCounties
keep <- rowSums(W) > 0                    # counties with at least one neighbour
W <- W[keep, keep]
Q <- 2 * (Diagonal(x = rowSums(W)) - 0.9 * W)
s <- selinv(Q)
s
v <- marginal_variances(s)
summary(v)

## ----pairs--------------------------------------------------------------------
nb <- which(W[, 1] != 0)
selinv_entries(s, i = c(1, nb), j = rep(1, length(nb) + 1))

## ----check--------------------------------------------------------------------
Qs <- Q[1:300, 1:300]
all.equal(marginal_variances(Qs), diag(solve(as.matrix(Qs))))

## ----lattice, fig.cap = "Marginal variances of a proper CAR model on a 60 x 60 lattice."----
lattice <- function(k) {
  T1 <- bandSparse(k, k = 1)
  A <- kronecker(T1, Diagonal(k)) + kronecker(Diagonal(k), T1)
  A + t(A)
}
k <- 60
A <- lattice(k)
Q_lattice <- Diagonal(x = rowSums(A) + 0.05) - A
v_lattice <- marginal_variances(Q_lattice)
image(1:k, 1:k, matrix(v_lattice, k), col = hcl.colors(64, "YlOrRd", rev = TRUE),
      xlab = "column", ylab = "row", asp = 1, main = "Marginal variances")

## ----icar-refused-------------------------------------------------------------
Q_icar <- Diagonal(x = rowSums(W)) - W
tryCatch(selinv(Q_icar), quorvane_error = function(e) conditionMessage(e))

## ----icar---------------------------------------------------------------------
A <- component_constraints(Q_icar)     # one sum-to-zero row per connected component
dim(A)
s_icar <- selinv(Q_icar, constraints = A)
s_icar
summary(marginal_variances(s_icar))

## ----icar-one-----------------------------------------------------------------
tryCatch(selinv(Q_icar, constraints = matrix(1, 1, nrow(Q_icar))),
         quorvane_error = function(e) conditionMessage(e))

## ----scaling------------------------------------------------------------------
Q_all <- Diagonal(x = rowSums(USCounties)) - USCounties
Q_scaled <- scale_precision(Q_all)
attr(Q_scaled, "scaling_factor")

## ----rw2, fig.cap = "Marginal variances of an RW2 of length 100 under sum-to-zero and zero-trend constraints, against a proper version with a small diagonal added."----
n <- 100
Q_rw2 <- forceSymmetric(crossprod(diff(Diagonal(n), differences = 2)))
v_rw2 <- marginal_variances(selinv(Q_rw2, constraints = rbind(1, seq_len(n))))
v_proper <- marginal_variances(Q_rw2 + 1e-4 * Diagonal(n))
matplot(seq_len(n), cbind(v_rw2, v_proper), type = "l", lty = 1:2, col = 1:2, log = "y",
        xlab = "time", ylab = "marginal variance")
legend("top", c("RW2 under constraints", "RW2 + 1e-4 I, unconstrained"),
       lty = 1:2, col = 1:2, bty = "n")

## ----speed, fig.cap = "Time per recurrence product (ns, log scale), recorded figures."----
recorded <- data.frame(
  problem = c("USCounties CAR\nn 3111", "lattice 40 x 40\nn 1600", "lattice 60 x 60\nn 3600",
              "lattice 244 x 244\nn 59536"),
  quorvane = c(1.658, 1.424, 1.159, 0.818),
  sparseinv = c(9.359, 9.445, 7.789, 7.647),
  dense = c(4228.519, 600.254, 2710.519, NA))
barplot(t(as.matrix(recorded[, -1])), beside = TRUE, log = "y", names.arg = recorded$problem,
        legend.text = c("Quorvane", "sparseinv kernel", "dense chol2inv"),
        args.legend = list(x = "topright", bty = "n", cex = 0.8), cex.names = 0.7,
        ylab = "ns per product")

