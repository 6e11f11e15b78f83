#!/usr/bin/env bash
# Configures and builds one build tree, with warnings as errors as CI has them.
#   scripts/build.sh [kind] [target...]
#   kind default   g++, in build/
#        asan      clang++ with AddressSanitizer and UndefinedBehaviorSanitizer
#                  (clang's checks, which include enumeration ranges, and more),
#                  stopping at the first error, in build-asan/; with the
#                  dump readers' fuzz targets (scripts/fuzz.sh runs them there
#                  when QOR_FUZZ_TREE=build-asan), and the checking build
#                  (QOR_CHECK_SHORTCUTS: every shortcut also takes the long
#                  way), so that its tests and fuzz seeds all run checked
#        tsan      g++ with ThreadSanitizer, in build-tsan/; with only the
#                  tests that start threads (QOR_THREAD_TESTS_ONLY, see
#                  cmake/QorTest.cmake) and what they link or run
# The builds carry line tables only as debug information: enough for the
# sanitizers' and debuggers' stack traces, and much quicker to compile and
# link. Configure a tree of your own for full debug information.
# Builds the targets named, or everything when none is.
set -euo pipefail
cd "$(dirname "$0")/.."

kind=${1:-default}
[[ $# -gt 0 ]] && shift
case "$kind" in
  default)
    dir=build
    compiler=g++
    flags=()
    ;;
  asan)
    dir=build-asan
    compiler=clang++
    flags=(-DQOR_ASAN=ON -DQOR_FUZZ=ON -DQOR_CHECK_SHORTCUTS=ON -DCMAKE_BUILD_TYPE=Debug
           "-DCMAKE_CXX_FLAGS=-fsanitize=float-divide-by-zero,local-bounds -fno-sanitize-recover=all")
    ;;
  tsan)
    dir=build-tsan
    compiler=g++
    # -O1: what ThreadSanitizer asks for, and quicker to build than -O2.
    flags=(-DQOR_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g -DNDEBUG")
    ;;
  *) echo "usage: $0 [default|asan|tsan] [target...]" >&2; exit 2 ;;
esac

# A tree configured with another compiler is configured afresh: CMake keeps
# the compiler of the first configuration.
compilerPath=$(command -v "$compiler") || { echo "build: $compiler is not installed (run scripts/setup.sh)" >&2; exit 1; }
if [[ -f $dir/CMakeCache.txt ]] &&
   ! grep -qx "CMAKE_CXX_COMPILER:[A-Z]*=$compilerPath" "$dir/CMakeCache.txt"; then
  rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
fi

# A tree configured before with the same options is not configured again:
# its build regenerates itself when a CMake file changed, and configuring
# runs the type-library generator and the compiler checks for nothing.
args=(-S . -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER="$compilerPath" -DQOR_WERROR=ON -DQOR_LINE_TABLES_ONLY=ON "${flags[@]}")
stamp=$dir/qor-configured-with
if [[ ! -f $dir/CMakeCache.txt || ! -f $dir/build.ninja || ! -f $stamp ]] ||
   [[ $(<"$stamp") != "$(printf '%s\n' "${args[@]}")" ]]; then
  rm -f "$stamp"
  cmake "${args[@]}" >/dev/null
  printf '%s\n' "${args[@]}" >"$stamp"
fi
if [[ $# -gt 0 ]]; then
  cmake --build "$dir" --target "$@"
else
  cmake --build "$dir"
fi
