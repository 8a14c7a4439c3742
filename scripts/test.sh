#!/usr/bin/env bash
# Sets up the machine, builds everything under AddressSanitizer and
# UndefinedBehaviorSanitizer and runs every test; then builds the tests
# that run threads (those labelled "concurrency") under ThreadSanitizer and
# runs them.
set -euo pipefail
cd "$(dirname "$0")/.."

# What the tests need that a machine may lack, checked before anything is
# built: run as root, the tests run programs of the build tree as nobody
# and daemon (and bin and sys), who must reach them, and give the group of
# scripts/setup.sh to some. Each lack stops the run at once in one line.
GROUP="${QORVAK_GROUP:-qorvak}"
lacks() {
  echo "scripts/test.sh: $*" >&2
  exit 1
}
# Whether account may enter folder, as itself with its own groups.
may_enter() {
  setpriv --reuid="$1" --regid="$(id -g "$1")" --init-groups -- test -x "$2" 2>/dev/null
}
# The first folder on the way to $1 (itself included) that nobody or
# daemon cannot enter, "account folder"; nothing when all can.
blocked_on_way() {
  local p="" part who parts
  IFS=/ read -ra parts <<<"$1"
  for part in "${parts[@]}"; do
    [ -n "$part" ] || continue
    p="$p/$part"
    for who in nobody daemon; do
      if ! may_enter "$who" "$p"; then
        echo "$who $p"
        return
      fi
    done
  done
}
check_machine() {
  [ "$(id -u)" -eq 0 ] || return 0
  local who missing=() blocked tmp
  for who in nobody daemon bin sys; do
    getent passwd "$who" >/dev/null || missing+=("$who")
  done
  [ ${#missing[@]} -eq 0 ] || lacks "no account ${missing[*]}: the tests act as nobody, daemon, bin and sys" \
    "(Debian's base accounts); make them (e.g. useradd --system --no-create-home ${missing[0]})"
  if (($(umask) & 8#005)); then
    lacks "umask $(umask) keeps other accounts out of the build trees the tests run as them: run with umask 022"
  fi
  blocked=$(blocked_on_way "$PWD")
  if [ -n "$blocked" ]; then
    lacks "${blocked%% *} cannot enter ${blocked#* } ($(stat -c '%A %U' "${blocked#* }")), on the way to" \
      "this clone whose programs the tests run as nobody and daemon: clone where other accounts can enter:" \
      "e.g. under /srv or /opt (README: where to clone), or chmod o+x ${blocked#* }"
  fi
  tmp=${TMPDIR:-/tmp}
  blocked=$(blocked_on_way "$tmp")
  if [ -n "$blocked" ]; then
    lacks "${blocked%% *} cannot enter ${blocked#* } ($(stat -c '%A %U' "${blocked#* }")), on the way to" \
      "the tests' state roots in $tmp (TMPDIR): set TMPDIR to a folder others can enter, or unset it for /tmp"
  fi
}
check_machine
bash scripts/setup.sh
# scripts/setup.sh makes the group when it is missing.
if [ "$(id -u)" -eq 0 ] && ! getent group "$GROUP" >/dev/null; then
  lacks "no group $GROUP after scripts/setup.sh: make it (groupadd --system $GROUP)"
fi
source scripts/ccache_env.sh
JOBS=$(nproc 2>/dev/null || echo 2)

# Each stage's wall time, printed at the end (also when a stage fails).
STAGES=()
stage_start=$SECONDS
stage() {
  local now=$SECONDS
  if [ -n "${stage_name:-}" ]; then STAGES+=("$(printf '%-28s %4dm %02ds' "$stage_name" $(((now - stage_start) / 60)) $(((now - stage_start) % 60)))"); fi
  stage_name=$1
  stage_start=$now
}
# The slowest tests of each tree, printed with the stage times.
SLOWEST=()
# The trees whose tests ran ("name=folder of the batches' reports"): every
# test they skipped is listed by name with its reason, last.
SKIP_REPORTS=()
report_stages() {
  stage ""
  local r
  for r in "${SLOWEST[@]}"; do
    python3 scripts/slowest_tests.py "${r%%:*}" "${r#*:}" 10 || true
  done
  echo "== stage times =="
  printf '%s\n' "${STAGES[@]}"
  printf '%-28s %4dm %02ds\n' "total" $((SECONDS / 60)) $((SECONDS % 60))
  if [ ${#SKIP_REPORTS[@]} -gt 0 ]; then
    echo "== skipped tests =="
    python3 scripts/skipped_tests.py "${SKIP_REPORTS[@]}" || true
  fi
}
# Run as root with the group, the tests that check the access rules
# between accounts (the sources in scripts/root_only_tests.txt) may not
# skip: they would pass without checking anything.
check_root_only_ran() {
  if [ "$(id -u)" -eq 0 ] && getent group "$GROUP" >/dev/null; then
    python3 scripts/skipped_tests.py --must-run scripts/root_only_tests.txt "$1"
  fi
}
trap report_stages EXIT

# The sanitizer trees are built without debug information (-O2 alone): it
# would double their compile and link time, and the sanitizers' reports
# name functions without it. They are built by clang, which compiles this
# code in about half gcc's time (the product's own -O2 build stays gcc's).
# A tree configured by another generator or compiler is made again.
SAN_CC=clang
SAN_CXX=clang++
configure() {
  local dir=$1
  shift
  if [ -f "$dir/CMakeCache.txt" ] && { ! grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja$' "$dir/CMakeCache.txt" ||
    ! grep -q "^CMAKE_CXX_COMPILER:.*=.*/$SAN_CXX\$" "$dir/CMakeCache.txt"; }; then
    rm -rf "$dir"
  fi
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQK_BUILD_BENCH=OFF \
    -DCMAKE_C_COMPILER="$SAN_CC" -DCMAKE_CXX_COMPILER="$SAN_CXX" "$@" "${QK_LAUNCHER[@]}"
}
# Leaks the sanitizer reports that are not ours (also while the build lists
# the tests by running the programs).
export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"

# ThreadSanitizer maps its shadow memory at fixed addresses; kernels that
# randomise mmap with more bits than it expects make it fail at start.
# Find what runs here: as is, without address randomisation, or (as root)
# with the randomisation lowered to the older default.
tsan_prefix() {
  local probe=build-tsan/tsan_probe
  mkdir -p build-tsan
  echo 'int main() { return 0; }' | "$SAN_CXX" -fsanitize=thread -x c++ - -o "$probe"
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
# Lowering vm.mmap_rnd_bits changes the whole machine: the value it had
# is set back when the run ends, also when it fails or is interrupted.
mmap_rnd_bits=$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || true)
restore_mmap_rnd_bits() {
  if [ -n "$mmap_rnd_bits" ] && [ "$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null)" != "$mmap_rnd_bits" ]; then
    sysctl -qw vm.mmap_rnd_bits="$mmap_rnd_bits" && echo "vm.mmap_rnd_bits set back to $mmap_rnd_bits" >&2
  fi
}
trap 'restore_mmap_rnd_bits; report_stages' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
TSAN_RUN=$(tsan_prefix)
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1} suppressions=$PWD/scripts/tsan.supp"

# The ThreadSanitizer tree builds beside the first stages at the lowest
# priority: it takes the processor only while the AddressSanitizer build
# and tests leave it idle (links, tests waiting on timers and children),
# which on a two-core machine hides most of its build.
# tsan_tests: every program labelled "concurrency" (cmake/qorvak.cmake).
# The test lists are read by running the test programs, so the build runs
# under the same prefix as the tests. The labelled test
# concurrency_programs_built fails when one of them was not built.
tsan_log=build-tsan/background_build.log
configure build-tsan -DQK_TSAN=ON >/dev/null
# The build log goes to a file: a build error is shown when the tree is
# waited for.
# Its own process group (job control on for the start), so that a failed
# first stage stops the whole build (ninja and its compilers) and not only
# cmake. Not its own session: the scheduler shares the processor fairly
# between sessions whatever their priority.
set -m
nice -n 19 $TSAN_RUN cmake --build build-tsan -j "$JOBS" --target tsan_tests >"$tsan_log" 2>&1 &
tsan_build=$!
set +m
stop_tsan_build() {
  if kill -0 "$tsan_build" 2>/dev/null; then
    kill -- "-$tsan_build" 2>/dev/null || true
    wait "$tsan_build" 2>/dev/null || true
  fi
}
trap 'stop_tsan_build; restore_mmap_rnd_bits; report_stages' EXIT

# CTest starts the longest tests first once it knows their times; a fresh
# tree takes them from the times kept in scripts/test_times (each run then
# keeps its own), so no long scene is left to run alone at the end.
seed_test_times() {
  local dest=$1/Testing/Temporary/CTestCostData.txt
  if [ ! -f "$dest" ]; then
    mkdir -p "$(dirname "$dest")"
    cp "scripts/test_times/$2.txt" "$dest"
  fi
}

stage "asan build"
configure build-asan -DQK_SANITIZE=ON
cmake --build build-asan -j "$JOBS"
stage "asan tests"
SLOWEST+=("build-asan/test_report.xml:AddressSanitizer tree")
seed_test_times build-asan asan
rm -rf build-asan/test_results
SKIP_REPORTS+=("asan=build-asan/test_results")
ctest --test-dir build-asan --output-on-failure -j "$JOBS" -LE realtime --output-junit test_report.xml
check_root_only_ran "asan=build-asan/test_results"

stage "tsan build (rest)"
if ! wait "$tsan_build"; then
  cat "$tsan_log"
  echo "the ThreadSanitizer build failed" >&2
  exit 1
fi
tail -n 1 "$tsan_log"
stage "tsan tests"
SLOWEST+=("build-tsan/test_report.xml:ThreadSanitizer tree")
seed_test_times build-tsan tsan
rm -rf build-tsan/test_results
SKIP_REPORTS+=("tsan=build-tsan/test_results")
$TSAN_RUN ctest --test-dir build-tsan -L concurrency --output-on-failure -j "$JOBS" --output-junit test_report.xml
check_root_only_ran "tsan=build-tsan/test_results"
