#!/usr/bin/env bash
# Cross-builds the back end for Windows into build-win/ (or the folder given): the
# libraries first (tools/build_windows_deps.sh, cached outside the clone), then
# server.exe, text-toolkit.exe and bench/baseline_ready.exe with the MinGW-w64 toolchain.
# The DLLs the back end opens (libcurl, libzip, onnxruntime) are copied beside them.
# APP_WINDOWS_UNIT_TESTS=1 also builds the unit tests that run under Wine (the areas of
# APP_WINDOWS_TEST_AREAS; tests/windows_leg.cmake runs them).
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-build-win}
jobs=${JOBS:-$(nproc)}
tests=(-DAPP_BUILD_TESTS=OFF)
if [ "${APP_WINDOWS_UNIT_TESTS:-0}" = 1 ]; then
  tests=(-DAPP_BUILD_TESTS=ON "-DAPP_TEST_AREAS=${APP_WINDOWS_TEST_AREAS:-platform;common;image;http}")
fi
deps=$(tools/build_windows_deps.sh | tail -1)
tools/fetch_onnxruntime.sh
# A tree configured for another prefix keeps that prefix's library paths in its cache
# (find_library): start it afresh.
if [ -f "$out/CMakeCache.txt" ] && ! grep -qx "APP_WINDOWS_DEPS:PATH=$deps" "$out/CMakeCache.txt"; then
  rm -f "$out/CMakeCache.txt"
fi
mkdir -p "$out"
cmake -S . -B "$out" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/x86_64-w64-mingw32.cmake \
  -DAPP_WINDOWS_DEPS="$deps" -DCMAKE_BUILD_TYPE=Release "${tests[@]}" \
  -DAPP_BUILD_BENCHMARKS=ON >"$out/configure.log" 2>&1 || { cat "$out/configure.log" >&2; exit 1; }
cmake --build "$out" -j"$jobs"
