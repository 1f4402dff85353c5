#!/usr/bin/env bash
# The training run of the profile-guided build: the kind of guest work the
# emulator is for, kept short. BUILD holds an instrumented tabula.
set -euo pipefail
build=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A FreeDOS session on the plain console.
cp "$build/freedos.img" "$work/floppy.img"
printf 'dir\rtype config.sys\rver\rPOWEROFF\r' | timeout 60 "$build/tabula" "$build/bios-plain.img" "$work/floppy.img" >/dev/null
# The benchmark workloads, with short loops.
for workload in mixed strings vm; do
  nasm -f bin -I "$root/bench/workloads/" -DFORM_BOOT -DLOOPS=30 -o "$work/$workload.img" "$root/bench/workloads/$workload.asm"
  truncate -s 1474560 "$work/$workload.img"
  timeout 60 "$build/tabula" "$build/bios-plain.img" "$work/$workload.img" </dev/null >/dev/null
done
