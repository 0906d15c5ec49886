# The two entry points: `make run` and `make test`.
JOBS ?= $(shell nproc)

.PHONY: run test deps build build-asan clean bench
.PHONY: package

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

# The Debian package, build-package/zorvi-desktop_<version>_amd64.deb: no test hooks, no tests.
package: deps
	@cmake --preset package >/dev/null
	@cmake --build --preset package -j $(JOBS)

clean:
	rm -rf build build-asan
	rm -rf build-package
