#!/usr/bin/env bash
# Installs the packages of tools/packages.txt, and any named as arguments,
# that are missing, with apt-get.
# Reads the package index only when something is missing, so a machine that
# has everything is left alone and needs no network. Needs root for that
# (or sudo); otherwise names what to install and fails.
set -euo pipefail
cd "$(dirname "$0")/.."

missing=()
while read -r p _; do
  [[ -z $p || $p == \#* ]] && continue
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done < tools/packages.txt
for p in "$@"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
((${#missing[@]})) || exit 0

echo "installing the missing packages: ${missing[*]}"
as_root=()
if ((EUID != 0)); then
  if command -v sudo >/dev/null; then
    as_root=(sudo)
  else
    echo "not root and no sudo: as root, run apt-get install ${missing[*]}" >&2
    exit 1
  fi
fi
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
