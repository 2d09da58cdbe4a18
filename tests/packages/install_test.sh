#!/usr/bin/env bash
# Installs the build into a fresh prefix, checks that no installed file names a folder of this
# machine's build, then builds a tiny recorder against the installed tree twice, once through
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
done
