#!/usr/bin/env bash
# Sets up the machine, builds everything under AddressSanitizer and
# UndefinedBehaviorSanitizer and runs every test; then builds the tests
# that run threads (those labelled "concurrency") under ThreadSanitizer and
# runs them.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
source scripts/ccache_env.sh
JOBS=$(nproc 2>/dev/null || echo 2)

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQK_SANITIZE=ON -DQK_BUILD_BENCH=OFF \
  "${QK_LAUNCHER[@]}"
cmake --build build-asan -j "$JOBS"
ctest --test-dir build-asan --output-on-failure -j "$JOBS"

# ThreadSanitizer maps its shadow memory at fixed addresses; kernels that
# randomise mmap with more bits than it expects make it fail at start.
# Find what runs here: as is, without address randomisation, or (as root)
# with the randomisation lowered to the older default.
tsan_prefix() {
  local probe=build-tsan/tsan_probe
  mkdir -p build-tsan
  echo 'int main() { return 0; }' | c++ -fsanitize=thread -x c++ - -o "$probe"
  if "$probe" >/dev/null 2>&1; then return 0; fi
  if setarch "$(uname -m)" -R "$probe" >/dev/null 2>&1; then
    echo "setarch $(uname -m) -R"
    return 0
  fi
  if [ "$(id -u)" -eq 0 ] && sysctl -qw vm.mmap_rnd_bits=28 && "$probe" >/dev/null 2>&1; then
    echo "ThreadSanitizer: lowered vm.mmap_rnd_bits to 28" >&2
    return 0
  fi
  echo "ThreadSanitizer does not start on this kernel: lower vm.mmap_rnd_bits (sysctl -w vm.mmap_rnd_bits=28)" >&2
  return 1
}
TSAN_RUN=$(tsan_prefix)
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1}"
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQK_TSAN=ON -DQK_BUILD_BENCH=OFF \
  "${QK_LAUNCHER[@]}"
# tsan_tests: every program labelled "concurrency" (cmake/qorvak.cmake).
# The test lists are read by running the test programs, so the build runs
# under the same prefix as the tests. The labelled test
# concurrency_programs_built fails when one of them was not built.
$TSAN_RUN cmake --build build-tsan -j "$JOBS" --target tsan_tests
$TSAN_RUN ctest --test-dir build-tsan -L concurrency --output-on-failure -j "$JOBS"
