#!/usr/bin/env bash
# Serves a folder of download fixtures on http://127.0.0.1:18080/ (the local
# fixture URLs of download manifests) until Ctrl-C:
#   tools/serve-download-fixtures.sh [folder (default: .)] [build folder (default: build)]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
folder="${1:-.}"
build="${2:-$root/build}"
server="$build/shell/qm_serve_fixtures"
if [[ ! -x "$server" ]]; then
  cmake --build "$build" --target qm_serve_fixtures
fi
exec "$server" "$(cd "$folder" && pwd)" 18080
