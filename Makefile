# ombrelux developer commands. LIB and BUILD may be set to private folders.
R ?= R
RSCRIPT ?= Rscript
LIB ?= $(CURDIR)/.lib
BUILD ?= $(CURDIR)/build
VERSION := $(shell sed -n 's/^Version: *//p' DESCRIPTION)
TARBALL := $(BUILD)/ombrelux_$(VERSION).tar.gz
# What a target needs from Debian: installed as root, named otherwise.
DEPS = RSCRIPT=$(RSCRIPT) sh tools/deps.sh
# The package's library ahead of any the caller gave, which may hold testthat.
WITH_LIB = R_LIBS=$(LIB)$${R_LIBS:+:$$R_LIBS}

# $(call quietly,LOG,COMMAND) keeps the command's output in LOG and shows it
# only when the command fails; VERBOSE=1 shows every command and its output.
ifeq ($(VERBOSE),1)
Q =
quietly = $(2)
else
Q = @
quietly = { $(2); } > $(1) 2>&1 || { cat $(1); echo "failed; output kept in $(1)" >&2; exit 1; }
endif

# The tarball is rebuilt every time: it is quick and never stale.
.PHONY: $(TARBALL) all install test test-native-flags native check sanitize \
  valgrind fuzz demo bench document clean deps-test deps-native

all: install

$(TARBALL):
	@mkdir -p $(BUILD)
	$(Q)$(call quietly,$(BUILD)/build.log,cd $(BUILD) && $(R) CMD build --no-build-vignettes --no-manual $(CURDIR))

# Installs from the built tarball, so the source tree stays free of objects.
install: $(TARBALL)
	@mkdir -p $(LIB)
	$(Q)$(call quietly,$(BUILD)/install.log,$(R) CMD INSTALL --no-multiarch -l $(LIB) $(TARBALL))
	@echo "ombrelux $(VERSION) installed in $(LIB)"

native: deps-native
	$(Q)$(call quietly,$(BUILD)/native.build.log,cmake -S tests/native -B $(BUILD)/native -DCMAKE_BUILD_TYPE=Debug && cmake --build $(BUILD)/native -j 4)

deps-native:
	@$(DEPS) native

# The cluster tests' packages too, without which those tests skip: run by
# another user than root, deps.sh names them and the tests run on.
deps-test:
	@$(DEPS) testthat native
	@$(DEPS) cluster || true

# testthat suite plus the native kernel tests; the last line counts both,
# and the one before it says why the cluster tests skipped, if they did
# (they need a running Slurm: tools/local_slurm.sh starts one).
test: deps-test install native
	$(Q)LIB=$(LIB) BUILD=$(BUILD) sh tools/run_tests.sh

# The test files that drive the native routines on data in memory (and
# through raster blocks): the builds with other flags run these, since the
# rest of the suite exercises R code that `make test` covers once.
KERNEL_TESTS = stats climate frames fuzz interp bioclim bioclim-years library downscale raster-interp

# Rebuilds with -O3 -march=native: the tests and a fingerprint of every
# routine's output must match the default build bit for bit.
test-native-flags: deps-test install
	@mkdir -p $(BUILD)/o3 $(LIB)-o3
	printf 'CXX17FLAGS = -O3 -march=native\nCXXFLAGS = -O3 -march=native\n' > $(BUILD)/o3/Makevars
	$(Q)$(call quietly,$(BUILD)/o3/install.log,R_MAKEVARS_USER=$(BUILD)/o3/Makevars $(R) CMD INSTALL --preclean --no-multiarch -l $(LIB)-o3 $(TARBALL))
	$(RSCRIPT) tools/fingerprint.R $(LIB) > $(BUILD)/o3/default.txt
	$(RSCRIPT) tools/fingerprint.R $(LIB)-o3 > $(BUILD)/o3/native.txt
	diff $(BUILD)/o3/default.txt $(BUILD)/o3/native.txt && echo "fingerprints identical"
	$(MAKE) --no-print-directory native
	OMBRELUX_TEST_FILES="$${OMBRELUX_TEST_FILES:-$(KERNEL_TESTS)}" LIB=$(LIB)-o3 BUILD=$(BUILD) sh tools/run_tests.sh

# CRAN's checks without LaTeX or network. A WARNING fails as an ERROR does;
# the NOTE left is explained in cran-comments.md.
# Its tarball has the vignette built, as CRAN's would; the tests are left to
# `make test`, which runs them all.
check:
	@$(DEPS) check
	@mkdir -p $(BUILD)/check
	$(Q)$(call quietly,$(BUILD)/check/build.log,cd $(BUILD)/check && $(R) CMD build --no-manual $(CURDIR))
	cd $(BUILD)/check && _R_CHECK_CRAN_INCOMING_=FALSE _R_CHECK_CRAN_INCOMING_REMOTE_=FALSE \
	  _R_CHECK_SYSTEM_CLOCK_=0 $(R) CMD check --as-cran --no-manual --no-tests ombrelux_$(VERSION).tar.gz
	@! grep -E '^Status:.*(WARNING|ERROR)' $(BUILD)/check/ombrelux.Rcheck/00check.log

# The testthat suite against a build with AddressSanitizer and UBSan, in its
# own library under $(BUILD)/sanitize.
sanitize: $(TARBALL)
	@$(DEPS) testthat
	OMBRELUX_TEST_FILES="$${OMBRELUX_TEST_FILES:-$(KERNEL_TESTS)}" TARBALL=$(TARBALL) BUILD=$(BUILD) sh tools/sanitize.sh

# The tests of the native routines on in-memory data under valgrind memcheck.
valgrind: install
	@$(DEPS) testthat valgrind
	LIB=$(LIB) BUILD=$(BUILD) sh tools/valgrind.sh

# libFuzzer on the kernels, under the sanitizers, for a bounded time.
FUZZ_SECONDS ?= 60
fuzz:
	@$(DEPS) fuzz
	BUILD=$(BUILD) sh tools/fuzz.sh $(FUZZ_SECONDS)

demo: install
	$(Q)$(WITH_LIB) $(RSCRIPT) -e 'demo("ombrelux", package = "ombrelux", ask = FALSE, echo = FALSE)'

# Peers side by side; bench/setup.sh installs them from Debian when missing
# (as root; otherwise it names them). The second run keeps freed memory in
# the process, which shows the routines without the first touch of fresh
# result pages.
bench: install
	@RSCRIPT=$(RSCRIPT) sh bench/setup.sh
	$(WITH_LIB) $(RSCRIPT) bench/bench.R
	MALLOC_MMAP_THRESHOLD_=4294967296 MALLOC_TRIM_THRESHOLD_=4294967296 \
	  $(WITH_LIB) $(RSCRIPT) bench/bench.R

# Regenerates man/ and NAMESPACE (needs roxygen2; both are committed).
document:
	$(RSCRIPT) -e 'roxygen2::roxygenise(roclets = c("rd", "namespace"), load_code = roxygen2::load_source)'

clean:
	rm -rf $(BUILD) $(LIB) $(LIB)-o3 ombrelux.Rcheck
