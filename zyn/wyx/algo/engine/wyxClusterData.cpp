// Cluster-wide limits: the totals of the connected hosts and the active VMs,
// and the two checks a placement runs against them.

#include "wyx/algo/engine/wyxClusterData.h"

#include "wyx/algo/engine/qorConsumer.h"
#include "wyx/algo/qorHost.h"
#include "wyx/algo/qorOptions.h"
#include "wyx/algo/qorVm.h"
#include "wyx/algo/base/qorLog.h"

#include "kox/faults.h"

#include <algorithm>
#include <string>

// Keeps running totals of the cluster's cores, capacity, vCPUs and configured VM memory, and
// judges a placement by adding the consumer's VMs to them. Hosts and active VMs go in first
// through AddHost and AddVm; after that AddPlacedVms adds what each placement puts down and
// remembers the ids. Holds tells counted VMs from new ones, and both limit checks rest on it
// through SumUncountedVms, so that no VM weighs twice. CheckTotals recomputes the kept sums from
// the VMs themselves.
void WyxClusterData::InitConstraintThresholds(const QorOptions& options)
{
   _vcpusPerClusterPct = options.GetIntOption(QOR_OPT_MAX_VCPUS_PER_CLUSTER_PCT);
   _memOvercommitPerClusterPct = options.GetIntOption(QOR_OPT_MAX_CLUSTER_MEM_OVERCOMMIT_PCT);
}

void WyxClusterData::AddHost(const QorHost& host)
{
   _totalCores += host._numCpuCores;
   _totalCpuCapacity += host._capacity._total[QOR_RESOURCE_CPU];
   _totalMemCapacity += host._capacity._total[QOR_RESOURCE_MEM];
   _maxMhz = std::max(_maxMhz, host._cpuMhz);
}

void WyxClusterData::AddVm(const QorVm& vm)
{
   // Adds without asking whether the VM is counted already, so a caller that may see a VM twice
   // must test Holds first, as AddPlacedVms does.
   _totalVcpus += vm._numVcpus;
   _totalVmMemMB += vm._memMB;
}

bool WyxClusterData::CountsVm(const QorRebalVm& vm)
{
   return vm.IsVmActive();
}

bool WyxClusterData::Holds(const QorRebalVm& vm) const
{
   return CountsVm(vm) || _placedVmIds.count(vm.GetId()) != 0;
}

void WyxClusterData::AddPlacedVms(const QorResourceConsumerInfo& consumer)
{
   for (const QorRebalVm* vm : consumer.GetVmSet()) {
      // The id is recorded right after the VM is added, which makes a repeated call harmless: a VM
      // of 4 vCPUs placed twice adds 4, not 8.
      if (vm->_snapshotVm != nullptr && !Holds(*vm)) {
         AddVm(*vm->_snapshotVm);
         _placedVmIds.insert(vm->GetId());
      }
   }
}

void WyxClusterData::CheckTotals(const std::map<QorId, Brakvel::Ref<QorRebalVm>>& built,
                                 const std::map<QorId, Brakvel::Ref<QorRebalVm>>& vms) const
{
   if (!_totalsCheckSample.Next(built.size() + _placedVmIds.size())) {
      return;
   }
   int64_t vcpus = 0;
   int64_t memMB = 0;
   auto add = [&](const QorVm& vm) {
      vcpus += vm._numVcpus;
      memMB += vm._memMB;
   };
   for (const auto& entry : built) {
      // VMs that were not active when built are left out here; if they were placed since, the next
      // loop finds them by id.
      if (CountsVm(*entry.second)) {
         add(*entry.second->_snapshotVm);
      }
   }
   for (const QorId id : _placedVmIds) {
      const auto vm = vms.find(id);
      if (vm == vms.end()) {
         QorShortcutMismatch("cluster totals: a placed VM", std::to_string(id), "none of that id");
      }
      add(*vm->second->_snapshotVm);
   }
   QorCheckShortcut("cluster totals: vCPUs", _totalVcpus, vcpus);
   QorCheckShortcut("cluster totals: configured memory MB", _totalVmMemMB, memMB);
}

