#!/usr/bin/env bash
# Runs test files under valgrind memcheck against a private build of the
# package (with debug information) and fails if any memcheck error has a
# frame in the package's library.
#
#   bash tools/valgrind.sh                              # the default files below
#   bash tools/valgrind.sh test-native-robustness.R test-native-inverse.R
#
# QUORVANE_QUICK=1 is set, so test-native-robustness.R skips its large inputs;
# valgrind runs code some 20-50 times slower, so the default list leaves
# out the files that build inputs at the caps (name them to include them).
#
# Nothing is suppressed. Every memcheck error of R and of the libraries it
# loads is counted (R 4.2 on Debian reports none in these runs), and an error
# is attributed to the package when a frame of its stack lies in
# Quorvane.so or its sources; only those fail the run. R serves vectors of
# at most 128 bytes from its own pages, which valgrind sees as one block, so
# out-of-bounds accesses are caught on larger vectors only.
#
# Note: valgrind emulates x87 arithmetic with 64-bit doubles, not 80-bit
# extended precision, so tests that pin extended-precision bits fail under
# it by design; this script judges memory errors, and lists the failing
# tests only for information.
set -uo pipefail
lib=${VALGRIND_LIB:-/tmp/quorvane-valgrind-lib}
out=${VALGRIND_OUT:-/tmp/quorvane-valgrind-out}
if [ "$#" -gt 0 ]; then
  files=("$@")
else
  files=(test-native-robustness.R test-native-registration.R test-native-queries.R test-native-inverse.R test-native-contractions.R
         test-api-accessors.R)
fi
command -v valgrind >/dev/null || { echo "valgrind is not installed"; exit 1; }
source "$(dirname "$0")/long-check-setup.sh"
install_copy

runner="$work/run.R"
{
  echo 'suppressPackageStartupMessages(library(testthat))'
  echo 'Sys.setenv(QUORVANE_QUICK = "1")'
  echo 'res <- list()'
  for f in "${files[@]}"; do
    [ -f "$root/tests/testthat/$f" ] || { echo "no such test file: $f" >&2; continue; }
    echo "res[['$f']] <- as.data.frame(test_file(file.path('$root', 'tests', 'testthat', '$f'),"
    echo "  package = 'Quorvane', load_package = 'installed', reporter = 'summary'))"
  done
  echo 'df <- do.call(rbind, res)'
  echo 'cat(sprintf("tests under valgrind: %d passed, %d failed\n",'
  echo '  sum(df$nb) - sum(df$failed) - sum(df$skipped), sum(df$failed) + sum(df$error)))'
  echo 'bad <- df[df$failed > 0 | df$error, c("file", "test")]'
  echo 'if (nrow(bad)) cat("failing under valgrind:", sprintf("  %s: %s", bad$file, bad$test), sep = "\n")'
} > "$runner"

echo "valgrind memcheck on: ${files[*]}"
started=$(date +%s)
# VALGRIND_LIB names this script's library, and valgrind reads a variable of
# that name for its own tools: it must not see it.
R_LIBS="$lib" env -u VALGRIND_LIB R -d "valgrind --tool=memcheck --track-origins=yes --num-callers=30 \
  --error-exitcode=0 --log-file=$out/memcheck.%p.log" --vanilla --no-echo -f "$runner" \
  > "$out/tests.log" 2>&1
echo "R exited with status $? after $(( $(date +%s) - started )) s"
grep -E '^(tests under valgrind|failing under|  test-)' "$out/tests.log" | head -n 40
# A run that never reached the tests has nothing to judge: it fails.
grep -qE '^tests under valgrind' "$out/tests.log" && ls "$out"/memcheck.*.log >/dev/null 2>&1 ||
  { tail -n 20 "$out/tests.log"; echo "valgrind: the tests did not run"; exit 1; }

# Split each log into error blocks (a block ends at a bare "==pid==" line)
# and keep those whose stack passes through the package's library.
total=0
: > "$out/package-errors.txt"
for log in "$out"/memcheck.*.log; do
  n=$(grep -oE 'ERROR SUMMARY: [0-9]+ errors' "$log" | grep -oE '[0-9]+' | head -n 1)
  total=$(( total + ${n:-0} ))
  awk '/^==[0-9]+== $/ { if (blk ~ pkg) print blk "\n"; blk = ""; next }
       /^==[0-9]+== (Invalid|Conditional|Use of|Syscall|Mismatched|Source and|Argument)/ { blk = $0; next }
       blk != "" { blk = blk "\n" $0 }' \
      pkg='Quorvane\\.so|qv_selected_|R_init_Quorvane|(inverse|factor|contractions|reports|init)\\.cpp:|selected\\.h:' \
      "$log" >> "$out/package-errors.txt"
done
package=$(grep -cE '^==[0-9]+== (Invalid|Conditional|Use of|Syscall|Mismatched|Source and|Argument)' \
  "$out/package-errors.txt")
head -n 60 "$out/package-errors.txt"
echo "memcheck errors: $total in all, $package with a frame in the package's library"
[ "$package" -eq 0 ] && echo "valgrind: clean" || { echo "valgrind: FAILED (logs in $out)"; exit 1; }
