# shellcheck shell=bash
# A private headless Wayland desktop for scripts (sourced, not run).
#
#   start_sway WIDTH HEIGHT [OUTPUTS]
#
# starts sway with OUTPUTS (default 1) headless outputs of WIDTH x HEIGHT side by side, each with a
# background colour of its own, and a foot terminal of moving text on the first one; returns once
# the terminal is on the screen. It exports WAYLAND_DISPLAY, XDG_RUNTIME_DIR and SWAYSOCK for the
# programs run after it, unsets DISPLAY (they must not fall back on an X server), and sets SWAY_PID
# and SWAY_DIR (its folder: configuration, runtime folder, sway.log).
#
# Clean-up is the caller's: the ids of sway and the terminal are added to the caller's `pids`
# array (created when missing) and to SWAY_PIDS; each leads a process group of its own, so
# `kill -- -PID` ends it with its children, as scripts/bench's cleanup does. stop_sway ends those
# of SWAY_PIDS and removes SWAY_DIR, for an EXIT trap.

# The colours of the outputs' backgrounds, one per output in order.
sway_backgrounds=("#336699" "#6b8e23" "#8b4513" "#483d8b")
SWAY_PIDS=()

start_sway() {
  local width=$1 height=$2 outputs=${3:-1}
  declare -p pids >/dev/null 2>&1 || pids=()
  SWAY_DIR=$(mktemp -d "${TMPDIR:-/tmp}/qvr-sway-XXXXXX")
  local run=$SWAY_DIR/run config=$SWAY_DIR/config
  mkdir "$run" "$SWAY_DIR/home"
  # Sway refuses to run as root: root runs it as nobody, whose runtime folder must be its own
  # with mode 0700 and whose configuration must be readable.
  local as=()
  if [ "$(id -u)" = 0 ]; then
    as=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
    chmod 755 "$SWAY_DIR"
    chown nobody:nogroup "$run" "$SWAY_DIR/home"
  fi
  chmod 700 "$run"

  # Outputs placed explicitly side by side; the terminal floats on the first output, over part of
  # the background, and redraws a few times a second.
  {
    echo "xwayland disable"
    local k
    for ((k = 0; k < outputs; k++)); do
      echo "output HEADLESS-$((k + 1)) mode ${width}x${height} pos $((k * width)) 0" \
        "bg ${sway_backgrounds[k % ${#sway_backgrounds[@]}]} solid_color"
    done
    echo "default_border normal 2"
    echo "for_window [app_id=\"foot\"] floating enable, resize set $((width * 3 / 5)) $((height * 3 / 5)), move position $((width / 16)) $((height / 10))"
  } >"$config"
  chmod 644 "$config"

  # Its own session, so that one kill of the group ends sway and swaybg; a clean environment, so
  # that nothing of an outer desktop leaks in.
  setsid "${as[@]}" env -i PATH=/usr/bin:/bin HOME="$SWAY_DIR/home" XDG_RUNTIME_DIR="$run" \
    WLR_BACKENDS=headless WLR_RENDERER=pixman WLR_LIBINPUT_NO_DEVICES=1 \
    WLR_HEADLESS_OUTPUTS="$outputs" sway -c "$config" >"$SWAY_DIR/sway.log" 2>&1 &
  local starter=$!

  # Sway's IPC socket is named sway-ipc.UID.PID.sock: its process id, whether or not setsid had to
  # fork; the Wayland socket is the first free wayland-N.
  local ipc="" socket="" s _
  SWAY_PID=""
  for _ in $(seq 200); do
    for s in "$run"/sway-ipc.*.sock; do [ -S "$s" ] && ipc=$s; done
    for s in "$run"/wayland-*; do [ -S "$s" ] && socket=${s##*/}; done
    if [ -n "$ipc" ] && [ -n "$socket" ]; then
      SWAY_PID=${ipc%.sock}
      SWAY_PID=${SWAY_PID##*.}
      break
    fi
    # The starter ends at once only when setsid forked (status 0); otherwise it is sway.
    if [ -n "$starter" ] && ! kill -0 "$starter" 2>/dev/null; then
      wait "$starter" || break
      starter=""
    fi
    sleep 0.1
  done
  if [ -z "$SWAY_PID" ] || ! kill -0 "$SWAY_PID" 2>/dev/null; then
    echo "start_sway: sway did not start; the end of $SWAY_DIR/sway.log:" >&2
    tail -n 15 "$SWAY_DIR/sway.log" >&2
    return 1
  fi
  SWAY_PIDS+=("$SWAY_PID")
  pids+=("$SWAY_PID")
  unset DISPLAY WAYLAND_SOCKET
  export WAYLAND_DISPLAY=$socket XDG_RUNTIME_DIR=$run SWAYSOCK=$ipc
  for _ in $(seq 100); do swaymsg -t get_outputs >/dev/null 2>&1 && break; sleep 0.1; done

  # The terminal runs as the caller (root may connect to nobody's compositor) and scrolls a
  # listing a line at a time under the clock; its chatter about fonts and buffers is not the
  # caller's.
  # shellcheck disable=SC2016 # the loop is the terminal's shell's
  setsid foot -o font=monospace:size=10 sh -c 'i=0; while :; do i=$((i + 1))
    ls -la /usr/bin | tail -n +$((i % 500 + 2)) | head -n 24; date +%T.%N; sleep 0.2; done' \
    >/dev/null 2>&1 &
  SWAY_PIDS+=("$!")
  pids+=("$!")
  for _ in $(seq 100); do
    swaymsg -t get_tree 2>/dev/null | grep -q '"app_id": "foot"' && return 0
    sleep 0.1
  done
  echo "start_sway: the terminal did not show up" >&2
  return 1
}

# Ends what start_sway started and removes its folder.
stop_sway() {
  local p
  for p in "${SWAY_PIDS[@]}"; do kill -- "-$p" 2>/dev/null || kill "$p" 2>/dev/null || true; done
  SWAY_PIDS=()
  if [ -n "${SWAY_DIR:-}" ]; then rm -rf "$SWAY_DIR" || true; fi
}
