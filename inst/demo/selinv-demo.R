# The package's main job on a built-in example: until the R interface lands,
# show what the native library accepts and how it accumulates.
library(Quorvane)
cat("Quorvane caps:\n"); print(selinv_caps())
cat("\nArithmetic:\n"); print(selinv_platform())
