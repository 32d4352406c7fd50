#!/usr/bin/env bash
# Builds the package with AddressSanitizer and UndefinedBehaviorSanitizer into
# a private library and runs the whole test suite, then a fuzz run, under it.
# Passes only when the sanitizers report nothing at all.
#
#   bash tools/sanitize.sh                # suite, 20000 fuzz calls, calls at the caps
#   FUZZ_CALLS=0 CAP_RUNS=0 bash tools/sanitize.sh   # suite only
#
# R itself is not rebuilt: only the package is instrumented, and the ASan
# runtime is preloaded so that it is initialised before R starts. Leak
# detection is off because R deliberately leaves memory to the OS at exit.
# Caveat: R serves vectors of at most 128 bytes from its own pages, which
# carry no redzones, so ASan guards the bounds of larger vectors only; the
# fuzzer draws sizes on both sides of that line.
set -euo pipefail
lib=${SANITIZE_LIB:-/tmp/quorvane-sanitize-lib}
out=${SANITIZE_OUT:-/tmp/quorvane-sanitize-out}
fuzz_calls=${FUZZ_CALLS:-20000}
asan_rt=$(gcc -print-file-name=libasan.so)
[ -e "$asan_rt" ] || { echo "libasan not found"; exit 1; }
source "$(dirname "$0")/long-check-setup.sh"

flags="-fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=all -fno-omit-frame-pointer"
cat > "$work/Makevars" <<EOF
CXX17FLAGS = -g -O1 $flags
LDFLAGS = $flags
EOF
R_MAKEVARS_USER="$work/Makevars" install_copy --no-test-load
so="$lib/Quorvane/libs/Quorvane.so"
nm -D "$so" | grep -q __asan_ || { echo "the library is not instrumented"; exit 1; }
nm -D "$so" | grep -q __ubsan_ || { echo "the library lacks UBSan"; exit 1; }
echo "instrumented library: $so"

export LD_PRELOAD="$asan_rt"
export ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:halt_on_error=1:log_path=$out/asan"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$out/ubsan"
export R_LIBS="$lib"

status=0
echo "== test suite under ASan/UBSan"
(cd "$root" && Rscript tools/run-tests.R) > "$out/tests.log" 2>&1 || status=1
grep -E '^[0-9]+ passed, [0-9]+ failed$' "$out/tests.log" || { tail -n 40 "$out/tests.log"; status=1; }
if [ "$fuzz_calls" -gt 0 ]; then
  echo "== $fuzz_calls fuzz calls under ASan/UBSan"
  (cd "$root" && Rscript tools/fuzz.R --calls "$fuzz_calls" --seed 7) > "$out/fuzz.log" 2>&1 || status=1
  tail -n 1 "$out/fuzz.log"
fi
if [ "${CAP_RUNS:-1}" -ne 0 ]; then
  # The full computations at the caps: the fill-cap inverse, 8,000,000
  # queries and contractions at the work cap (memory figures are not the
  # point here; ASan inflates them).
  echo "== calls at the caps under ASan/UBSan"
  (cd "$root" && Rscript tools/memory.R inverse_banded queries_cap contractions_cap) \
    > "$out/caps.log" 2>&1 || { tail -n 30 "$out/caps.log"; status=1; }
  grep -E 'done in' "$out/caps.log" || true
fi
unset LD_PRELOAD

# Every report names its kind: ASan's "ERROR: AddressSanitizer" and UBSan's
# "runtime error:". Report files are written only when something is found.
reports=$(cat "$out"/asan.* "$out"/ubsan.* "$out"/*.log 2>/dev/null |
  grep -cE 'ERROR: AddressSanitizer|runtime error:' || true)
echo "sanitizer reports: $reports"
if [ "$reports" -ne 0 ]; then
  cat "$out"/asan.* "$out"/ubsan.* 2>/dev/null | head -n 60
  status=1
fi
[ "$status" -eq 0 ] && echo "sanitize: clean" || echo "sanitize: FAILED (logs in $out)"
exit "$status"
