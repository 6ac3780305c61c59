#!/usr/bin/env bash
# Installs what the build and the tests need. Quick no-op when all is there.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake pkg-config ninja-build git
  # engine protocol
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler libc-ares-dev zlib1g-dev
  # libraries
  nlohmann-json3-dev libfftw3-dev libsoxr-dev libeigen3-dev libmp3lame-dev
  libswresample-dev libavutil-dev libpulse-dev libsndfile1-dev libmpg123-dev
  libcurl4-openssl-dev libssl-dev libsecret-1-dev libzip-dev zipcmp zipmerge ziptool
  libspdlog-dev libpcre2-dev libasio-dev libbrotli-dev libcpp-httplib-dev
  libwebrtc-audio-processing-dev libtgowt-dev libabsl-dev libspeexdsp-dev
  # the desktop shell's log: spdlog's fmt, GLib's log writer
  libfmt-dev libglib2.0-dev
  # full Unicode case mapping in the shell's name keys
  libicu-dev
  # real-time scheduling of the mixer thread through RealtimeKit
  libdbus-1-dev
  # window titles of a recording process (loaded at run time)
  libxcb1-dev
  librubberband-dev libsoundtouch-dev python3-pythran
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  pulseaudio pulseaudio-utils sox libsox-fmt-all lame espeak-ng ffmpeg
  dbus dbus-x11 gnome-keyring libsecret-tools python3-onnx python3-numpy
  # a private X display for the window-title tests
  xvfb
  # the desktop shell's window and its front end: GTK 3 + WebKitGTK 4.1, the
  # page build (Node.js), the window tests under Xvfb (xauth, xdotool, xprop
  # from x11-utils), screenshots (imagemagick), page tests in chromium, fonts
  libgtk-3-dev libwebkit2gtk-4.1-dev nodejs xauth xdotool x11-utils imagemagick chromium
  fonts-noto-core fonts-noto-cjk
  # the global shortcuts' key grabs (Xlib, XKB)
  libx11-dev
  # CPU load for the repeated test runs under load
  stress-ng
  # recorded speech for the pitch tests: game voice packs (several speakers)
  # and telephone prompts (one speaker, 8 kHz WAV)
  hedgewars-data asterisk-core-sounds-en-wav
)

# npm fetches the few npm packages; use the machine's own when it has one.
if ! command -v npm > /dev/null 2>&1; then
  PACKAGES+=(npm)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Components that come from the npm registry rather than Debian.
HERE="$(cd "$(dirname "$0")" && pwd)"
if [ -x "$HERE/fetch-onnxruntime.sh" ]; then
  "$HERE/fetch-onnxruntime.sh"
fi
