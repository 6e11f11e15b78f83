#!/usr/bin/env bash
# Builds the dump-reader fuzz targets with clang in build-fuzz/, writes their
# seed corpus with the model's own writers and runs each target for the given
# number of seconds (default 20). Fails when any target crashes, reports a
# sanitizer error or a leak, exceeds the time (60 s) or memory limit of one input,
# or leaves the model's exception for another; the input is kept in
# build-fuzz/fuzz-findings/ and the target's output in build-fuzz/fuzz-logs/.
#
#   scripts/fuzz.sh [seconds] [target...]    targets: see fuzz/CMakeLists.txt
#
# QOR_FUZZ_JOBS=n runs n targets at a time (default 1, one core each).
# QOR_FUZZ_KEEP_GOING=1 goes on after a finding (libFuzzer's fork mode) and
# keeps every failing input, for long runs.
# QOR_FUZZ_HOSTILE=1 adds the hostile seeds that still fail on this tree
# (fuzz/hostile-pending.txt; written to <target>-hostile/ beside the seeds).
# Reproduce a finding:  build-fuzz/fuzz/fuzz_<target> <input>
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-20}
[[ $# -gt 0 ]] && shift
jobs=${QOR_FUZZ_JOBS:-1}
if ! [[ $seconds =~ ^[0-9]+$ && $jobs =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 [seconds] [target...]  (QOR_FUZZ_JOBS=n for n targets at a time)" >&2
  exit 2
fi
if ! command -v clang++ >/dev/null; then
  echo "fuzz: clang++ is needed for the fuzz targets" >&2
  exit 2
fi

# QOR_FUZZ_TREE=<dir> builds the targets in a tree already configured with
# QOR_FUZZ=ON (the ASan tree of scripts/build.sh is), instead of build-fuzz/.
dir=${QOR_FUZZ_TREE:-build-fuzz}
# The seed writer builds on the tests' cluster builder, so the tests are
# configured; only the fuzz targets (and the test support library) are built.
if [[ -n ${QOR_FUZZ_TREE:-} ]]; then
  if ! grep -qx 'QOR_FUZZ:BOOL=ON' "$dir/CMakeCache.txt" 2>/dev/null; then
    echo "fuzz: $dir is not a tree configured with QOR_FUZZ=ON" >&2
    exit 2
  fi
else
  CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DQOR_FUZZ=ON -DQOR_TESTS=ON -DQOR_BENCH=OFF \
    -DQOR_LINE_TABLES_ONLY=ON >/dev/null
fi
cmake --build "$dir" --target fuzz

targets=("$@")
[[ ${#targets[@]} -gt 0 ]] || mapfile -t targets <"$dir/fuzz/targets.txt"

# Seeds are written afresh; the working corpus keeps what earlier runs found.
rm -rf "$dir/fuzz-seeds"
"$dir/fuzz/fuzz_seeds" "$dir/fuzz-seeds"
mkdir -p "$dir/fuzz-corpus" "$dir/fuzz-findings" "$dir/fuzz-logs"
keep_going=()
[[ ${QOR_FUZZ_KEEP_GOING:-0} == 1 ]] && keep_going=(-fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1)

run_one() {
  local t=$1
  local bin=$dir/fuzz/fuzz_$t
  if [[ ! -x $bin || ! -d $dir/fuzz-seeds/$t ]]; then
    echo "fuzz: no target or no seeds for '$t'" >"$dir/fuzz-logs/$t.log"
    return 1
  fi
  mkdir -p "$dir/fuzz-corpus/$t"
  rm -f "$dir/fuzz-findings/$t"-*
  local seeds=("$dir/fuzz-seeds/$t")
  if [[ ${QOR_FUZZ_HOSTILE:-0} == 1 && -d $dir/fuzz-seeds/$t-hostile ]]; then
    seeds+=("$dir/fuzz-seeds/$t-hostile")
  fi
  # The whole-input targets touch tens of thousands of features in one
  # input and run far fewer inputs than the readers' targets: the entropic
  # schedule would keep nearly all those features in its list of rare ones
  # and search that list for each feature of each input, which took two
  # thirds of the time. They take the plain schedule, and print no line for
  # each function first covered: the symbolizer those lines run took about
  # a tenth of their CPU time.
  local schedule=()
  [[ $t == dump || $t == labinput ]] && schedule=(-entropic=0 -print_funcs=0)
  # One input may take $limit s and 2 GB at most; a leak fails the run.
  # The slowest input a target makes (the labinput seed of a pool chain
  # 2,000 deep) takes about 1.5 s in this tree on a quiet core, and a few
  # times that on one core of a busy machine: the limit stays far above
  # it, so that only a hang reaches it. libFuzzer keeps an input slower
  # than -report_slow_units as a "slow unit", which this script would
  # count as a finding: that bound is the limit too.
  local limit=60
  ASAN_OPTIONS="detect_leaks=1 ${ASAN_OPTIONS:-}" UBSAN_OPTIONS="print_stacktrace=1 ${UBSAN_OPTIONS:-}" \
    "$bin" "$dir/fuzz-corpus/$t" "${seeds[@]}" "${schedule[@]}" \
    -dict="$dir/fuzz-seeds/$t.dict" -max_total_time="$seconds" -timeout="$limit" -report_slow_units="$limit" \
    -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$dir/fuzz-findings/$t-" "${keep_going[@]}" >"$dir/fuzz-logs/$t.log" 2>&1
}

report() {
  local t=$1 status=$2
  local log=$dir/fuzz-logs/$t.log
  local execs inputs
  # The final statistics, or in fork mode the last progress line.
  execs=$(sed -n -e 's/^stat::number_of_executed_units: *//p' -e 's/^#\([0-9]*\): cov:.*/\1/p' "$log" | tail -1)
  inputs=$(find "$dir/fuzz-findings" -name "$t-*" | wc -l)
  if [[ $status -eq 0 && $inputs -eq 0 ]]; then
    echo "fuzz: $t: ok, ${execs:-?} executions in ${seconds} s"
    return 0
  else
    echo "fuzz: $t: FAILED (status $status, $inputs failing inputs) after ${execs:-?} executions; log $log"
    # The finding's first lines: the round-trip message and its texts, or
    # the sanitizer's report with the top of its stack.
    awk '/^==qorfuzz==/ { n = 12 } /ERROR: libFuzzer: deadly signal/ && shown { exit }
         /^==[0-9]+==ERROR|^SUMMARY|^terminate called|^Test unit written|^MS: / { n = n > 10 ? n : 10 }
         n > 0 { print "  " $0; n--; shown = 1 }' "$log" | head -40
    return 1
  fi
}

failed=0
declare -A running=()
finish_one() {
  local pid status=0
  wait -n -p pid "${!running[@]}" || status=$?
  report "${running[$pid]}" "$status" || failed=1
  unset "running[$pid]"
}
for t in "${targets[@]}"; do
  while [[ ${#running[@]} -ge $jobs ]]; do finish_one; done
  run_one "$t" &
  running[$!]=$t
done
while [[ ${#running[@]} -gt 0 ]]; do finish_one; done

[[ $failed -eq 0 ]] || { echo "fuzz: findings above" >&2; exit 1; }
