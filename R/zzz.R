# The table of the native routines' messages holds their caps, which only
# the loaded native library can give: it is filled when the package loads.
.onLoad <- function(libname, pkgname) {
  ns <- topenv()
  assign("native_messages", vapply(names(native_message_texts), native_message, ""), envir = ns)
}
