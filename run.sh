#!/usr/bin/env bash
# Installs what is missing, builds, and starts the shop on 127.0.0.1:2007.
set -euo pipefail
root=$(cd "$(dirname "$0")" && pwd)
"$root/scripts/build.sh"
dir=$("$root/scripts/build-dir.sh")
if [ -x "$dir/vendara" ]; then
  mkdir -p "$root/data"
  exec "$dir/vendara" serve --addr 127.0.0.1:2007 --db "$root/data/vendara.db" "$@"
fi
echo "built the libraries and tests in $dir; the shop program (vendara serve) is not built yet"
