# lumo: top-level entry points.
#   make test   install missing Debian packages, configure the debug preset, build, run every test
#   make run    same set-up with the release preset, then play a game headless (GAME=folder)
SHELL := /bin/bash
PACKAGES := $(shell grep -v '^\s*\#' tools/debian-packages.txt | grep -v '^\s*$$')
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
JOBS ?= $(shell nproc)

.PHONY: deps test build run bench clean

deps:
	@missing=$$(for p in $(PACKAGES); do dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q 'install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "installing: $$missing"; \
	  $(SUDO) apt-get update && DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y --no-install-recommends $$missing; \
	else echo "all Debian packages present"; fi

build: deps
	cmake --preset debug
	cmake --build --preset debug -j $(JOBS)

test: build
	ctest --preset debug -j $(JOBS)

release: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS)

# Frames (every 30th step), audio.wav, report.json and the save folder go under out/.
run: release
	build/release/tools/lumo_headless $(if $(GAME),--game "$(GAME)",--demo) --out out $(ARGS)

bench: release
	@for b in build/release/bench/*_bench; do [ -x "$$b" ] && "$$b"; done; true

clean:
	rm -rf build
