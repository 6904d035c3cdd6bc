# The two entry points of a fresh Debian 12 machine:
#   make run   installs what is missing, builds, and starts Pellum on its unix socket
#              (make run-wendle: the same for Wendle, its vsock ports mapped to unix sockets)
#   make test  installs what is missing, builds, and runs every test (plain and sanitizer builds)
#   make fuzz  builds the fuzz targets with clang and runs each for FUZZ_SECONDS (scripts/fuzz.sh)
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan

.PHONY: deps build build-asan run run-wendle test test-plain test-asan bench fuzz clean

deps:
	bash scripts/deps.sh

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

build-asan: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)

run: build
	bash scripts/run-pellum.sh $(BUILD)

run-wendle: build
	bash scripts/run-wendle.sh $(BUILD)

test: deps
	bash scripts/test.sh

bench: build
	bash bench/run.sh $(BUILD)

FUZZ_SECONDS ?= 300
fuzz:
	bash scripts/deps.sh --fuzz
	bash scripts/fuzz.sh $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) build-tsan build-fuzz
