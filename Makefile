# Entry points: `make test` and (with the complete program) `make demo`.
# Each installs what is missing first, so they work on a fresh Debian 12 machine.

.PHONY: all deps build test asan format clean

all: build

deps:
	./scripts/setup-deps

build: deps
	cmake --preset default
	cmake --build --preset default

test: build
	ctest --preset default

asan: deps
	cmake --preset asan
	cmake --build --preset asan
	ctest --preset asan

format:
	git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	rm -rf build
