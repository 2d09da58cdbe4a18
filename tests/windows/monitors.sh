#!/usr/bin/env bash
# On a desktop of two monitors whose primary one is on the right, so that the other lies left of
# Windows' screen at negative places, the programs under Wine list both monitors, and grab and
# record the other one and a rectangle across both with the X server's own pixels there.
# Wine takes monitors from Xinerama, which Xvfb gives for RandR 1.5 monitors once Wine is told
# not to use RandR's outputs (one on Xvfb): the test has an X server and a Wine prefix of its own.
source "$(dirname "$0")/common.sh"

# LEFT is 800x480 at 0,0 on the X screen; RIGHT, the primary, 480x360 at 800,0. Windows puts
# the primary at 0,0, so X's x is Windows' x + 800.
readonly shift_x=800
fd=$(mktemp)
start Xvfb -displayfd 3 -screen 0 1280x480x24 -nolisten tcp -noreset 3>"$fd"
for _ in $(seq 100); do [ -s "$fd" ] && break; sleep 0.1; done
export DISPLAY=":$(cat "$fd")"
rm -f "$fd"
xrandr --setmonitor LEFT 800/211x480/127+0+0 screen >/dev/null
xrandr --setmonitor '*RIGHT' 480/127x360/95+800+0 none >/dev/null

export WINEPREFIX=$work/prefix WINEDEBUG=-all
# This prefix's Wine ends before the prefix and the X server go.
trap 'wineserver -k 2>/dev/null; wineserver -w; cleanup' EXIT
wineboot -i >/dev/null 2>&1
win reg add 'HKCU\Software\Wine\X11 Driver' /v UseXRandR /t REG_SZ /d N /f >/dev/null 2>&1
wineserver -w # Wine takes the setting when it starts anew
# From here the wineserver stays between our programs: one that quit when idle would drop a
# program starting in that moment ("Connection reset by peer").
wineserver -p

convert -size 480x300 gradient:red-blue -swirl 120 "$work/picture.png"
xsetroot -solid '#336699'
# The picture lies across the two monitors.
start display -geometry +600+80 "$work/picture.png" 2>/dev/null
for _ in $(seq 100); do
  xwininfo -root -tree | grep -q picture.png && break
  sleep 0.1
done
sleep 0.5
xwd -root -silent >"$work/screen.xwd"

list=$(win "$QVR_RECORD" --list-monitors | tr -d '\r')
want=$'1 \\\\.\\DISPLAY1 480x360+0+0 primary\n2 \\\\.\\DISPLAY2 800x480-800+0'
[[ $list == "$want" ]] || fail "the monitors listed: $list"

cd "$work"
# A rectangle across both monitors, from the X server's 500,60.
win "$QVR_GRAB" --rect $((500 - shift_x)),60,400,200 rect.bmp
convert screen.xwd -crop 400x200+500+60 +repage -depth 8 rgb:screen-rect.rgb
rgb rect.bmp rect.rgb
cmp -s rect.rgb screen-rect.rgb || fail "the grab across the monitors differs from the X server's"

# The monitor left of the primary, by its number; and the rectangle across both.
for source in "--monitor 2:800x480+0+0" "--rect $((500 - shift_x)),60,400,200:400x200+500+60"; do
  read -r -a args <<<"${source%%:*}"
  area=${source#*:}
  size=${area%%+*}
  win "$QVR_RECORD" "${args[@]}" --frames 3 --interval 50 --no-cursor -y rec.avi
  [[ $(ffprobe -v error -select_streams v -show_entries stream=width,height -of csv=s=x:p=0 \
    rec.avi) == "$size" ]] || fail "${args[*]}: the recording is not $size"
  warnings=$(ffmpeg -v warning -y -i rec.avi -f framemd5 frames.md5 2>&1)
  [[ -z $warnings ]] || fail "${args[*]}: FFmpeg warns: $warnings"
  (($(grep -vc '^#' frames.md5) == 3)) || fail "${args[*]}: FFmpeg decoded no 3 frames"
  ffmpeg -v error -y -i rec.avi -vf select='eq(n\,2)' -frames:v 1 last.png
  convert screen.xwd -crop "$area" +repage there.png
  # Microsoft Video 1 is lossy: the picture's own pixels give some 30 dB, another place or black
  # under 15.
  psnr=$(compare -metric PSNR last.png there.png null: 2>&1 || true)
  awk -v p="$psnr" 'BEGIN { exit !(p + 0 > 25) }' ||
    fail "${args[*]}: the recording is not the X server's $area (PSNR $psnr dB)"
  echo "monitors: ${args[*]} records the X server's $area (PSNR $psnr dB)"
done

refused=$(win "$QVR_RECORD" --rect -900,0,100,100 --frames 1 out.avi 2>&1 | tr -d '\r') &&
  fail "a rectangle off the desktop was recorded"
[[ $refused == *"is not wholly on the desktop (1280x480 at -800,0)"* ]] ||
  fail "the refusal of a rectangle off the desktop: $refused"
[[ ! -e out.avi ]] || fail "a refused rectangle left a file"
echo "monitors: both listed; the other monitor and a rectangle across both grabbed and recorded"
