#!/usr/bin/env bash
# Fetches libonnxruntime.so.1 (CPU) from the npm package onnxruntime-node into
# third_party/onnxruntime/ (git-ignored). The tarball and the library are checked
# against fixed digests; an existing library with the right digest is kept.
set -euo pipefail
cd "$(dirname "$0")/.."

VERSION=1.30.0
TGZ_SHA1=8d4c4a75f31088ec846f08cccb62f3272a7bf44a
LIB_SHA256=ffb75a925ba05e47b235bb66e3e3911714a80b328a9c9425539feb204aa32a23
DIR=third_party/onnxruntime
LIB=$DIR/libonnxruntime.so.1

if [ -f "$LIB" ] && echo "$LIB_SHA256  $LIB" | sha256sum -c --status; then
  exit 0
fi
mkdir -p "$DIR"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
(cd "$tmp" && npm pack "onnxruntime-node@$VERSION" --silent >/dev/null)
echo "$TGZ_SHA1  $tmp/onnxruntime-node-$VERSION.tgz" | sha1sum -c --status
tar -xzf "$tmp/onnxruntime-node-$VERSION.tgz" -C "$tmp" package/bin/napi-v6/linux/x64/libonnxruntime.so.1
echo "$LIB_SHA256  $tmp/package/bin/napi-v6/linux/x64/libonnxruntime.so.1" | sha256sum -c --status
mv "$tmp/package/bin/napi-v6/linux/x64/libonnxruntime.so.1" "$LIB.new"
mv "$LIB.new" "$LIB"
echo "onnxruntime $VERSION -> $LIB"
