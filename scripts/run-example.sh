#!/usr/bin/env bash
# Installs what is missing, builds qorlab (and nothing else) and runs it on the
# example cluster in examples/cluster (in a copy, build/example-run), leaving
# its dumps in build/example-dumps/cluster.
set -euo pipefail
cd "$(dirname "$0")/.."

# The program is there once a CMake file of the tree declares it.
if ! grep -rqsE --include=CMakeLists.txt --exclude-dir='build*' 'add_executable\(\s*qorlab\b' .; then
  echo "run-example: there is no program to run yet (qorlab is not part of the tree)."
  exit 0
fi
if [[ ! -d examples/cluster ]]; then
  echo "run-example: the example cluster examples/cluster is missing" >&2
  exit 1
fi

scripts/setup.sh
scripts/build.sh default qorlab
qorlab=$(find "$PWD/build" -type f -name qorlab -perm -u+x -print -quit)
if [[ -z $qorlab ]]; then
  echo "run-example: the build made no qorlab program" >&2
  exit 1
fi
# qorlab reads its input from, and writes its log file into, the working
# directory: it runs in a fresh copy of the example so the tree stays clean.
run=$PWD/build/example-run
dumps=$PWD/build/example-dumps
rm -rf "$run" "$dumps"
mkdir -p "$run"
cp -R examples/cluster/. "$run"/
cd "$run"
exec "$qorlab" -D "$dumps" -n 10 -r 1
