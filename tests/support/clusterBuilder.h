// Builders of clusters for model and engine tests: hosts, pools and VMs with
// their allocations, a configuration over them with statistics, a rich
// cluster that uses every part of the configuration (for dump round trips),
// and a resource module whose entitlements the test sets.
//
//    QorTest::ClusterBuilder b;
//    b.Host(1, 20000, 65536).Host(2, 20000, 65536);
//    b.Pool(10, QOR_INVALID_ID, QorTest::Cpu().Reserve(8000), QorTest::Mem().Reserve(16384));
//    b.Pool(11, 10, QorTest::Cpu().Reserve(2000).Limit(6000).Expandable(),
//           QorTest::Mem().Level(Kox::SharesInfo::high));
//    b.Vm(20, 11, 1, QorTest::Cpu().Reserve(500), QorTest::Mem()).Demand(20, 1200, 2048);
//    QorTest::Cluster cluster = b.Build();
//    cluster.config, cluster.stats, cluster.spi, cluster.Vm(20), cluster.Pool(11), cluster.Host(1)
#pragma once

#include "wyx/algo/qorDomainConfig.h"
#include "wyx/algo/qorDomainStats.h"
#include "wyx/algo/qorGroup.h"
#include "wyx/algo/qorHost.h"
#include "wyx/algo/qorModule.h"
#include "wyx/algo/qorSpi.h"
#include "wyx/algo/qorVm.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace QorTest {

// ---------------------------------------------------------------------------
// Single objects

// A host with the given capacity (2000 MHz cores, 8 cores, 16 threads); its
// moRef is "host-<id>".
Brakvel::Ref<QorHost> MakeHost(QorId id, const std::string& name, uint32_t cpuMhz, uint32_t memMB);

// A pool with the given reservations (set), expandable flag and limits
// (-1: unset), attached under parent when there is one; its moRef is
// "resgroup-<id>".
Brakvel::Ref<QorGroup> MakePool(QorId id, const std::string& name, QorGroup* parent, int cpuRes, int memRes,
                                bool expandable, int cpuLimit = -1, int memLimit = -1);

// A VM in the given state with 2 vCPUs, 4096 MB and the given cpu and memory
// reservations, attached under parent when there is one; its moRef is
// "vm-<id>".
Brakvel::Ref<QorVm> MakeVm(QorId id, const std::string& name, QorGroup* parent, ZynQorVmState state, int cpuRes,
                           int memRes, QorId runningOn = QOR_INVALID_ID, QorId destHost = QOR_INVALID_ID);

// A configuration over the hosts, the pools (root first) and the VMs, with
// every host having statistics.
Brakvel::Ref<QorDomainConfig> MakeConfig(const std::vector<Brakvel::Ref<QorHost>>& hosts,
                                         const std::vector<Brakvel::Ref<QorGroup>>& pools,
                                         const std::vector<Brakvel::Ref<QorVm>>& vms);

// ---------------------------------------------------------------------------
// Clusters built step by step

// The settings of one resource of a pool or VM: reservation (MHz or MB,
// set), limit (unset when negative), shares level (with the count when the
// level is custom) and the expandable flag.
class ResourceSettings {
public:
   ResourceSettings Reserve(int value) const
   {
      ResourceSettings s = *this;
      s.reservation = value;
      return s;
   }
   ResourceSettings Limit(int value) const
   {
      ResourceSettings s = *this;
      s.limit = value;
      return s;
   }
   ResourceSettings Level(Kox::SharesInfo::Level value) const
   {
      ResourceSettings s = *this;
      s.level = value;
      return s;
   }
   // The level custom with `count` shares.
   ResourceSettings Shares(int count) const
   {
      ResourceSettings s = *this;
      s.level = Kox::SharesInfo::custom;
      s.shares = count;
      return s;
   }
   ResourceSettings Expandable(bool value = true) const
   {
      ResourceSettings s = *this;
      s.expandable = value;
      return s;
   }

   // Puts the settings into the node's allocation of `rsc`; a level other
   // than custom gets the count of that level at the node's share scale.
   void ApplyTo(QorNode& node, QorResource rsc) const;

   int reservation = 0;
   int limit = -1;
   Kox::SharesInfo::Level level = Kox::SharesInfo::normal;
   int shares = 0;
   bool expandable = false;
};
inline ResourceSettings Cpu() { return ResourceSettings(); }
inline ResourceSettings Mem() { return ResourceSettings(); }

// A built cluster: the configuration (with every host and every VM that has
// demand in the statistics), the statistics, a service interface holding
// both, and the objects by id.
struct Cluster {
   Brakvel::Ref<QorDomainConfig> config;
   Brakvel::Ref<QorDomainStats> stats;
   Brakvel::Ref<QorSpi> spi;
   std::map<QorId, Brakvel::Ref<QorHost>> hosts;
   std::map<QorId, Brakvel::Ref<QorGroup>> pools;
   std::map<QorId, Brakvel::Ref<QorVm>> vms;

