# Entry points: `make test` and (with the complete program) `make demo`.
# Each installs what is missing first, so they work on a fresh Debian 12 machine.

.PHONY: all deps build test test-native test-fuzz test-windows asan bench fuzz-long seeds format clean

all: build

deps:
	./scripts/setup-deps

build: deps
	cmake --preset default
	cmake --build --preset default

# The whole suite: unit and loopback tests, a few seconds of each fuzzer, and
# the portable core built for Windows with its tests run under Wine.
test: test-native test-fuzz test-windows

test-native: build
	ctest --preset default

test-fuzz: deps
	cmake --preset fuzz
	cmake --build --preset fuzz
	ctest --preset fuzz

test-windows: deps
	cmake --preset windows
	cmake --build --preset windows
	./scripts/check-windows-imports build/windows
	./scripts/wine-session ctest --preset windows

asan: deps
	cmake --preset asan
	cmake --build --preset asan
	ctest --preset asan

bench: build
	./build/default/wire_bench
	./build/default/server_bench 5 2000

# A longer fuzzing campaign: make fuzz-long FUZZ_SECONDS=600
FUZZ_SECONDS ?= 300
fuzz-long: deps
	cmake --preset fuzz -DKESTRALUX_FUZZ_SECONDS=$(FUZZ_SECONDS)
	cmake --build --preset fuzz
	ctest --preset fuzz --timeout $$(( $(FUZZ_SECONDS) + 120 ))
	cmake --preset fuzz -DKESTRALUX_FUZZ_SECONDS=5 >/dev/null

# Regenerates the fuzzers' seed corpora from the current wire code.
seeds: build
	./build/default/make_seeds fuzz/corpus

format:
	git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	rm -rf build
