# Thin wrapper over CMake, CTest and npm. `make run` and `make test` work from a fresh clone.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
CTEST_ARGS ?=
SHELL := /bin/bash
FUZZ_BUILD_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?=

.PHONY: all setup configure build run test test-asan test-tsan package bench bench-serve bench-window fuzz format clean

all: build

setup:
	@scripts/bootstrap

configure: setup
	@cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# Only the program and its window module, and none of make's chatter (directory changes,
# progress lines); compiler errors and warnings come on standard error and still show.
BUILD_QUIETLY = set -o pipefail; cmake --build $(BUILD_DIR) -j $(JOBS) --target pavonix pavonix-window \
  | { grep --line-buffered -Ev '^(\[ *[0-9]+%\] |g?make\[[0-9]+\]: (Entering|Leaving) directory)' || true; }

# The window when a display is there, else browser mode on loopback.
run: configure
	@$(BUILD_QUIETLY)
	@if [ -n "$$DISPLAY$$WAYLAND_DISPLAY" ]; then \
	  exec $(BUILD_DIR)/pavonix $(ARGS); \
	else \
	  echo "No display: starting browser mode (open the address below in a browser)."; \
	  exec $(BUILD_DIR)/pavonix serve $(ARGS); \
	fi

# Every suite, then the GoogleTest suites again under AddressSanitizer and UBSan (about 13
# minutes more from a clean tree on two cores).
test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)
	@$(MAKE) --no-print-directory test-asan

# The GoogleTest suites built with sanitizers (CMakePresets.json: build-asan, build-tsan).
# CTEST_ARGS narrows the run, for example CTEST_ARGS="-L core" for the fast tests only.
test-asan test-tsan: test-%: setup
	@cmake --preset $* $(CMAKE_FLAGS) >/dev/null
	@cmake --build --preset $* -j $(JOBS)
	ctest --preset $* -j $(JOBS) $(CTEST_ARGS)

# A Debian package of the program, its window module and its desktop entry and icon.
package: configure
	@$(BUILD_QUIETLY)
	@cd $(BUILD_DIR) && cpack -G DEB

# Streams one answer to Pavonix, the OpenAI Node SDK and curl in one run and compares them,
# then the whole `pavonix invoke chat_send` process with a whole Node process on the SDK, then
# times the reading of single chunks, turns, stopping turns, finding conversations in a large
# history, MCP calls and the page's rendering.
bench: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target pavonix_stream_bench pavonix_chunk_reader_bench pavonix_turn_bench pavonix_invoke_bench pavonix_cancel_bench pavonix_approval_bench pavonix_conversation_bench pavonix_mcp_bench pavonix_skill_folders_bench
	$(BUILD_DIR)/bench/pavonix_stream_bench --node-script bench/stream_sdk.mjs
	$(BUILD_DIR)/bench/pavonix_invoke_bench --node-script bench/stream_sdk.mjs
	$(BUILD_DIR)/bench/pavonix_chunk_reader_bench
	$(BUILD_DIR)/bench/pavonix_turn_bench
	$(BUILD_DIR)/bench/pavonix_cancel_bench
	$(BUILD_DIR)/bench/pavonix_approval_bench
	$(BUILD_DIR)/bench/pavonix_conversation_bench
	$(BUILD_DIR)/bench/pavonix_skill_folders_bench
	$(BUILD_DIR)/bench/pavonix_mcp_bench --node-script bench/mcp_sdk_client.mjs
	cd bench/ui-render && npm run --silent bench

# Browser mode under connection load: command latency with idle connections, slow request
# heads and event streams open, and resident memory after a 100 MB request body. Pass
# ARGS="--program OTHER/pavonix" to measure another build.
bench-serve: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target pavonix_serve_bench
	$(BUILD_DIR)/bench/pavonix_serve_bench $(ARGS)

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
	rm -rf $(BUILD_DIR) build-asan build-tsan $(FUZZ_BUILD_DIR)
