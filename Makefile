# make run    - set up, build and start the program
# make test   - set up, build and run every test
# make build  - set up and build
# make bench  - set up, build and run the benchmarks
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CTEST_ARGS ?=
# A Node.js that scripts/setup brought for this project (the machine's own is
# too old) comes first for the build, the tests and the benchmarks.
export BUILD_DIR
export PATH := $(abspath $(BUILD_DIR))/node/bin:$(PATH)

.PHONY: setup configure build run test bench clean

setup:
	@scripts/setup

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

configure: setup $(BUILD_DIR)/build.ninja

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	$(BUILD_DIR)/src/larkwhistle

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) $(CTEST_ARGS)

bench: build
	$(BUILD_DIR)/bench/larkwhistle_bench
	$(BUILD_DIR)/bench/larkwhistle_startup_bench
	tests/gui/run-with-display node bench/ui/tree_draw.bench.mjs $(BUILD_DIR)/src/larkwhistle
	tests/gui/run-with-display node bench/ui/message_list.bench.mjs $(BUILD_DIR)/src/larkwhistle
	tests/gui/run-with-display node bench/ui/sanitize.bench.mjs $(BUILD_DIR)/src/larkwhistle
	tests/gui/run-with-display node bench/ui/compose.bench.mjs $(BUILD_DIR)/src/larkwhistle
	tests/gui/run-with-display node bench/ui/search.bench.mjs $(BUILD_DIR)/src/larkwhistle
	tests/gui/run-with-display node bench/ui/message_open.bench.mjs $(BUILD_DIR)/src/larkwhistle
	tests/gui/run-with-display node bench/ui/idle_memory.bench.mjs $(BUILD_DIR)/src/larkwhistle

clean:
	rm -rf $(BUILD_DIR)
