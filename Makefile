# The developer's entry points. `make test` is what CI runs.
.PHONY: all deps build test test-release test-asan test-tsan fuzz demo bench soak clean

JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 20
CTEST = ctest --output-on-failure --timeout 300 -j $(JOBS)

all: build

deps:
	@scripts/install-deps

build: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS)

test: build test-release test-asan test-tsan fuzz

test-release:
	@$(CTEST) --test-dir build

# ASan+UBSan over every test.
test-asan: deps
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(JOBS)
	@$(CTEST) --test-dir build/asan

# TSan over the concurrent parts: the runtime, the relay, the logger, the tunnel client
# and the server.
test-tsan: deps
	@cmake --preset tsan >/dev/null
	@cmake --build --preset tsan -j $(JOBS) --target vorn_util_test vorn_logger_test vorn_client_test vorn_server_test
	@$(CTEST) --test-dir build/tsan -L '^(vorn_util|vorn_logger|vorn_client|vorn_server)$$' --no-tests=error

# Runs every libFuzzer target for FUZZ_SECONDS each (clang, ASan+UBSan).
fuzz: deps
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz -j $(JOBS)
	@scripts/run-fuzzers build/fuzz/fuzz $(FUZZ_SECONDS)

demo: build
	@scripts/demo

# Micro-benchmarks, then the side-by-side comparison with the alternatives.
bench: build
	@scripts/bench
	@if [ -x bench/run ]; then bench/run; fi

# The long soak and fault-injection run (a short form runs in make test).
soak: build
	@tests/soak/run

clean:
	rm -rf build
