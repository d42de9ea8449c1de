# The whole interface of the project. `make run` and `make test` work on a
# fresh Debian machine: each installs what is missing first.
JOBS ?= 2
BUILD_DIR ?= build
TEST_DIR ?= build-test
TSAN_DIR ?= build-tsan
FUZZ_DIR ?= build-fuzz
LINT_DIR ?= build-lint
# libFuzzer targets and clang-tidy need clang 19: libstdc++ 12 offers
# std::expected only to compilers that announce C++20 concepts in full.
FUZZ_CXX ?= clang++-19
FUZZ_SECONDS ?= 60
FUZZ_SMOKE_SECONDS ?= 10
CMAKE_GEN := -G Ninja

.PHONY: deps build run test test-tsan fuzz fuzz-build lint format format-check bench soak clean

deps:
	@scripts/install-deps

# Optimised build used by `make run` and `make bench`.
build: deps
	@cmake -S . -B $(BUILD_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DFERNLOW_TESTS=OFF >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target fernlow-server

# Starts the server on the development configuration (written on first run).
run: build
	@scripts/run-dev $(BUILD_DIR)/fernlow-server

# Every test, end-to-end ones included, against an AddressSanitizer and
# UndefinedBehaviorSanitizer build; any sanitizer report fails the run.
# Then the lint's gate (scripts/lint --gate: the layers, clang-tidy's naming
# rule and its thread and lifetime checks, cppcheck), which fits CI's time on
# its two cores where the whole lint would not; `make lint` runs every check.
test: deps
	@cmake -S . -B $(TEST_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DFERNLOW_SANITIZE=address,undefined \
		-DCMAKE_CXX_FLAGS_DEBUG="-O1 -g -fno-omit-frame-pointer" >/dev/null
	@cmake --build $(TEST_DIR) -j $(JOBS)
	@cd $(TEST_DIR) && ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
		ctest --output-on-failure
	@$(MAKE) --no-print-directory fuzz-build
	@fuzz/run -t $(FUZZ_SMOKE_SECONDS) -b $(FUZZ_DIR)
	@JOBS=$(JOBS) scripts/lint --gate $(LINT_DIR)

# The same suite under ThreadSanitizer.
test-tsan: deps
	@cmake -S . -B $(TSAN_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DFERNLOW_SANITIZE=thread \
		-DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" >/dev/null
	@cmake --build $(TSAN_DIR) -j $(JOBS)
	@cd $(TSAN_DIR) && TSAN_OPTIONS="halt_on_error=1 suppressions=$(CURDIR)/scripts/tsan-suppressions.txt" ctest --output-on-failure

# The libFuzzer targets (clang, ASan and UBSan), built apart from the rest.
fuzz-build: deps
	@cmake -S . -B $(FUZZ_DIR) $(CMAKE_GEN) -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) -DCMAKE_BUILD_TYPE=Debug \
		-DCMAKE_CXX_FLAGS_DEBUG="-O2 -g" -DFERNLOW_SANITIZE=address,undefined -DFERNLOW_FUZZ=ON -DFERNLOW_TESTS=OFF >/dev/null
	@cmake --build $(FUZZ_DIR) -j $(JOBS) --target fernlow_fuzz_targets

# Each fuzz target for FUZZ_SECONDS from its seed corpus; a crash fails.
fuzz: fuzz-build
	@fuzz/run -t $(FUZZ_SECONDS) -b $(FUZZ_DIR)

# The layer check, clang-tidy (the naming rule among its checks) and
# cppcheck over src/; any finding fails.
lint: deps
	@JOBS=$(JOBS) scripts/lint $(LINT_DIR)

# Lays out the C++ of src/, tests/, fuzz/ and bench/ as .clang-format says;
# format-check only lists the files that differ (and fails when one does).
format: deps
	@scripts/format

format-check: deps
	@scripts/format --check

# wrk and the reference nginx are installed here only, never by run or test.
bench: build
	@scripts/install-deps --bench
	@bench/run

# The soak-and-fault test (not part of `test`): MINUTES of mixed work by
# several users against the optimised build while the server is killed,
# paused and its disk filled; exits non-zero on any violation. Run as root:
# the data directory is a tmpfs of its own (without root the disk-full
# faults are skipped). MINUTES=1 is a smoke run.
MINUTES ?= 10
soak: build
	@/usr/bin/python3 tests/soak/soak.py --minutes $(MINUTES) --server-bin $(BUILD_DIR)/fernlow-server

clean:
	rm -rf $(BUILD_DIR) $(TEST_DIR) $(TSAN_DIR) $(FUZZ_DIR) $(LINT_DIR)
