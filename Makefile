# Short commands for people; CMake does the building.
#   make run    build and start the demo (reference relay, sandboxed desktop, window)
#   make test   install what is missing, build, run every test suite
PRESET ?= dev
BUILD  := build/$(PRESET)
SESSION := tests/support/test-session.sh
# CTest runs every test in a private desktop world of its own, by suite label.
CTEST = ctest --test-dir $(BUILD) --output-on-failure
NPM_CI := npm ci --no-audit --no-fund --loglevel=error

.PHONY: all deps configure build page page-types run test test-stages test-core test-ui test-desktop test-e2e test-e2e-x11 \
        test-e2e-wayland test-desktops test-package minimal-root release deb clean \
        asan tsan asan-build tsan-build fuzz fuzz-build fuzz-smoke fuzz-soak bench faults faults-short

# `make test` runs its stages side by side (test-stages below): most of them
# wait on windows, D-Bus and child programs far more than they compute, so
# two test stages share the machine with one build at a time. Inside that
# run STAGED is set: each stage then names only what it needs, and nothing
# configures a tree another stage is using. TEST_JOBS is how many stages run
# at once; the builds run at a lower priority than the tests beside them.
TEST_JOBS ?= 3
STAGED ?=
LOW := $(if $(STAGED),nice -n 10)
# A sanitizer compile of a test program takes well over a gigabyte.
BUILD_JOBS := $(shell n=$$(nproc 2>/dev/null || echo 2); [ $$n -gt 6 ] && n=6; echo $$n)

all: build

deps:
	scripts/install-deps.sh

configure: deps
	cmake --preset $(PRESET) >/dev/null

build: configure
	cmake --build --preset $(PRESET)

run: build
	scripts/demo.sh $(BUILD)

test: deps
	@start=$$(date +%s); \
	$(MAKE) --no-print-directory -j$(TEST_JOBS) --output-sync=target STAGED=1 test-stages && \
	echo "make test: every stage passed in $$(( $$(date +%s) - start )) s"

# The longest chain first: make starts the ready stages in this order.
test-stages: test-core faults-short asan tsan test-ui test-desktop test-e2e test-desktops fuzz-smoke test-package

test-ui: $(if $(STAGED),build)
	npm --prefix ui test
	npm --prefix ui run test:browser

# The desktop's validators on the installed entry, AppStream metadata and icons.
test-desktop: build
	$(CTEST) -R '^desktop_files$$'

# The core suites, CTEST_JOBS at a time: most of them wait on child
# programs, D-Bus and deadlines, not on the processor. With SUITE=relay
# (clients, app, faults, headless, backend) only what that suite runs is built, and
# only its tests run (`ctest -L relay`). The fault matrix and the kill loop
# are a stage of their own.
CTEST_JOBS ?= 4
CORE_SUITES := app relay clients faults headless
space := $(subst ,, )
labels = '^($(subst $(space),|,$(strip $(1))))$$'
test-core: $(if $(STAGED),build tests/codex-cli/node_modules tests/claude-cli/node_modules)
ifdef SUITE
	cmake --build $(BUILD) --target suite_$(SUITE)
endif
	@if [ -z "$(SUITE)" ] || [ "$(SUITE)" = clients ]; then for cli in codex-cli claude-cli; do \
	  [ -d tests/$$cli/node_modules ] || echo "test-core: the real $$cli tests will be skipped: tests/$$cli/node_modules is missing (make tests/$$cli/node_modules installs it)"; \
	done; fi
	@unlabelled=$$(ctest --test-dir $(BUILD) -N -LE . | grep 'Test *#' || true); \
	  [ -z "$$unlabelled" ] || { echo "tests without a suite label (they would never run):"; echo "$$unlabelled"; exit 1; }
	$(CTEST) -j$(CTEST_JOBS) -L $(call labels,$(or $(SUITE),$(CORE_SUITES))) -E '^faults_(matrix|kill_loop)$$'

# Every file call of the commands that change client files, failed and
# killed under strace (tests/faults/README.md); the test run takes the calls
# where a replacement begins and ends (the CTest entry faults_matrix). Then
# SIGKILLs at random moments of the Codex pair's file step: 200 a command,
# 30 in the test run (faults_kill_loop).
faults-short: build
	$(CTEST) -R '^faults_(matrix|kill_loop)$$'
