# Shared by the Windows tests: they run our .exe programs under Wine on the X display that Wine
# draws on (DISPLAY), and check what they do from the Linux side, with the X server's own pixels
# (xwd) and FFmpeg. The build passes the programs' paths in the environment.
set -euo pipefail

: "${DISPLAY:?the Windows tests need the X display that Wine draws on}"
: "${QVR_WINE_RUN:?}" "${QVR_GRAB:?}" "${QVR_RECORD:?}" "${QVR_AVI:?}"

work=$(mktemp -d)
background=()
cleanup() {
  for pid in "${background[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Runs a Windows program of the build under Wine.
win() { "$QVR_WINE_RUN" "$@"; }

# Starts a program in the background, stopped when the test ends.
start() {
  "$@" &
  background+=($!)
}

# The picture of a file (BMP, XWD, ...) as raw 8-bit RGB bytes, for exact comparison.
rgb() { convert "$1" -depth 8 rgb:"$2"; }
