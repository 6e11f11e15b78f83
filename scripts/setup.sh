#!/usr/bin/env bash
# Installs the Debian packages the build needs when any is missing.
# Idempotent: prints nothing and installs nothing when everything is there.
set -euo pipefail

# clang builds the AddressSanitizer/UBSan tree and the fuzz targets; its
# sanitizer and libFuzzer run-time libraries come in libclang-rt-14-dev.
# lld links the builds; python3 runs the type-library generator at build
# time; bc does the arithmetic of bench/replay-bench.sh.
packages=(
  g++ cmake ninja-build python3 bc lld
  clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libboost1.74-dev
  libboost-serialization1.74-dev
  libboost-program-options1.74-dev
  libboost-random1.74-dev
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "setup: installing ${missing[*]}"
sudo=""
[[ $(id -u) -eq 0 ]] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
