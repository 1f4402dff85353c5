#!/usr/bin/env bash
# The peer emulators the benchmark compares against, from Debian.
set -euo pipefail
packages=(qemu-system-x86 bochs bochsbios vgabios bochs-sdl dosbox valgrind nasm)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "installing: ${missing[*]}" >&2
# Waiting for the package locks, as scripts/install-deps.sh does.
wait_for_locks=(-o DPkg::Lock::Timeout=600)
$sudo apt-get "${wait_for_locks[@]}" update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get "${wait_for_locks[@]}" install -y -qq "${missing[@]}"
