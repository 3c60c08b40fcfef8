#!/usr/bin/env bash
# Builds everything (tests, benchmarks, fuzzers) and runs the whole test suite, then
# the suite again on the portable POSIX build, then each fuzz target for a short while.
# Assumes tools/setup.sh has run.
# APP_WINDOWS_LEG=1 adds the Windows build and its tests under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
# The Windows leg (APP_WINDOWS_LEG=1): cross-build and package server.exe and
# text-toolkit.exe (tools/package_windows.sh), then run the windows-labelled process tests
# against them under Wine with the rest of the suite.
windows_build=""
if [ "${APP_WINDOWS_LEG:-0}" = 1 ]; then
  echo "== build (Windows: tools/package_windows.sh)"
  bash tools/package_windows.sh build-win
  windows_build=$PWD/build-win
fi
echo "== build (tests and benchmarks)"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DAPP_BUILD_TESTS=ON -DAPP_BUILD_BENCHMARKS=ON \
  -DAPP_TEST_WINDOWS_BUILD="$windows_build"
cmake --build build -j"$jobs"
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
if [ -x tools/fuzz.sh ]; then
  echo "== fuzz (tools/fuzz.sh)"
  FUZZ_SECONDS="${FUZZ_SECONDS:-20}" tools/fuzz.sh
fi
echo "== all passed: build, tests and fuzzing"
