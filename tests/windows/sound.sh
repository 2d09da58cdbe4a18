#!/usr/bin/env bash
# qvr-record.exe under Wine records the microphone through WASAPI. Wine's sound driver speaks to a
# private PulseAudio whose default input is a fake microphone (the monitor of a null sink, remapped
# as a source) into which a tone plays; FFmpeg finds the tone again in the file's sound stream:
# 48 kHz stereo, at its frequency (within 1 %) and level (within 0.5 dB) in both channels.
# qvr-record --list-audio lists the fake microphone's endpoint, and a default input.
source "$(dirname "$0")/common.sh"
: "${QVR_SOUND_PROBE:?}"

hz=1000 dB=-12

# The server, with only what its configuration loads; as the user nobody when we are root, since
# PulseAudio refuses root.
server=$work/pulse
mkdir -p "$server/runtime" "$server/home"
chmod 755 "$work" "$server"
as=()
if ((EUID == 0)); then
  chown -R nobody: "$server/runtime" "$server/home"
  as=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
fi
socket=$server/runtime/native
cat >"$server/server.pa" <<EOF
load-module module-native-protocol-unix auth-anonymous=1 socket=$socket
load-module module-null-sink sink_name=qvr_speakers rate=48000 channels=2 norewinds=1
load-module module-null-sink sink_name=qvr_mic_feed rate=48000 channels=2 norewinds=1
load-module module-remap-source master=qvr_mic_feed.monitor source_name=qvr_mic source_properties=device.description=qvr-fake-microphone
set-default-sink qvr_speakers
set-default-source qvr_mic
EOF
chmod 644 "$server/server.pa"
start "${as[@]}" env -i PATH="$PATH" HOME="$server/home" XDG_RUNTIME_DIR="$server/runtime" \
  XDG_CONFIG_HOME="$server/home/config" XDG_STATE_HOME="$server/home/state" \
  pulseaudio --daemonize=no --exit-idle-time=-1 -n -F "$server/server.pa" --use-pid-file=no \
  --system=no --disable-shm=yes --realtime=no --high-priority=no --log-target=stderr \
  2>"$work/pulseaudio.log"

# Every client here (pactl, paplay, Wine's driver) talks to that server only.
: >"$work/client.conf"
export PULSE_SERVER=unix:$socket PULSE_COOKIE=$work/cookie PULSE_CLIENTCONFIG=$work/client.conf
for ((i = 0; i < 200; i++)); do
  [[ -S $socket ]] && pactl info >/dev/null 2>&1 && break
  sleep 0.1
done
pactl info >/dev/null 2>&1 || fail "PulseAudio did not come up: $(tail -n 5 "$work/pulseaudio.log")"

cd "$work"
list=$(win "$QVR_RECORD" --list-audio 2>&1 | tr -d "\r") || fail "qvr-record --list-audio failed: $list"
grep -q $'\tinput\tqvr-fake-microphone$' <<<"$list" ||
  fail "--list-audio does not list the fake microphone: $list"
grep -q $'\tinput (default)\t' <<<"$list" || fail "--list-audio shows no default input: $list"

out=$(win "$QVR_RECORD" --audio-source no-such-endpoint --frames 1 none.avi 2>&1) &&
  fail "qvr-record records from an endpoint that does not exist: $out"
[[ ! -e none.avi ]] || fail "an unknown endpoint still made a file"
grep -q 'no-such-endpoint' <<<"$out" || fail "the unknown endpoint is not named: $out"

# A tone longer than Wine takes to start and the recording lasts.
sox -D -n -r 48000 -c 2 -b 16 -e signed-integer tone.wav synth 30 sine "$hz" gain "$dB"
start paplay --device=qvr_mic_feed tone.wav
sleep 1

# The stamps are on the monotonic clock: each packet's last frame was heard shortly before the
# packet was taken (a little after, by the jitter of the stamps), and the sound flows.
probe=$(win "$QVR_SOUND_PROBE" 2 | tr -d "\r") || fail "sound-probe failed: $probe"
read -r _ packets _ frames _ early _ late _ lost <<<"$probe"
((packets > 0 && frames >= 48000 && early >= -50 && late <= 500)) && [[ $lost == no ]] ||
  fail "the stamps or the flow of the sound are off: $probe"

out=$(win "$QVR_RECORD" --mic --frames 30 --interval 100 rec.avi 2>&1) || fail "qvr-record --mic failed: $out"
stream=$(ffprobe -v error -select_streams a -show_entries stream=codec_type,sample_rate,channels \
  -of csv=p=0 rec.avi) || fail "ffprobe cannot read rec.avi"
[[ $stream == audio,48000,2 ]] || fail "the sound stream is \"$stream\", not 48 kHz stereo"
ffmpeg -v error -i rec.avi -map 0:a -f s16le -acodec pcm_s16le sound.raw ||
  fail "FFmpeg cannot decode the sound"

# Frequency from the rising zero crossings, level from the RMS, each channel on its own, over the
# second half (the first moments may be silence while the microphone opens).
python3 - "$hz" "$dB" sound.raw <<'EOF' || fail "the tone is not in the recording"
import array, math, sys
hz, db, path = float(sys.argv[1]), float(sys.argv[2]), sys.argv[3]
samples = array.array("h")
with open(path, "rb") as f:
    samples.frombytes(f.read())
if sys.byteorder != "little":
    samples.byteswap()
frames = len(samples) // 2
if frames < 48000 * 2:
    sys.exit(f"only {frames / 48000:.2f} s of sound")
for channel in (0, 1):
    x = samples[channel + 2 * (frames // 2) : 2 * frames : 2]
    rms = math.sqrt(sum(v * v for v in x) / len(x))
    level = 20 * math.log10(max(rms, 1e-9) * math.sqrt(2) / 32768)
    crossings = [i + x[i] / (x[i] - x[i + 1]) for i in range(len(x) - 1) if x[i] < 0 <= x[i + 1]]
    found = 0.0
    if len(crossings) > 1:
        found = (len(crossings) - 1) * 48000 / (crossings[-1] - crossings[0])
    print(f"channel {channel}: {found:.2f} Hz, peak {level:.2f} dBFS")
    if abs(found - hz) > hz * 0.01 or abs(level - db) > 0.5:
        sys.exit(f"channel {channel}: wanted {hz} Hz at {db} dBFS")
EOF
echo "sound: the microphone's $hz Hz tone at $dB dBFS recorded through WASAPI, 48 kHz stereo"
