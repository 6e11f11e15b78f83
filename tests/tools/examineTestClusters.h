// Small clusters that the what-if diagnosis tests share: each one shows a
// case that both the diagnosis on built clusters and qorexamine run as a
// program check.
#pragma once

#include "clusterBuilder.h"

namespace QorTest {

// One host whose memory the three VMs' demands exceed; pool 11, not
// expandable, reserves nothing while VM 21 in it reserves 1000 MB and each
// VM's memory overhead is 120 MB: no pool reservation of 0 or of all the
// cluster holds them, and the engine raises it to 1240 at every call.
inline Cluster OverheadPoolCluster()
{
   ClusterBuilder b;
   b.Host(1, 16000, 24576);
   b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
   b.Pool(11, 10, Cpu(), Mem());
   b.Vm(20, 11, 1, Cpu(), Mem(), 4, 12288).Demand(20, 2000, 10000);
   b.Vm(21, 11, 1, Cpu(), Mem().Reserve(1000), 4, 12288).Demand(21, 2000, 10000);
   b.Vm(22, 10, 1, Cpu(), Mem(), 4, 12288).Demand(22, 2000, 10000);
   Cluster cluster = b.Build();
   for (QorId id : {20, 21, 22}) {
      cluster.Vm(id)->_curAlloc._resAlloc[QOR_RESOURCE_MEM]._overheadLimit = 120;
   }
   return cluster;
}

} // namespace QorTest
