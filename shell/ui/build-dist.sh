#!/usr/bin/env bash
# The page build, run by CMake from this folder:
#   build-dist.sh ci STAMP            npm ci when package-lock.json changed
#   build-dist.sh build OUTDIR CONFIG npm run build into OUTDIR
# node_modules/ is shared by every build folder, so both steps hold one lock,
# and `ci` reinstalls only when the lock file differs from the installed one.
set -euo pipefail
cd "$(dirname "$0")"
exec 9> node_modules.lock
flock 9
case "$1" in
  ci)
    want="$(sha256sum package-lock.json | cut -d' ' -f1)"
    have="$(cat node_modules/.qm-lock-sha256 2>/dev/null || true)"
    if [ "$want" != "$have" ]; then
      npm ci --no-audit --no-fund
      echo "$want" > node_modules/.qm-lock-sha256
    fi
    touch "$2"
    ;;
  build)
    QM_UI_OUT_DIR="$2" QM_APP_CONFIG="$3" npm run build --silent
    ;;
  *)
    echo "usage: $0 ci STAMP | build OUTDIR CONFIG" >&2
    exit 2
    ;;
esac
