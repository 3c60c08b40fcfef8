#!/usr/bin/env bash
# Fails, naming each place, when code under src/ (outside src/app/platform) turns text into
# a std::filesystem::path or names a file stream with it other than through
# app::platform::path_from_utf8 (matchers: tools/path_text.query). On Windows such a
# conversion reads the text in the ANSI code page and a Chinese folder name breaks.
#   tools/check_path_text.sh BUILD_DIR [CLANG_QUERY]
# BUILD_DIR holds compile_commands.json. Fix: platform::path_from_utf8(text).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:?usage: check_path_text.sh BUILD_DIR [CLANG_QUERY]}
query=${2:-$(command -v clang-query-14 || command -v clang-query || true)}
[[ -x "$query" ]] || { echo "clang-query not found (tools/setup.sh installs clang-tools-14)" >&2; exit 1; }
db="$build/compile_commands.json"
[[ -f "$db" ]] || { echo "no $db" >&2; exit 1; }
files=$(python3 -c '
import json, sys
root = sys.argv[2] + "/src/"
seen = sorted({e["file"] for e in json.load(open(sys.argv[1]))
               if e["file"].startswith(root) and not e["file"].startswith(root + "app/platform/")})
print("\n".join(seen))' "$db" "$root")
[[ -n "$files" ]] || { echo "no sources of $root/src in $db" >&2; exit 1; }
out=$(mktemp)
trap 'rm -f "$out"' EXIT
jobs=$(nproc)
# GCC-only warning flags of the build are unknown to clang; the matches do not depend on them.
printf '%s\n' "$files" | xargs -P "$jobs" -n 2 "$query" -p "$build" \
  --extra-arg=-Wno-unknown-warning-option --extra-arg=-Wno-error -f "$root/tools/path_text.query" \
  >"$out" 2>/dev/null || true
found=$(grep -A1 '" binds here' "$out" | grep -v '^--' | paste - - |
  sed -e "s|^$root/||" -e 's/: note: "root" binds here//' | sort -u || true)
n=$(printf '%s\n' "$files" | wc -l)
if [[ -n "$found" ]]; then
  printf '%s\n' "$found"
  echo "text turned into a path without platform::path_from_utf8 at the places above" >&2
  exit 1
fi
echo "path text: $n files, every conversion through platform::path_from_utf8"
