#!/usr/bin/env bash
# The suite (or R CMD check --as-cran) on the R that most users have: R 4.5
# with Matrix 1.7, from Debian's packages, in a minimal Debian root made with
# debootstrap. The root lives outside the checkout and is kept between runs;
# each run copies the checkout in afresh.
#
#   tools/r45.sh [test|check]      (as root; test is the default)
#   tools/r45.sh rscript FILE [ARG...]
#
#   test   installs the package there and runs tools/run-tests.R, as
#          `make test` does here; prints the R and Matrix versions and the
#          suite's own "N passed, N failed" line as its last line.
#   check  R CMD build (the vignette built) and R CMD check --as-cran,
#          offline; fails on an ERROR, a WARNING or a NOTE other than the
#          ones that need the network.
#   rscript installs the package there and runs an R script of the checkout
#          (a benchmark, say) from the checkout's root.
#
# Environment: QUORVANE_R45_ROOT (default /var/cache/quorvane/r45-root),
# QUORVANE_R45_SUITE (default trixie), QUORVANE_R45_MIRROR (default: the
# first Debian archive in this machine's apt sources that carries the suite).
# Exit status: 0 on success, 1 on a failed suite or check, 2 when not run as
# root, 3 when the root or its packages cannot be had.
set -euo pipefail

mode=${1:-test}
[ $# -gt 0 ] && shift
case "$mode" in
  test|check) ;;
  rscript) [ $# -gt 0 ] || { echo "usage: tools/r45.sh rscript FILE [ARG...]" >&2; exit 2; } ;;
  *) echo "usage: tools/r45.sh [test|check] | tools/r45.sh rscript FILE [ARG...]" >&2; exit 2 ;;
esac

root=${QUORVANE_R45_ROOT:-/var/cache/quorvane/r45-root}
suite=${QUORVANE_R45_SUITE:-trixie}
checkout=$(cd "$(dirname "$0")/.." && pwd)

# Debian's packages for R 4.5 with Matrix 1.7; r-base-dev brings the compiler
# and make that R CMD INSTALL needs; tidy, pandoc and qpdf serve --as-cran's
# checks of the HTML help, of README.md and NEWS.md, and of PDF sizes. The
# vignette's data packages are taken when the suite carries them.
packages="r-base-core r-base-dev r-cran-matrix r-cran-testthat r-cran-knitr r-cran-markdown tidy pandoc qpdf"
optional_packages="r-cran-spatstat.data r-cran-spatstat.utils r-cran-future.apply"

# Network steps get a bound so that an unreachable mirror fails instead of
# hanging CI.
debootstrap_timeout=1200
apt_timeout=1200
apt_opts="-o Acquire::http::Timeout=30 -o Acquire::https::Timeout=30 -o Acquire::Retries=2 -o Dpkg::Use-Pty=0"

die() { echo "tools/r45.sh: $1" >&2; exit "${2:-1}"; }

[ "$(id -u)" -eq 0 ] || die "must run as root: it makes a Debian root with debootstrap and runs R in it with chroot (try: sudo make test-r45)" 2
# The two host tools the root is made with, from the machine's own Debian
# archive where missing (a fresh CI machine has neither).
missing=()
command -v debootstrap >/dev/null || missing+=(debootstrap)
command -v curl >/dev/null || missing+=(curl)
if [ "${#missing[@]}" -gt 0 ]; then
  command -v apt-get >/dev/null || die "${missing[*]} not installed, and no apt-get to install them with" 3
  echo "tools/r45.sh: installing ${missing[*]} on this machine" >&2
  { timeout "$apt_timeout" apt-get $apt_opts -q update &&
      DEBIAN_FRONTEND=noninteractive timeout "$apt_timeout" apt-get $apt_opts -q -y \
        --no-install-recommends install "${missing[@]}"; } > /tmp/quorvane-r45-host-apt.log 2>&1 ||
    { tail -n 20 /tmp/quorvane-r45-host-apt.log >&2; die "could not install ${missing[*]} (apt-get install ${missing[*]})" 3; }
fi
command -v debootstrap >/dev/null || die "debootstrap is not installed (apt-get install debootstrap)" 3
command -v curl >/dev/null || die "curl is not installed (apt-get install curl)" 3

# One run at a time per root: two runs would share its mounts and its copy of
# the checkout, and the first to finish would unmount the other's /proc.
mkdir -p "$(dirname "$root")"
exec 9> "$root.lock"
flock -w 3600 9 || die "another run has held $root.lock for an hour; giving up" 3

