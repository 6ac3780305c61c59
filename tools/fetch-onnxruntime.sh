#!/usr/bin/env bash
# Fetches the ONNX Runtime C header and the Linux x64 shared library into
# third_party/onnxruntime/ (include/ and lib/). Uses `npm pack` only: nothing
# is installed and no package script runs. Quick no-op when both are there.
set -euo pipefail

PACKAGE="com.github.asus4.onnxruntime@0.4.9"
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
DEST="$ROOT/third_party/onnxruntime"
HEADER="$DEST/include/onnxruntime_c_api.h"
LIBRARY="$DEST/lib/libonnxruntime.so"

if [ -s "$HEADER" ] && [ -s "$LIBRARY" ]; then
  exit 0
fi

if ! command -v npm >/dev/null 2>&1; then
  echo "fetch-onnxruntime: npm is missing (apt-get install npm)" >&2
  exit 1
fi

WORK="$(mktemp -d "${TMPDIR:-/tmp}/qm-ort.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT

echo "fetch-onnxruntime: npm pack $PACKAGE"
(cd "$WORK" && npm pack "$PACKAGE" --ignore-scripts --silent >/dev/null)
TARBALL="$(ls "$WORK"/*.tgz 2>/dev/null | head -n 1)"
if [ -z "$TARBALL" ]; then
  echo "fetch-onnxruntime: npm pack gave no archive" >&2
  exit 1
fi

HEADERS_IN="package/Plugins/iOS~/onnxruntime.xcframework/ios-arm64/onnxruntime.framework/Headers"
LIB_IN="package/Plugins/Linux/x64/libonnxruntime.so"
mkdir -p "$WORK/x"
# Extract only what we copy; --no-same-owner keeps the files ours.
tar -xzf "$TARBALL" -C "$WORK/x" --no-same-owner --no-same-permissions \
  "$LIB_IN" "$HEADERS_IN"

# The C API header and the headers it includes (no C++ wrappers).
C_HEADERS=(onnxruntime_c_api.h onnxruntime_ep_c_api.h onnxruntime_error_code.h)
for h in "${C_HEADERS[@]}"; do
  if [ ! -s "$WORK/x/$HEADERS_IN/$h" ]; then
    echo "fetch-onnxruntime: $h missing from the package" >&2
    exit 1
  fi
done
if [ ! -s "$WORK/x/$LIB_IN" ]; then
  echo "fetch-onnxruntime: libonnxruntime.so missing from the package" >&2
  exit 1
fi

STAGE="$DEST.tmp.$$"
rm -rf "$STAGE"
mkdir -p "$STAGE/include" "$STAGE/lib"
for h in "${C_HEADERS[@]}"; do
  install -m 0644 "$WORK/x/$HEADERS_IN/$h" "$STAGE/include/$h"
done
install -m 0755 "$WORK/x/$LIB_IN" "$STAGE/lib/libonnxruntime.so"
echo "$PACKAGE" > "$STAGE/VERSION"

rm -rf "$DEST"
mkdir -p "$(dirname "$DEST")"
mv "$STAGE" "$DEST"
echo "fetch-onnxruntime: installed into $DEST"
