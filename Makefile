# Everyday commands; the README quotes them.
R ?= R
RSCRIPT ?= Rscript

.PHONY: install demo test check bench strict

install:
	$(R) CMD INSTALL --preclean --no-multiarch .

demo: install
	$(RSCRIPT) demo/gmrf-variances.R

test: install
	$(RSCRIPT) tools/run-tests.R

check:
	rm -rf Quorvane_*.tar.gz Quorvane.Rcheck
	$(R) CMD build .
	_R_CHECK_FORCE_SUGGESTS_=false $(R) CMD check --no-manual Quorvane_*.tar.gz

bench: install
	$(RSCRIPT) bench/run.R

# The sources compile without a warning under the strictest usual flags.
strict:
	cd src && for f in *.cpp; do \
	  $(shell $(R) CMD config CXX17) -std=gnu++17 $(shell $(R) CMD config --cppflags) \
	    -fpic -O2 -Wall -Wextra -pedantic -Werror -fvisibility=hidden -fsyntax-only $$f || exit 1; \
	done
