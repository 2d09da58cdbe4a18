#!/usr/bin/env bash
# Installs the build into a fresh prefix, checks that no installed file names a folder of this
# machine's build and that the installed headers are the public ones and what they include (each
# builds alone), then builds a tiny recorder against the installed tree twice, once through
# find_package and once through pkg-config, and has each record a short file under Xvfb.
#   install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1 source=$2
work=$(mktemp -d)
xvfb=
cleanup() {
  if [ -n "$xvfb" ]; then kill "$xvfb"; fi
  rm -rf "$work"
}
trap cleanup EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" --strip >/dev/null
if grep -rlF -e "$source" -e "$build" "$prefix"; then
  echo "FAIL: the installed files above name folders of the build machine"
  exit 1
fi

# What an application includes; every other installed header must be one of theirs, so that no
# header of the platform's insides (the X11 backend, the codecs, the forms) is installed.
include=$prefix/include/qvr
public=(QVR_AVI.h QVR_AVI2.h QVR_DIB.h QVR_SC.h QVR_sCap.h display/Warnings.h vcl/MessageQueue.h
  packages/Packages.h packages/PackageResources.h)
flags=(-std=c++20 -fsyntax-only -I"$include" -I"$include/packages")
for header in "${public[@]}"; do
  echo "#include \"$header\"" >"$work/one.cpp"
  c++ "${flags[@]}" "$work/one.cpp"
done
printf '#include "%s"\n' "${public[@]}" >"$work/all.cpp"
reached=$(c++ -std=c++20 -MM -I"$include" -I"$include/packages" "$work/all.cpp" |
  tr ' \\' '\n\n' | grep -F "$include/" | xargs -n 1 realpath | sort -u)
installed=$(find "$include" -name '*.h' | xargs -n 1 realpath | sort -u)
if [ "$reached" != "$installed" ]; then
  echo "FAIL: installed headers that no public header includes:"
  comm -13 <(echo "$reached") <(echo "$installed")
  exit 1
fi
echo "headers: $(echo "$installed" | wc -l), each public one builds alone"

consumer=$source/tests/packages/consumer
cmake -S "$consumer" -B "$work/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake" >/dev/null

export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
read -r -a flags <<<"$(pkg-config --cflags --libs qvr)"
c++ -std=c++20 -o "$work/pkgconfig-record" "$consumer/main.cpp" "${flags[@]}"

# A private X server on a free display number, which it writes when it is ready.
mkfifo "$work/display"
Xvfb -displayfd 3 -screen 0 64x48x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
xvfb=$!
read -r number <"$work/display"
export DISPLAY=:$number

for program in "$work/cmake/record" "$work/pkgconfig-record"; do
  rm -f "$work/out.avi"
  (cd "$work" && "$program" "$work/out.avi")
  frames=$(ffprobe -v error -count_frames -select_streams v:0 \
    -show_entries stream=nb_read_frames -of csv=p=0 "$work/out.avi")
  if [ "$frames" != 3 ]; then
    echo "FAIL: ${program##*/} recorded $frames frames, not 3"
    exit 1
  fi
  echo "${program##*/}: 3 frames"
  # Libraries that the library opens when a feature needs them are no consumer's to link.
  if readelf -d "$program" | grep -E 'NEEDED.*\[lib(avcodec|avutil|swscale|avformat|swresample|pulse|glib-2.0|gobject-2.0|gio-2.0|pipewire-0.3|wayland-client)\.'; then
    echo "FAIL: ${program##*/} links the libraries above, which the library opens when used"
    exit 1
  fi
done
