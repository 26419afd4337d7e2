#!/usr/bin/env bash
# Installs what is missing (the shop's packages and the tests'), builds
# everything, and runs every test with ctest.
# SANITIZE=1 ./test.sh builds and tests under AddressSanitizer and UBSan.
# Then the fuzz targets (built with clang in build-fuzz, always under ASan and
# UBSan, SANITIZE=1 or not) replay their kept crashes and seeds and run a
# bounded number of mutated inputs each; FUZZ=0 leaves them out.
# JOBS=N sets the parallel jobs of the builds and of ctest (default: the
# machine's CPUs); arguments are passed to ctest.
set -euo pipefail
root=$(cd "$(dirname "$0")" && pwd)
export JOBS=${JOBS:-$(nproc)}
export FUZZ_BUILD_JOBS=${FUZZ_BUILD_JOBS:-$JOBS}
"$root/scripts/build.sh"
"$root/scripts/install-npm.sh"
if [ "${FUZZ:-1}" != "0" ]; then "$root/scripts/fuzz.sh" build; fi
dir=$("$root/scripts/build-dir.sh")
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$dir"
ctest --output-on-failure -j"$JOBS" "$@"
if [ "${FUZZ:-1}" != "0" ]; then ctest --test-dir "$root/build-fuzz" --output-on-failure -L fuzz -j"$JOBS"; fi
