#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the default build,
# then the AddressSanitizer/UBSan build and the ThreadSanitizer build.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
jobs=$(nproc)

for kind in default asan tsan; do
  echo "== $kind build"
  scripts/build.sh "$kind"
  dir=build
  [[ $kind == default ]] || dir=build-$kind
  echo "== $kind tests"
  if [[ $kind == tsan ]]; then
    # Some libc/kernel combinations need a fixed mmap layout for TSan.
    TSAN_OPTIONS="halt_on_error=1 ${TSAN_OPTIONS:-}" \
      setarch "$(uname -m)" -R ctest --test-dir "$dir" --output-on-failure -j "$jobs"
  else
    ASAN_OPTIONS="detect_leaks=1 ${ASAN_OPTIONS:-}" UBSAN_OPTIONS="print_stacktrace=1 ${UBSAN_OPTIONS:-}" \
      ctest --test-dir "$dir" --output-on-failure -j "$jobs"
  fi
done
if command -v clang++ >/dev/null; then echo "== fuzz (20 s per target)"; scripts/fuzz.sh 20; fi