faults: build
	$(SESSION) python3 tests/faults/matrix/matrix.py $(BUILD) --results tests/faults/matrix/results.md
	$(SESSION) python3 tests/faults/matrix/kill_loop.py $(BUILD) --kills 200 --results tests/faults/matrix/kill-loop.md

# The real Codex command-line client (npm @openai/codex, about 430 MB with its
# Linux build), for the test that it reads the files the program writes; that
# test is skipped when the client could not be installed.
tests/codex-cli/node_modules: tests/codex-cli/package-lock.json
	cd tests/codex-cli && ($(NPM_CI) && touch node_modules) || \
	  echo "tests/codex-cli: @openai/codex could not be installed; its test will be skipped"

# The real Claude Code (npm @anthropic-ai/claude-code, about 360 MB with its
# Linux build), for the test that it follows the settings.json the program
# writes and restores; skipped the same way.
tests/claude-cli/node_modules: tests/claude-cli/package-lock.json
	cd tests/claude-cli && ($(NPM_CI) && touch node_modules) || \
	  echo "tests/claude-cli: @anthropic-ai/claude-code could not be installed; its test will be skipped"

tests/e2e/node_modules: tests/e2e/package-lock.json
	cd tests/e2e && $(NPM_CI)
	touch $@

# The real window, driven through WebKitWebDriver, on both displays: X11
# (Xvfb) and Wayland (sway, headless); a test that needs an X11-only tool
# says so in its skip message under Wayland (`ctest -L e2e`).
test-e2e: test-e2e-x11 test-e2e-wayland
test-e2e-x11 test-e2e-wayland: tests/e2e/node_modules $(if $(STAGED),build)
	$(CTEST) -R '^e2e_$(if $(findstring x11,$@),xvfb,wayland)$$'

# The desktop matrix (tests/e2e/desktops/): one real-window flow per row
# (sign in with "remember", restart, restored, sign out) across displays,
# Secret Service providers and text scales, on the developer build.
test-desktops: tests/e2e/node_modules $(if $(STAGED),build)
	$(CTEST) -L '^desktops$$'

# The page's command types (ui/src/commands.ts and command-contract.json),
# written from the core's command table; app_tests fails while they differ.
page-types: configure
	cmake --build --preset $(PRESET) --target command-contract
	$(BUILD)/tools/command-contract/command-contract ui/src

# One build of the page serves every build: the developer build's.
PAGE_DIST := $(abspath build/dev/ui-dist)
page: deps
	cmake --preset dev >/dev/null
	cmake --build --preset dev --target page

# In a staged run the developer build has made the page, and the builds take
# turns, each with up to BUILD_JOBS compiles at once.
release: $(if $(STAGED),build | fuzz-build,page)
	cmake --preset release -DNURELO_UI_DIST=$(PAGE_DIST) \
	  $(if $(NURELO_RELAY_ORIGIN),-DNURELO_RELAY_ORIGIN=$(NURELO_RELAY_ORIGIN)) >/dev/null
	$(LOW) cmake --build --preset release -j$(BUILD_JOBS)

