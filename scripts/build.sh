#!/usr/bin/env bash
# Installs what is missing, configures and builds. The build folder is
# build, or build-sanitize with SANITIZE=1 (scripts/build-dir.sh prints it).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build-whisper.sh"  # once per checkout: whisper.cpp into .deps/
dir=$("$root/scripts/build-dir.sh")
extra=()
if [ "${SANITIZE:-0}" = "1" ]; then extra+=(-DVENDARA_SANITIZE=ON); fi
# A compiler cache, where the machine has one, shares work between build folders.
if command -v ccache >/dev/null; then extra+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache); fi
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S "$root" -B "$dir" -G Ninja "${extra[@]}"
fi
cmake --build "$dir" -- -j"$(nproc)"
