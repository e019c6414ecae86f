# make run   builds and runs the main job on local defaults
# make test  installs the dependencies, builds, and runs every test
BUILD ?= build/release
JOBS ?= $(shell nproc)

.PHONY: all deps configure build run test test-asan test-tsan bench clean package

all: build

deps:
	./scripts/install-deps

configure:
	cmake --preset release >/dev/null

build: configure
	cmake --build --preset release -j $(JOBS)

run: deps build
	./scripts/run-main

test: deps build
	ctest --preset release -j $(JOBS)

test-asan: deps
	cmake --preset debug-asan >/dev/null
	cmake --build --preset debug-asan -j $(JOBS)
	ctest --preset debug-asan -j $(JOBS)

test-tsan: deps
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(JOBS)

# The Debian packages from the release build, written to $(BUILD)/package/:
# varnel-bastrel_VERSION_ARCH.deb (agent, scanner, tools) and
# varnel-bastrel-desktop_VERSION_ARCH.deb (lumbrel). BUILD names another build directory of the
# release configuration (configured here with the release preset).
package: deps
	cmake --preset release -B $(BUILD) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && cpack -G DEB -B package
	@ls $(BUILD)/package/*.deb

bench: deps build
	./scripts/run-benchmarks

clean:
	rm -rf build

# The libFuzzer targets (fuzz/), built with the fuzz preset and run one after
# the other for FUZZ_SECONDS each; FUZZ_TARGETS="audit ps" runs some of them.
# Corpora in build/fuzz/corpus/, failing inputs in build/fuzz/artifacts/.
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?=
.PHONY: fuzz fuzz-scanner bench-scanner
fuzz: deps
	FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_TARGETS="$(FUZZ_TARGETS)" JOBS=$(JOBS) ./scripts/fuzz

# The instruction-file scanner: a bounded libFuzzer run and the ripgrep benchmark.
fuzz-scanner:
	$(MAKE) fuzz FUZZ_TARGETS=scanner

bench-scanner: configure
	cmake --build --preset release --target tressick -j $(JOBS)
	python3 bench/scanner_vs_rg.py build/release/scanner/tressick $(if $(BEFORE),--before $(BEFORE))
