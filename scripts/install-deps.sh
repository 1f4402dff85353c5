#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those that
# are missing.
set -euo pipefail
packages=(build-essential cmake nasm libsdl1.2-compat-dev zlib1g-dev nlohmann-json3-dev x11-utils
          googletest libgtest-dev libgmock-dev mtools dosfstools fdisk xvfb x11-apps imagemagick
          clang clang-format libclang-rt-14-dev python3 libxbyak-dev)
# libsdl1.2-dev provides the same API where the compat package is not installed.
if dpkg-query -W -f='${Status}' libsdl1.2-dev 2>/dev/null | grep -q "install ok installed"; then
  packages=("${packages[@]/libsdl1.2-compat-dev}")
fi
exec bash "$(dirname "$0")/apt-install.sh" "${packages[@]}"
