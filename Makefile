# make run   builds and runs the main job on local defaults
# make test  installs the dependencies, builds, and runs every test
BUILD ?= build/release
JOBS ?= $(shell nproc)

.PHONY: all deps configure build run test test-asan test-tsan bench fuzz clean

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

bench: deps build
	./scripts/run-benchmarks

clean:
	rm -rf build