   // The object with the id; the test fails (and a null reference comes
   // back) when there is none.
   Brakvel::Ref<QorHost> Host(QorId id) const;
   Brakvel::Ref<QorGroup> Pool(QorId id) const;
   Brakvel::Ref<QorVm> Vm(QorId id) const;

   // Ready for the engine's scenarios: every host's raw capacities and its
   // measured reservation capacity equal to its configured capacity, its
   // exit from standby an hour ago, and every VM compatible with (and
   // preferring) every host.
   void MeasureAtFullCapacity();
   // Every VM may run on (and prefers) every host.
   void AllowEveryHost();
   // The host's measured reservation capacity (MHz, MB).
   void Measure(QorId hostId, float cpuMhz, float memMB);
};

class ClusterBuilder {
public:
   // The time of the last statistics sample; samples are a minute apart.
   static constexpr QorTime kLastSampleTime = 600000000;
   static constexpr int kSamplePeriodSec = 20;

   // A host named "host-<id>" with the capacity (MakeHost).
   ClusterBuilder& Host(QorId id, uint32_t cpuMhz, uint32_t memMB);
   // A pool named "pool-<id>" under the pool `parentId`; the first pool
   // with QOR_INVALID_ID as parent is the root.
   ClusterBuilder& Pool(QorId id, QorId parentId, const ResourceSettings& cpu, const ResourceSettings& mem);
   // A VM named "vm-<id>" with `vcpus` and `memMB` under the pool `poolId`,
   // powered on on `hostId`, or powered off when that is QOR_INVALID_ID.
   ClusterBuilder& Vm(QorId id, QorId poolId, QorId hostId, const ResourceSettings& cpu, const ResourceSettings& mem,
                      int vcpus = 2, int memMB = 4096);
   // Statistics of the VM: `samples` one-minute samples of `cpuMhz` active
   // cpu (one- and five-minute averages, run time alike) and `memMB` active
   // memory, the memory granted, and the sample count; the VM's host gets
   // its sample period and reservations.
   ClusterBuilder& Demand(QorId vmId, float cpuMhz, float memMB, int samples = 5);

   // The cluster: the configuration over every host, pool and VM added, the
   // statistics, and the service interface. Called once per builder.
   Cluster Build();

private:
   Cluster _cluster;
   std::vector<Brakvel::Ref<QorHost>> _hosts;
   std::vector<Brakvel::Ref<QorGroup>> _pools;
   std::vector<Brakvel::Ref<QorVm>> _vms;
   std::map<QorId, std::pair<float, float>> _demand; // VM id: cpu MHz, memory MB
   std::map<QorId, int> _samples;
};

// Three hosts of 20000 MHz and 65536 MB; a root pool (id 10) with two
// children, "pool-11" (cpu reservation 8000 expandable, limit 30000, high
// shares) and "pool-12" (memory reservation 16384, custom cpu shares 2000),
// and "pool-13" under pool-11 (cpu reservation 2000, memory limit 8192);
// eight powered-on VMs with demand, ids 20..27, two per pool and two under
// the root, spread over the hosts unevenly (host 1 busiest), and a
// powered-off VM 28 without demand.
Cluster MakeSmallCluster();

// ---------------------------------------------------------------------------
// A cluster that uses every part of the configuration

// Three hosts, a three-level pool tree, VMs in every state (a spare VM and a
// powering-on VM among them), two datastores whose disks share base files,
// host sets, fork groups, pending recommendations, and statistics for every
// host and VM with storage histories.
struct RichCluster {
   Brakvel::Ref<QorDomainConfig> config;
   Brakvel::Ref<QorDomainStats> stats;
   Brakvel::Ref<QorSpi> spi;
};
RichCluster MakeRichCluster();

// ---------------------------------------------------------------------------
// A resource module whose cached entitlements are what the test puts in:
// per VM on a host, else per VM, else the VM's own settings.
class StubModule : public QorResourceModule {
public:
   explicit StubModule(QorSpi* spi = nullptr) : QorResourceModule(spi)
   {
      _rscVec = {QOR_RESOURCE_CPU, QOR_RESOURCE_MEM};
   }

   void GetCachedEntitlements(QorVm* vm, QorHost* host, bool, QorAlloc& result) const override
   {
      if (host != nullptr) {
         const auto it = onHost.find({vm->GetId(), host->GetId()});
         if (it != onHost.end()) {
            result = it->second;
            return;
         }
      }
      const auto it = entitlements.find(vm->GetId());
      result = it != entitlements.end() ? it->second : vm->_qorAlloc;
   }
   void Dump(FILE*) override {}
   void Load(FILE*) override {}

   std::map<QorId, QorAlloc> entitlements;
   std::map<std::pair<QorId, QorId>, QorAlloc> onHost;
};

} // namespace QorTest
