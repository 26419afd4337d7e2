#!/usr/bin/env bash
# Installs what is missing, configures and builds. The build folder is
# build, or build-sanitize with SANITIZE=1 (scripts/build-dir.sh prints it).
#
#   scripts/build.sh shop   the packages the shop needs, then the program
#                           `vendara` and what it embeds (./run.sh)
#   scripts/build.sh        the packages of the tests too, then everything:
#                           the program, the tests and the benchmarks
#
#   JOBS=N   parallel build jobs (default: the machine's CPUs); also the
#            default of WHISPER_JOBS (whisper.cpp) and FUZZ_BUILD_JOBS
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
what=${1:-all}
export JOBS=${JOBS:-$(nproc)}
export WHISPER_JOBS=${WHISPER_JOBS:-$JOBS}
echo "installing packages"
if [ "$what" = "shop" ]; then
  "$root/scripts/install-deps.sh" packages.txt
else
  "$root/scripts/install-deps.sh" packages.txt test-packages.txt
fi
dir=$("$root/scripts/build-dir.sh")
extra=()
if [ "${SANITIZE:-0}" = "1" ]; then extra+=(-DVENDARA_SANITIZE=ON); fi
# A compiler cache, where the machine has one, shares work between build folders.
if command -v ccache >/dev/null; then extra+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache); fi
# Configured every time: a folder first configured for the shop alone
# finds the test packages once they are installed (a quick step otherwise).
mkdir -p "$dir"
if ! cmake -S "$root" -B "$dir" -G Ninja "${extra[@]}" >"$dir/configure.log" 2>&1; then
  cat "$dir/configure.log" >&2
  exit 1
fi
if [ "$what" = "shop" ]; then
  echo "building the shop (first build takes a few minutes)"
  cmake --build "$dir" --target vendara -- -j"$JOBS"
else
  echo "building the shop, the tests and the benchmarks (first build takes a quarter of an hour or more)"
  cmake --build "$dir" -- -j"$JOBS"
fi
