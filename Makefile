# The two entry points: `make run` and `make test`. Each installs what is missing first.
BUILD ?= build
ASAN_BUILD ?= build-asan
JOBS ?= $(shell nproc)
WERROR ?= $(if $(CI),ON,OFF)
FUZZ_SECONDS ?= 60
CMAKE_FLAGS ?=

.PHONY: deps configure build run test test-asan test-tsan fuzz bench

deps:
	scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) -G Ninja -DVELLAMOR_WERROR=$(WERROR) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j$(JOBS)

run: build
	$(BUILD)/app/vellamor

# The sanitizer builds and the fuzzers run first, so the run closes on the main suite's summary.
test: build test-asan test-tsan fuzz
	ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS)

# AddressSanitizer + UndefinedBehaviorSanitizer over the C++ suites (the browser and window tests
# drive the same code through the main build).
test-asan: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DVELLAMOR_WERROR=$(WERROR) -DVELLAMOR_SANITIZE=ON \
	      -DVELLAMOR_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD) -j$(JOBS)
	ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions=$(CURDIR)/scripts/lsan.supp:print_suppressions=0 \
	  UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j$(JOBS) -LE 'ui|window'

test-tsan: deps
	scripts/tsan-tests

fuzz: deps
	scripts/run-fuzzers $(FUZZ_SECONDS)

bench: build
	scripts/run-benchmarks $(BUILD)
