# shellcheck shell=bash
# A private sound server for scripts (sourced, not run), like the one the sound tests use
# (tests/support/SoundServer.h): its own runtime folder and session bus, PipeWire with WirePlumber
# and its pulse server, and a null sink qvr_speakers made the default output, whose monitor is
# "what the desktop plays".
#
#   start_sound
#
# exports XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS and PULSE_SERVER for the programs run after
# it and sets SOUND_DIR (its folder, with the logs NAME.log). The ids of what it started go to the
# caller's `pids` array (each leads a process group of its own) and to SOUND_PIDS; stop_sound ends
# those and removes SOUND_DIR, for an EXIT trap.

SOUND_PIDS=()

sound_spawn() {
  local name=$1
  shift
  setsid "$@" >"$SOUND_DIR/$name.log" 2>&1 &
  SOUND_PIDS+=($!)
  pids+=($!)
}

start_sound() {
  SOUND_DIR=$(mktemp -d)
  chmod 700 "$SOUND_DIR"
  export XDG_RUNTIME_DIR=$SOUND_DIR
  export PULSE_SERVER=unix:$SOUND_DIR/pulse/native
  local address _
  address=$(dbus-daemon --session --fork --nopidfile --print-address=1 \
    --address="unix:path=$SOUND_DIR/bus" --print-pid=3 3>"$SOUND_DIR/bus.pid" | head -n 1)
  SOUND_PIDS+=("$(cat "$SOUND_DIR/bus.pid")")
  export DBUS_SESSION_BUS_ADDRESS=$address
  sound_spawn pipewire pipewire
  sound_spawn wireplumber wireplumber
  sound_spawn pipewire-pulse pipewire-pulse
  for _ in $(seq 200); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
  pactl load-module module-null-sink sink_name=qvr_speakers rate=48000 channels=2 >/dev/null
  pactl set-default-sink qvr_speakers
  for _ in $(seq 100); do
    pactl info 2>/dev/null | grep -q 'Default Sink: qvr_speakers' && return 0
    sleep 0.1
  done
  echo "start_sound: the sound server did not come up; see $SOUND_DIR" >&2
  return 1
}

stop_sound() {
  local p
  for p in "${SOUND_PIDS[@]}"; do kill -- "-$p" 2>/dev/null || kill "$p" 2>/dev/null || true; done
  SOUND_PIDS=()
  [ -n "${SOUND_DIR:-}" ] && rm -rf "$SOUND_DIR"
  SOUND_DIR=
}
