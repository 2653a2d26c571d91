# The two commands a newcomer needs: `make run` and `make test`.
BUILD ?= build
BUILD_TYPE ?= Release
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)

.PHONY: run test build programs bootstrap configure clean install test-sanitize fuzz soak package test-package image vsix

# `make run` needs only what building and running take; the tests' packages (a browser, compilers
# for fuzzing, PostgreSQL, nginx, benchmark tools) come with `make test`. A fresh build folder made
# by `make run` leaves the tests and benchmarks out; `make test` turns them on again.
BOOTSTRAP_SET ?= --test
TESTING ?= ON

# Runs the demo (its log goes to output.orn.json here); a run with failed nodes still ends with the
# hint, only an error (status 2) fails the target.
run:
	$(MAKE) programs BOOTSTRAP_SET= TESTING=$(if $(wildcard $(BUILD)/CMakeCache.txt),,OFF)
	@status=0; ./$(BUILD)/orinth run examples/demo.orn || status=$$?; \
	echo "View the run in Orinth Lens: $(BUILD)/orinth lens   (then open the address it prints)"; \
	[ $$status -le 1 ]

test: build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS)

build: configure
	cmake --build $(BUILD) -j$(JOBS)

programs: configure
	cmake --build $(BUILD) -j$(JOBS) --target orinth orinth_api orinth_mcp

configure: bootstrap
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	  $(if $(TESTING),-DBUILD_TESTING=$(TESTING) -DORINTH_BENCH=$(TESTING)) $(CMAKE_FLAGS)

bootstrap:
	scripts/bootstrap $(BOOTSTRAP_SET)

# Builds with debug information are cached by ccache across checkouts of the tree too (CI clones it
# afresh each time).
CCACHE_ANY_FOLDER = CCACHE_BASEDIR=$(CURDIR) CCACHE_NOHASHDIR=1

# The whole suite again under AddressSanitizer (with LeakSanitizer) and UndefinedBehaviorSanitizer.
test-sanitize: bootstrap
	cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DORINTH_SANITIZE=address,undefined -DORINTH_BENCH=OFF $(CMAKE_FLAGS)
	$(CCACHE_ANY_FOLDER) cmake --build build-sanitize -j$(JOBS)
	cd build-sanitize && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j$(JOBS)

# Every libFuzzer target for FUZZ_SECONDS each (clang 16: its libFuzzer runtime and C++23 support).
FUZZ_SECONDS ?= 60
fuzz: bootstrap
	cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-16 \
	  -DORINTH_FUZZ=ON -DBUILD_TESTING=OFF -DORINTH_BENCH=OFF
	$(CCACHE_ANY_FOLDER) cmake --build build-fuzz -j$(JOBS) --target fuzzers
	scripts/fuzz $(FUZZ_SECONDS)

# Load over loopback against a Release orinth_api: 200 connections for SOAK_SECONDS, then a quiet
# phase without executions to see memory level off.
SOAK_SECONDS ?= 60
soak: bootstrap
	cmake -S . -B build-rel-soak -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DORINTH_BENCH=OFF
	cmake --build build-rel-soak -j$(JOBS) --target orinth_api
	/usr/bin/python3 bench/soak_api.py --build build-rel-soak --seconds $(SOAK_SECONDS)

# The Debian package (build/orinth_<version>_<arch>.deb): the programs, the launcher and its cell
# library, man pages, /etc/orinth/orinth.env and the systemd units.
package: build
	cd $(BUILD) && cpack -G DEB

# The package installed with apt into a clean Debian 12 root (debootstrap, cached under
# ~/.cache/orinth), and the programs and units checked there.
test-package: package
	packaging/test-package $(BUILD)/orinth_*.deb

# An OCI image of that root with the package in it (build/orinth-image.tar), made without a registry.
image: package
	packaging/make-image $(BUILD)/orinth_*.deb $(BUILD)/orinth-image.tar

# The VS Code extension (editors/vscode) packaged as $(BUILD)/orinth.vsix; install it with
# `code --install-extension $(BUILD)/orinth.vsix`.
vsix:
	scripts/package-vsix $(BUILD)/orinth.vsix

install: build
	cmake --install $(BUILD)

clean:
	rm -rf $(BUILD)
