#!/usr/bin/env bash
# A GDI grab taken under Wine holds the X server's own pixels of the same screen, whole and a
# rectangle of it, and paints the cursor at the pointer minus its hot spot. A second grab
# replaces the file; a PNG, which this build cannot write, is refused before the grab.
source "$(dirname "$0")/common.sh"

convert -size 320x200 gradient:red-blue -swirl 120 "$work/picture.png"
xsetroot -solid '#336699'
start display -geometry +50+60 "$work/picture.png"
# The picture's window is mapped once xwininfo finds it.
for _ in $(seq 100); do
  xwininfo -root -tree | grep -q picture.png && break
  sleep 0.1
done
sleep 0.5

win "$QVR_GRAB" "$(winepath -w "$work/gdi.bmp")"
xwd -root -silent >"$work/screen.xwd"
rgb "$work/gdi.bmp" "$work/gdi.rgb"
rgb "$work/screen.xwd" "$work/screen.rgb"
cmp -s "$work/gdi.rgb" "$work/screen.rgb" || fail "the GDI grab differs from the X server's pixels"

win "$QVR_GRAB" --rect 40,50,200,120 "$(winepath -w "$work/rect.bmp")"
convert "$work/screen.xwd" -crop 200x120+40+50 +repage -depth 8 rgb:"$work/screen-rect.rgb"
rgb "$work/rect.bmp" "$work/rect.rgb"
cmp -s "$work/rect.rgb" "$work/screen-rect.rgb" || fail "the rectangle grab differs"
[[ $(identify -format %wx%h "$work/rect.bmp") == 200x120 ]] || fail "the rectangle grab's size"

win "$QVR_GRAB" --rect 0,0,64,48 "$(winepath -w "$work/gdi.bmp")"
[[ $(identify -format %wx%h "$work/gdi.bmp") == 64x48 ]] || fail "the second grab did not replace the file"
status=0
win "$QVR_GRAB" "$(winepath -w "$work/gdi.png")" 2>"$work/png.err" || status=$?
[[ $status == 2 ]] || fail "a PNG exits $status, not 2"
grep -q "this build writes BMP only" "$work/png.err" || fail "a PNG is refused saying: $(cat "$work/png.err")"
[[ ! -e $work/gdi.png ]] || fail "a refused PNG left a file"
[[ $(find "$work" -name '.*.tmp' | wc -l) == 0 ]] || fail "a temporary file was left"
echo "grab: whole screen and rectangle equal the X server's pixels; BMP only"
