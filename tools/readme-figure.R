# Draws the README's picture, man/figures/lattice-variances.png: the marginal
# variances of a proper CAR model on a 100 x 100 lattice, larger at the
# boundary, where nodes have fewer neighbours.
#
#   R_LIBS=<lib> Rscript tools/readme-figure.R
suppressPackageStartupMessages({
  library(Matrix)
  library(Quorvane)
})
source("inst/models.R")  # the standard models: lattice_precision()
k <- 100
Q <- lattice_precision(k, shift = 0.002)
v <- marginal_variances(Q)
cols <- hcl.colors(64, "YlOrRd", rev = TRUE)
png("man/figures/lattice-variances.png", width = 620, height = 520, res = 96)
layout(matrix(1:2, 1), widths = c(5, 1))
par(mar = c(1, 1, 3, 1))
image(1:k, 1:k, matrix(v, k), col = cols, axes = FALSE, xlab = "", ylab = "", asp = 1,
      main = sprintf("CAR marginal variances, %d x %d lattice", k, k), cex.main = 1)
# The colour key.
par(mar = c(4, 1, 5, 4))
levels <- seq(min(v), max(v), length.out = 65)
image(1, levels[-1], matrix(levels[-1], 1), col = cols, axes = FALSE, xlab = "", ylab = "")
axis(4, las = 1, cex.axis = 0.8)
box()
invisible(dev.off())
