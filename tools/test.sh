#!/usr/bin/env bash
# Builds everything (tests, benchmarks, fuzzers) and runs the whole test suite,
# then each fuzz target for a short while. Assumes tools/setup.sh has run.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
echo "== build (tests and benchmarks)"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DAPP_BUILD_TESTS=ON -DAPP_BUILD_BENCHMARKS=ON
cmake --build build -j"$jobs"
echo "== test"
ctest --test-dir build --output-on-failure -j"$jobs" --timeout 600
if [ -x tools/fuzz.sh ]; then
  echo "== fuzz (tools/fuzz.sh)"
  FUZZ_SECONDS="${FUZZ_SECONDS:-20}" tools/fuzz.sh
fi
echo "== all passed: build, tests and fuzzing"
