# VIRLOP's commands. Each first checks the Debian packages it needs and installs the missing ones
# (as root, with apt-get; otherwise it prints the one apt-get line to run and stops), then
# configures and builds with CMake (CMakePresets.json: release in build/, sanitize, clang, fuzz).
#
#   make run [ROM=path]   build what running needs and start virlop in run/ (the demo cartridge when
#                         no ROM is named); run/ keeps your configuration, pictures and memory files
#   make test             build and run every test (unit tests and the end-to-end window tests),
#                         then the unit tests again in a build with address and undefined-behaviour sanitizers,
#                         and again in a build made with clang++
#   make bench            build and print the benchmark table
#   make format-check     check that every C++ file is laid out as .clang-format says (CI runs it)
#   make fuzz             build and run the fuzz targets for a bounded time
#   make install PREFIX=/some/where   install the programs, their data, manual pages, desktop entry and icon
#   make package          build the Debian package (CPack) in build/
#   make web              build the web page in build-web/ (index.html, virlop.js, virlop.wasm)
#   make web-serve        build it and serve build-web/ on 127.0.0.1 (WEB_PORT, 8000 unless given)
#   make web-bench        the page flat out in headless Chromium against virlop-run, as a ratio
#
# WERROR=1 turns compiler warnings into errors (CI does).

BUILD       := build
SANITIZE_BUILD := build-sanitize
CLANG_BUILD := build-clang
FUZZ_BUILD  := build-fuzz
RUN_DIR     := run
FUZZ_SECONDS ?= 60
PREFIX      ?= /usr/local
JOBS        := $(shell nproc 2>/dev/null || echo 4)
CMAKE_OPTIONS := $(if $(WERROR),-DVIRLOP_WERROR=ON)

# What running needs, what installing and packaging add, and what the tests add.
RUN_PACKAGES := cmake g++ make libsdl2-dev zlib1g-dev libpng-dev libncurses-dev nlohmann-json3-dev \
                libtomlplusplus-dev console-data cc65
INSTALL_PACKAGES := $(RUN_PACKAGES) help2man dpkg-dev
# The web page: Emscripten compiles it (with Node.js); its tests and benchmark drive Chromium
# through playwright-core, which npm installs into tests/web (npm comes with Node.js; Debian's own
# npm package is only needed, and only installable, beside Debian's nodejs).
WEB_PACKAGES := $(RUN_PACKAGES) emscripten nodejs python3
WEB_TEST_PACKAGES := $(WEB_PACKAGES) chromium
PACKAGES := $(INSTALL_PACKAGES) libgtest-dev xvfb xdotool x11-apps imagemagick python3 clang libclang-rt-14-dev \
            $(WEB_TEST_PACKAGES)
WEB_BUILD := build-web
WEB_CMAKE_BUILD := build-web-cmake
WEB_PORT ?= 8000
# Debian's Emscripten finds Debian's Node.js modules (acorn) only through NODE_PATH.
export NODE_PATH ?= /usr/share/nodejs

# The runner's coverage tracefiles are checked with lcov, its JUnit reports with xmllint.
PACKAGES += lcov libxml2-utils

# CPack's Debian package needs file (and dpkg-shlibdeps, of dpkg-dev); the package test has lintian
# check the package.
INSTALL_PACKAGES += file
PACKAGES += file lintian
# The layout check uses Debian's clang-format.
FORMAT_PACKAGES := clang-format
PACKAGES += $(FORMAT_PACKAGES)

# The build's output passes through a filter that leaves out the lines of targets already built.
MAKEFLAGS += --no-print-directory
SHELL := /bin/bash
.SHELLFLAGS := -o pipefail -c
QUIET_BUILD := { grep -v -E '^\[ *[0-9]+%\] Built target ' || true; }

.PHONY: all deps format-deps format-check run-deps install-deps dap-test-deps npm-command npm-deps configure build sanitize-configure sanitize-build clang-configure \
        run test bench fuzz install package clean web-deps web-test-deps web web-serve web-bench web-test-modules

all: build

# console-data asks which keymap to use; the noninteractive front end keeps the current one.
define install_missing
	@if ! command -v dpkg-query >/dev/null 2>&1; then \
	    echo "make: no dpkg-query here; make sure these are installed: $(1)"; exit 0; \
	fi; \
	missing=""; \
	for package in $(1); do \
	    dpkg-query -W -f='$${Status}\n' $$package 2>/dev/null | grep -q ' installed$$' || missing="$$missing $$package"; \
	done; \
	if [ -z "$$missing" ]; then exit 0; fi; \
	if [ "$$(id -u)" -ne 0 ]; then \
	    echo "make: missing Debian packages:$$missing"; \
	    echo "make: install them with:"; \
	    echo "    sudo apt-get install -y$$missing"; \
	    exit 1; \
	fi; \
	echo "make: installing$$missing"; \
	export DEBIAN_FRONTEND=noninteractive; \
	apt-get update -q && apt-get install -y -q$$missing
