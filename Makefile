# Entry points: `make test` builds and runs every test, `make demo` the example.
PYTHON := /usr/bin/python3
JOBS := $(shell nproc)
CMAKE_COMMON := -DPython3_EXECUTABLE=$(PYTHON)
CTEST := ctest --output-on-failure -j$(JOBS) --timeout 300

RELEASE_DIR := build/release
SANITIZE_DIR := build/sanitize
THREAD_DIR := build/thread
FUZZ_DIR := $(SANITIZE_DIR)

.PHONY: all build module demo test check-includes test-release sanitize-build test-sanitize test-python-sanitize \
  test-thread test-python test-fuzz fuzz fuzz-build bench bench-python bench-peers clean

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
TEST_STAGES := check-includes test-release test-sanitize test-python-sanitize test-thread test-python test-fuzz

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

# ctest shows the output of a failing test only: the sweeps leave their figures in
# sweep_figures/ of the build directory (sweep_figures.h), and these lines print them
# after the run, summed over the shards, whether the run passed or not.
FRESH_SWEEP_FIGURES := rm -rf sweep_figures
PRINT_SWEEP_FIGURES := if [ -d sweep_figures ]; then echo "== sweep figures"; \
  cat sweep_figures/*.tsv | awk -F '\t' '!($$1 in sum) { order[n++] = $$1; once[$$1] = $$2 } { sum[$$1] += $$2 } \
    END { for (i = 0; i < n; i++) { k = order[i]; printf "%s: %s\n", k, sum[k] == once[k] ? once[k] : sprintf("%d", sum[k]) } }'; fi

test-release: build
	cd $(RELEASE_DIR) && $(FRESH_SWEEP_FIGURES) && { $(CTEST); status=$$?; $(PRINT_SWEEP_FIGURES); exit $$status; }

# The second compiler: clang 14 builds the C++ suite and the module for AddressSanitizer
# and UndefinedBehaviorSanitizer (g++ 12 builds them optimised in test-release). -O1 keeps
# the build quick while still exercising the optimiser, and -g1 (line tables) still names
# the file and line of every frame a report prints. The test files themselves are compiled
# at -O0, which takes about half of their compile time off and slows no test run. Both
# sanitizer builds check the lock order (lock_rank.h); release does not pay for it. Every
# check stops the program at its first report (-fno-sanitize-recover).
SANITIZER_FLAGS := -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1"
CLANG := -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14

# The fuzz targets are built here too, so the engine is compiled for the sanitizers once:
# every object carries the fuzzer's coverage hooks, which do nothing outside a fuzz run.
sanitize-build:
	cmake -S . -B $(SANITIZE_DIR) $(SANITIZER_FLAGS) $(CLANG) \
	  -DVORN_SANITIZE=address,undefined -DVORN_LOCK_RANKS=ON -DVORN_FUZZ=ON -DVORN_TEST_CXX_FLAGS=-O0 $(CMAKE_COMMON)
	cmake --build $(SANITIZE_DIR) -j$(JOBS)

# The whole C++ suite, the module's tests among it, with leak checks; the module's tests
# run in an interpreter that is never finalized, whose own allocations are not reported.
test-sanitize: sanitize-build
	cd $(SANITIZE_DIR) && $(FRESH_SWEEP_FIGURES) && { ASAN_OPTIONS=detect_leaks=1 \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/tests/support/embedded_python.lsan UBSAN_OPTIONS=print_stacktrace=1 $(CTEST); \
	  status=$$?; $(PRINT_SWEEP_FIGURES); exit $$status; }

# The module's Python tests against the sanitizer build of the extension. clang links the
# sanitizer runtime into programs, not into a shared object, so the interpreter starts
# with it preloaded; the interpreter's own leaks are not checked. Python allocates its
# objects with malloc, so that a read past the bytes of a str or bytes the module was
# given is reported too. Every process the tests start inherits all this, and any of
# them that finds a fault writes its report to $(SANITIZE_REPORTS): one report there
# fails the stage, whatever the test made of that process's end (tests kill children,
# or read only their output). A test that cannot run under the sanitizer skips itself
# (conftest.SANITIZED).
SANITIZE_REPORTS := $(CURDIR)/$(SANITIZE_DIR)/reports
ASAN_RUNTIME = $(shell clang-14 -print-file-name=libclang_rt.asan-x86_64.so)

test-python-sanitize: sanitize-build
	@rm -rf $(SANITIZE_REPORTS) && mkdir -p $(SANITIZE_REPORTS)
	@LD_PRELOAD=$(ASAN_RUNTIME) PYTHONMALLOC=malloc ASAN_OPTIONS=detect_leaks=0:log_path=$(SANITIZE_REPORTS)/report \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 TARVEX_BUILD_DIR=$(SANITIZE_DIR) \
	  $(PYTHON) -m pytest -q tests/module; status=$$?; \
	for report in $(SANITIZE_REPORTS)/report.*; do \
	  [ -e "$$report" ] || continue; echo "== sanitizer report $$report:"; cat "$$report"; status=1; \
	done; exit $$status

# ThreadSanitizer over the concurrency tests alone.
test-thread:
	cmake -S . -B $(THREAD_DIR) $(SANITIZER_FLAGS) \
	  -DVORN_SANITIZE=thread -DVORN_LOCK_RANKS=ON -DVORN_TEST_FILTER="_concurrency_test\\.cpp$$" -DVORN_BUILD_MODULE=OFF $(CMAKE_COMMON)
	cmake --build $(THREAD_DIR) -j$(JOBS)
	cd $(THREAD_DIR) && TSAN_OPTIONS=halt_on_error=1 $(CTEST) --no-tests=ignore

# The module's Python tests; a run that collects none fails (pytest exits with 5), as a
# missing tests/module does.
test-python: build
	$(PYTHON) -m pytest -q tests/module

# Every fuzz target at once, one process each (FUZZ_JOBS above 1 runs that many per
# target, libFuzzer's fork mode), for FUZZ_SECONDS, under AddressSanitizer and
# UndefinedBehaviorSanitizer. A target's output goes to $(FUZZ_DIR)/<target>.log: its
# final figures are printed when all are done, the whole log when it failed. The corpus
# grows in $(FUZZ_DIR)/corpus/<target>/work beside the seeds the build wrote; what a
# target finds lands in $(FUZZ_DIR)/findings/<target>/ and ends its run. An input runs at
# most FUZZ_TIMEOUT seconds within FUZZ_RSS_MB of memory.
FUZZ_TARGETS := image_fuzz decoders_fuzz
FUZZ_SECONDS := 600
FUZZ_JOBS := 1
FUZZ_TIMEOUT := 10
FUZZ_RSS_MB := 2048
FUZZ_MAX_LEN := 4096

fuzz-build: sanitize-build

fuzz: fuzz-build
	@pids=""; for target in $(FUZZ_TARGETS); do \
	  mkdir -p $(FUZZ_DIR)/corpus/$$target/work $(FUZZ_DIR)/findings/$$target; \
	  echo "== $$target for $(FUZZ_SECONDS) s"; \
	  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 $(FUZZ_DIR)/$$target \
	    -max_total_time=$(FUZZ_SECONDS) -max_len=$(FUZZ_MAX_LEN) -timeout=$(FUZZ_TIMEOUT) \
	    -rss_limit_mb=$(FUZZ_RSS_MB) -print_final_stats=1 $(if $(filter 1,$(FUZZ_JOBS)),,-fork=$(FUZZ_JOBS)) \
	    -artifact_prefix=$(FUZZ_DIR)/findings/$$target/ \
	    $(FUZZ_DIR)/corpus/$$target/work $(FUZZ_DIR)/corpus/$$target/seeds > $(FUZZ_DIR)/$$target.log 2>&1 & \
	  pids="$$pids $$!"; \
	done; failed=""; set -- $$pids; for target in $(FUZZ_TARGETS); do \
	  if wait $$1; then echo "== $$target:"; tail -n 12 $(FUZZ_DIR)/$$target.log; \
	  else echo "== $$target failed:"; cat $(FUZZ_DIR)/$$target.log; failed="$$failed $$target"; fi; \
	  shift; \
	done; [ -z "$$failed" ] || { echo "fuzz: failed:$$failed"; exit 1; }

test-fuzz:
	$(MAKE) --no-print-directory fuzz FUZZ_SECONDS=60

bench: build bench-python
	@for b in $(RELEASE_DIR)/*_bench; do [ -x "$$b" ] && "$$b"; done

# tarvex beside LMDB, SQLite and LevelDB as a Python program sees them (under ten
# minutes); BENCH_ARGS passes on --quick or --json FILE.
bench-python: build
	$(PYTHON) bench/compare.py $(BENCH_ARGS)

# vorn beside LMDB, LevelDB and SQLite: the tree paths on tmpfs (about three minutes),
# then durable single-entry commits on the disk under /tmp (under a minute).
bench-peers:
	cmake -S . -B $(RELEASE_DIR) -DCMAKE_BUILD_TYPE=Release -DVORN_BUILD_TESTS=ON -DVORN_BUILD_BENCHMARKS=ON $(CMAKE_COMMON)
	cmake --build $(RELEASE_DIR) -j$(JOBS) --target peers_bench durable_peers_bench
	$(RELEASE_DIR)/peers_bench
	$(RELEASE_DIR)/durable_peers_bench

clean:
	rm -rf build
