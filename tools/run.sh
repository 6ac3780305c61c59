#!/usr/bin/env bash
# Starts the main program from a build tree (default: build/).
set -euo pipefail
BUILD="${1:-build}"
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
ENGINE="$ROOT/$BUILD/bin/core/runtime/QuillmereEngine"
if [ -x "$ROOT/$BUILD/bin/quillmere_desk" ]; then
  exec "$ROOT/$BUILD/bin/quillmere_desk"
elif [ -x "$ENGINE" ] && [ -x "$ROOT/$BUILD/bin/qm-engine-launcher" ]; then
  exec "$ROOT/$BUILD/bin/qm-engine-launcher" "$ENGINE"
else
  echo "quillmere: nothing to run yet: the engine is not built in this tree." >&2
  exit 1
fi