endef

deps:
	$(call install_missing,$(PACKAGES))
run-deps:
	$(call install_missing,$(RUN_PACKAGES))
install-deps:
	$(call install_missing,$(INSTALL_PACKAGES))
web-deps:
	$(call install_missing,$(WEB_PACKAGES))
web-test-deps:
	$(call install_missing,$(WEB_TEST_PACKAGES))

configure: deps
	cmake --preset release $(CMAKE_OPTIONS)

build: configure
	cmake --build --preset release -j$(JOBS)

# Only the programs (virlop-mem too, which the README uses beside make run), the font and the
# cartridges; configured once, quietly (the build reconfigures itself when a CMakeLists.txt changes).
run-build: run-deps
	@[ -f $(BUILD)/CMakeCache.txt ] || cmake --preset release $(CMAKE_OPTIONS) >/dev/null
	@cmake --build --preset release -j$(JOBS) --target virlop virlop-run virlop-mem carts | $(QUIET_BUILD)

# The run directory gets the font the build made, the demo cartridge (so that its register dump,
# demo.ust, lands beside it in run/ too) and, only when it has none yet, a virlop.cfg holding "-": a
# configured file is never overwritten. The cartridge path is made absolute before the program
# starts there. It reaches the shell through the environment, never as recipe text, so any
# character in it is safe.
export ROM
run: run-build
	@mkdir -p $(RUN_DIR) && \
	for file in share/virlop/vrl.dat carts/demo.nes; do \
	    [ ! -f $(BUILD)/$$file ] || cmp -s $(BUILD)/$$file $(RUN_DIR)/$${file##*/} || \
	        install -m 644 $(BUILD)/$$file $(RUN_DIR)/$${file##*/} || exit 1; \
	done; \
	[ -e $(RUN_DIR)/virlop.cfg ] || [ -L $(RUN_DIR)/virlop.cfg ] || echo - >$(RUN_DIR)/virlop.cfg; \
	rom=""; [ -z "$$ROM" ] || rom="$$(realpath -m -- "$$ROM")"; \
	cd $(RUN_DIR) && \
	if [ -n "$$rom" ]; then \
	    exec ../$(BUILD)/virlop -- "$$rom"; \
	elif [ -f demo.nes ]; then \
	    exec ../$(BUILD)/virlop demo.nes; \
	else \
	    exec ../$(BUILD)/virlop; \
	fi

# The Release build, the sanitizer build and the clang build run side by side, so that none waits
# for another's slowest file; the web page is configured and built once the release build has made
# the data it takes. Then the tests of each (the page's among the release tests). The clang build compiles
# everything (the window program too) and runs the unit tests, so that both compilers keep building
# and passing them; the end-to-end, adapter and page tests run in the Release build.
test: configure sanitize-configure clang-configure web-deps web-test-modules
	@{ cmake --build --preset release -j$(JOBS) && $(WEB_CONFIGURE) && cmake --build $(WEB_CMAKE_BUILD) -j$(JOBS); } & release=$$!; \
	cmake --build --preset clang -j$(JOBS) & clang=$$!; \
	cmake --build --preset sanitize -j$(JOBS); sanitize=$$?; \
	wait $$release; release=$$?; wait $$clang; clang=$$?; \
	[ $$release -eq 0 ] && [ $$clang -eq 0 ] && exit $$sanitize
	@$(MAKE) dap-test-deps
	ctest --preset release -j$(JOBS)
	ctest --preset sanitize -j$(JOBS)
	ctest --preset clang -j$(JOBS)

# Every C++ file of the tree laid out as .clang-format says; a file that differs is named with
# its first difference, and the check fails.
format-deps:
	$(call install_missing,$(FORMAT_PACKAGES))
format-check: format-deps
	@git ls-files -z -- '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror
	@echo "format-check: every C++ file is laid out as .clang-format says"

# The programs and tests built with clang++ (CMakePresets.json: clang, in build-clang).
clang-configure: configure
	cmake --preset clang $(CMAKE_OPTIONS)

# The debug adapter's tests need npm (in Debian's nodejs package or, where that nodejs lacks it, in
# the npm package) and the npm packages of tests/dap/package-lock.json.
dap-test-deps: npm-command
	@[ -f tests/dap/node_modules/@vscode/debugadapter-testsupport/package.json ] || \
	    (cd tests/dap && npm ci --no-audit --no-fund)
# npm: a Node.js from elsewhere brings its own; Debian's nodejs needs Debian's npm package beside
# it (which conflicts with the other), installed only where no npm command is found.
npm-command:
	@command -v npm >/dev/null 2>&1 || $(MAKE) NPM_PACKAGE=npm npm-deps
npm-deps:
	$(call install_missing,$(NPM_PACKAGE))

# The unit tests built with AddressSanitizer and UndefinedBehaviorSanitizer, so a memory fault or
# undefined behaviour fails the run.
sanitize-configure: configure
	cmake --preset sanitize $(CMAKE_OPTIONS)

sanitize-build: sanitize-configure
	cmake --build --preset sanitize -j$(JOBS)

# The benchmark table in one run (bench/summary.cpp); the other bench_* programs look closer at
# one thing each.
bench: build
	$(BUILD)/bench_summary

# The fuzz targets are the fuzz_* programs of a clang build with VIRLOP_FUZZ on; each runs for
# FUZZ_SECONDS on its own corpus in fuzz-corpus/ (findings are written there too), and the summary
# gives each target's edges covered and functions reached (tests/fuzz/run.sh).
fuzz: deps
	cmake --preset fuzz $(CMAKE_OPTIONS)
	cmake --build --preset fuzz -j$(JOBS)
	bash tests/fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

# Installs what cmake --install installs (bin/, share/virlop/vrl.dat and demo.nes, share/man,
# share/doc/virlop, the desktop entry and the icon) under PREFIX.
install: install-deps
	@[ -f $(BUILD)/CMakeCache.txt ] || cmake --preset release $(CMAKE_OPTIONS)
	cmake --build --preset release -j$(JOBS) --target virlop virlop-run virlop-mem virlop-dap carts virlop_changelog \
	    virlop_man_page virlop-run_man_page virlop-mem_man_page virlop-dap_man_page
	cmake --install $(BUILD) --prefix "$(PREFIX)"

# The Debian package virlop_VERSION_ARCH.deb in build/, from the same install rules.
package: install-deps
	@[ -f $(BUILD)/CMakeCache.txt ] || cmake --preset release $(CMAKE_OPTIONS)
	cmake --build --preset release -j$(JOBS)
	cd $(BUILD) && cpack -G DEB

# The web page takes the text font's source, vrl.dat and the demo cartridge with its labels from the
# native build, then Emscripten builds it in its own tree, configured once those files are there
# (its configuration looks for them).
WEB_NATIVE_TARGETS := virlop_presenter vrl_dat carts
WEB_CONFIGURE = emcmake cmake -S . -B $(WEB_CMAKE_BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_OPTIONS) >/dev/null

web: web-deps configure
	@cmake --build --preset release -j$(JOBS) --target $(WEB_NATIVE_TARGETS) | $(QUIET_BUILD)
	@$(WEB_CONFIGURE)
	cmake --build $(WEB_CMAKE_BUILD) -j$(JOBS)
	@ls -l $(WEB_BUILD)/index.html $(WEB_BUILD)/virlop.js $(WEB_BUILD)/virlop.wasm

web-serve: web
	@echo "VIRLOP in a web page: http://127.0.0.1:$(WEB_PORT)/ (Ctrl-C ends the server)"
	cd $(WEB_BUILD) && exec python3 -m http.server --bind 127.0.0.1 $(WEB_PORT)

# playwright-core from the npm registry, as package-lock.json holds it; no browser is downloaded
# (the tests drive Debian's chromium).
# Without npm the page's tests are skipped, saying so.
web-test-modules: web-test-deps npm-command
	@if ! command -v npm >/dev/null 2>&1; then \
	    echo "make: no npm here (install Debian's npm): the web page's tests will be skipped"; \
	elif [ ! tests/web/node_modules/.package-lock.json -nt tests/web/package-lock.json ]; then \
	    cd tests/web && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error; \
	fi

web-bench: web web-test-modules
	@cmake --build --preset release -j$(JOBS) --target virlop-run | $(QUIET_BUILD)
	node tests/web/bench.mjs $(WEB_BUILD) $(BUILD) ../shared/roms/tutor.nes ../shared/roms/spritecans.nes \
	    ../shared/roms/nestest.nes

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD) $(CLANG_BUILD) $(FUZZ_BUILD) $(WEB_BUILD) $(WEB_CMAKE_BUILD)
