#!/usr/bin/env bash
# Installs the Debian packages of the lists named (files in scripts/, one
# package a line) that are not installed yet:
#
#   scripts/install-deps.sh packages.txt                    what the shop needs
#   scripts/install-deps.sh packages.txt test-packages.txt  and what the tests need
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# -gt 0 ] || set -- packages.txt
wanted=()
for list in "$@"; do
  mapfile -t -O "${#wanted[@]}" wanted < <(grep -v '^\s*#' "$here/$list" | sed '/^\s*$/d')
done
missing=()
for p in "${wanted[@]}"; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then continue; fi
  # A command of that name from another package counts (npm comes with some
  # builds of nodejs, and Debian's npm cannot be installed beside them).
  if command -v "$p" >/dev/null; then continue; fi
  missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "  missing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
