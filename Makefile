# The two commands of the README:
#   make demo   set up, build, and run the plug-in in a headless OBS host
#   make test   set up, build, and run the tests
# Both install what is missing first (Debian packages, the pinned ONNX Runtime).

BUILD ?= build
BUILD_TYPE ?= RelWithDebInfo
SANITIZE ?=
JOBS ?= $(shell nproc)
# CMake's generator: the one a configured build folder was made with (CMake refuses another),
# else Ninja where it is installed. Expanded only in the configure recipe, after set-up, which
# installs Ninja on a fresh machine.
GENERATOR = $(or $(shell sed -n 's/^CMAKE_GENERATOR:INTERNAL=//p' $(BUILD)/CMakeCache.txt 2>/dev/null),$(shell command -v ninja >/dev/null 2>&1 && echo Ninja || echo "Unix Makefiles"))
DEMO_ARGS ?=
SOAK_ARGS ?=
QUALITY_ARGS ?=

.PHONY: all setup configure build demo test bench soak enhance-figures quality install deb screenshots clean

all: build

setup:
	scripts/setup.sh

configure: setup
	cmake -S . -B $(BUILD) -G "$(GENERATOR)" -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
		-DSORRELCUT_SANITIZE="$(SANITIZE)"

build: configure
	cmake --build $(BUILD) -j $(JOBS)

demo: build
	tests/run-with-display.sh $(BUILD)/tools/sorrelcut-demo $(DEMO_ARGS)

test: build
	cd $(BUILD) && ../tests/run-with-display.sh ctest --output-on-failure -j $(JOBS)

# The per-frame benchmarks with their ratio table (BENCH_ARGS: e.g. --benchmark_repetitions=5).
bench: build
	cmake --build $(BUILD) -j $(JOBS) --target sorrelcut-bench
	tests/run-with-display.sh $(BUILD)/bench/sorrelcut-bench $(BENCH_ARGS)

# Both filters on a moving picture in the headless host for 100,000 frames, settings changing
# every few hundred frames: memory flat, no error line, no frame over 4 x its segment's median
# (SOAK_ARGS: e.g. --frames=10000 --cycles=3 for a shorter run). Then 1,000 changes of both
# filters' networks beside the video and 1,000 in the tick, each run with its resident memory
# flat after a warm-up (SOAK_NETWORK_ARGS: e.g. --network-changes=144 for shorter runs). All
# three run; the target fails when one does. Not part of `make test`.
SOAK_NETWORK_ARGS ?= --network-changes=1000
soak: build
	cmake --build $(BUILD) -j $(JOBS) --target sorrelcut-soak
	status=0; \
	tests/run-with-display.sh $(BUILD)/bench/sorrelcut-soak $(SOAK_ARGS) || status=1; \
	tests/run-with-display.sh $(BUILD)/bench/sorrelcut-soak $(SOAK_NETWORK_ARGS) || status=1; \
	tests/run-with-display.sh $(BUILD)/bench/sorrelcut-soak $(SOAK_NETWORK_ARGS) --in-the-tick \
		|| status=1; \
	exit $$status

# The held-out figures of the shipped enhancement networks through the filter in the headless
# host: docs/enhancement_figures.md and the summary tables of docs/architecture.md and
# docs/enhancement_networks.md.
enhance-figures: build
	tests/run-with-display.sh /usr/bin/python3 tools/enhancer_figures.py $(BUILD)/tests/test_enhanced_picture

# Mask quality of every installed segmentation network against reference mattes of ISNet, a
# network used only as a measuring instrument (fetched into the cache folder, never shipped):
# the table in $(BUILD)/quality/quality.md, contact sheets beside it. Not part of `make test`.
quality: build
	scripts/fetch-isnet.sh >/dev/null
	cmake --build $(BUILD) -j $(JOBS) --target sorrelcut-quality
	tests/run-with-display.sh $(BUILD)/bench/sorrelcut-quality --out=$(BUILD)/quality $(QUALITY_ARGS)

install: build
	cmake --install $(BUILD) --prefix $(HOME)/.config/obs-studio/plugins

# The Debian package for the Debian release this runs on (12, 13 or unstable) and its OBS Studio,
# built with Debian's hardening flags in a folder of its own, DEB_BUILD (default
# build-deb-<release>: build-deb-bookworm, build-deb-trixie, build-deb-sid). The last line it
# prints is the package's path, $(DEB_BUILD)/obs-sorrelcut_<version>_<arch>.deb (install it
# with `sudo apt install ./build-deb-*/obs-sorrelcut_*.deb`).
DEB_BUILD ?=
deb: setup
	JOBS=$(JOBS) tools/make_deb.sh $(DEB_BUILD)

# README's screenshots of both property pages, from the real OBS Studio under Xvfb
# (docs/images/background-filter-page.png and low-light-filter-page.png).
screenshots: build
	tools/property_screenshots.sh $(BUILD)

# The project in clean roots of Debian 12, Debian 13 and unstable, as a new user meets it: in
# each, the README's two commands, the package built and installed, both filters loaded by the
# root's real OBS Studio; then a table of the results and times (tools/check_suites.sh; e.g.
# SUITES=sid for one, SORRELCUT_SUITES_KEEP=1 to keep the roots). Needs root.
SUITES ?= bookworm trixie sid
.PHONY: check-suites
check-suites:
	SUITES="$(SUITES)" tools/check_suites.sh

clean:
	rm -rf $(BUILD)
