# Everyday commands; the README quotes them.
R ?= R
RSCRIPT ?= Rscript

.PHONY: install demo test test-matrix-1.6 test-r45 check check-r45 bench strict differential sanitize valgrind fuzz memory

install:
	$(R) CMD INSTALL --preclean --no-multiarch .

demo: install
	$(RSCRIPT) demo/gmrf-variances.R
	$(RSCRIPT) demo/lipcancer-bym2.R

test: install
	$(RSCRIPT) tools/deps.R testthat future.apply
	$(RSCRIPT) tools/run-tests.R

# The same suite against Matrix 1.6-5, the newest release that installs on
# R 4.2, from a private library that tools/matrix-lib.sh fills once.
test-matrix-1.6: install
	lib=$$(tools/matrix-lib.sh) && R_LIBS="$$lib$${R_LIBS:+:$$R_LIBS}" $(RSCRIPT) tools/run-tests.R

# The suite, and R CMD check --as-cran, on R 4.5 with Matrix 1.7 from Debian's
# packages, in a Debian root that tools/r45.sh makes once (as root).
test-r45:
	bash tools/r45.sh test

check-r45:
	bash tools/r45.sh check

check:
	rm -rf Quorvane_*.tar.gz Quorvane.Rcheck
	$(RSCRIPT) tools/deps.R knitr markdown spatstat.data JapanAPIs
	$(R) CMD build .
	tar tzf Quorvane_*.tar.gz | grep -q '^Quorvane/inst/doc/quorvane.html$$' || \
	  { echo "the built tarball lacks the vignette"; exit 1; }
	_R_CHECK_FORCE_SUGGESTS_=false $(R) CMD check --no-manual Quorvane_*.tar.gz

# Every benchmark; each script writes its rows into the record of the latest
# run, inst/bench/latest.csv (which the vignette reads), and the README's table.
bench: install
	$(RSCRIPT) bench/kernels.R
	$(RSCRIPT) bench/variances-end-to-end.R
	$(RSCRIPT) bench/constrained-variances.R
	$(RSCRIPT) bench/draws-densities.R
	$(RSCRIPT) bench/workflow-calls.R
	$(RSCRIPT) bench/factorization-choice.R
	$(RSCRIPT) bench/laplace.R
	$(RSCRIPT) bench/lgm.R
	$(RSCRIPT) tools/deps.R spatstat.data
	$(RSCRIPT) bench/lgcp.R
	$(RSCRIPT) bench/posterior.R

# The kernels against the plain reference kernels, bit for bit, on many
# random factors (tools/README.md); CASES and SEED pass through.
differential: install
	$(RSCRIPT) tools/differential.R $(if $(CASES),--cases $(CASES)) $(if $(SEED),--seed $(SEED))

# The sources compile without a warning under the strictest usual flags.
strict:
	cd src && for f in *.cpp; do \
	  $(shell $(R) CMD config CXX17) -std=gnu++17 $(shell $(R) CMD config --cppflags) \
	    -fpic -O2 -Wall -Wextra -pedantic -Werror -fvisibility=hidden -fsyntax-only $$f || exit 1; \
	done

# The long reliability checks (tools/README.md says what each shows and what
# passing means); each installs into a private library of its own.
sanitize:
	bash tools/sanitize.sh

valgrind:
	bash tools/valgrind.sh

fuzz: install
	$(RSCRIPT) tools/fuzz.R

memory: install
	$(RSCRIPT) tools/memory.R
