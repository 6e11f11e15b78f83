#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the default build,
# then the AddressSanitizer/UBSan build (the checking build too), then the
# ThreadSanitizer build with the tests that start threads, then a short run
# of each dump-reader fuzz target. Prints the wall and CPU time of each stage.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
jobs=$(nproc)

# The CPU time (user + system) of this script and of every command it has
# waited for, in hundredths of a second.
ticks=$(getconf CLK_TCK)
cpu_centis() {
  local stat fields
  stat=$(</proc/$$/stat)
  # utime, stime, cutime and cstime: fields 14 to 17, counted here from the
  # third (the one after the command name).
  read -ra fields <<<"${stat##*) }"
  echo $(( (fields[11] + fields[12] + fields[13] + fields[14]) * 100 / ticks ))
}
seconds() { printf '%d.%02d' $(($1 / 100)) $(($1 % 100)); }

stage() {
  local name=$1 start=$SECONDS cpu
  shift
  echo "== $name"
  cpu=$(cpu_centis)
  "$@"
  echo "== $name: $((SECONDS - start)) s, CPU $(seconds $(($(cpu_centis) - cpu))) s"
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
  [[ $kind != default ]] || stage "README commands" scripts/readme-commands.sh --in-place
done
if command -v clang++ >/dev/null; then
  # The ASan tree holds the fuzz targets already.
  QOR_FUZZ_TREE=build-asan QOR_FUZZ_JOBS=$jobs stage "fuzz (20 s per target)" scripts/fuzz.sh 20
fi
echo "== all stages: $SECONDS s, CPU $(seconds "$(cpu_centis)") s"
