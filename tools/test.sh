#!/usr/bin/env bash
# Builds everything (tests, benchmarks, fuzzers) and runs the whole test suite, then
# the suite again on the portable POSIX build, then each fuzz target for a short while,
# then the threaded areas' suites under ASan+UBSan and under TSan.
# Assumes tools/setup.sh has run.
# The Windows leg (on unless APP_WINDOWS_LEG=0) cross-builds the Windows package and its
# unit tests and runs the windows-labelled tests under Wine with the rest of the suite.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
# The Windows build (tools/package_windows.sh: libraries from the cache, server.exe,
# text-toolkit.exe, the unit tests for Wine, the zip) runs beside the Linux build, each
# with half the cores; its output goes to build-win/package.log, shown when it fails.
windows_build=""
windows_pid=""
if [ "${APP_WINDOWS_LEG:-1}" = 1 ]; then
  echo "== build (Windows, beside the Linux build: tools/package_windows.sh)"
  mkdir -p build-win
  APP_WINDOWS_UNIT_TESTS=1 JOBS=$(((jobs + 1) / 2)) bash tools/package_windows.sh build-win \
    >build-win/package.log 2>&1 &
  windows_pid=$!
  windows_build=$PWD/build-win
  jobs_linux=$(((jobs + 1) / 2))
else
  jobs_linux=$jobs
fi
echo "== build (tests and benchmarks)"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DAPP_BUILD_TESTS=ON -DAPP_BUILD_BENCHMARKS=ON \
  -DAPP_TEST_WINDOWS_BUILD=
cmake --build build -j"$jobs_linux"
if [ -n "$windows_pid" ]; then
  if ! wait "$windows_pid"; then
    tail -60 build-win/package.log >&2
    echo "== the Windows build failed (build-win/package.log)" >&2
    exit 1
  fi
  tail -1 build-win/package.log
  # The windows-labelled tests need the finished Windows build (its unit-test areas).
  cmake -S . -B build -DAPP_TEST_WINDOWS_BUILD="$windows_build" >/dev/null
fi
echo "== test"
ctest --test-dir build --output-on-failure -j"$jobs" --timeout 600
# The code other POSIX systems (macOS) run: every Linux-only call replaced by its portable
# fallback (-DAPP_PORTABLE_POSIX=ON), built without benchmarks, the whole suite run on it
# (the source checks labelled guard are the same tree and are not repeated).
echo "== build (portable POSIX fallbacks)"
cmake -S . -B build-portable -DCMAKE_BUILD_TYPE=Release -DAPP_BUILD_TESTS=ON \
  -DAPP_BUILD_BENCHMARKS=OFF -DAPP_PORTABLE_POSIX=ON
cmake --build build-portable -j"$jobs"
echo "== test (portable POSIX fallbacks)"
ctest --test-dir build-portable --output-on-failure -j"$jobs" --timeout 600 -LE guard
# The sanitizer legs (tools/sanitize.sh): the threaded areas' suites under ASan+UBSan and
# under TSan. Their builds run in the background while the fuzz targets run one at a time
# on one core each, then their tests run. APP_SANITIZER_LEGS=0 leaves them out.
sanitize_build=""
if [ "${APP_SANITIZER_LEGS:-1}" = 1 ]; then
  echo "== sanitizers: build in the background (log in build/sanitize.log)"
  bash tools/sanitize.sh build > build/sanitize.log 2>&1 &
  sanitize_build=$!
fi
if [ -x tools/fuzz.sh ]; then
  echo "== fuzz (tools/fuzz.sh)"
  FUZZ_SECONDS="${FUZZ_SECONDS:-20}" tools/fuzz.sh
fi
if [ -n "$sanitize_build" ]; then
  wait "$sanitize_build" || { cat build/sanitize.log >&2; exit 1; }
  bash tools/sanitize.sh test
fi
echo "== all passed: build, tests, sanitizers and fuzzing"
