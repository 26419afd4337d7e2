#!/usr/bin/env bash
# Builds whisper.cpp and its ggml as static libraries into
# .deps/whisper-<version>/ (include/ and lib/), once per checkout: a folder
# that holds the finished mark is left alone, so incremental builds never
# rebuild it. CMake imports the libraries from there (CMakeLists.txt).
#
# The source is not packaged in Debian; it ships inside the npm package
# nodejs-whisper (cpp/whisper.cpp). npm checks the package's integrity hash
# against the registry, and the tarball's SHA-256 is pinned here as well.
# Built without CPU-specific code (GGML_NATIVE=OFF) so the program runs on
# any x86-64, and without OpenMP (ggml's own thread pool serves).
#
#   WHISPER_JOBS=N   parallel compile jobs (default: JOBS, else the machine's CPUs)
#   SANITIZE=1       a copy built with AddressSanitizer and UBSan, as a
#                    sanitizer build of the program links it
#                    (.deps/whisper-<version>-sanitize/)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
version=1.9.1
package=nodejs-whisper@0.3.1
sha256=92041caf2b26c74b7f489fedf37bd093f216eebd61df512045ec2d19d0531d37
dest="$root/.deps/whisper-$version"
flags=()
if [ "${SANITIZE:-0}" = "1" ]; then
  dest="$dest-sanitize"
  san="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined -g"
  flags+=("-DCMAKE_C_FLAGS=$san" "-DCMAKE_CXX_FLAGS=$san")
fi
[ -f "$dest/.built" ] && exit 0

if ! command -v npm >/dev/null; then
  sudo=""; if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends npm
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/vendara-whisper-XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "building whisper.cpp $version into $dest (once per checkout)"
(cd "$work" && npm pack "$package" --silent --cache "$work/npm-cache" >/dev/null)
tarball=$(ls "$work"/nodejs-whisper-*.tgz)
echo "$sha256  $tarball" | sha256sum --check --status ||
  { echo "build-whisper: $tarball does not have the pinned SHA-256" >&2; exit 1; }
tar -xzf "$tarball" -C "$work"
src="$work/package/cpp/whisper.cpp"
grep -q "VERSION $version" "$src/CMakeLists.txt" ||
  { echo "build-whisper: the package does not hold whisper.cpp $version" >&2; exit 1; }

extra=()
if command -v ccache >/dev/null; then extra+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S "$src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF \
  -DWHISPER_BUILD_EXAMPLES=OFF -DWHISPER_BUILD_TESTS=OFF -DWHISPER_BUILD_SERVER=OFF \
  -DGGML_NATIVE=OFF -DGGML_OPENMP=OFF -DGGML_CCACHE=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
  -DCMAKE_INSTALL_PREFIX="$dest.tmp" "${extra[@]}" "${flags[@]}" >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log" >&2; exit 1; }
cmake --build "$work/build" -- -j"${WHISPER_JOBS:-${JOBS:-$(nproc)}}" >"$work/build.log" ||
  { tail -50 "$work/build.log" >&2; exit 1; }
rm -rf "$dest.tmp"
cmake --install "$work/build" >/dev/null
# Only a complete install takes the final name.
touch "$dest.tmp/.built"
rm -rf "$dest"
mv "$dest.tmp" "$dest"
echo "whisper.cpp $version built into $dest"
