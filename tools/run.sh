#!/usr/bin/env bash
# Starts the main program from a build tree (default: build/): the desktop
# shell, which starts its engine when the page asks. Without a display the
# engine runs in the foreground through the launcher (main mutex, launch
# environment, Ctrl-C stops it).
set -euo pipefail
BUILD="${1:-build}"
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
DESK="$ROOT/$BUILD/bin/quillmere_desk"
ENGINE="$ROOT/$BUILD/bin/core/runtime/QuillmereEngine"
LAUNCHER="$ROOT/$BUILD/bin/qm-engine-launcher"
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -x "$DESK" ]; then
  exec "$DESK"
fi
if [ -x "$ENGINE" ] && [ -x "$LAUNCHER" ]; then
  if [ -x "$DESK" ]; then
    echo "quillmere: no display (DISPLAY and WAYLAND_DISPLAY are unset): running the engine in the foreground." >&2
  fi
  exec "$LAUNCHER" "$ENGINE"
fi
echo "quillmere: nothing to run: neither a display for the shell nor the engine and its launcher in $BUILD." >&2
exit 1
