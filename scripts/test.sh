#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the default build,
# then the AddressSanitizer/UBSan build and the ThreadSanitizer build, then a
# short run of each dump-reader fuzz target. Prints the time of each stage.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
jobs=$(nproc)

stage() {
  local name=$1 start=$SECONDS
  shift
  echo "== $name"
  "$@"
  echo "== $name: $((SECONDS - start)) s"
}

run_tests() {
  local kind=$1 dir=build
  [[ $kind == default ]] || dir=build-$kind
  if [[ $kind == tsan ]]; then
    # Some libc/kernel combinations need a fixed mmap layout for TSan.
    TSAN_OPTIONS="halt_on_error=1 ${TSAN_OPTIONS:-}" \
      setarch "$(uname -m)" -R ctest --test-dir "$dir" --output-on-failure -j "$jobs"
  else
    ASAN_OPTIONS="detect_leaks=1 ${ASAN_OPTIONS:-}" UBSAN_OPTIONS="print_stacktrace=1 ${UBSAN_OPTIONS:-}" \
      ctest --test-dir "$dir" --output-on-failure -j "$jobs"
  fi
}

for kind in default asan tsan; do
  stage "$kind build" scripts/build.sh "$kind"
  stage "$kind tests" run_tests "$kind"
  [[ $kind != default ]] || stage "README commands" scripts/readme-commands.sh
done
if command -v clang++ >/dev/null; then
  # The ASan tree holds the fuzz targets already.
  QOR_FUZZ_TREE=build-asan QOR_FUZZ_JOBS=$jobs stage "fuzz (20 s per target)" scripts/fuzz.sh 20
fi
echo "== all stages: $SECONDS s"
