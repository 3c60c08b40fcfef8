#!/usr/bin/env bash
# The sanitizer legs of tools/test.sh: the suites of the threaded areas (bridge, http,
# generation jobs, batch edit, template runner) under ASan+UBSan in build-asan/ and under
# TSan in build-tsan/, each folder with only those suites and the programs they start.
#   tools/sanitize.sh build   both folders, built at once (half the cores each)
#   tools/sanitize.sh test    their ctest passes, one after the other
#   tools/sanitize.sh         both
# SANITIZE_JOBS sets the build jobs of each folder. Assumes tools/setup.sh has run.
# Suppressions (each with its reason) are in tools/sanitizers/.
set -euo pipefail
cd "$(dirname "$0")/.."
step="${1:-all}"
jobs=$(nproc)
half="${SANITIZE_JOBS:-$(( (jobs + 1) / 2 ))}"
sanitizer_areas="bridge;http;generation;batch_edit;psd_template"
sanitizer_targets=(test_bridge test_http test_generation test_batch_edit test_psd_template)
# -O1 and line tables only: a third of the compile time of -O2 -g, stacks still name lines.
common_flags="-O1 -g1 -fno-omit-frame-pointer"
sanitizer_leg() {  # sanitizer_leg <folder> <compiler flags>
  mkdir -p "$1"
  cmake -S . -B "$1" -DCMAKE_BUILD_TYPE=Sanitize -DAPP_BUILD_TESTS=ON \
    -DAPP_BUILD_BENCHMARKS=OFF -DAPP_STATIC_DEPS=OFF -DAPP_WARNINGS_AS_ERRORS=OFF \
    -DAPP_TEST_AREAS="$sanitizer_areas" -DCMAKE_C_FLAGS="$2" -DCMAKE_CXX_FLAGS="$2" \
    > "$1/configure.log" 2>&1 &&
    cmake --build "$1" -j"$half" --target "${sanitizer_targets[@]}" > "$1/build.log" 2>&1 ||
    { tail -50 "$1/build.log" >&2; echo "build of $1 failed" >&2; return 1; }
}
if [ "$step" = build ] || [ "$step" = all ]; then
  echo "== sanitizers: build (ASan+UBSan in build-asan, TSan in build-tsan)"
  sanitizer_leg build-asan \
    "$common_flags -fsanitize=address,undefined -fno-sanitize-recover=undefined" &
  asan_build=$!
  sanitizer_leg build-tsan "$common_flags -fsanitize=thread" &
  tsan_build=$!
  legs_built=0
  wait "$asan_build" || legs_built=1
  wait "$tsan_build" || legs_built=1
  [ "$legs_built" -eq 0 ]
fi
# Each ctest pass retries a failed test once (the suites hold process tests with real
# waits, which a loaded machine can stretch past their guards) and fails anyway when any
# run, a retried one too, printed a sanitizer report.
sanitizer_tests() {  # sanitizer_tests <folder> <ctest runner prefix...>
  local folder=$1 log="$1/sanitizer-tests.log" status=0
  shift
  "$@" ctest --test-dir "$folder" --output-on-failure -j"$jobs" --timeout 600 \
    --repeat until-pass:2 2>&1 | tee "$log" || status=1
  if grep -qE "^(==[0-9]+==ERROR: (Address|Leak)Sanitizer|WARNING: ThreadSanitizer|SUMMARY: UndefinedBehaviorSanitizer)|: runtime error: " "$log"; then
    echo "sanitizer reports in $folder (see $log)" >&2
    status=1
  fi
  return "$status"
}
if [ "$step" = test ] || [ "$step" = all ]; then
  supp="$PWD/tools/sanitizers"
  echo "== sanitizers: test (ASan+UBSan)"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
    LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0" \
    UBSAN_OPTIONS=print_stacktrace=1 sanitizer_tests build-asan env
  echo "== sanitizers: test (TSan)"
  # Without address randomisation TSan's shadow memory always fits, whatever the kernel's
  # mmap randomisation; a report fails the test at once.
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    sanitizer_tests build-tsan setarch "$(uname -m)" -R
  echo "== sanitizers passed"
fi
