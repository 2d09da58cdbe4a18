# shellcheck shell=bash
# A private desktop portal for scripts (sourced, not run): the same one the portal tests use
# (tests/support/Portal.h).
#
#   start_portal WIDTH HEIGHT TESTCARD_SOURCE
#
# starts a session bus of its own, PipeWire and WirePlumber, the test card of WIDTH x HEIGHT
# published as a PipeWire video source by TESTCARD_SOURCE (the tests' testcard-source program),
# the fake screen-cast backend (tests/support/fake-screencast-portal.py, which hands that source out as a monitor at (0, 0)
# without asking) and xdg-desktop-portal; returns once the portal answers for ScreenCast. It
# exports DBUS_SESSION_BUS_ADDRESS, XDG_RUNTIME_DIR, XDG_STATE_HOME, XDG_DATA_HOME,
# XDG_CONFIG_HOME, XDG_CURRENT_DESKTOP and PIPEWIRE_RUNTIME_DIR for the programs run after it,
# unsets DISPLAY, WAYLAND_DISPLAY, WAYLAND_SOCKET and PIPEWIRE_REMOTE (they must not find another
# desktop), and sets PORTAL_DIR (its folder: the logs NAME.log, fake/ with the backend's log and
# answer file) and PORTAL_NODE (the source's PipeWire node).
#
# Clean-up is the caller's: the ids of what it started are added to the caller's `pids` array
# (created when missing) and to PORTAL_PIDS; each leads a process group of its own, so
# `kill -- -PID` ends it with its children, as scripts/bench's cleanup does. stop_portal ends those
# of PORTAL_PIDS and removes PORTAL_DIR, for an EXIT trap.

portal_fake="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/tests/support/fake-screencast-portal.py"
PORTAL_PIDS=()

# Starts NAME (the rest of the arguments) in a session of its own with the portal's environment,
# its output in PORTAL_DIR/NAME.log, and records its process id. The program writes its own id
# before it becomes the program, so the id is right whether or not setsid had to fork.
portal_spawn() {
  local name=$1 _
  shift
  # shellcheck disable=SC2016 # $$ and "$@" are the inner shell's
  setsid env -i PATH="$PATH" HOME="$HOME" "${portal_env[@]}" \
    XDG_DESKTOP_PORTAL_DIR="$PORTAL_DIR/portals" \
    bash -c 'echo $$ >"$0.pid"; exec "$@"' "$PORTAL_DIR/$name" "$@" >"$PORTAL_DIR/$name.log" 2>&1 &
  for _ in $(seq 100); do [ -s "$PORTAL_DIR/$name.pid" ] && break; sleep 0.02; done
  local pid
  pid=$(cat "$PORTAL_DIR/$name.pid" 2>/dev/null) || {
    echo "start_portal: $name did not start" >&2
    return 1
  }
  PORTAL_PIDS+=("$pid")
  pids+=("$pid")
}

# Waits up to 20 s until the command succeeds, while NAME runs; on failure says so with the end of
# NAME's log.
portal_wait() {
  local name=$1 what=$2 _
  shift 2
  local pid state="did not come up within 20 s"
  pid=$(cat "$PORTAL_DIR/$name.pid")
  for _ in $(seq 200); do
    "$@" >/dev/null 2>&1 && return 0
    if ! kill -0 "$pid" 2>/dev/null; then
      state="ended"
      break
    fi
    sleep 0.1
  done
  echo "start_portal: $name $state ($what); the end of $PORTAL_DIR/$name.log:" >&2
  tail -n 15 "$PORTAL_DIR/$name.log" >&2
  return 1
}

# WirePlumber is ready once it has made its metadata "default".
portal_has_metadata() {
  env "${portal_env[@]}" pw-cli ls Metadata | grep -q 'metadata.name = "default"'
}

