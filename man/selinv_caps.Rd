\name{selinv_caps}
\alias{selinv_caps}
\alias{selinv_platform}
\title{Caps and arithmetic of the native library}
\description{
  \code{selinv_caps()} reports the eight fixed, inclusive limits of the native
  library: the largest problem that each routine accepts.
  \code{selinv_platform()} reports the storage size and significand digits of
  \code{double} and of \code{long double}, the extended type in which every sum
  of products is accumulated.
}
\usage{
selinv_caps(...)
selinv_platform(...)
}
\arguments{
  \item{\dots}{not used: any further argument is refused.}
}
\value{
  \code{selinv_caps()}: a named double vector (of class
  \code{"quorvane_caps"}, which prints the counts in full with what each
  limits) with elements
  \code{dimension} (60000), \code{fill} (15000000 stored factor entries),
  \code{recurrence_products} (1.5e10), \code{queries} (8000000),
  \code{observations} (25000), \code{local_width} (128), \code{latent} (8) and
  \code{contraction_work} (1e8).

  \code{selinv_platform()}: a named integer vector with elements
  \code{double_bytes}, \code{long_double_bytes}, \code{double_mantissa} and
  \code{long_double_mantissa}; on x86-64 it reads 8, 16, 53, 64.
}
\details{
  The caps are the package's limits by design: they bound the time and the
  memory of every call (the selected inverse of a problem at the product cap
  takes seconds, not hours), and every input is checked against them before
  any work, so a call that would exceed one fails at once with a
  \code{"quorvane_cap_error"} (or, inside the native library, a
  \code{"quorvane_native_error"}) that names the cap.

  When a cap is hit: for \code{fill} or \code{recurrence_products}, keep the
  default fill-reducing ordering (\code{perm = TRUE}) and avoid adding
  positions the model does not need; a model beyond them (a fine 3-D mesh,
  say) is outside what this package computes exactly in seconds, and
  sampling-based estimates of the variances are the usual alternative. For
  \code{queries}, \code{observations} and \code{contraction_work}, split the
  request into several calls: results do not depend on how the work is
  split.

  Results are reproducible bit for bit on platforms whose \code{long double}
  has the same format; on x86-64 that is the 80-bit x87 extended format with a
  64-bit significand.
}
\examples{
selinv_caps()
selinv_platform()
}
