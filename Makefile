# The two entry points: `make run` and `make test`.
JOBS ?= $(shell nproc)

.PHONY: run test deps build build-asan build-tsan clean bench
.PHONY: package

deps:
	@bash scripts/install-deps

build: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS)

build-asan: deps
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(JOBS)

build-tsan: deps
	@cmake --preset tsan >/dev/null
	@cmake --build --preset tsan -j $(JOBS)

run: build
	@bash scripts/run-client

# Both suites run whatever the first gives; the target fails afterwards if either did.
test: build build-asan
	@failed=""; \
	ctest --preset release || failed="$$failed release"; \
	ctest --preset asan || failed="$$failed asan"; \
	if [ -n "$$failed" ]; then \
	  for suite in $$failed; do \
	    dir=build; [ "$$suite" = asan ] && dir=build-asan; \
	    echo "make test: $$suite failed:"; sed 's/^/  /' "$$dir/Testing/Temporary/LastTestsFailed.log" 2>/dev/null; \
	  done; \
	  echo "make test: tests failed in:$$failed"; exit 1; \
	fi; \
	echo "make test: release and asan suites passed"

bench: build
	@bash scripts/run-bench

# The Debian package, build-package/zorvi-desktop_<version>_amd64.deb: no test hooks, no tests.
package: deps
	@cmake --preset package >/dev/null
	@cmake --build --preset package -j $(JOBS)

clean:
	rm -rf build build-asan build-tsan
	rm -rf build-package
