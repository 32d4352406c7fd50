# Shared by tools/sanitize.sh and tools/valgrind.sh, sourced after each has
# set 'lib' (its private library) and 'out' (its logs): the checkout's root,
# a work folder removed on exit, fresh log and library folders, and
# install_copy, which installs the package into "$lib" from a copy of the
# tree (so that no instrumented object lands in src/), passing its arguments
# to R CMD INSTALL and stopping the check when the install fails.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
rm -rf "$out" && mkdir -p "$out" "$lib"

install_copy() {
  mkdir -p "$work/Quorvane"
  (cd "$root" && tar --exclude=.git --exclude='src/*.o' --exclude='src/*.so' \
    --exclude='*.Rcheck' --exclude='*.tar.gz' -cf - .) | tar -xf - -C "$work/Quorvane"
  R CMD INSTALL --preclean "$@" -l "$lib" "$work/Quorvane" > "$out/install.log" 2>&1 ||
    { tail -n 30 "$out/install.log"; exit 1; }
}
