#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test with ctest.
# SANITIZE=1 ./test.sh builds and tests under AddressSanitizer and UBSan.
set -euo pipefail
root=$(cd "$(dirname "$0")" && pwd)
"$root/scripts/build.sh"
"$root/scripts/install-npm.sh"
dir=$("$root/scripts/build-dir.sh")
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$dir"
ctest --output-on-failure -j"$(nproc)" "$@"
