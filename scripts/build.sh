#!/usr/bin/env bash
# Configures and builds one build tree.
#   scripts/build.sh            default build in build/
#   scripts/build.sh asan       AddressSanitizer + UBSan build in build-asan/
#   scripts/build.sh tsan       ThreadSanitizer build in build-tsan/
set -euo pipefail
cd "$(dirname "$0")/.."

kind=${1:-default}
case "$kind" in
  default) dir=build;      flags=() ;;
  asan)    dir=build-asan; flags=(-DQOR_ASAN=ON -DCMAKE_BUILD_TYPE=Debug) ;;
  tsan)    dir=build-tsan; flags=(-DQOR_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  *) echo "usage: $0 [default|asan|tsan]" >&2; exit 2 ;;
esac

cmake -S . -B "$dir" -G Ninja "${flags[@]}" >/dev/null
cmake --build "$dir"
