#!/usr/bin/env bash
# A private PulseAudio for tests.
#
#   test-sound-server.sh start [DIR]   start a daemon whose files live in DIR
#                                      (a new temporary folder when omitted) and
#                                      print the environment that points at it
#   test-sound-server.sh stop DIR      stop the daemon started in DIR
#   test-sound-server.sh env DIR       print that environment again
#   test-sound-server.sh run DIR CMD [ARG...]
#                                      run CMD (pactl, parec, ...) as a client
#                                      of that daemon; it replaces the script,
#                                      so its process id is the caller's child
#
# The daemon serves a private socket (DIR/native, anonymous access) with two
# null sinks, "speaker" and "mic-feed", and a remapped mono source
# "test_microphone" (description "Test Microphone") over the mic-feed monitor.
# It has its own HOME, XDG_RUNTIME_DIR and PULSE_RUNTIME_PATH under DIR, exits
# by itself 30 s after its last client left, and stop ends only this daemon.
# start returns once the sinks run at low latency (about 2 s after launch).
set -euo pipefail

cmd="${1:-}"
dir="${2:-${QM_TEST_SOUND_SERVER_DIR:-}}"

print_env() {
  echo "export QM_TEST_SOUND_SERVER_DIR='$1'"
  echo "export PULSE_SERVER='unix:$1/native'"
  echo "export PULSE_RUNTIME_PATH='$1/runtime'"
}

is_our_daemon() {
  local pid="$1" d="$2"
  [[ -r "/proc/$pid/cmdline" ]] || return 1
  local line
  line="$(tr '\0' ' ' < "/proc/$pid/cmdline")"
  [[ "$line" == *pulseaudio* && "$line" == *"$d/test.pa"* ]]
}

case "$cmd" in
  start)
    if [[ -z "$dir" ]]; then
      dir="$(mktemp -d "${TMPDIR:-/tmp}/qm-sound-server-XXXXXX")"
    fi
    mkdir -p "$dir/runtime" "$dir/home" "$dir/xdg"
    chmod 700 "$dir" "$dir/runtime" "$dir/home" "$dir/xdg"
    if [[ -f "$dir/pid" ]] && is_our_daemon "$(cat "$dir/pid")" "$dir"; then
      print_env "$dir"
      exit 0
    fi
    cat > "$dir/test.pa" <<EOF
load-module module-native-protocol-unix socket=$dir/native auth-anonymous=1
load-module module-null-sink sink_name=speaker rate=48000 channels=2 format=float32le sink_properties=device.description=speaker
load-module module-null-sink sink_name=mic-feed rate=48000 channels=2 format=float32le sink_properties=device.description=mic-feed
load-module module-remap-source source_name=test_microphone master=mic-feed.monitor channels=1 format=float32le source_properties=device.description="Test\ Microphone"
set-default-sink speaker
set-default-source test_microphone
EOF
    rm -f "$dir/native"
    (
      cd "$dir"
      # Root may run a per-user daemon here; no D-Bus, no real-time scheduling.
      exec env HOME="$dir/home" XDG_RUNTIME_DIR="$dir/xdg" PULSE_RUNTIME_PATH="$dir/runtime" \
        pulseaudio -n -F "$dir/test.pa" --daemonize=no --exit-idle-time=30 \
        --log-target="file:$dir/pulse.log" --realtime=no --high-priority=no \
        --use-pid-file=no --system=false --disallow-exit=no
    ) > "$dir/pulse.out" 2>&1 < /dev/null &
    echo $! > "$dir/pid"
    for _ in $(seq 1 300); do
      if [[ -S "$dir/native" ]] && PULSE_SERVER="unix:$dir/native" pactl info > /dev/null 2>&1; then
        # An idle null sink renders 2 s blocks and only follows a new
        # client's latency once its current block ends. One 5 ms recorder on
        # each sink's monitor keeps the sinks at low latency; the first 2 s
        # block still has to pass once.
        : > "$dir/keepers"
        for sink in speaker mic-feed; do
          # Bounded: a test that dies without stop must not keep the daemon
          # from its idle exit for long.
          PULSE_SERVER="unix:$dir/native" timeout 600 parecord --raw --latency-msec=5 --device="$sink.monitor" \
            > /dev/null 2>&1 < /dev/null &
          echo $! >> "$dir/keepers"
        done
        sleep 2.1
        print_env "$dir"
        exit 0
      fi
      # Gone, not merely still between fork and exec (its command line is
      # the shell's until then).
      if ! kill -0 "$(cat "$dir/pid")" 2> /dev/null; then break; fi
      sleep 0.05
    done
    echo "test-sound-server: the daemon did not start (see $dir/pulse.log)" >&2
    pid="$(cat "$dir/pid")"
    if is_our_daemon "$pid" "$dir"; then kill -9 "$pid"; fi
    rm -f "$dir/pid"
    exit 1
    ;;
  stop)
    [[ -n "$dir" && -f "$dir/pid" ]] || { echo "test-sound-server: no daemon recorded in '$dir'" >&2; exit 1; }
    pid="$(cat "$dir/pid")"
    if is_our_daemon "$pid" "$dir"; then
      kill "$pid"
      for _ in $(seq 1 100); do
        is_our_daemon "$pid" "$dir" || break
        sleep 0.05
      done
      if is_our_daemon "$pid" "$dir"; then kill -9 "$pid"; fi
    fi
    if [[ -f "$dir/keepers" ]]; then
      while read -r k; do
        if [[ -r "/proc/$k/cmdline" ]] && tr '\0' ' ' < "/proc/$k/cmdline" | grep -q '^timeout 600 parecord '; then
          kill "$k" 2> /dev/null || true
        fi
      done < "$dir/keepers"
    fi
    rm -f "$dir/pid" "$dir/native" "$dir/keepers"
    ;;
  env)
    [[ -n "$dir" ]] || { echo "usage: $0 env DIR" >&2; exit 2; }
    print_env "$dir"
    ;;
  run)
    [[ -n "$dir" && $# -ge 3 ]] || { echo "usage: $0 run DIR CMD [ARG...]" >&2; exit 2; }
    shift 2
    exec env PULSE_SERVER="unix:$dir/native" PULSE_RUNTIME_PATH="$dir/runtime" HOME="$dir/home" "$@"
    ;;
  *)
    echo "usage: $0 start [DIR] | stop DIR | env DIR | run DIR CMD [ARG...]" >&2
    exit 2
    ;;
esac
