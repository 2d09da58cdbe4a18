#!/usr/bin/env bash
# Makes the Debian package with CPack, installs it, runs the installed tools, and removes it
# again, leaving the machine as it was. Installing needs root: otherwise the test is skipped.
#   deb_test.sh BUILD_DIR
set -euo pipefail
build=$1
skip=77
if [ "$(id -u)" != 0 ]; then
  echo "SKIP: installing a Debian package needs root"
  exit $skip
fi
if dpkg-query -W -f='${Status}' qvr 2>/dev/null | grep -q "ok installed"; then
  echo "SKIP: a package named qvr is installed already; it is left alone"
  exit $skip
fi
work=$(mktemp -d)
installed=no
cleanup() {
  if [ $installed = yes ]; then dpkg --purge qvr >/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work" >/dev/null
deb=$(echo "$work"/qvr_*.deb)
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for library in libc6 libstdc++6 libxcb1 libxcb-shm0 libxcb-xfixes0; do
  if [[ $depends != *"$library "* && $depends != *"$library" && $depends != *"$library,"* ]]; then
    echo "FAIL: the package does not depend on $library"
    exit 1
  fi
done

installed=yes
dpkg -i "$deb" >/dev/null
# Whole outputs, read before they are looked at: grep -q stops reading at its first match, and
# under pipefail the writer's SIGPIPE would fail the test.
help=$(/usr/bin/qvr-record --help)
[[ $help == "usage: qvr-record"* ]]
grep -q "^MIT License" /usr/share/doc/qvr/copyright
package=$(dpkg -L qvr | grep '/libqvr_scd4\.so$')
info=$(/usr/bin/qvr-package info "$package")
grep -q "^description: QVR Screen Capture for VCL 4 (1.00)$" <<<"$info"
echo "installed, found the licence, ran qvr-record --help and qvr-package info, removing"
