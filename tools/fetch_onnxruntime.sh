#!/usr/bin/env bash
# Fetches ONNX Runtime's CPU library from the npm package onnxruntime-node into
# third_party/onnxruntime/ (git-ignored): libonnxruntime.so.1 for the Linux build and
# onnxruntime.dll for the Windows one. The tarball and each library are checked against
# fixed digests; libraries with the right digests are kept.
set -euo pipefail
cd "$(dirname "$0")/.."

VERSION=1.30.0
TGZ_SHA1=8d4c4a75f31088ec846f08cccb62f3272a7bf44a
DIR=third_party/onnxruntime
# <file in third_party/onnxruntime> <path in the package> <SHA-256>
LIBS=(
  "libonnxruntime.so.1 package/bin/napi-v6/linux/x64/libonnxruntime.so.1 ffb75a925ba05e47b235bb66e3e3911714a80b328a9c9425539feb204aa32a23"
  "onnxruntime.dll package/bin/napi-v6/win32/x64/onnxruntime.dll 508c362f5673483dd3a086379c392795b2e42d10d5e6f3f90ebd7ac21c97af67"
)

. tools/npm_files.sh
npm_files onnxruntime-node "$VERSION" "$TGZ_SHA1" "$DIR" "${LIBS[@]}"
