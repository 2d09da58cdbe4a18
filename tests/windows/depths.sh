#!/usr/bin/env bash
# On 16-bit and 8-bit X screens a GDI grab under Wine holds what the X server shows, as far as
# the colour mode keeps it: the same 5-6-5 channel bits at 16 bits, the same colours through the
# screen's palette at 8 bits except where Wine's system palette keeps the static colours of
# Windows in place of the X colormap's cells (a few percent of this picture). Each depth has an Xvfb of its own, and Wine a prefix of its own
# (QVR_DEPTHS_PREFIX), since Wine's desktop stays on the display it started on.
source "$(dirname "$0")/common.sh"
: "${QVR_DEPTHS_PREFIX:?}"
export WINEPREFIX=$QVR_DEPTHS_PREFIX

convert -size 320x200 gradient:red-blue -swirl 120 "$work/picture.png"
# Red and blue cut to 5 bits and green to 6, for the 16-bit comparison.
to565() { convert "$1" -depth 8 -channel R,B -evaluate and 248 -channel G -evaluate and 252 \
  +channel rgb:"$2"; }

for depth in 16 8; do
  Xvfb -displayfd 3 -screen 0 640x480x$depth -nolisten tcp 3>"$work/display" 2>/dev/null &
  server=$!
  background+=($server)
  for _ in $(seq 100); do
    [[ -s $work/display ]] && break
    sleep 0.1
  done
  export DISPLAY=:$(cat "$work/display")
  wineserver -k 2>/dev/null || true
  xsetroot -solid '#336699'
  display -geometry +50+60 "$work/picture.png" &
  viewer=$!
  for _ in $(seq 100); do
    xwininfo -root -tree | grep -q picture.png && break
    sleep 0.1
  done
  sleep 0.5

  colors=$([[ $depth == 8 ]] && echo 256 || echo 0)
  win "$QVR_GRAB" --colors $colors "$(winepath -w "$work/gdi$depth.bmp")"
  xwd -root -silent >"$work/screen$depth.xwd"
  if [[ $depth == 16 ]]; then
    to565 "$work/gdi$depth.bmp" "$work/gdi.rgb"
    to565 "$work/screen$depth.xwd" "$work/screen.rgb"
    cmp -s "$work/gdi.rgb" "$work/screen.rgb" || fail "at 16 bits the grab differs from the screen"
  else
    differing=$(compare -metric AE "$work/gdi$depth.bmp" "$work/screen$depth.xwd" null: 2>&1) || true
    ((differing < 640 * 480 / 10)) || fail "at 8 bits $differing pixels differ from the screen"
  fi
  kill "$viewer"
  wineserver -k 2>/dev/null || true
  kill "$server"
  rm -f "$work/display"
done
echo "depths: 16-bit and 8-bit grabs hold what the X server shows"
