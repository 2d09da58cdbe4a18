#!/usr/bin/env bash
# The GDI display reads the cursor of the window under the pointer at its full size with its hot
# spot: a 48 x 48 black square with its hot spot at (20, 30), shown by the probe's own window.
# Under Wine another process cannot read that cursor, and qvr-grab.exe --cursor then paints none
# rather than fail.
source "$(dirname "$0")/common.sh"
: "${QVR_CURSOR_PROBE:?}"

"$QVR_WINE_RUN" "$QVR_CURSOR_PROBE" 60 >"$work/probe.out" &
background+=($!)
for _ in $(seq 200); do
  grep -q shown "$work/probe.out" && break
  sleep 0.1
done
grep -q shown "$work/probe.out" || fail "the probe's window did not show"
xdotool mousemove 250 250
expected="cursor 48x48 hot 20,30 pointer 250,250 opaque-black 2304"
for _ in $(seq 100); do
  grep -q "^$expected" "$work/probe.out" && break
  sleep 0.1
done
grep -q "^$expected" "$work/probe.out" || fail "the probe read: $(tail -n 1 "$work/probe.out")"

win "$QVR_GRAB" "$(winepath -w "$work/plain.bmp")"
win "$QVR_GRAB" --cursor "$(winepath -w "$work/cursor.bmp")"
rgb "$work/plain.bmp" "$work/plain.rgb"
rgb "$work/cursor.bmp" "$work/cursor.rgb"
cmp -s "$work/plain.rgb" "$work/cursor.rgb" || fail "qvr-grab.exe painted a cursor it cannot read"
echo "cursor: 48 x 48 with its hot spot read in the window's process; none painted from another"
