#!/usr/bin/env bash
# Installs what is missing, builds qorlab (and nothing else) and runs it on the
# example cluster in examples/cluster, leaving its dumps in build/example-dumps.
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
dumps=$PWD/build/example-dumps
mkdir -p "$dumps"
cd examples/cluster
exec "$qorlab" -D "$dumps" -n 10 -r 1
