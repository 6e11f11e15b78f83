// Synthetic clusters of a given size for the engine's benchmarks: hosts with
// measured capacity, a three-level resource-pool tree with reservations,
// limits and shares, and powered-on VMs with demand spread over the hosts
// and the leaf pools. Every figure derives from the ids, so a size always
// gives the same cluster.
#pragma once

#include "clusterBuilder.h"

namespace QorBench {

struct SyntheticClusterSize {
   int hosts;
   int vms;
};

// The cluster, its configuration holding every host and VM with statistics.
// `imbalance` in [0, 1] piles that share of the VMs onto the first quarter of
// the hosts.
QorTest::Cluster MakeSyntheticCluster(const SyntheticClusterSize& size, double imbalance = 0.0);

// Placement rules for the balancing benchmarks: every VM may run on every
// host, except that every 1000th VM (from the fourth) is bound to the first
// half of the hosts by a hard rule; every 250th VM prefers the second half
// of the hosts (a soft rule), and VMs 1 and 2 of every 500 must not share a
// host.
void AddPlacementRules(QorTest::Cluster& cluster);

} // namespace QorBench
