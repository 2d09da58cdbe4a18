#!/usr/bin/env bash
# A recording whose Wine process is killed with SIGKILL is mended by qvr-avi repair, and FFmpeg
# then decodes every frame it recovered.
source "$(dirname "$0")/common.sh"

start xterm -geometry 100x40+0+0 -e bash -c 'while :; do ls -l /usr/bin; done'
cd "$work"
# The wrapper and Wine exec the loader, so this is the process that runs qvr-record.exe.
"$QVR_WINE_RUN" "$QVR_RECORD" --seconds 60 --interval 100 rec.avi 2>/dev/null &
recorder=$!
# Killed once the file holds ten frames (the reader finds them in a file being written).
for _ in $(seq 120); do
  frames=$(win "$QVR_AVI" info rec.avi 2>/dev/null | sed -n 's/^frames: *\([0-9]*\).*/\1/p') || true
  ((${frames:-0} >= 10)) && break
  sleep 0.5
done
kill -9 "$recorder"
wait "$recorder" || true

report=$(win "$QVR_AVI" repair rec.avi)
recovered=$(sed -n 's/^recovered \([0-9]*\) frames.*/\1/p' <<<"$report")
((recovered >= 10)) || fail "recovered ${recovered:-no} frames: $report"
warnings=$(ffmpeg -v warning -i rec.avi -f framemd5 "$work/frames.md5" 2>&1)
[[ -z $warnings ]] || fail "FFmpeg warns about the mended file: $warnings"
decoded=$(grep -vc '^#' frames.md5)
((decoded == recovered)) || fail "FFmpeg decoded $decoded frames of $recovered"
echo "crash: $recovered frames recovered after SIGKILL, all decoded by FFmpeg"