# Prints the id of the source's node, failing while there is none. pw-cli lists each node as a
# line "id N, type PipeWire:Interface:Node/3" followed by its properties.
portal_find_node() {
  env "${portal_env[@]}" pw-cli ls Node | awk '
    $1 == "id" { id = $2; sub(",", "", id) }
    /node.name = "qvrtest-source-0"/ { print id; found = 1; exit }
    END { exit !found }'
}

start_portal() {
  local width=$1 height=$2 source=$3
  declare -p pids >/dev/null 2>&1 || pids=()
  PORTAL_DIR=$(mktemp -d "${TMPDIR:-/tmp}/qvr-portal-XXXXXX")
  local run=$PORTAL_DIR/run d
  for d in run state data config services portals fake; do mkdir -m 700 "$PORTAL_DIR/$d"; done
  portal_env=(DBUS_SESSION_BUS_ADDRESS="unix:path=$run/bus" XDG_RUNTIME_DIR="$run"
    XDG_STATE_HOME="$PORTAL_DIR/state" XDG_DATA_HOME="$PORTAL_DIR/data"
    XDG_CONFIG_HOME="$PORTAL_DIR/config" XDG_CURRENT_DESKTOP=qvrtest PIPEWIRE_RUNTIME_DIR="$run")

  # A bus that starts nothing on demand but the permission store; the frontend knows of no backend
  # but the fake.
  printf '[D-BUS Service]\nName=org.freedesktop.impl.portal.PermissionStore\nExec=/usr/libexec/xdg-permission-store\n' \
    >"$PORTAL_DIR/services/org.freedesktop.impl.portal.PermissionStore.service"
  cat >"$PORTAL_DIR/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$run/bus</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$PORTAL_DIR/services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
  printf '[portal]\nDBusName=org.freedesktop.impl.portal.desktop.qvrtest\nInterfaces=org.freedesktop.impl.portal.ScreenCast;\nUseIn=qvrtest\n' \
    >"$PORTAL_DIR/portals/qvrtest.portal"

  portal_spawn dbus dbus-daemon --config-file="$PORTAL_DIR/bus.conf" --nofork --nopidfile || return 1
  portal_wait dbus "its socket" test -S "$run/bus" || return 1
  portal_spawn pipewire pipewire || return 1
  portal_wait pipewire "its socket" test -S "$run/pipewire-0" || return 1
  portal_spawn wireplumber wireplumber || return 1
  portal_wait wireplumber "its metadata \"default\"" portal_has_metadata || return 1

  portal_spawn source-0 "$source" qvrtest-source-0 "$width" "$height" BGRx 0 || return 1
  portal_wait source-0 "its node" portal_find_node || return 1
  PORTAL_NODE=$(portal_find_node)

  echo "$PORTAL_NODE 0 0 $width $height" >"$PORTAL_DIR/fake/streams"
  echo ok >"$PORTAL_DIR/fake/answer"
  portal_spawn fake-portal /usr/bin/python3 "$portal_fake" --dir "$PORTAL_DIR/fake" || return 1
  portal_wait fake-portal "its bus name" test -e "$PORTAL_DIR/fake/ready" || return 1
  portal_spawn xdg-desktop-portal /usr/libexec/xdg-desktop-portal -r -v || return 1
  portal_wait xdg-desktop-portal "ScreenCast on the bus" \
    env "${portal_env[@]}" gdbus call --session --dest org.freedesktop.portal.Desktop \
    --object-path /org/freedesktop/portal/desktop \
    --method org.freedesktop.DBus.Properties.Get org.freedesktop.portal.ScreenCast version ||
    return 1

  unset DISPLAY WAYLAND_DISPLAY WAYLAND_SOCKET PIPEWIRE_REMOTE
  export "${portal_env[@]}"
}

# Ends what start_portal started and removes its folder.
stop_portal() {
  local p
  for p in "${PORTAL_PIDS[@]}"; do kill -- "-$p" 2>/dev/null || kill "$p" 2>/dev/null || true; done
  PORTAL_PIDS=()
  if [ -n "${PORTAL_DIR:-}" ]; then rm -rf "$PORTAL_DIR" || true; fi
}
