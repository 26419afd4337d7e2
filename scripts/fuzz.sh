#!/usr/bin/env bash
# The libFuzzer targets (fuzz/*_fuzz.cc), built with clang in build-fuzz.
#
#   scripts/fuzz.sh build             configure (once) and build the targets
#   scripts/fuzz.sh test              build, then the bounded ctest runs (label fuzz)
#   scripts/fuzz.sh [SECONDS] [NAME]  build, then fuzz each target (or only
#                                     NAME, e.g. xlsx) for SECONDS (default 600)
#
# Long runs keep what they learn in build-fuzz/fuzz-work/<name>/ and write
# crashing inputs to build-fuzz/fuzz-artifacts/<name>/. Keep a crash as a
# regression case by copying it to fuzz/regressions/<name>/ (the ctest run
# replays that folder), then fix the parser and add a unit test for it.
# FUZZ_JOBS=N fuzzes N targets at once (default 1); FUZZ_BUILD_JOBS=N builds
# with N parallel jobs (default: JOBS, else the machine's CPUs).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir="$root/build-fuzz"

build() {
  "$root/scripts/install-deps.sh" packages.txt test-packages.txt
  "$root/scripts/build-whisper.sh"  # once per checkout: whisper.cpp into .deps/
  if [ ! -f "$dir/build.ninja" ]; then
    extra=()
    if command -v ccache >/dev/null; then extra+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache); fi
    CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -G Ninja -DVENDARA_FUZZ=ON "${extra[@]}"
  fi
  cmake --build "$dir" -- -j"${FUZZ_BUILD_JOBS:-${JOBS:-$(nproc)}}"
}

targets() {
  for f in "$root"/fuzz/*_fuzz.cc; do basename "$f" _fuzz.cc; done
}

run_one() {
  local name=$1 secs=$2
  local work="$dir/fuzz-work/$name" art="$dir/fuzz-artifacts/$name/"
  mkdir -p "$work" "$art"
  local dirs=("$work" "$root/fuzz/corpus/$name")
  local kept=("$root/fuzz/regressions/$name"/*)
  if [ -e "${kept[0]}" ] && ! "$dir/${name}_fuzz" "${kept[@]}" >"$dir/fuzz-$name.log" 2>&1; then
    echo "== $name: a kept crash fails again, see $dir/fuzz-$name.log"
    return 1
  fi
  echo "== $name: ${secs}s"
  "$dir/${name}_fuzz" -max_total_time="$secs" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$art" "${dirs[@]}" >"$dir/fuzz-$name.log" 2>&1 &&
    echo "== $name: no crash ($(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$dir/fuzz-$name.log"))" ||
    { echo "== $name: CRASH, see $dir/fuzz-$name.log and $art"; return 1; }
}

case "${1:-}" in
  build) build; exit 0 ;;
  test) build; cd "$dir" && exec ctest --output-on-failure -L fuzz -j"${JOBS:-$(nproc)}" ;;
esac
secs=${1:-600}
shift || true
names=("$@")
[ ${#names[@]} -eq 0 ] && mapfile -t names < <(targets)
build
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
failed=0
jobs=${FUZZ_JOBS:-1}
for n in "${names[@]}"; do
  [ -x "$dir/${n}_fuzz" ] || { echo "no fuzz target $n (have: $(targets | tr '\n' ' '))"; exit 2; }
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || failed=1; done
  run_one "$n" "$secs" &
done
while [ "$(jobs -rp | wc -l)" -gt 0 ]; do wait -n || failed=1; done
exit $failed
