#!/usr/bin/env bash
# Installs what is missing, builds, and runs qorlab on the example cluster in
# examples/cluster, leaving its dumps in build/example-dumps.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
scripts/build.sh default

if [[ ! -x build/zyn/wyx/algo/sim/qorlab ]]; then
  echo "qorlab is not built yet: the build above holds the platform layer and the base library."
  exit 0
fi
dumps=$PWD/build/example-dumps
mkdir -p "$dumps"
cd examples/cluster
exec ../../build/zyn/wyx/algo/sim/qorlab -D "$dumps" -n 10 -r 1
