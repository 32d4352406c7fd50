# Disease mapping with a Poisson BYM2 model: male lip cancer in the 56
# districts of Scotland, 1975-1980 (shipped in inst/extdata). The
# hyperparameters (log tau, logit phi) maximise the Laplace log marginal
# likelihood with its exact gradient; the model's code is the vignette's,
# in inst/examples/bym2-lipcancer.R.
suppressPackageStartupMessages({
  library(Matrix)
  library(Quorvane)
})
source(system.file("examples", "bym2-lipcancer.R", package = "Quorvane", mustWork = TRUE))

model <- lipcancer_model(lipcancer_data())
result <- fit_lipcancer(model)
fitted_model <- lipcancer_summary(model, result)

cat(sprintf("BYM2 fit: %d evaluations of the Laplace log marginal likelihood and its gradient in %.2f s\n",
            result$evaluations, result$seconds))
cat(sprintf("  tau = %.3g, phi = %.3g, log marginal likelihood %.3f, gradient (%s)\n\n",
            fitted_model$hyper[["tau"]], fitted_model$hyper[["phi"]], logLik(result$fit),
            paste(format(result$fit$gradient, digits = 2), collapse = ", ")))
cat("Fixed effects (log relative risk), with 95% intervals:\n")
print(round(fitted_model$beta, 3))
cat("\nThe five districts of highest relative risk, with 95% intervals:\n")
risk <- cbind(lipcancer_data()$districts[c("name", "observed", "expected")],
              round(fitted_model$risk, 2))
print(head(risk[order(-risk$estimate), ], 5), row.names = FALSE)
