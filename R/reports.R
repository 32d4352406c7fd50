# Reports of the native library's fixed limits and arithmetic.

selinv_caps <- function() .Call(qv_selected_caps)

selinv_platform <- function() .Call(qv_selected_platform)
