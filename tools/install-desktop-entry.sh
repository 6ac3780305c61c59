#!/usr/bin/env bash
# Installs, for the current user, the desktop entry that makes
# quillmere_desk the handler of quillmere: links (x-scheme-handler/quillmere)
# and registers it as the default handler of that scheme. Run by hand, never
# by the tests.
#
#   tools/install-desktop-entry.sh [path to quillmere_desk]   (default: build/bin/quillmere_desk)
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
DESK="$(realpath "${1:-$ROOT/build/bin/quillmere_desk}")"
if [ ! -x "$DESK" ]; then
  echo "install-desktop-entry: $DESK is not an executable" >&2
  exit 1
fi
APPS="${XDG_DATA_HOME:-$HOME/.local/share}/applications"
ENTRY="$APPS/com.orvena.quillmere.desktop"
ICON="$ROOT/shell/icons/quillmere-icon.png"
mkdir -p "$APPS"
# Exec quotes the path; %u is the one link, which a running copy takes over
# the single-instance socket. Characters that would need escaping inside the
# quotes are refused rather than escaped.
case "$DESK" in
  *[\"\`\$\\]*) echo "install-desktop-entry: the path holds a quote, backquote, dollar or backslash: $DESK" >&2; exit 1 ;;
esac
cat > "$ENTRY" <<ENTRY
[Desktop Entry]
Type=Application
Name=Quillmere
Comment=Quillmere desktop voice changer
Exec="$DESK" %u
Icon=$ICON
Terminal=false
Categories=AudioVideo;Audio;
MimeType=x-scheme-handler/quillmere;
StartupNotify=true
ENTRY
if command -v update-desktop-database > /dev/null 2>&1; then
  update-desktop-database "$APPS" || true
fi
if command -v xdg-mime > /dev/null 2>&1; then
  xdg-mime default com.orvena.quillmere.desktop x-scheme-handler/quillmere
else
  echo "install-desktop-entry: xdg-mime not found; $ENTRY is installed but not made the default handler" >&2
fi
echo "install-desktop-entry: $ENTRY"
