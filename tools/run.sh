#!/usr/bin/env bash
# Starts the main program from a build tree (default: build/).
set -euo pipefail
BUILD="${1:-build}"
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
ENGINE="$ROOT/$BUILD/bin/core/runtime/QuillmereEngine"
# The desktop shell's program only opens its log so far; until it starts the
# engine itself, the launcher does what it will (main mutex, environment).
if [ -x "$ENGINE" ] && [ -x "$ROOT/$BUILD/bin/qm-engine-launcher" ]; then
  exec "$ROOT/$BUILD/bin/qm-engine-launcher" "$ENGINE"
else
  echo "quillmere: nothing to run yet: the engine is not built in this tree." >&2
  exit 1
fi
