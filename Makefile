# lumo: top-level entry points.
#   make test   install missing Debian packages, configure the debug preset, build, run every test;
#               then the threaded paths' tests again under ThreadSanitizer (make test-threads)
#   make run    same set-up with the release preset, then play a game headless (GAME=folder)
SHELL := /bin/bash
PACKAGES := $(shell grep -v '^\s*\#' tools/debian-packages.txt | grep -v '^\s*$$')
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
JOBS ?= $(shell nproc)

.PHONY: deps test test-threads build release release-run run bench clean

deps:
	@missing=$$(for p in $(PACKAGES); do dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q 'install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "installing: $$missing"; \
	  $(SUDO) apt-get update && DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y --no-install-recommends $$missing; \
	else echo "all Debian packages present"; fi

# Warnings are errors in CI's build.
WERROR := $(if $(CI),ON,OFF)
# The build prints warnings, errors and a little progress; ctest prints failures and its summary.
QUIET_BUILD := awk -f cmake/quiet_build.awk
QUIET_TEST := awk -f cmake/quiet_test.awk

build: deps
	cmake --preset debug -DLUMO_WERROR=$(WERROR) >/dev/null
	set -o pipefail; cmake --build --preset debug -j $(JOBS) | $(QUIET_BUILD)

test: build
	set -o pipefail; ctest --preset debug -j $(JOBS) | $(QUIET_TEST)
	$(MAKE) --no-print-directory test-threads

# The tests of the threaded paths (ctest label `threads`) again under ThreadSanitizer: only what they
# need is built in the tsan preset.
test-threads: deps
	cmake --preset tsan -DLUMO_WERROR=$(WERROR) >/dev/null
	set -o pipefail; cmake --build --preset tsan -j $(JOBS) --target lumo_thread_tests | $(QUIET_BUILD)
	set -o pipefail; ctest --preset tsan -L threads -LE tsan_skip -j $(JOBS) | $(QUIET_TEST)

release: deps
	cmake --preset release >/dev/null
	set -o pipefail; cmake --build --preset release -j $(JOBS) | $(QUIET_BUILD)

# Only what a headless run needs: the plug-in, the headless host and the demo game.
release-run: deps
	cmake --preset release >/dev/null
	set -o pipefail; cmake --build --preset release -j $(JOBS) --target engine_lumo lumo_headless demo_game | $(QUIET_BUILD)

# Frames (every 30th step), audio.wav, report.json and the save folder go under out/.
run: release-run
	build/release/tools/lumo_headless $(if $(GAME),--game "$(GAME)",--demo) --out out $(ARGS)

bench: release
	@for b in build/release/bench/*_bench; do [ -x "$$b" ] && "$$b"; done; true
	@command -v lua5.4 >/dev/null && python3 bench/vm_vs_lua.py build/release/bench/vm_bench || echo "vm_vs_lua: lua5.4 missing"


clean:
	rm -rf build
