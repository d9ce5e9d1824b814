# Orvane: the two commands a newcomer needs are `make run` and `make test`.
JOBS ?= $(shell nproc)
CTEST_FLAGS ?= --output-on-failure -j $(JOBS)

.PHONY: run test sanitize fuzz bench deps build clean

deps:
	@scripts/install-deps.sh

build: deps
	cmake --preset default >/dev/null
	cmake --build build/default -j $(JOBS)

run: build
	build/default/cmd/server/server

test: build
	ctest --test-dir build/default $(CTEST_FLAGS)

sanitize: deps
	cmake --preset asan >/dev/null
	cmake --build build/asan -j $(JOBS)
	ctest --test-dir build/asan $(CTEST_FLAGS)
	scripts/run-fuzzers.sh build/asan 10
	cmake --preset tsan >/dev/null
	cmake --build build/tsan -j $(JOBS)
	ctest --test-dir build/tsan -L concurrent $(CTEST_FLAGS)

fuzz: deps
	cmake --preset asan >/dev/null
	cmake --build build/asan -j $(JOBS)
	scripts/run-fuzzers.sh build/asan $${FUZZ_SECONDS:-60}

bench:
	@scripts/install-deps.sh --bench
	cmake --preset release >/dev/null
	cmake --build build/release -j $(JOBS)
	bench/run-all.sh build/release

clean:
	rm -rf build
