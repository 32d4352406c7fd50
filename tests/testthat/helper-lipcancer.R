# The lip cancer BYM2 model written out by hand on laplace() (the blocks are
# helper-models.R's bym2_model()): the independent reference for lgm()'s
# problem (test-lgm-fit.R), and the shipped data read as documented
# (test-examples.R, tools/lgm-accuracy.R).

# -- the data ---------------------------------------------------------------
lipcancer_data <- function() {
  file <- function(name) system.file("extdata", name, package = "Quorvane", mustWork = TRUE)
  districts <- read.csv(file("lipcancer.csv"))
  edges <- read.csv(file("lipcancer-adjacency.csv"))
  n <- nrow(districts)
  W <- Matrix::sparseMatrix(edges$from, edges$to, x = 1, dims = c(n, n), symmetric = TRUE)
  list(districts = districts, W = W)
}

# -- the model --------------------------------------------------------------
# z = (beta0, beta1, b, u): the fixed effects, the area effect b and its
# structured part u (helper-models.R's bym2_model()); theta = (log tau, logit phi).
lipcancer_model <- function(data, prior_precision = 1e-4) {
  d <- data$districts
  model <- bym2_model(data$W, cbind(1, d$aff / 10), prior_precision)
  c(model, list(n = nrow(d), y = d$observed, offset = log(d$expected)))
}
