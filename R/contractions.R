# Per-observation local contractions of the selected inverse, with the
# observations' coordinates given in the user's own ordering: the permutation
# into the factor is passed for the user.

local_contractions <- function(x, index, design, curvature, factor = FALSE, ...) {
  if (!is.matrix(index) || !is.numeric(index))
    arg_error("'index' must be a numeric matrix with one row per observation ",
              "and one column per local coordinate.")
  if (!is.matrix(design) || !is.numeric(design))
    arg_error("'design' must be a numeric matrix with one row per latent dimension ",
              "and one column per local coordinate.")
  if (ncol(design) != ncol(index))
    arg_error("'design' must have as many columns as 'index' (", ncol(index), ").")
  if (!is.numeric(curvature))
    arg_error("'curvature' must be a numeric array.")
  obs <- as.double(nrow(index))
  h <- nrow(design)
  cd <- dim(curvature)
  if (!is.null(cd) && length(cd) == 3L && !all(cd == c(obs, h, h)))
    arg_error("'curvature' must be a nrow(index) x nrow(design) x nrow(design) array (",
              obs, " x ", h, " x ", h, ").")
  if (length(curvature) != obs * h * h)
    arg_error("'curvature' must hold nrow(index) * nrow(design)^2 = ", obs * h * h, " values.")
  s <- as_selinv(x, factor, match.call(expand.dots = FALSE)$...)
  n <- s$dimension
  if (anyNA(index) || any(index != trunc(index)) || any(index < 1) || any(index > n))
    arg_error("'index' must hold whole numbers from 1 to ", n, ".")
  storage.mode(index) <- "integer"
  storage.mode(design) <- "double"
  res <- native_call(qv_selected_contractions, s$p, s$i, s$x, s$perm, index, design,
               as.double(curvature))
  dim(res$Q) <- as.integer(c(obs, h, h))
  res
}