# A Debian package of the release build (build/release/tandrel_*.deb). The
# relay's origin is built into the program, so `make deb` must be told it:
# without it the package would point at the placeholder origin. The package
# tests build one for the placeholder on purpose.
ifneq ($(filter deb,$(MAKECMDGOALS)),)
ifeq ($(NURELO_RELAY_ORIGIN),)
$(error make deb: NURELO_RELAY_ORIGIN is not set; name the relay the package is for, e.g. make deb NURELO_RELAY_ORIGIN=https://relay.example.com)
endif
endif
deb: release
	cd build/release && cpack -G DEB >/dev/null
	@ls build/release/tandrel_*.deb

# The package: lintian (errors and warnings fail), installed here (as root) and
# run headless, then installed into a minimal Debian 12 and a minimal Debian 13
# with and without recommendations (root and the Debian archive; skipped
# otherwise), where the window of the developer build runs with the package's
# dependencies. Then, where the machine can afford it, the source is built in
# Debian 13 with GCC and clang and the C++ suites run on both builds
# (package_source-trixie): two builds and two suite runs, so only with
# SOURCE_CHECK_CORES (6) cores or more, or SOURCE_CHECK=1; SOURCE_CHECK=0
# leaves it out.
# The minimal roots' cached bases (tests/package/*-root-test.sh), made ahead.
SOURCE_CHECK_CORES ?= 6
SOURCE_CHECK ?= $(shell [ $$(nproc) -ge $(SOURCE_CHECK_CORES) ] && echo 1 || echo 0)
minimal-root:
	tests/package/minimal-root-test.sh --prepare
	tests/package/minimal-root-test.sh --release trixie --prepare
	$(if $(filter 1,$(SOURCE_CHECK)),tests/package/source-root-test.sh --prepare)

test-package: NURELO_RELAY_ORIGIN = https://nurelo.example
test-package: deb tests/e2e/node_modules $(if $(STAGED),build minimal-root)
	@[ "$(SOURCE_CHECK)" = 1 ] || echo "test-package: the Debian 13 source check is left out" \
	  "(SOURCE_CHECK=0; $$(nproc) cores here); make test-package SOURCE_CHECK=1 runs it"
	$(CTEST) -j3 -R '^package_(lintian|installed|minimal-root|minimal-root-trixie$(if $(filter 1,$(SOURCE_CHECK)),|source-trixie))$$'

# Sanitizers: the C++ suites built with AddressSanitizer + UndefinedBehavior-
# Sanitizer (asan) or ThreadSanitizer (tsan), run in a private desktop world,
# then the tests that need worlds of their own: the keyring ones and the fault
# tests, which drive that build of the program (not the fault matrix and the
# kill loop, which time and trace the developer build; under tsan also without
# the relay's very large answers, which take minutes there).
SANITIZED := app_tests relay_http_tests relay_proxy_tests clients_files_tests relay_account_tests clients_platform_tests
OWN_WORLDS := ^(faults_.*|relay_account_locked_keyring|relay_account_no_secret_service)$$
SANITIZER_ENV := ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(abspath tests/faults/tsan.supp)
asan: SKIP_FAULTS := ^faults_(matrix|kill_loop)$$
tsan: SKIP_FAULTS := ^faults_(relay|matrix|kill_loop)$$
asan-build: $(if $(STAGED),build,page)
tsan-build: $(if $(STAGED),build | asan-build,page)
asan-build tsan-build:
	cmake --preset $(@:-build=) -DNURELO_UI_DIST=$(PAGE_DIST) >/dev/null
	$(LOW) cmake --build --preset $(@:-build=) -j$(BUILD_JOBS) --target $(SANITIZED) faults_tests manpage
# The two sanitized runs never overlap: both are slow and keep deadlines.
asan: asan-build
tsan: tsan-build $(if $(STAGED),| asan)
asan tsan:
	$(SESSION) env $(SANITIZER_ENV) sh -c 'for t in $(SANITIZED); do build/$@/tests/$$t --gtest_brief=1 || exit 1; done'
	env $(SANITIZER_ENV) $(SESSION) ctest --test-dir build/$@ -R '$(OWN_WORLDS)' -E '$(SKIP_FAULTS)' --output-on-failure

# Fuzzing with libFuzzer (clang): `make fuzz` runs every target for
# FUZZ_SECONDS; the test run replays the saved crash inputs and fuzzes each
# target for a few seconds.
FUZZ_BUILD := build/fuzz
FUZZ_SECONDS ?= 300
$(FUZZ_BUILD)/build.ninja:
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNURELO_FUZZ=ON -DNURELO_BUILD_TESTS=OFF -DNURELO_BUILD_UI=OFF >/dev/null

fuzz-build: $(if $(STAGED),| tsan-build,deps) $(FUZZ_BUILD)/build.ninja
	$(LOW) cmake --build $(FUZZ_BUILD) -j$(BUILD_JOBS) --target fuzz_targets
fuzz fuzz-smoke: fuzz-build
	fuzz/run.sh $(FUZZ_BUILD) $(if $(filter fuzz-smoke,$@),5,$(FUZZ_SECONDS))

# Long runs, at the lowest priority: each target until it has passed
# FUZZ_EXECUTIONS in total, counted across runs (build/fuzz/soak/TARGET).
# FUZZ_WORKERS fuzzers share each target's corpus, one a core.
FUZZ_EXECUTIONS ?= 10000000
FUZZ_WORKERS ?= 1
fuzz-soak: fuzz-build
	WORKERS=$(FUZZ_WORKERS) fuzz/soak.sh $(FUZZ_BUILD) $(FUZZ_EXECUTIONS)

# Benchmarks (not part of the tests): writes bench/README.md.
bench: deps
	bench/run.sh

clean:
	rm -rf build ui/dist