# --- mounts: /proc for R and the compilers, a tmpfs on /dev/shm -------------
mounted=()
unmount_all() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount "${mounted[$i]}" || umount -l "${mounted[$i]}" || true
  done
  mounted=()
  # Whatever an interrupted debootstrap left mounted inside the root.
  local m
  for m in $(findmnt -rn -o TARGET | grep -F "$root/" | sort -r); do
    umount "$m" || umount -l "$m" || true
  done
}
trap unmount_all EXIT
trap 'exit 130' INT TERM HUP

mount_into_root() {
  mkdir -p "$root/proc" "$root/dev/shm"
  mountpoint -q "$root/proc" || { mount -t proc proc "$root/proc"; mounted+=("$root/proc"); }
  mountpoint -q "$root/dev/shm" || { mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm"; mounted+=("$root/dev/shm"); }
  # The compilers and R write their scratch files to /dev/null and expect a
  # character device there; a root made without mknod rights may lack it.
  [ -c "$root/dev/null" ] || { rm -f "$root/dev/null"; mknod -m 666 "$root/dev/null" c 1 3; }
}

# A clean environment in the root; the benchmarks' settings (QUORVANE_BENCH_*)
# pass through.
in_root() {
  local pass=() v
  for v in $(compgen -e | grep '^QUORVANE_BENCH_' || true); do pass+=("$v=${!v}"); done
  env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    LANG=C.UTF-8 LC_ALL=C.UTF-8 TZ=UTC DEBIAN_FRONTEND=noninteractive "${pass[@]}" \
    chroot "$root" "$@"
}

# --- the mirror: this machine's own Debian archive ---------------------------
# apt reads *.list and *.sources; take each URI of a deb entry in either form
# and keep the first whose dists/<suite>/Release answers.
apt_uris() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    sed -e 's/#.*//' "$f" | awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i !~ /^\[/ && $i !~ /\]$/ && $i !~ /=/) { print $i; break } }'
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    # Comment lines go entirely: an emptied line would split a stanza.
    sed -e '/^[[:space:]]*#/d' -e 's/#.*//' "$f" | awk '
      BEGIN { RS = ""; FS = "\n" }
      { deb = 0; uris = ""
        for (i = 1; i <= NF; i++) {
          if ($i ~ /^Types:/ && $i ~ /[ \t]deb([ \t]|$)/) deb = 1
          if ($i ~ /^URIs:/) { uris = $i; sub(/^URIs:[ \t]*/, "", uris) }
        }
        if (deb && uris != "") { n = split(uris, u, /[ \t]+/); for (j = 1; j <= n; j++) if (u[j] != "") print u[j] } }'
  done
}

find_mirror() {
  local release
  if [ -n "${QUORVANE_R45_MIRROR:-}" ]; then echo "$QUORVANE_R45_MIRROR"; return 0; fi
  local uri
  for uri in $(apt_uris | grep -v -e '-security' -e '/security' | awk '!seen[$0]++'); do
    uri=${uri%/}
    # Read whole: under pipefail, grep -q stopping early would fail curl.
    release=$(curl -fsS -m 30 "$uri/dists/$suite/Release" 2>/dev/null || true)
    if grep -q '^Origin: Debian' <<< "$release"; then
      echo "$uri"; return 0
    fi
  done
  return 1
}

# --- the root ---------------------------------------------------------------
# A root is complete only once debootstrap has finished and written the
# marker; anything else at that path is a half-made root, removed and made anew.
marker="$root/.quorvane-root-complete"

remove_root() {
  unmount_all
  local left
  left=$(findmnt -rn -o TARGET | grep -F "$root/" || true)
  if [ -n "$left" ]; then
    die "$root has file systems mounted inside it; unmount them before it can be made anew" 3
  fi
  rm -rf --one-file-system "$root"
}

make_root() {
  local mirror
  mirror=$(find_mirror) || die "no Debian archive in /etc/apt/sources.list* carries the suite '$suite' (set QUORVANE_R45_MIRROR or QUORVANE_R45_SUITE)" 3
  echo "Making the Debian $suite root in $root (once; it is kept between runs)"
  [ -e "$root" ] && { echo "  removing a half-made root first"; remove_root; }
  mkdir -p "$(dirname "$root")"
  timeout "$debootstrap_timeout" debootstrap --variant=minbase "$suite" "$root" "$mirror" \
    > "$root.debootstrap.log" 2>&1 || {
      tail -n 20 "$root.debootstrap.log" >&2
      remove_root
      die "debootstrap of '$suite' from the machine's Debian archive failed or timed out (log: $root.debootstrap.log)" 3
    }
  echo "$suite" > "$marker"
}

have_packages() {
  # Every package installed and configured ("ii").
  local p
  for p in "$@"; do
    in_root dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null | grep -q '^ii' || return 1
  done
}

