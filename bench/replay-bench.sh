#!/usr/bin/env bash
# Times reading and replaying a dump next to `cat` of the same file:
#   bench/replay-bench.sh DUMPDIR [BUILDDIR] [RUNS]
# DUMPDIR holds qorlab's dumps (for example the cluster/ directory of a run
# of examples/make-large-cluster.sh with QordumpResActions = 1); BUILDDIR is
# the build tree with qorrerun and qordumpview (default: build); each command
# runs RUNS times (default 3) and the fastest run counts.
#  - qorrerun reads the largest dump and replays its engine call (and the
#    largest non-resource-actions dump, when that is another file);
#  - qordumpview reads the largest resource-actions dump and writes it back
#    out, which is mostly reading (its output goes beside the dump in a copy).
# Each line gives the seconds and the ratio to `cat` of that file.
set -euo pipefail
dir=${1:?usage: $0 DUMPDIR [BUILDDIR] [RUNS]}
build=${2:-build}
runs=${3:-3}
rerun=$(find "$build" -type f -name qorrerun -perm -u+x -print -quit)
view=$(find "$build" -type f -name qordumpview -perm -u+x -print -quit)
if [[ -z $rerun || -z $view ]]; then
  echo "replay-bench: no qorrerun or qordumpview under $build" >&2
  exit 1
fi

# The largest file matching a pattern in the dump directory.
largest() {
  find "$dir" -maxdepth 1 -type f -name "$1" -printf '%s %p\n' | sort -n | tail -1 | cut -d' ' -f2-
}

# The fastest of $runs runs of a command, in seconds.
fastest() {
  local best= t s e
  for ((i = 0; i < runs; i++)); do
    s=$(date +%s.%N)
    "$@" >/dev/null 2>&1 || true
    e=$(date +%s.%N)
    t=$(echo "$e - $s" | bc -l)
    if [[ -z $best ]] || (($(echo "$t < $best" | bc -l))); then best=$t; fi
  done
  printf '%.3f' "$best"
}

report() { # label file seconds-of-the-command
  local c
  c=$(fastest cat "$2")
  printf '%-28s %10d bytes  %8.3f s  cat %6.3f s  ratio %8.1f\n' "$1" "$(stat -c %s "$2")" "$3" "$c" \
    "$(echo "$3 / ($c + 0.0005)" | bc -l)"
}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

big=$(largest '*.dump')
if [[ -z $big ]]; then
  echo "replay-bench: no dump in $dir" >&2
  exit 1
fi
cp "$big" "$tmp/"
copy=$tmp/$(basename "$big")
report "qorrerun $(basename "$big" .dump | cut -d- -f2)" "$copy" "$(fastest "$rerun" "$copy")"

# The largest non-resource-actions dump as well: its replay runs the
# load-balancing search, so it measures the engine more than the reader.
nonres=$(largest '*-proposeNonResActions.dump')
if [[ -n $nonres && $nonres != "$big" ]]; then
  cp "$nonres" "$tmp/"
  copy=$tmp/$(basename "$nonres")
  report "qorrerun proposeNonResActions" "$copy" "$(fastest "$rerun" "$copy")"
fi

res=$(largest '*-proposeResActions.dump')
if [[ -n $res ]]; then
  cp "$res" "$tmp/"
  copy=$tmp/$(basename "$res")
  report "qordumpview proposeResActions" "$copy" "$(fastest "$view" "$copy")"
fi