namespace {

// The consumer's VMs the totals do not hold yet: whether it has any (even
// ones of no vCPUs or memory), and their vCPUs and memory.
struct UncountedVms {
   bool any = false;
   int64_t vcpus = 0;
   int64_t memMB = 0;
};

UncountedVms SumUncountedVms(const WyxClusterData& data, const QorResourceConsumerInfo& consumer)
{
   UncountedVms uncounted;
   for (const QorRebalVm* vm : consumer.GetVmSet()) {
      if (!data.Holds(*vm)) {
         uncounted.any = true;
         uncounted.vcpus += vm->GetTotalNumVcpus();
         uncounted.memMB += vm->_snapshotVm->_memMB;
      }
   }
   return uncounted;
}

} // namespace

bool WyxClusterData::CheckMaxVcpusPerCluster(const QorResourceConsumerInfo& consumer,
                                             Brakvel::Ref<Kox::Fault::KoxFault>& fault) const
{
   if (_vcpusPerClusterPct == -1) {
      return true;
   }
   const UncountedVms uncounted = SumUncountedVms(*this, consumer);
   // Without this return, a move of counted VMs would be refused in a cluster that is already over
   // its limit. The flag is needed because sums of zero do not prove that there is no new VM.
   if (!uncounted.any) {
      return true;
   }
   // Multiplied before dividing, and rounded down: 150 percent of 25 cores is 3750 / 100, a limit
   // of 37 vCPUs.
   const int64_t limit = static_cast<int64_t>(_vcpusPerClusterPct) * _totalCores / 100;
   if (_totalVcpus + uncounted.vcpus <= limit) {
      return true;
   }
   Brakvel::Ref<Kox::Fault::NumVirtualCpusExceedsLimit> exceeded =
      Brakvel::MakeRef<Kox::Fault::NumVirtualCpusExceedsLimit>();
   exceeded->maxSupportedVcpus = QorSaturate<int32_t>(limit);
   fault = exceeded;
   return false;
}

bool WyxClusterData::CheckClusterMemOvercommit(const QorResourceConsumerInfo& consumer,
                                               Brakvel::Ref<Kox::Fault::KoxFault>& fault) const
{
   if (_memOvercommitPerClusterPct == -1) {
      return true;
   }
   const UncountedVms uncounted = SumUncountedVms(*this, consumer);
   if (!uncounted.any) {
      return true;
   }
   // The factor in double precision, applied in single precision.
   const float factor = static_cast<float>(_memOvercommitPerClusterPct / 100.0 + 1.0);
   // With 1000 MB of capacity and 50 percent the factor is 1.5 and the limit 1500 MB. Single
   // precision holds whole numbers exactly only up to 2^24, so larger capacities may be rounded.
   const int64_t maxMem = static_cast<int64_t>(static_cast<float>(_totalMemCapacity) * factor);
   const int64_t newMem = uncounted.memMB;
   if (newMem + _totalVmMemMB <= maxMem) {
      return true;
   }
   QOR_LOG(qorLogVar, QorLevel::info, "Check memory overcommit %1 %2 %3", _totalVmMemMB, newMem, maxMem);
   fault = Brakvel::MakeRef<Kox::Fault::InsufficientResourcesFault>();
   return false;
}

bool WyxClusterData::CheckConstraints(const QorResourceConsumerInfo& consumer,
                                      Brakvel::Ref<Kox::Fault::KoxFault>& fault) const
{
   // The first refusal ends the chain, so the fault belongs to the check that failed; when both
   // pass, the caller's fault is left untouched.
   return CheckMaxVcpusPerCluster(consumer, fault) && CheckClusterMemOvercommit(consumer, fault);
}
