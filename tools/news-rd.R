# Writes inst/NEWS.Rd from NEWS.md, so that news(package = "Quorvane") works
# with base R alone (R reads NEWS.md only with the commonmark and xml2
# packages). Run after editing NEWS.md:
#
#   Rscript tools/news-rd.R
md <- readLines("NEWS.md", encoding = "UTF-8")
escape <- function(x) {
  x <- gsub("\\\\", "\\\\\\\\", x)
  x <- gsub("([%{}])", "\\\\\\1", x)
  gsub("`([^`]*)`", "\\\\code{\\1}", x)
}
out <- c("% Generated from NEWS.md by tools/news-rd.R: edit NEWS.md, then rerun it.",
         "\\name{NEWS}", "\\title{News for Package 'Quorvane'}", "\\encoding{UTF-8}")
open <- character(0)   # stack of what is open: "section", "subsection", "itemize"
close_to <- function(level) {
  while (length(open) && match(open[length(open)], c("section", "subsection", "itemize")) >= level) {
    out <<- c(out, "}")
    open <<- open[-length(open)]
  }
}
item <- NULL
flush_item <- function() {
  if (!is.null(item)) out <<- c(out, paste0("\\item ", escape(paste(item, collapse = " "))))
  item <<- NULL
}
for (line in md) {
  if (grepl("^# ", line)) {
    flush_item(); close_to(1)
    # R reads the version from the section title: "Changes in version x.y.z".
    version <- regmatches(line, regexpr("[0-9]+(\\.[0-9]+)+(-[0-9]+)?", line))
    title <- if (length(version)) paste("Changes in version", version) else sub("^# ", "", line)
    out <- c(out, sprintf("\\section{%s}{", escape(title)))
    open <- c(open, "section")
  } else if (grepl("^## ", line)) {
    flush_item(); close_to(2)
    out <- c(out, sprintf("\\subsection{%s}{", escape(sub("^## ", "", line))))
    open <- c(open, "subsection")
  } else if (grepl("^\\* ", line)) {
    flush_item()
    if (!length(open) || open[length(open)] != "itemize") {
      out <- c(out, "\\itemize{")
      open <- c(open, "itemize")
    }
    item <- sub("^\\* ", "", line)
  } else if (grepl("^\\s+\\S", line) && !is.null(item)) {
    item <- c(item, trimws(line))
  } else if (!nzchar(trimws(line))) {
    flush_item()
  }
}
flush_item(); close_to(1)
writeLines(out, "inst/NEWS.Rd", useBytes = TRUE)
