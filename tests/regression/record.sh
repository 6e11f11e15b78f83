#!/usr/bin/env bash
# Writes the regression records anew from a build (the default build, build/,
# unless another tree is named):
#   tests/regression/record.sh [BUILD_DIR [dumps|fingerprints]]
# - dumps/<scenario>/*.dump: every call of a few qorlab runs, dumped;
# - fingerprints.txt: the fingerprints of qorlab's output and dumps that
#   tests/regression/outputFingerprintTest.cpp computes, the slow generated
#   cluster's among them (a few minutes).
# Both unless one is named.
# The build needs qorlab and regression_outputFingerprint built. Records
# pin what the engine answers; write them anew only when a change of the
# answers is meant, and say why in the commit.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
what=${2:-all}
qorlab=$build/zyn/wyx/algo/sim/qorlab
fingerprint=$build/tests/regression/regression_outputFingerprint
for program in "$qorlab" "$fingerprint"; do
  [[ -x $program ]] || { echo "record: $program is not built" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# record NAME QORLAB-FLAGS PASSES SEED [STATUS]: runs qorlab in $work/NAME
# (its input already there) with every call dumped and keeps the dumps; the
# run must end with STATUS (0 unless given).
record() {
  local name=$1 flags=$2 passes=$3 seed=$4 expected=${5:-0} status=0
  # The scenario's own settings of these options go first: an option set
  # twice is left-out input, which fails the run.
  touch "$work/$name/qoroptions.txt"
  sed -i -E '/^[[:space:]]*(DumpSpace|QordumpResActions|QordumpMapVm)[[:space:]]*=/d' "$work/$name/qoroptions.txt"
  printf 'DumpSpace = -1\nQordumpResActions = 1\nQordumpMapVm = 1\n' >>"$work/$name/qoroptions.txt"
  # shellcheck disable=SC2086
  (cd "$work/$name" && "$qorlab" $flags -n "$passes" -r "$seed" -D dumps >/dev/null) || status=$?
  if [[ $status != "$expected" ]]; then
    echo "record: qorlab ended with status $status on $name, not $expected" >&2
    exit 1
  fi
  rm -rf "${here:?}/dumps/$name"
  mkdir -p "$here/dumps/$name"
  cp "$work/$name"/dumps/cluster/*.dump "$here/dumps/$name/"
}

# record_calls NAME PASSES SEED STATUS DUMP...: as record, keeping only the
# dumps named (the calls that matter of a longer run).
record_calls() {
  local name=$1 passes=$2 seed=$3 status=$4
  shift 4
  record "$name" "" "$passes" "$seed" "$status"
  local dump
  for dump in "$here/dumps/$name"/*.dump; do
    local keep=no file
    for file in "$@"; do
      [[ $(basename "$dump") == "$file" ]] && keep=yes
    done
    [[ $keep == yes ]] || rm "$dump"
  done
}

if [[ $what != fingerprints ]]; then
cp -r "$root/examples/cluster" "$work/cluster"
record cluster "" 4 5
cp -r "$root/examples/storage" "$work/storage"
record storage -o 4 5
"$root/examples/make-large-cluster.sh" "$work/generated-12x96" 12 96
record generated-12x96 "" 2 7
"$here/make-storage-cluster.sh" "$work/generated-storage" 4 6 24
record generated-storage -o 3 7
# The cluster with two more VMs to power on in pass 2, each placement naming
# its host, and the three placed as two atomic groups.
cp -r "$root/examples/cluster" "$work/placement-groups"
(
  cd "$work/placement-groups"
  for vm in late2 late3; do
    echo "vm $vm dev 1000 0 unlimited 10240 0 unlimited [ - ]" >>resources.txt
    sed -n "s/^late1 /$vm /p" simvms.txt >>simvms.txt.new
  done
  cat simvms.txt.new >>simvms.txt && rm simvms.txt.new
  printf 'place late2 2 host2\nplace late3 2 host3\n' >>rules.txt
  printf 'NumAtomicGroups = 2\n' >>qoroptions.txt
)
record placement-groups "" 3 5
# Generated clusters (tests/regression/inputs) whose pool holds a VM started
# again by a vmStateChange after a pass's refresh: the calls of that pass
# count it in its pool's reservation, and their dumps hold it. In 152 a
# vmStateChange of a VM whose host is gone by then is refused in its pass:
# status 255.
cp -r "$here/inputs/started-after-refresh-1" "$work/"
record_calls started-after-refresh-1 6 1 0 0000600000-2-proposeResActions.dump
cp -r "$here/inputs/started-after-refresh-122" "$work/"
record_calls started-after-refresh-122 6 122 0 0000600000-2-proposeResActions.dump 0001200000-proposeResActions.dump
cp -r "$here/inputs/started-after-refresh-152" "$work/"
record_calls started-after-refresh-152 6 152 255 0001200000-mapVm.dump 0001200000-proposeResActions.dump
du -sh "$here/dumps"/*
fi
[[ $what == dumps ]] && exit 0

{
  echo "# Fingerprints (SHA-256) of qorlab's canonical output and dumps: <scenario> <file> <hash>."
  echo "# Written by tests/regression/record.sh; checked by tests/regression/outputFingerprintTest.cpp."
} >"$here/fingerprints.txt"
QOR_REGRESSION_RECORD="$here/fingerprints.txt" "$fingerprint" --gtest_also_run_disabled_tests
