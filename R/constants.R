# Limits shared by several files.

# The most pairs, or doubles of a dense block of solves or draws (8 MiB),
# handled at once: memory stays bounded whatever the size of the request.
WORK_BLOCK <- 2^20

# A pivot within this factor of its rounding bound has lost its leading three
# digits to rounding (see rounding_pivots()).
PIVOT_ROUNDING_MARGIN <- 1e3
