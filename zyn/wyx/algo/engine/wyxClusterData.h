// The cluster totals behind the two cluster-wide limits checked before a VM
// is placed or forced onto a host: vCPUs per core and memory overcommitment
// of the whole cluster. The algorithm object fills them from every connected
// host and every active VM; every placement of a call adds the VMs it
// places (AddPlacedVms), whatever its path, so that they count for the VMs
// the call places after them. A VM the totals hold already stays in the
// cluster when it is forced onto another host, and the checks add nothing
// for it.
#pragma once

#include "wyx/algo/engine/qorEngineFwd.h"
#include "wyx/algo/base/qorShortcutCheck.h"
#include "wyx/algo/base/qorTypes.h"
#include "wyx/algo/qorModelFwd.h"

#include "brakvel/object.h"

#include <cstdint>
#include <map>
#include <set>

namespace Kox {
namespace Fault {
class KoxFault;
}
} // namespace Kox

class WyxClusterData {
public:
   // The limits from the options MaxVcpusPerClusterPct and
   // MaxClusterMemOvercommitPct (-1: no limit).
   void InitConstraintThresholds(const QorOptions& options);
   // Adds the host's cores and CPU and memory capacity; raises the largest
   // per-core MHz.
   void AddHost(const QorHost& host);
   // Adds the VM's vCPUs and configured memory.
   void AddVm(const QorVm& vm);
   // Whether the algorithm object counts the VM as it is built: an active
   // VM (running, migrating or a spare VM). A VM that is powering on is not
   // in the totals before it is placed.
   static bool CountsVm(const QorRebalVm& vm);
   // Whether the totals hold the VM: counted as the algorithm object was
   // built, or placed since (AddPlacedVms).
   bool Holds(const QorRebalVm& vm) const;
   // Adds the consumer's VMs that the totals do not hold yet, as placed:
   // called by every placement (applied or only recommended), once or more
   // for one VM.
   void AddPlacedVms(const QorResourceConsumerInfo& consumer);

   // The checks add the consumer's VMs that the totals do not hold yet
   // (Holds); a consumer whose VMs are all counted already (a move of
   // running VMs) adds nothing and passes both.
   // The cluster's vCPUs with the consumer's must stay within the limit
   // percentage of its cores; a refusal gives NumVirtualCpusExceedsLimit
   // with the limit.
   bool CheckMaxVcpusPerCluster(const QorResourceConsumerInfo& consumer,
                                Brakvel::Ref<Kox::Fault::KoxFault>& fault) const;
   // The configured memory of the cluster's VMs with the consumer's must
   // stay within the memory capacity plus the allowed overcommitment; a
   // refusal gives InsufficientResourcesFault.
   bool CheckClusterMemOvercommit(const QorResourceConsumerInfo& consumer,
                                  Brakvel::Ref<Kox::Fault::KoxFault>& fault) const;
   // The vCPU check, then (when it passed) the memory check.
   bool CheckConstraints(const QorResourceConsumerInfo& consumer, Brakvel::Ref<Kox::Fault::KoxFault>& fault) const;

   // The checking build: compares the kept vCPU and memory totals with their
   // sums the long way, over the VMs of `built` that the object counted as
   // it was built (CountsVm) and over the VMs placed since, each found by
   // its id in `vms`. On a large cluster one call in a sample is checked
   // (QorCheckSample), so that the checks cost a few VMs each.
   void CheckTotals(const std::map<QorId, Brakvel::Ref<QorRebalVm>>& built,
                    const std::map<QorId, Brakvel::Ref<QorRebalVm>>& vms) const;

   // The totals are summed in 64 bits: a large cluster's configured VM
   // memory alone can pass 2^31 MB.
   int64_t _totalCores = 0;
   int _maxMhz = 0;               // per core
   int64_t _totalCpuCapacity = 0; // MHz
   int64_t _totalMemCapacity = 0; // MB
   int64_t _totalVcpus = 0;
   int64_t _totalVmMemMB = 0;
   int _vcpusPerClusterPct = -1;         // percent of the cores; -1 no limit
   int _memOvercommitPerClusterPct = -1; // percent above the capacity; -1 no limit
   // The VMs placed since the object was built, which the totals hold.
   std::set<QorId> _placedVmIds;
   // Which calls of CheckTotals sum the long way.
   mutable QorCheckSample _totalsCheckSample;
};
