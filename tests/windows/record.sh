#!/usr/bin/env bash
# qvr-record.exe under Wine records a busy screen; FFmpeg decodes the file frame for frame. The
# finish goes through a work file of its own beside the recording: a symbolic link planted at
# temp.avi in the current folder is neither replaced nor followed, and nothing is left behind.
source "$(dirname "$0")/common.sh"

start xterm -geometry 100x40+0+0 -e bash -c 'while :; do ls -l /usr/bin; done'
sleep 1
cd "$work"
echo precious >victim
ln -s victim temp.avi

win "$QVR_RECORD" --frames 20 --interval 100 rec.avi
info=$(win "$QVR_AVI" info rec.avi)
frames=$(sed -n 's/^frames: *\([0-9]*\).*/\1/p' <<<"$info")
((frames == 20)) || fail "${frames:-no} frames of 20: $info"

# At the file's rate: a frame the recorder was too late for is a repeat of the picture before,
# which FFmpeg's fps filter gives at its time.
warnings=$(ffmpeg -v warning -i rec.avi -vf fps=10 -f framemd5 "$work/frames.md5" 2>&1)
[[ -z $warnings ]] || fail "FFmpeg warns: $warnings"
decoded=$(grep -vc '^#' frames.md5)
((decoded == frames)) || fail "FFmpeg decoded $decoded frames of $frames"
distinct=$(grep -v '^#' frames.md5 | awk -F, '{print $6}' | sort -u | wc -l)
((distinct > 1)) || fail "every frame is the same picture"

[[ -L temp.avi ]] || fail "the link at temp.avi was replaced"
[[ $(cat victim) == precious ]] || fail "the file behind the link at temp.avi was written"
left=$(find . -maxdepth 1 -name '.rec.avi*')
[[ -z $left ]] || fail "the finish left its work file: $left"
echo "record: $frames frames, $distinct distinct pictures, all decoded by FFmpeg; temp.avi untouched"
