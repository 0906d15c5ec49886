# The two entry points: `make run` and `make test`.
JOBS ?= $(shell nproc)

.PHONY: run test deps build build-asan clean bench

deps:
	@bash scripts/install-deps

build: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS)

build-asan: deps
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(JOBS)

run: build
	@bash scripts/run-client

test: build build-asan
	@ctest --preset release
	@ctest --preset asan

bench: build
	@bash scripts/run-bench

clean:
	rm -rf build build-asan
