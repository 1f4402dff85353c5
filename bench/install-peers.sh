#!/usr/bin/env bash
# The peer emulators the benchmark compares against, from Debian.
set -euo pipefail
exec bash "$(dirname "$0")/../scripts/apt-install.sh" qemu-system-x86 bochs bochsbios vgabios bochs-sdl dosbox valgrind nasm