install_packages() {
  if have_packages $packages; then return 0; fi
  echo "Installing R and its packages from Debian's $suite into the root"
  # An interrupted install leaves packages unpacked but not configured.
  in_root dpkg --configure -a >/dev/null 2>&1 || true
  in_root timeout "$apt_timeout" apt-get $apt_opts -q update > "$root.apt.log" 2>&1 ||
    { tail -n 20 "$root.apt.log" >&2; die "apt-get update in the root failed or timed out (log: $root.apt.log)" 3; }
  local extra="" p
  for p in $optional_packages; do
    if in_root apt-cache show "$p" >/dev/null 2>&1; then extra="$extra $p"; fi
  done
  in_root timeout "$apt_timeout" apt-get $apt_opts -q -y --no-install-recommends install $packages $extra >> "$root.apt.log" 2>&1 ||
    { tail -n 20 "$root.apt.log" >&2; die "the packages '$packages$extra' cannot be had from Debian's $suite (log: $root.apt.log)" 3; }
  in_root apt-get clean
}

[ -f "$marker" ] || make_root
mount_into_root
install_packages

# --- the checkout, copied in afresh -----------------------------------------
# The working tree as it is (uncommitted changes included), without git's
# data or the products of earlier builds and checks.
work=/build
rm -rf --one-file-system "$root$work"
mkdir -p "$root$work/Quorvane" "$root$work/lib"
tar -C "$checkout" --exclude=.git --exclude='Quorvane.Rcheck' --exclude='Quorvane_*.tar.gz' \
  --exclude='*.o' --exclude='*.so' --exclude='check.log' --exclude='strict.log' -cf - . |
  tar -C "$root$work/Quorvane" -xf -

versions=$(in_root Rscript -e 'cat(sprintf("%s, Matrix %s", R.version.string, format(packageVersion("Matrix"))))')
echo "R in the root: $versions"

install_package() {
  in_root bash -c "cd $work/Quorvane && R_LIBS=$work/lib R CMD INSTALL --no-multiarch -l $work/lib . > $work/install.log 2>&1" ||
    { tail -n 40 "$root$work/install.log"; die "the package does not install on $versions" 1; }
}

status=0
case "$mode" in
  rscript)
    install_package
    # The arguments pass through as they are, each quoted for the shell.
    in_root bash -c "cd $work/Quorvane && R_LIBS=$work/lib Rscript $(printf '%q ' "$@")" || status=1
    ;;
  test)
    install_package
    log=$root$work/tests.log
    in_root bash -c "cd $work/Quorvane && R_LIBS=$work/lib Rscript tools/run-tests.R" 2>&1 | tee "$log" || status=1
    line=$(grep -E '^[0-9]+ passed, [0-9]+ failed$' "$log" | tail -n 1 || true)
    [ -n "$line" ] || { line="0 passed, 1 failed"; status=1; }
    echo "R 4.5 suite ($versions):"
    echo "$line"
    ;;
  check)
    log=$root$work/check.log
    # Offline: no CRAN incoming or URL look-ups; --no-manual because the root
    # has no LaTeX.
    in_root bash -c "cd $work && R CMD build Quorvane && \
      _R_CHECK_CRAN_INCOMING_REMOTE_=false _R_CHECK_FORCE_SUGGESTS_=false \
      R CMD check --as-cran --no-manual Quorvane_*.tar.gz" > "$log" 2>&1 || status=1
    tail -n 40 "$log"
    echo "(the whole check: $root$work/Quorvane.Rcheck/00check.log)"
    # The listing is read whole: grep -q would stop tar early, and pipefail
    # would take the broken pipe for a missing vignette.
    listing=$(tar tzf "$root$work"/Quorvane_*.tar.gz 2>/dev/null || true)
    grep -qx 'Quorvane/inst/doc/quorvane.html' <<< "$listing" ||
      { echo "the tarball built on $versions lacks the vignette"; status=1; }
    if ! grep -qE '^Status: ' "$log" || grep -qE '^Status: .*(ERROR|WARNING)' "$log"; then status=1; fi
    # The one NOTE allowed is the one the network would settle: offline, the
    # check cannot ask a time server whether the files' dates lie in the
    # future. Any other NOTE is one CRAN would send back.
    notes=$(awk '
      /\.\.\. NOTE$/ { head = $0; getline body
        if (!(head ~ /checking for future file timestamps/ && body ~ /unable to verify current time/))
          print head "\n    " body }' "$log")
    if [ -n "$notes" ]; then
      echo "R CMD check --as-cran on $versions: NOTEs CRAN would send back:"
      printf '%b\n' "$notes"
      status=1
    fi
    echo "R 4.5 check ($versions): $(grep -E '^Status: ' "$log" | tail -n 1 || echo 'no status')"
    ;;
esac
exit "$status"
