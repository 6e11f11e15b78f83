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

# record NAME QORLAB-FLAGS PASSES SEED: runs qorlab in $work/NAME (its input
# already there) with every call dumped and keeps the dumps.
record() {
  local name=$1 flags=$2 passes=$3 seed=$4
  # The scenario's own settings of these options go first: an option set
  # twice is left-out input, which fails the run.
  touch "$work/$name/qoroptions.txt"
  sed -i -E '/^[[:space:]]*(DumpSpace|QordumpResActions|QordumpMapVm)[[:space:]]*=/d' "$work/$name/qoroptions.txt"
  printf 'DumpSpace = -1\nQordumpResActions = 1\nQordumpMapVm = 1\n' >>"$work/$name/qoroptions.txt"
  # shellcheck disable=SC2086
  (cd "$work/$name" && "$qorlab" $flags -n "$passes" -r "$seed" -D dumps >/dev/null)
  rm -rf "${here:?}/dumps/$name"
  mkdir -p "$here/dumps/$name"
  cp "$work/$name"/dumps/cluster/*.dump "$here/dumps/$name/"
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
du -sh "$here/dumps"/*
fi
[[ $what == dumps ]] && exit 0

{
  echo "# Fingerprints (SHA-256) of qorlab's canonical output and dumps: <scenario> <file> <hash>."
  echo "# Written by tests/regression/record.sh; checked by tests/regression/outputFingerprintTest.cpp."
} >"$here/fingerprints.txt"
QOR_REGRESSION_RECORD="$here/fingerprints.txt" "$fingerprint" --gtest_also_run_disabled_tests
