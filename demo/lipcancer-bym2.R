# Disease mapping with a Poisson BYM2 model: male lip cancer in the 56
# districts of Scotland, 1975-1980 (shipped in inst/extdata), written as one
# formula. The hyperparameters (the area effect's log precision and logit
# mixing parameter, with their default PC priors) are integrated out over a
# grid around their posterior mode (the mode of the Laplace log marginal
# likelihood plus the log prior, found with its exact gradient); the
# vignette sets this fit beside the empirical-Bayes one (hyper = "eb"),
# which plugs that mode in.
suppressPackageStartupMessages({
  library(Matrix)
  library(Quorvane)
})
file <- function(name) system.file("extdata", name, package = "Quorvane", mustWork = TRUE)
districts <- read.csv(file("lipcancer.csv"))
nb <- read.csv(file("lipcancer-adjacency.csv"))
W <- sparseMatrix(nb$from, nb$to, x = 1, dims = c(56, 56), symmetric = TRUE)

fit <- lgm(observed ~ I(aff / 10) + latent(district, model = "bym2", graph = W) +
             offset(log(expected)), family = "poisson", data = districts)
summary(fit)

cat("\nThe five districts of highest relative risk (observed / expected), with 95% intervals:\n")
risk <- fitted(fit, type = "response")
rr <- cbind(districts[c("name", "observed", "expected")],
            round(risk[c("mean", "2.5%", "97.5%")] / districts$expected, 2))
print(head(rr[order(-rr$mean), ], 5), row.names = FALSE)
