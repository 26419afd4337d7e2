#!/usr/bin/env bash
# Installs what the shop needs, builds the program and starts the shop on
# 127.0.0.1:2007 in the foreground, with its files in ./data (a first start
# gets the sample kit there). Ctrl-C stops it.
#   JOBS=N ./run.sh   builds with N parallel jobs (default: the machine's CPUs)
set -euo pipefail
root=$(cd "$(dirname "$0")" && pwd)
"$root/scripts/build.sh" shop
dir=$("$root/scripts/build-dir.sh")
data="$root/data"
mkdir -p "$data"
if [ ! -e "$data/products.xlsx" ]; then
  # The sample kit (example workbook, photos, demo payment QR); the shop
  # starts either way.
  "$dir/vendara" sample "$data" || echo "no sample kit written; starting with an empty catalogue"
fi
echo "starting the shop; Ctrl-C stops it"
exec "$dir/vendara" serve --addr 127.0.0.1:2007 --db "$data/vendara.db" "$@"
