#!/usr/bin/env bash
# Installs what is missing, builds, and starts the shop on 127.0.0.1:2007
# with its files in ./data (a first start gets the sample kit there).
set -euo pipefail
root=$(cd "$(dirname "$0")" && pwd)
"$root/scripts/build.sh"
dir=$("$root/scripts/build-dir.sh")
if [ -x "$dir/vendara" ]; then
  data="$root/data"
  mkdir -p "$data"
  if [ ! -e "$data/products.xlsx" ]; then
    # The sample kit (example workbook, photos, demo payment QR), when this
    # build has the sample sub-command; the shop starts either way.
    "$dir/vendara" sample "$data" || echo "no sample kit written; starting with an empty catalogue"
  fi
  exec "$dir/vendara" serve --addr 127.0.0.1:2007 --db "$data/vendara.db" "$@"
fi
echo "built the libraries and tests in $dir; the shop program (vendara serve) is not built yet"
