# Short commands for people; CMake does the building.
#   make run    build and start the demo (reference relay, sandboxed desktop, window)
#   make test   install what is missing, build, run every test suite
PRESET ?= dev
BUILD  := build/$(PRESET)
SESSION := scripts/test-session.sh
NPM_CI := npm ci --no-audit --no-fund --loglevel=error

.PHONY: all deps configure build run test test-core test-ui test-e2e test-package release deb clean

all: build

deps:
	scripts/install-deps.sh

configure: deps
	cmake --preset $(PRESET) >/dev/null

build: configure
	cmake --build --preset $(PRESET)

run: build
	scripts/demo.sh $(BUILD)

test: build test-ui test-core test-e2e test-package

test-ui:
	npm --prefix ui test
	npm --prefix ui run test:browser

# The core suites run in a private desktop world (HOME, XDG, D-Bus, keyring).
test-core:
	$(SESSION) ctest --test-dir $(BUILD) --output-on-failure -j2

tests/e2e/node_modules: tests/e2e/package-lock.json
	cd tests/e2e && $(NPM_CI)
	touch $@

test-e2e: tests/e2e/node_modules
	$(SESSION) scripts/with-xvfb.sh env \
	  NURELO_SHELL_FIXTURE=$(abspath $(BUILD))/src/nurelo-shell-fixture \
	  npm --prefix tests/e2e test

release: deps
	cmake --preset release >/dev/null
	cmake --build --preset release

# A Debian package of the release build (build/release/tandrel_*.deb).
deb: release
	cd build/release && cpack -G DEB >/dev/null
	@ls build/release/tandrel_*.deb

# Installs the package (as root) and runs the installed program headless.
test-package: deb
	scripts/package-test.sh $$(ls build/release/tandrel_*.deb | head -n1)

clean:
	rm -rf build ui/dist
