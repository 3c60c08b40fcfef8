#!/usr/bin/env bash
# Builds every libFuzzer target with clang-14 (address and undefined-behaviour
# sanitizers) in build-fuzz/ and runs each for FUZZ_SECONDS (default 20) seconds,
# starting from the seeds in tests/fuzz/corpus/<name>/. Fails on the first crash.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${FUZZ_SECONDS:-20}"
jobs="${FUZZ_JOBS:-2}"
mkdir -p build-fuzz
flags="-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=undefined -g -O1"
CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DAPP_BUILD_TESTS=OFF -DAPP_BUILD_BENCHMARKS=OFF -DAPP_BUILD_FUZZERS=ON \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" > /dev/null
# One line per target while building (the compiler's output goes to a log per target,
# shown when that build fails).
mapfile -t names < <(cmake --build build-fuzz --target help |
  sed -n 's/^\.\.\. \(fuzz_[A-Za-z0-9_]*\).*/\1/p' | sort -u)
if [ ${#names[@]} -eq 0 ]; then
  cmake --build build-fuzz --target fuzzers -j"$jobs"
fi
n=0
for t in "${names[@]}"; do
  n=$((n + 1))
  echo "== build $t ($n/${#names[@]})"
  cmake --build build-fuzz --target "$t" -j"$jobs" > "build-fuzz/$t.build.log" 2>&1 ||
    { tail -50 "build-fuzz/$t.build.log" >&2; echo "build of $t failed" >&2; exit 1; }
done
shopt -s nullglob
targets=(build-fuzz/fuzz/fuzz_*)
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz targets built" >&2
  exit 1
fi
n=0
for target in "${targets[@]}"; do
  n=$((n + 1))
  name="$(basename "$target")"
  name="${name#fuzz_}"
  corpus="build-fuzz/corpus/$name"
  mkdir -p "$corpus"
  seeds=()
  [ -d "tests/fuzz/corpus/$name" ] && seeds=("tests/fuzz/corpus/$name")
  echo "== fuzz $name for ${seconds}s ($n/${#targets[@]})"
  "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="build-fuzz/$name-" "$corpus" "${seeds[@]}" 2> "build-fuzz/$name.log" ||
    { tail -50 "build-fuzz/$name.log" >&2; echo "fuzz $name failed" >&2; exit 1; }
  grep -E "^(stat::number_of_executed_units|Done)" "build-fuzz/$name.log" || true
done
