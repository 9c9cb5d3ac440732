# Thin wrapper over CMake, CTest and npm. `make run` and `make test` work from a fresh clone.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
FUZZ_BUILD_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?=

.PHONY: all setup configure build run test bench bench-window fuzz format clean

all: build

setup:
	@scripts/bootstrap

configure: setup
	@cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# The window when a display is there, else browser mode on loopback.
run: build
	@if [ -n "$$DISPLAY$$WAYLAND_DISPLAY" ]; then \
	  exec $(BUILD_DIR)/pavonix $(ARGS); \
	else \
	  echo "No display: starting browser mode (open the address below in a browser)."; \
	  exec $(BUILD_DIR)/pavonix serve $(ARGS); \
	fi

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# Streams one answer to Pavonix, the OpenAI Node SDK and curl in one run and compares them,
# then times the reading of single chunks.
bench: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target pavonix_stream_bench pavonix_chunk_reader_bench pavonix_turn_bench
	$(BUILD_DIR)/bench/pavonix_stream_bench --node-script bench/stream_sdk.mjs
	$(BUILD_DIR)/bench/pavonix_chunk_reader_bench
	$(BUILD_DIR)/bench/pavonix_turn_bench
	cd bench/ui-render && npm run --silent bench

# Start-up time and idle memory of the desktop window (under Xvfb) and of browser mode.
bench-window: build
	bench/window_startup/run.sh $(BUILD_DIR)/pavonix

# Builds the fuzz targets with sanitizers in their own build directory and runs each for
# FUZZ_SECONDS (FUZZ_TARGETS="utf8_decoder ..." picks some), starting from tests/fuzz/corpus.
fuzz: setup
	@cmake -S . -B $(FUZZ_BUILD_DIR) -DPAVONIX_FUZZ=ON -DBUILD_TESTING=OFF $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(FUZZ_BUILD_DIR) -j $(JOBS) --target pavonix_fuzz
	@tests/fuzz/run.sh $(FUZZ_BUILD_DIR) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

format:
	clang-format -i $$(git ls-files '*.cpp' '*.hpp')
	cd ui && npm run --silent format

clean:
	rm -rf $(BUILD_DIR)
