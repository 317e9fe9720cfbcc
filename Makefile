# Thin wrapper over CMake. `make run` and `make test` set up a fresh machine first.
BUILD      ?= build
ASAN_BUILD ?= build-asan
JOBS       ?= $(shell nproc)
CMAKE_GEN  := -G Ninja -DCMAKE_CXX_COMPILER_LAUNCHER=ccache
export CCACHE_BASEDIR ?= $(CURDIR)
export CCACHE_NOHASHDIR ?= 1

.PHONY: deps configure build run test test-asan test-tsan bench fmt clean

deps:
	@scripts/install-deps

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo

configure: $(BUILD)/build.ninja

build: deps configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	@scripts/run

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 300
	@scripts/replay-fuzz-corpus $(BUILD)

# Every test once more under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: deps
	cmake -S . -B $(ASAN_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Asan -DQN_BUILD_BENCH=OFF
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS) --timeout 600
	@scripts/replay-fuzz-corpus $(ASAN_BUILD)

# The link's writer, the credit windows, the settings state and the screen
# sessions under ThreadSanitizer (the units whose state is shared between threads).
TSAN_BUILD ?= build-tsan
TSAN_TESTS := agent_link_writer_test agent_link_cork_test agent_link_address_test agent_link_dial_itest \
              agent_link_writer_itest agent_flow_window_test agent_flow_write_queue_test \
              agent_flow_body_grant_test agent_flow_tcp_test agent_settings_state_test agent_tunnels_lanes_itest \
              agent_screen_parts_test agent_screen_sessions_itest
test-tsan: deps
	cmake -S . -B $(TSAN_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Tsan -DQN_BUILD_BENCH=OFF -DQN_BUILD_FUZZ=OFF
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target $(TSAN_TESTS)
	@set -e; for t in $(TSAN_TESTS); do \
	  TSAN_OPTIONS=suppressions=$(CURDIR)/client/agent/tests/tsan.supp $(TSAN_BUILD)/client/agent/$$t --gtest_brief=1; done

bench: build
	@for b in $(BUILD)/bench/bench_*; do echo "== $$b"; $$b; done

fmt:
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
