// Resource vectors for network-aware balancing: each connected host's free
// CPU, memory and network bandwidth as shares of the cluster totals.

#include "wyx/algo/engine/qorProvider.h"
#include "wyx/algo/engine/qorRebalanceAlgorithm.h"
#include "wyx/algo/qorHost.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

namespace {

// A share of a total; no total gives no share.
float ShareOf(int64_t part, int64_t total)
{
   return total > 0 ? static_cast<float>(part) / static_cast<float>(total) : 0.0f;
}

int SaturateInt(int64_t value)
{
   return static_cast<int>(std::min<int64_t>(std::max<int64_t>(value, std::numeric_limits<int>::min()),
                                             std::numeric_limits<int>::max()));
}

} // namespace

void QorRebalanceAlgorithm::InitHostResVectors()
{
   _hostAvailRes.clear();
   int64_t cpuMhz = 0;
   int64_t memMB = 0;
   int64_t netMbps = 0;
   struct Free {
      int64_t cpu, mem, netTx, netRx;
   };
   std::vector<Free> free;
   // Hosts in ascending id.
   for (const auto& entry : _resourceProviders) {
      const QorRebalHost* host = dynamic_cast<const QorRebalHost*>(entry.second.GetPtr());
      if (host == nullptr || host->_state == QOR_HOST_NOT_CONNECTED) {
         continue;
      }
      const int64_t nicMbps = host->_snapshotHost != nullptr ? host->_snapshotHost->_totalPnicCapacityMbps : 0;
      cpuMhz += host->_capacity[QOR_RESOURCE_CPU];
      memMB += host->_capacity[QOR_RESOURCE_MEM];
      netMbps += nicMbps;
      QorDotResVector vector;
      vector.id = entry.first;
      _hostAvailRes.push_back(vector);
      free.push_back({std::max<int64_t>(0, static_cast<int64_t>(host->_avgUserAvail[QOR_RESOURCE_CPU]) -
                                               host->_entitledSum[QOR_RESOURCE_CPU]),
                      std::max<int64_t>(0, static_cast<int64_t>(host->_avgUserAvail[QOR_RESOURCE_MEM]) -
                                               host->_entitledSum[QOR_RESOURCE_MEM]),
                      std::max<int64_t>(0, nicMbps - host->_netTxMbps),
                      std::max<int64_t>(0, nicMbps - host->_netRxMbps)});
   }
   // Without NIC figures the network counts as 10 Gb/s.
   if (netMbps == 0) {
      netMbps = 10000;
   }
   _clusterCpuMhz = SaturateInt(cpuMhz);
   _clusterMemMB = SaturateInt(memMB);
   _clusterNetMbps = static_cast<long>(netMbps);
   for (size_t i = 0; i < _hostAvailRes.size(); i++) {
      QorDotResVector& vector = _hostAvailRes[i];
      vector.cpu = ShareOf(free[i].cpu, cpuMhz);
      vector.mem = ShareOf(free[i].mem, memMB);
      vector.netTx = ShareOf(free[i].netTx, netMbps);
      vector.netRx = ShareOf(free[i].netRx, netMbps);
      vector.normalized = true;
   }
}
