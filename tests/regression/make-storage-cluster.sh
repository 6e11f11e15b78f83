#!/usr/bin/env bash
# Writes a simulated cluster with datastores and virtual disks into a
# directory, for storage runs of qorlab (`qorlab -o`):
#   tests/regression/make-storage-cluster.sh DIR [HOSTS [DATASTORES [VMS]]]
# Every host reaches every datastore. Each VM has a system disk and every
# third VM a data disk; the disks start on the first half of the datastores
# so that the engine has space and I/O balancing to do, and the second
# datastore goes down in pass 1 (evacuations); the scratch disk of
# the last VM is placed in pass 2 (a placement call). The values are derived
# from the numbers of the VM and the disk, so the files are always the same.
set -euo pipefail
dir=${1:?usage: $0 DIR [HOSTS [DATASTORES [VMS]]]}
hosts=${2:-4}
datastores=${3:-6}
vms=${4:-24}
mkdir -p "$dir"
cd "$dir"

awk -v hosts="$hosts" -v dss="$datastores" -v vms="$vms" 'BEGIN {
   for (h = 0; h < hosts; h++) {
      printf "host%02d\n", h > "hosts.txt"
      printf "host%02d 2400 65536 8 150 1 90 60 2 1000 1 allDS\n", h > "simhosts.txt"
   }
   for (d = 0; d < dss; d++) {
      printf "ds%02d %d %.1f %.1f 1.0 30 0 2048 constant 0 0 60\n", d, 60000 + 20000 * (d % 3), \
         0.4 + 0.3 * (d % 4), 1.5 + 0.5 * (d % 3) > "simdatastores.txt"
   }
   for (p = 0; p < 4; p++) {
      printf "group pool%d user %d 0 unlimited %d 0 unlimited [ allExp ]\n", p, 4000 + 1000 * p, 163840 > "resources.txt"
   }
   placed = dss > 1 ? int(dss / 2) : 1
   for (v = 0; v < vms; v++) {
      name = sprintf("vm%03d", v)
      printf "vm %s pool%d 1000 0 unlimited 10240 0 unlimited [ - ]\n", name, v % 4 > "resources.txt"
      lo = 100 + (v * 37) % 400
      printf "%s 2 4096 uniform %d %d constant 300 0 10 20 constant 2048 0 constant 300 0 0 host%02d allHosts\n", \
         name, lo, lo + 600, v % hosts > "simvms.txt"
      size = 3000 + 1000 * (v % 5)
      io = 2 + (v * 7) % 20
      printf "%s %s-sys %d %d uniform 20 120 constant 300 0 uniform %d %d constant 600 0 1.2 1.4 1.6 2.0 1000 0 flat 0 0 0 0 ds%02d -\n", \
         name, name, size, int(size * 0.6), io, io + 10, v % placed > "simdisks.txt"
      if (v % 3 == 0) {
         printf "%s %s-data %d %d uniform 100 400 constant 300 0 uniform %d %d constant 300 0 1.2 1.5 1.8 2.5 2000 100 flat 0 0 0 0 ds%02d -\n", \
            name, name, 2 * size, int(size * 1.5), 2 * io, 2 * io + 20, (v + 1) % placed > "simdisks.txt"
      }
      if (v == vms - 1) {
         printf "%s %s-scratch 10000 1000 constant 200 0 constant 300 0 constant 6 0 constant 300 0 1.2 1.4 1.6 2.0 1000 0 flat 0 0 0 0 delayplace -\n", \
            name, name > "simdisks.txt"
         printf "place %s-scratch 2\n", name > "rules.txt"
      }
   }
   printf "datastoreSet firstHalf" > "rules.txt"
   for (d = 0; d < placed; d++) {
      printf "%sds%02d", d == 0 ? " " : ",", d > "rules.txt"
   }
   printf "\nantiAffineDisk vm000-sys 1 vm001-sys\nhostdie ds01 1\n" > "rules.txt"
   printf "" > "qoroptions.txt"
   printf "" > "simnets.txt"
}'
