# Entry points: `make test` builds and runs every test, `make demo` the example.
PYTHON := /usr/bin/python3
JOBS := $(shell nproc)
CMAKE_COMMON := -DPython3_EXECUTABLE=$(PYTHON)
CTEST := ctest --output-on-failure -j$(JOBS) --timeout 300

RELEASE_DIR := build/release
CLANG_DIR := build/clang
SANITIZE_DIR := build/sanitize
THREAD_DIR := build/thread

.PHONY: all build module demo test check-includes test-release test-clang test-sanitize test-thread test-python bench bench-peers clean

all: build

build:
	cmake -S . -B $(RELEASE_DIR) -DCMAKE_BUILD_TYPE=Release -DVORN_BUILD_TESTS=ON -DVORN_BUILD_BENCHMARKS=ON $(CMAKE_COMMON)
	cmake --build $(RELEASE_DIR) -j$(JOBS)

# The package alone, for the demo: the engine, the extension and tarvex/ in the build
# tree, configured without the tests and benchmarks (and so without their libraries).
module:
	cmake -S . -B $(RELEASE_DIR) -DCMAKE_BUILD_TYPE=Release -DVORN_BUILD_TESTS=OFF $(CMAKE_COMMON)
	cmake --build $(RELEASE_DIR) -j$(JOBS) --target tarvex_package

# Installs what the module needs and is missing, builds it and runs every program in
# examples/.
demo:
	scripts/bootstrap module
	$(MAKE) module
	@for example in examples/*.py; do echo "== $$example"; TARVEX_BUILD_DIR=$(RELEASE_DIR) $(PYTHON) "$$example" || exit 1; done

# Every stage in turn; each prints how long it took, and the times come again at the end.
TEST_STAGES := check-includes test-release test-clang test-sanitize test-thread test-python

test:
	@times=""; for stage in $(TEST_STAGES); do \
	  start=$$(date +%s); \
	  $(MAKE) --no-print-directory $$stage || { echo "make test: $$stage failed"; exit 1; }; \
	  took=$$(( $$(date +%s) - start )); \
	  echo "== $$stage took $${took} s"; \
	  times="$$times  $$stage: $${took} s\n"; \
	done; printf "stage times:\n%b" "$$times"

# Lower layers never include higher ones.
check-includes:
	$(PYTHON) scripts/check_includes

test-release: build
	cd $(RELEASE_DIR) && $(CTEST)

# The second compiler: clang 14, optimised, the engine and the C++ suite.
test-clang:
	cmake -S . -B $(CLANG_DIR) -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
	  -DVORN_BUILD_MODULE=OFF $(CMAKE_COMMON)
	cmake --build $(CLANG_DIR) -j$(JOBS)
	cd $(CLANG_DIR) && $(CTEST)

# -O1 keeps the sanitizer build quick while still exercising the optimiser. Both sanitizer
# builds check the lock order (lock_rank.h); release does not pay for it.
test-sanitize:
	cmake -S . -B $(SANITIZE_DIR) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
	  -DVORN_SANITIZE=address,undefined -DVORN_LOCK_RANKS=ON -DVORN_BUILD_MODULE=OFF $(CMAKE_COMMON)
	cmake --build $(SANITIZE_DIR) -j$(JOBS)
	cd $(SANITIZE_DIR) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 $(CTEST)

# ThreadSanitizer over the concurrency tests alone.
test-thread:
	cmake -S . -B $(THREAD_DIR) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
	  -DVORN_SANITIZE=thread -DVORN_LOCK_RANKS=ON -DVORN_TEST_FILTER="_concurrency_test\\.cpp$$" -DVORN_BUILD_MODULE=OFF $(CMAKE_COMMON)
	cmake --build $(THREAD_DIR) -j$(JOBS)
	cd $(THREAD_DIR) && TSAN_OPTIONS=halt_on_error=1 $(CTEST) --no-tests=ignore

# pytest exits with 5 when it collects no tests; that is not a failure while the module
# has none.
test-python: build
	@if [ -d tests/module ]; then \
	  $(PYTHON) -m pytest -q tests/module; rc=$$?; \
	  if [ $$rc -ne 0 ] && [ $$rc -ne 5 ]; then exit $$rc; fi; \
	else echo "no Python tests yet"; fi

bench: build
	@for b in $(RELEASE_DIR)/*_bench; do [ -x "$$b" ] && "$$b"; done

# vorn beside LMDB, LevelDB and SQLite: the tree paths on tmpfs (about three minutes),
# then durable single-entry commits on the disk under /tmp (under a minute).
bench-peers:
	cmake -S . -B $(RELEASE_DIR) -DCMAKE_BUILD_TYPE=Release -DVORN_BUILD_TESTS=ON -DVORN_BUILD_BENCHMARKS=ON $(CMAKE_COMMON)
	cmake --build $(RELEASE_DIR) -j$(JOBS) --target peers_bench durable_peers_bench
	$(RELEASE_DIR)/peers_bench
	$(RELEASE_DIR)/durable_peers_bench

clean:
	rm -rf build
