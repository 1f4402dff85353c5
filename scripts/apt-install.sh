#!/usr/bin/env bash
# Installs those of the Debian packages named that are missing, through
# sudo when not root.
set -euo pipefail
missing=()
for p in "$@"; do
  [ -n "$p" ] || continue
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "installing: ${missing[*]}" >&2
# A fresh machine may be updating itself at boot: wait for its package
# locks rather than fail on them.
wait_for_locks=(-o DPkg::Lock::Timeout=600)
$sudo apt-get "${wait_for_locks[@]}" update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get "${wait_for_locks[@]}" install -y -qq "${missing[@]}"
