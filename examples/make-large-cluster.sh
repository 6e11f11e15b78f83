#!/usr/bin/env bash
# Writes a larger simulated cluster into a directory, for timing qorlab:
#   examples/make-large-cluster.sh DIR [HOSTS [VMS]]     (default 64 hosts, 4000 VMs)
# then, for example (qorlab logs gigabytes at its default level for a run this
# size: -l 0 leaves errors and the summary, and grep keeps the summary):
#   cd DIR && /usr/bin/time -v qorlab -D dumps -n 50 -r 1 -l 0 |
#      grep -E 'PropTime|^TotalPayload|^Resource|SumPayload|^qorlab finished'
# Eight pools under the root, VMs spread over them and placed round-robin on
# the first half of the hosts so that the engine has balancing to do. The
# values are derived from the VM's number, so the files are always the same.
set -euo pipefail
dir=${1:?usage: $0 DIR [HOSTS [VMS]]}
hosts=${2:-64}
vms=${3:-4000}
mkdir -p "$dir"
cd "$dir"

awk -v hosts="$hosts" -v vms="$vms" 'BEGIN {
   for (h = 0; h < hosts; h++) {
      printf "host%03d\n", h > "hosts.txt"
      printf "host%03d 2400 262144 16 200 2 120 60 2 10000\n", h > "simhosts.txt"
   }
   for (p = 0; p < 8; p++) {
      printf "group pool%d user %d 0 unlimited %d 0 unlimited [ allExp ]\n", p, 4000 + 1000 * p, 163840 > "resources.txt"
   }
   placed = hosts > 1 ? int(hosts / 2) : 1
   for (v = 0; v < vms; v++) {
      vcpus = 1 + v % 4
      mem = 1024 * (1 + v % 8)
      printf "vm vm%04d pool%d 1000 0 unlimited 10240 0 unlimited [ - ]\n", v, v % 8 > "resources.txt"
      lo = 100 + (v * 37) % 400
      printf "vm%04d %d %d uniform %d %d uniform 120 600 10 20 uniform %d %d constant 300 0 0 host%03d allHosts\n", \
         v, vcpus, mem, lo, lo + 600, int(mem / 4), int(mem / 2), v % placed > "simvms.txt"
   }
   printf "antiaffin vm0000 vm0001\naffin vm0002 vm0003\n" > "rules.txt"
   # Room for every dump of a 50-pass run (15 to 52 MB each): with the
   # default of 20 MB the engine keeps only the newest.
   printf "DumpSpace = 4096\n" > "qoroptions.txt"
   printf "" > "simnets.txt"
}'
