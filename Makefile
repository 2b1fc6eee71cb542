# Entry points: `make demo` and `make test`. Each installs what is missing
# first, so both work on a fresh Debian 12 machine.

.PHONY: all deps deps-demo build programs demo release test test-native test-fuzz test-windows asan bench fuzz-long seeds format clean

# Plain `make`: the two programs, with only the packages building them needs.
all: programs

deps:
	./scripts/setup-deps

deps-demo:
	./scripts/setup-deps demo

build: deps
	cmake --preset default
	cmake --build --preset default

# The tool and the test server in build/release. Needs only the compiler and
# the library headers (the release build, which make release reuses).
programs: deps-demo
	cmake --preset release >/dev/null
	cmake --build --preset release --target kestralux-network-test kestralux-test-server

# The network test against our test server on loopback, with its text report.
demo: programs
	./scripts/demo build/release

# Everything a user or operator downloads, in dist/ with SHA256SUMS: the
# Windows zip, the Debian packages, the server image and the results page.
# SIGN_PKCS12=file.p12 SIGN_PASSWORD=... signs the Windows program.
release: deps
	./scripts/release

# The whole suite, stage by stage: unit and loopback tests, five seconds of
# each fuzzer, the portable core built for Windows with its tests run under
# Wine, and the end-to-end scenarios. Every stage runs even when one fails;
# the last line counts the tests of all of them, and the target fails when
# any stage did.
test: deps
	./scripts/test-all

test-native: build
	ctest --preset default

test-fuzz: deps
	cmake --preset fuzz
	cmake --build --preset fuzz
	ctest --preset fuzz

test-windows: build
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
	./build/default/sip_bench -runs 50

# A longer fuzzing campaign, each target in turn: make fuzz-long FUZZ_SECONDS=600
# It runs the targets directly, so it leaves what `make test` runs unchanged.
# New inputs go to build/fuzz/corpus/, crashes to build/fuzz/.
FUZZ_SECONDS ?= 300
fuzz-long: deps
	cmake --preset fuzz
	cmake --build --preset fuzz
	@for t in sip echo media answer_sip answer_media; do \
	  set -x; mkdir -p build/fuzz/corpus/$$t; \
	  ./build/fuzz/fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -rss_limit_mb=2048 \
	    -print_final_stats=1 -artifact_prefix=build/fuzz/ \
	    build/fuzz/corpus/$$t fuzz/corpus/$$t || exit 1; \
	  { set +x; } 2>/dev/null; \
	done

# Regenerates the fuzzers' seed corpora from the current wire code.
seeds: build
	./build/default/make_seeds fuzz/corpus

format:
	git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	rm -rf build dist
