#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those that
# are missing. Runs apt-get through sudo when not root.
set -euo pipefail
packages=(build-essential cmake nasm libsdl1.2-compat-dev zlib1g-dev nlohmann-json3-dev x11-utils
          googletest libgtest-dev libgmock-dev mtools dosfstools fdisk xvfb x11-apps imagemagick
          clang clang-format libclang-rt-14-dev python3 libxbyak-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# libsdl1.2-dev provides the same API where the compat package is not available.
if [[ " ${missing[*]-} " == *" libsdl1.2-compat-dev "* ]] && dpkg-query -W -f='${Status}' libsdl1.2-dev 2>/dev/null | grep -q "install ok installed"; then
  missing=("${missing[@]/libsdl1.2-compat-dev}")
fi
missing=($(printf '%s\n' "${missing[@]-}" | grep -v '^$' || true))
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "installing: ${missing[*]}" >&2
# A fresh machine may be updating itself at boot: wait for its package
# locks rather than fail on them.
wait_for_locks=(-o DPkg::Lock::Timeout=600)
$sudo apt-get "${wait_for_locks[@]}" update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get "${wait_for_locks[@]}" install -y -qq "${missing[@]}"
