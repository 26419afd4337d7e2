#!/usr/bin/env bash
# Installs the npm test peers of tests/peers/ (package-lock.json pins them)
# when node_modules is missing or older than the lock file.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir="$root/tests/peers"
stamp="$dir/node_modules/.package-lock.json"
if [ -f "$stamp" ] && [ "$stamp" -nt "$dir/package-lock.json" ]; then exit 0; fi
# Debian ships npm apart from nodejs; some nodejs builds bundle it.
if ! command -v npm >/dev/null; then
  sudo=""; if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends npm
fi
echo "installing npm test peers"
(cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
