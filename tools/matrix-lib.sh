#!/usr/bin/env bash
# Installs a pinned Matrix release into a private library (never the system
# one) so that the suite can run against the Matrix that users of a current R
# have as well as against the machine's own. The library is kept between runs;
# the tarball is checked against its pinned SHA-256 before anything in it is
# built. Prints the library's path.
#
#   tools/matrix-lib.sh [library-dir]
set -eu
version=1.6-5
sha256=726c8d46626e73d1d6e76a74679813c6df96ffdee1aee45d94e7014cb4ceb97d
lib=${1:-${XDG_CACHE_HOME:-$HOME/.cache}/quorvane/Matrix-$version}
R=${R:-R}
RSCRIPT=${RSCRIPT:-Rscript}

installed=$("$RSCRIPT" -e "cat(tryCatch(format(packageVersion('Matrix', lib.loc = '$lib')), error = function(e) ''))" 2>/dev/null || true)
if [ "$installed" != "${version//-/.}" ]; then
  mkdir -p "$lib"
  repo=$("$RSCRIPT" -e 'r <- getOption("repos")[["CRAN"]]; if (is.null(r) || r == "@CRAN@") r <- "https://cloud.r-project.org"; cat(r)')
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  tarball="$tmp/Matrix_$version.tar.gz"
  curl -fsSL -o "$tarball" "$repo/src/contrib/Archive/Matrix/Matrix_$version.tar.gz" >&2
  echo "$sha256  $tarball" | sha256sum -c --quiet - >&2 || {
    echo "Matrix_$version.tar.gz does not match its pinned SHA-256; not installing it." >&2
    exit 1
  }
  "$R" CMD INSTALL -l "$lib" "$tarball" >&2
fi
echo "$lib"
