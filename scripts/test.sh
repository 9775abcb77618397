#!/usr/bin/env bash
# Builds Korvel and runs every test: once in an optimised build and once under
# AddressSanitizer and UndefinedBehaviorSanitizer; then the tests of work spread
# over threads (label "parallel") once more under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs=$(nproc)
# Rebuilds of an unchanged tree (another clone of it included) come from the compiler cache.
if command -v ccache >/dev/null 2>&1; then
  export CMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER:-ccache}
  export CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER:-ccache}
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
fi
run_build() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure
}

run_build build/release
if [ "${KORVEL_SKIP_SANITIZERS:-0}" != "1" ]; then
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    run_build build/sanitize -DKORVEL_SANITIZE=ON -DKORVEL_BUILD_BENCHMARKS=OFF
  # Only the parallel tests are built and run here (the time is printed).
  tsan_start=$SECONDS
  cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEL_TSAN=ON -DKORVEL_BUILD_BENCHMARKS=OFF >/dev/null
  cmake --build build/tsan -j "$jobs" --target korvel-parallel-tests
  ctest --test-dir build/tsan -j "$jobs" -L parallel --output-on-failure
  echo "ThreadSanitizer part: $((SECONDS - tsan_start)) s"
fi
