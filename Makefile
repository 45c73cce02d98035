# VIRLOP's commands. Each first installs the Debian packages the build needs (as root, with apt-get;
# otherwise it prints the one apt-get line to run and stops), then configures and builds with CMake.
#
#   make run [ROM=path]   build and start virlop in build/run (the demo cartridge when no ROM is named)
#   make test             build and run every test (unit tests and the end-to-end window tests),
#                         then the unit tests again in a build with address and undefined-behaviour sanitizers
#   make bench            build and print the benchmark table
#   make fuzz             build and run the fuzz targets for a bounded time

BUILD       := build
SANITIZE_BUILD := build-sanitize
FUZZ_BUILD  := build-fuzz
FUZZ_SECONDS ?= 60
JOBS        := $(shell nproc 2>/dev/null || echo 4)

PACKAGES := cmake g++ make libgtest-dev libsdl2-dev zlib1g-dev console-data cc65 \
            xvfb xdotool x11-apps imagemagick clang libclang-rt-14-dev libncurses-dev libpng-dev nlohmann-json3-dev

.PHONY: all deps configure build sanitize-build run test bench fuzz clean

all: build

# console-data asks which keymap to use; the noninteractive front end keeps the current one.
deps:
	@if ! command -v dpkg-query >/dev/null 2>&1; then \
	    echo "make: no dpkg-query here; make sure these are installed: $(PACKAGES)"; exit 0; \
	fi; \
	missing=""; \
	for package in $(PACKAGES); do \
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

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release

build: configure
	cmake --build $(BUILD) -j$(JOBS)

# The cartridge path is made absolute before the program starts in the run directory. It reaches
# the shell through the environment, never as recipe text, so any character in it is safe.
export ROM
run: build
	@rom=""; [ -z "$$ROM" ] || rom="$$(realpath -m -- "$$ROM")"; \
	cd $(BUILD)/run && \
	if [ -n "$$rom" ]; then \
	    exec ../virlop "$$rom"; \
	elif [ -f ../carts/demo.nes ]; then \
	    exec ../virlop "$$(realpath ../carts/demo.nes)"; \
	else \
	    exec ../virlop; \
	fi

test: build sanitize-build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS)
	cd $(SANITIZE_BUILD) && ctest --output-on-failure -j$(JOBS) -E '^e2e[.]'

# The unit tests built with AddressSanitizer and UndefinedBehaviorSanitizer, so a memory fault or
# undefined behaviour fails the run.
sanitize-build: configure
	cmake -S . -B $(SANITIZE_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVIRLOP_SANITIZE=ON -DVIRLOP_WINDOW=OFF
	cmake --build $(SANITIZE_BUILD) -j$(JOBS)

# The benchmark table in one run (bench/summary.cpp); the other bench_* programs look closer at
# one thing each.
bench: build
	$(BUILD)/bench_summary

# The fuzz targets are the fuzz_* programs of a clang build with VIRLOP_FUZZ on; each runs for
# FUZZ_SECONDS on its own corpus in fuzz-corpus/ (findings are written there too), and the summary
# gives each target's edges covered and functions reached (tests/fuzz/run.sh).
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DVIRLOP_FUZZ=ON -DVIRLOP_WINDOW=OFF
	cmake --build $(FUZZ_BUILD) -j$(JOBS)
	bash tests/fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD) $(FUZZ_BUILD)
