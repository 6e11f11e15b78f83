// Builders of clusters for model and engine tests (see clusterBuilder.h).

#include "clusterBuilder.h"

#include "kox/referenceTypes.h"
#include "nurvo/moRef.h"
#include "wyx/algo/qorAction.h"
#include "wyx/algo/qorDatastore.h"
#include "wyx/algo/qorDisk.h"
#include "wyx/algo/qorDomainStats.h"
#include "wyx/algo/qorHostSet.h"
#include "wyx/algo/qorStats.h"
#include "wyx/algo/qorRecommendation.h"

#include <gtest/gtest.h>

#include <set>

namespace QorTest {

// Builds hosts, pools and VMs for tests and ties them into a configuration, its statistics and a
// service interface. The single-object makers set fixed defaults, and the step-by-step builder
// calls them, then overwrites allocations from its settings. Objects refer to each other by id or
// parent pointer, so a pool must be added before its children and VMs, and a VM before its demand.
// Demand is only stored until the build step, which creates the configuration first and then
// writes the samples. The rich cluster is wired by hand from the same makers. Lookups of unknown
// ids report a test failure and return a null reference.
Brakvel::Ref<QorHost> MakeHost(QorId id, const std::string& name, uint32_t cpuMhz, uint32_t memMB)
{
   Brakvel::Ref<QorHost> host =
      Brakvel::MakeRef<QorHost>(id, Nurvo::MakeMoRef(Nurvo::GetMoType<Kox::HostSystem>(), "host-" + std::to_string(id)),
                                name);
   host->_capacity._total[QOR_RESOURCE_CPU] = cpuMhz;
   host->_capacity._total[QOR_RESOURCE_MEM] = memMB;
   host->_cpuMhz = 2000;
   host->_numCpuCores = 8;
   host->_numCpuThreads = 16;
   return host;
}

// The allocation is filled before the pool is linked under its parent. Shares are not set here;
// ClusterBuilder::Pool gets them by calling ResourceSettings::ApplyTo afterwards.
Brakvel::Ref<QorGroup> MakePool(QorId id, const std::string& name, QorGroup* parent, int cpuRes, int memRes,
                                bool expandable, int cpuLimit, int memLimit)
{
   Brakvel::Ref<QorGroup> pool = Brakvel::MakeRef<QorGroup>(
      Nurvo::MakeMoRef(Nurvo::GetMoType<Kox::ResourcePool>(), "resgroup-" + std::to_string(id)), name, id);
   const int res[2] = {cpuRes, memRes};
   const int lim[2] = {cpuLimit, memLimit};
   for (int r = 0; r < 2; r++) {
      pool->_qorAlloc._resAlloc[r]._reservation = res[r];
      pool->_qorAlloc._resAlloc[r]._expandableReservation = expandable;
      // Zero is a real limit. Only a negative value means none, and then the field keeps what the
      // constructor gave it.
      if (lim[r] >= 0) {
         pool->_qorAlloc._resAlloc[r]._limit = lim[r];
      }
   }
   if (parent != nullptr) {
      parent->AddChild(pool);
   }
   return pool;
}

// State, running host and destination are stored as given, with no check against each other or
// against existing hosts. The caller keeps them consistent: a hot-migrating VM, for example, is
// given both a source (1) and a destination (2).
Brakvel::Ref<QorVm> MakeVm(QorId id, const std::string& name, QorGroup* parent, ZynQorVmState state, int cpuRes,
                           int memRes, QorId runningOn, QorId destHost)
{
   Brakvel::Ref<QorVm> vm = Brakvel::MakeRef<QorVm>(
      id, Nurvo::MakeMoRef(Nurvo::GetMoType<Kox::VirtualMachine>(), "vm-" + std::to_string(id)), name, parent);
   vm->_vmState = state;
   vm->_numVcpus = 2;
   vm->_memMB = 4096;
   vm->_qorAlloc._resAlloc[QOR_RESOURCE_CPU]._reservation = cpuRes;
   vm->_qorAlloc._resAlloc[QOR_RESOURCE_MEM]._reservation = memRes;
   vm->_runningOn = runningOn;
   vm->_destHostId = destHost;
   // The constructor tells the VM its parent, but the pool learns of its child only through this
   // call, so both are needed.
   if (parent != nullptr) {
      parent->AddChild(vm);
   }
   return vm;
}

// Ties already linked objects together; it does not build the pool tree itself. The order of hosts
// and VMs does not select anything, but the first pool becomes the root.
Brakvel::Ref<QorDomainConfig> MakeConfig(const std::vector<Brakvel::Ref<QorHost>>& hosts,
                                         const std::vector<Brakvel::Ref<QorGroup>>& pools,
                                         const std::vector<Brakvel::Ref<QorVm>>& vms)
{
   QorIdSet<QorHost> hostSet(hosts.begin(), hosts.end());
   QorIdSet<QorVm> vmSet(vms.begin(), vms.end());
   QorResGroupMap groups;
   for (const auto& pool : pools) {
      // The key is the text of the managed object reference, which MakePool derives from the id.
      // Two pools with the same id would therefore share one entry, and the later one would win.
      groups[pool->_moRef->ToString()] = pool;
   }
   Brakvel::Ref<QorDomainConfig> config = Brakvel::MakeRef<QorDomainConfig>(
      1000000, hostSet, vmSet, groups, 3, 3, Nurvo::MakeMoRef(Nurvo::GetMoType<Kox::ComputeResource>(), "cluster"));
   if (!pools.empty()) {
      config->_resourceRoot = pools.front();
   }
   // Hosts are marked as having statistics although no sample exists yet. VMs are not marked;
   // callers that add samples name both groups later through PickEntitiesWithStats.
   for (const auto& host : hosts) {
      config->_hostsWithStats.insert(host);
   }
   return config;
}

// ---------------------------------------------------------------------------
// Clusters built step by step

void ResourceSettings::ApplyTo(QorNode& node, QorResource rsc) const
{
   QorResourceAllocInfo& alloc = node._qorAlloc._resAlloc[rsc];
   alloc._reservation = reservation;
   alloc._expandableReservation = expandable;
   // Unlike MakePool, a negative limit actively clears the field, so applying settings twice
   // leaves no limit behind from the first time.
   if (limit >= 0) {
      alloc._limit = limit;
   } else {
      alloc._limit.reset();
   }
   alloc._sharesLevel = level;
   if (level == Kox::SharesInfo::custom) {
      alloc._shares = shares;
   } else {
      // The share count is the level's multiplier times a scale read from the node. Anything that
      // scale depends on must be set on the node beforehand, which is why ClusterBuilder::Vm sets
      // vCPUs and memory before applying settings.
      const int32_t multiplier =
         rsc == QOR_RESOURCE_CPU ? GetCpuShareLevelMultiplier(level) : GetMemShareLevelMultiplier(level);
      alloc._shares = multiplier * node.GetShareScale(rsc);
   }
}

namespace {

// ADD_FAILURE does not stop the test, so execution goes on with the null reference. Callers that
// dereference the result must be sure that the id exists.
template <class T>
Brakvel::Ref<T> Lookup(const std::map<QorId, Brakvel::Ref<T>>& objects, QorId id, const char* kind)
{
   const auto it = objects.find(id);
   if (it == objects.end()) {
      ADD_FAILURE() << "no " << kind << " " << id << " in the cluster";
      return Brakvel::Ref<T>();
   }
   return it->second;
}

} // namespace

Brakvel::Ref<QorHost> Cluster::Host(QorId id) const
{
   return Lookup(hosts, id, "host");
}

Brakvel::Ref<QorGroup> Cluster::Pool(QorId id) const
{
   return Lookup(pools, id, "pool");
}

Brakvel::Ref<QorVm> Cluster::Vm(QorId id) const
{
   return Lookup(vms, id, "VM");
}

// Call this on a built cluster: Measure needs the statistics entries that Build creates for each
// host. It also ends by replacing the VMs' compatibility sets, so narrower sets must be put in
// afterwards.
void Cluster::MeasureAtFullCapacity()
{
   for (auto& entry : hosts) {
      QorHost& host = *entry.second;
      for (int r = 0; r < QOR_RESOURCE_HOST_NUM; ++r) {
         host._rawCap[r] = static_cast<int>(host._capacity._total[r]);
         host._uncapRawCap[r] = static_cast<int>(host._capacity._total[r]);
      }
      // In seconds, so one hour.
      host._timeSinceLastExitStandby = 3600;
      Measure(entry.first, static_cast<float>(host._capacity._total[QOR_RESOURCE_CPU]),
              static_cast<float>(host._capacity._total[QOR_RESOURCE_MEM]));
   }
   AllowEveryHost();
}

// Covers powered-off VMs as well. The host set is gathered once from the id map and then given to
// each VM.
void Cluster::AllowEveryHost()
{
   QorHostSet all;
   for (const auto& entry : hosts) {
      all.AddHostId(entry.first);
   }
   for (auto& entry : vms) {
      entry.second->SetAllCompatibilitySets(all);
   }
}

// Build fills both reservation statistics with zeros, so a host shows no measured capacity until
// this runs. The host must already have a statistics entry, because at() does not create one.
void Cluster::Measure(QorId hostId, float cpuMhz, float memMB)
{
   QorHostStats& hostStats = *stats->_hostStats.at(hostId);
   hostStats.UpdateLatestStat(QOR_HOST_CPU_RESV, cpuMhz, false);
   hostStats.UpdateLatestStat(QOR_HOST_MEM_RESV, memMB, false);
}

// The map serves lookups by id, while the vector keeps the order of adding for Build. Ids must be
// unique: a repeated one replaces the map entry but leaves both objects in the vector.
ClusterBuilder& ClusterBuilder::Host(QorId id, uint32_t cpuMhz, uint32_t memMB)
{
   Brakvel::Ref<QorHost> host = MakeHost(id, "host-" + std::to_string(id), cpuMhz, memMB);
   _cluster.hosts[id] = host;
   _hosts.push_back(host);
   return *this;
}

ClusterBuilder& ClusterBuilder::Pool(QorId id, QorId parentId, const ResourceSettings& cpu, const ResourceSettings& mem)
{
   // The invalid id is tested first because looking it up would report a failure. The raw pointer
   // outlives the temporary reference, since the map still holds the parent.
   QorGroup* parent = parentId == QOR_INVALID_ID ? nullptr : _cluster.Pool(parentId).GetPtr();
   // A parentless pool is accepted only as the first one, because MakeConfig takes the first pool
   // as the root. An unknown parent id on a later pool fails here as well as in the lookup.
   EXPECT_TRUE(parent != nullptr || _pools.empty()) << "pool " << id << ": a cluster has one root";
   // The zero reservations and the false flag are placeholders; the two ApplyTo calls below set
   // the real values, along with limits and shares.
   Brakvel::Ref<QorGroup> pool = MakePool(id, "pool-" + std::to_string(id), parent, 0, 0, false);
   cpu.ApplyTo(*pool, QOR_RESOURCE_CPU);
   mem.ApplyTo(*pool, QOR_RESOURCE_MEM);
   _cluster.pools[id] = pool;
   _pools.push_back(pool);
   return *this;
}

ClusterBuilder& ClusterBuilder::Vm(QorId id, QorId poolId, QorId hostId, const ResourceSettings& cpu,
                                   const ResourceSettings& mem, int vcpus, int memMB)
{
   // With an unknown pool id the lookup reports the failure and the VM is then made without a
   // parent.
   Brakvel::Ref<QorGroup> pool = _cluster.Pool(poolId);
   EXPECT_TRUE(hostId == QOR_INVALID_ID || _cluster.hosts.count(hostId) != 0) << "VM " << id << ": no host " << hostId;
   // The power state follows from the host id alone. The reservations of 0 are placeholders until
   // the settings are applied.
   Brakvel::Ref<QorVm> vm = MakeVm(id, "vm-" + std::to_string(id), pool.GetPtr(),
                                   hostId == QOR_INVALID_ID ? QOR_VM_POWERED_OFF : QOR_VM_POWERED_ON, 0, 0, hostId);
   // Replaces MakeVm's defaults before ApplyTo reads the node's share scale.
   vm->_numVcpus = vcpus;
   vm->_memMB = memMB;
   cpu.ApplyTo(*vm, QOR_RESOURCE_CPU);
   mem.ApplyTo(*vm, QOR_RESOURCE_MEM);
   _cluster.vms[id] = vm;
   _vms.push_back(vm);
   return *this;
}

// Only records the request, because the length of the host histories depends on the longest demand
// and is known only in Build. A second call for the same VM replaces the first.
ClusterBuilder& ClusterBuilder::Demand(QorId vmId, float cpuMhz, float memMB, int samples)
{
   EXPECT_EQ(_cluster.vms.count(vmId), 1u) << "demand of an unknown VM " << vmId;
   EXPECT_GT(samples, 0);
   _demand[vmId] = {cpuMhz, memMB};
   _samples[vmId] = samples;
   return *this;
}

Cluster ClusterBuilder::Build()
{
   _cluster.config = MakeConfig(_hosts, _pools, _vms);
   _cluster.stats = Brakvel::MakeRef<QorDomainStats>(3600, 60);
   std::set<QorId> hostsWithStats;
   std::set<QorId> vmsWithStats;
   // Starts at 1 so that hosts still get one sample when no VM has demand.
   int most = 1;
   for (const auto& entry : _samples) {
      most = std::max(most, entry.second);
   }
   // Histories end at kLastSampleTime and reach backwards in steps of one minute, in microseconds.
   // With 5 samples the first is at 600000000 - 4 * 60000000 = 360000000. At 11 samples it reaches
   // 0, so that is the longest history that fits.
   const QorTime first = kLastSampleTime - static_cast<QorTime>(most - 1) * 60000000ULL;
   for (const auto& host : _hosts) {
      hostsWithStats.insert(host->GetId());
      for (int i = 0; i < most; i++) {
         const QorTime t = first + static_cast<QorTime>(i) * 60000000ULL;
         _cluster.stats->PushNewHostStat(host->GetId(), QOR_HOST_SAMPLE_PERIOD_SEC, t, kSamplePeriodSec);
         // Zero reservations keep the series present for each host; Measure later updates the
         // latest values.
         _cluster.stats->PushNewHostStat(host->GetId(), QOR_HOST_CPU_RESV, t, 0.0f);
         _cluster.stats->PushNewHostStat(host->GetId(), QOR_HOST_MEM_RESV, t, 0.0f);
      }
      _cluster.stats->_hostStats[host->GetId()]->_statsAvailable = true;
   }
   // One shared time stamp per host sample, at the same times as the host loop above.
   for (int i = 0; i < most; i++) {
      _cluster.stats->_timeStamps->AddNewStat(QorStat(first + static_cast<QorTime>(i) * 60000000ULL, 0.0f));
   }
   for (const auto& entry : _demand) {
      const QorId vmId = entry.first;
      const int samples = _samples[vmId];
      // A shorter history is aligned to the common end, not the start. With 2 samples in a cluster
      // whose longest has 5, it starts at 540000000, while the hosts start at 360000000.
      const QorTime from = kLastSampleTime - static_cast<QorTime>(samples - 1) * 60000000ULL;
      for (int i = 0; i < samples; i++) {
         const QorTime t = from + static_cast<QorTime>(i) * 60000000ULL;
         // The demand is flat: the same figure goes into all three CPU series at each sample.
         for (int stat : {QOR_VM_CPU_ACT_AVG_ONE_MIN, QOR_VM_CPU_ACT_AVG_FIVE_MIN, QOR_VM_CPU_RUN_AVG_ONE_MIN}) {
            _cluster.stats->PushNewVmStat(vmId, stat, t, entry.second.first);
         }
         _cluster.stats->PushNewVmStat(vmId, QOR_VM_MEM_ACTIVE, t, entry.second.second);
      }
      _cluster.stats->PushNewVmStat(vmId, QOR_VM_STAT_SAMPLE_COUNT, kLastSampleTime, static_cast<float>(samples));
      _cluster.stats->PushNewVmStat(vmId, QOR_VM_CPU_RUN_AVG_FIVE_MIN, kLastSampleTime, entry.second.first);
      // Granted memory is the VM's configured size, not its demand: VM 20 of the small cluster has
      // 4096 granted and 2048 active. The VM must have been added by now, since it is dereferenced
      // here.
      _cluster.stats->PushNewVmStat(vmId, QOR_VM_MEM_GRANTED, kLastSampleTime,
                                    static_cast<float>(_cluster.vms[vmId]->_memMB));
      _cluster.stats->_vmStats[vmId]->_statsAvailable = true;
      vmsWithStats.insert(vmId);
   }
   // VMs without demand are left out of the set, so VM 28 of the small cluster is not among those
   // with statistics.
   _cluster.config->PickEntitiesWithStats(vmsWithStats, hostsWithStats);
   _cluster.spi = Brakvel::MakeRef<QorSpi>();
   _cluster.spi->_pollIntervalSec = 300;
   _cluster.spi->_domainConfig = _cluster.config;
   _cluster.spi->_domainStats = _cluster.stats;
   return _cluster;
}

Cluster MakeSmallCluster()
{
   ClusterBuilder b;
   b.Host(1, 20000, 65536).Host(2, 20000, 65536).Host(3, 20000, 65536);
   // The root reserves exactly what the three hosts offer together: 3 * 20000 = 60000 MHz and 3 *
   // 65536 = 196608 MB. Changing a host means changing this line too.
   b.Pool(10, QOR_INVALID_ID, Cpu().Reserve(60000), Mem().Reserve(196608));
   b.Pool(11, 10, Cpu().Reserve(8000).Limit(30000).Level(Kox::SharesInfo::high).Expandable(), Mem());
   b.Pool(12, 10, Cpu().Shares(2000), Mem().Reserve(16384));
   b.Pool(13, 11, Cpu().Reserve(2000), Mem().Limit(8192));
   // CPU demand adds up to 10500 MHz on host 1 (VMs 20, 21, 22, 26), 3300 on host 2 (23, 24) and
   // 1600 on host 3 (25, 27). Moving a VM or altering its demand shifts this imbalance.
   b.Vm(20, 10, 1, Cpu(), Mem()).Demand(20, 3000, 2048);
   b.Vm(21, 10, 1, Cpu().Reserve(1000), Mem().Reserve(1024)).Demand(21, 1500, 1024);
   b.Vm(22, 11, 1, Cpu().Level(Kox::SharesInfo::high), Mem()).Demand(22, 4000, 3072);
   // The CPU demand equals the limit of 2500. VM 27 does the same for memory, with 2048 active at
   // a limit of 2048.
   b.Vm(23, 11, 2, Cpu().Limit(2500), Mem()).Demand(23, 2500, 1024);
   b.Vm(24, 12, 2, Cpu(), Mem().Reserve(2048)).Demand(24, 800, 2048);
   b.Vm(25, 12, 3, Cpu().Shares(500), Mem().Level(Kox::SharesInfo::low)).Demand(25, 600, 512);
   b.Vm(26, 13, 1, Cpu().Reserve(500), Mem()).Demand(26, 2000, 1536);
   b.Vm(27, 13, 3, Cpu(), Mem().Limit(2048)).Demand(27, 1000, 2048);
   b.Vm(28, 12, QOR_INVALID_ID, Cpu(), Mem());
   return b.Build();
}

// ---------------------------------------------------------------------------
// A cluster that uses every part of the configuration

RichCluster MakeRichCluster()
{
   RichCluster rc;
   auto h1 = MakeHost(1, "host-1", 20000, 65536);
   auto h2 = MakeHost(2, "host-2", 20000, 65536);
   auto h3 = MakeHost(3, "host 3", 10000, 32768);
   h2->_supportsHyf = true;
   // The key "net-a" is the one the powering-on VM uses for its port below, and host 3 is that
   // VM's destination.
   h3->_availPortsPerDvs["net-a"] = 12;
   h3->_network2Switch["net-a"] = "dvs-1";

   // Equal to the sum of the hosts: 20000 + 20000 + 10000 MHz and 65536 + 65536 + 32768 MB.
   auto root = MakePool(10, "root", nullptr, 50000, 163840, false);
   auto poolA = MakePool(11, "pool A", root.GetPtr(), 4000, 8192, true, 30000);
   auto poolA1 = MakePool(12, "pool-A1", poolA.GetPtr(), 1000, 2048, false);
   auto poolB = MakePool(13, "", root.GetPtr(), 0, 0, true);
   QorAlloc onHost;
   onHost._resAlloc[QOR_RESOURCE_CPU]._reservation = 1500;
   poolA->SetCurAllocOnHost(1, onHost);
   // The second call passes the same CPU reservation of 1500 with this memory limit added.
   onHost._resAlloc[QOR_RESOURCE_MEM]._limit = 9000;
   poolA->SetCurAllocOnHost(2, onHost);

   auto on = MakeVm(20, "vm-on", poolA1.GetPtr(), QOR_VM_POWERED_ON, 500, 1024, 1);
   auto off = MakeVm(21, "vm off", poolA.GetPtr(), QOR_VM_POWERED_OFF, 0, 0);
   auto susp = MakeVm(22, "vm-susp", poolB.GetPtr(), QOR_VM_SUSPENDED, 0, 0, 2);
   auto mig = MakeVm(23, "vm-mig", poolB.GetPtr(), QOR_VM_HOT_MIGRATING, 200, 512, 1, 2);
   auto pon = MakeVm(24, "vm-pon", root.GetPtr(), QOR_VM_POWERING_ON, 300, 256, QOR_INVALID_ID, 3);
   auto ponFree = MakeVm(25, "vm-pon-free", poolA1.GetPtr(), QOR_VM_POWERING_ON, 100, 128);
   auto spare = MakeVm(26, "spare-1", root.GetPtr(), QOR_VM_SPARE, 1000, 1000);
   auto unknown = MakeVm(27, "vm-unknown", root.GetPtr(), QOR_VM_STATE_UNKNOWN, 0, 0);
   // Affinity is entered on both VMs by hand, so that each names the other.
   on->AddAffineVm(23);
   mig->AddAffineVm(20);
   on->AddIncompatibleVm(22);
   on->_compatSet.AddHostId(1);
   on->_compatSet.AddHostId(2);
   // The key is the reference id that MakeHost derives from the host id, not the display name,
   // which is "host 3" with a space.
   pon->_predictedOverheadMap.SetOverhead("host-3", 52428800);
   pon->AddNetworkPort(QOR_DISTRIBUTED_SWITCH, "net-a", "eth0");
   mig->_curAlloc._resAlloc[QOR_RESOURCE_MEM]._overheadLimit = 300;

   rc.config = MakeConfig({h1, h2, h3}, {root, poolA, poolA1, poolB},
                          {on, off, susp, mig, pon, ponFree, spare, unknown});
   // The spare VM is in the configuration's VM set as well as in this list.
   rc.config->_spareVms.push_back(spare);

   // Two datastores; the disks of vm-on and vm-mig share a base file on ds1.
   auto ds1 = Brakvel::MakeRef<QorDatastore>(
      40, Nurvo::MakeMoRef(Nurvo::GetMoType<Kox::Datastore>(), "datastore-40"), "ds1");
   auto ds2 = Brakvel::MakeRef<QorDatastore>(41, nullptr, "ds2");
   ds1->_url = "ds:///vmfs/volumes/ds1/";
   ds1->_capacityMB = 1000000;
   ds1->_usedMB = 250000;
   ds1->_connectedHosts = {1, 2, 3};
   ds2->_connectedHosts = {1, 2};
   ds1->_vmIds = {20, 23};
   ds2->_vmIds = {24};
   ds1->_supportedProfiles.insert("gold");
   auto base = Brakvel::MakeRef<QorDiskBacking>("cid-base", "[ds1] base/base.vmdk", 8000);
   auto topOn = Brakvel::MakeRef<QorDiskBacking>("cid-on", "[ds1] vm-on/delta.vmdk", 100, base);
   auto mid = Brakvel::MakeRef<QorDiskBacking>("cid-mid", "[ds1] vm-mig/mid.vmdk", 50, base);
   auto topMig = Brakvel::MakeRef<QorDiskBacking>("cid-mig", "[ds1] vm-mig/delta.vmdk", 20, mid);
   // The shared base is added once. The files come to 8000 + 100 + 50 + 20 = 8170, whereas adding
   // up the two chains separately (8100 and 8070) would count the base twice.
   for (const auto& b : {base, topOn, mid, topMig}) {
      ds1->AddDiskBacking(b);
   }
   // Device key 2000 is used on more than one VM, so the configuration's disk id is looked up from
   // the VM id and the key together.
   auto diskOn = Brakvel::MakeRef<QorDisk>(2000, 20, rc.config->GetQorIdForDisk(20, 2000), 40, 10000);
   diskOn->_name = "Hard disk 1";
   diskOn->SetDiskBacking(topOn);
   diskOn->_affineDisks = {5, 9};
   on->_disks.push_back(diskOn);
   auto diskMig = Brakvel::MakeRef<QorDisk>(2000, 23, rc.config->GetQorIdForDisk(23, 2000), 40, 10000);
   diskMig->SetDiskBacking(topMig);
   mig->_disks.push_back(diskMig);
   auto diskPon = Brakvel::MakeRef<QorDisk>(2001, 24, rc.config->GetQorIdForDisk(24, 2001), 41, 2048);
   diskPon->SetDiskBacking(Brakvel::MakeRef<QorDiskBacking>("cid-pon", "[ds2] vm-pon/disk.vmdk", 1024));
   ds2->AddDiskBacking(diskPon->_backing);
   pon->_disks.push_back(diskPon);
   // The datastores are entered once their hosts, VMs and disk files have been filled in.
   rc.config->AddNewObject(ds1);
   rc.config->AddNewObject(ds2);

   rc.config->_storageProfiles = {"gold", "silver"};
   rc.config->_inQuarantine.AddHostId(3);
   rc.config->_enteringMaintenanceMode.AddHostId(2);
   rc.config->_allQuarantinedExceptMaint.AddHostId(3);
   QorHostSet forkHosts;
   forkHosts.AddHostId(1);
   rc.config->_kasloParent2HostIds["fork-parent-1"] = forkHosts;
   // A fork parent is not entered into the pool tree: it holds the id of
   // its pool (pool-A1) without a pointer, as a reader leaves it.
   auto forkParent = MakeVm(90, "fork-parent-vm", nullptr, QOR_VM_POWERED_ON, 0, 0, 1);
   forkParent->_parentId = 12;
   // Disks that no datastore takes: of the fork parent, and of vm off (which
   // no datastore lists), each with a chain of two files.
   for (const auto& vm : {forkParent, off}) {
      // These disk ids are fixed numbers, 5090 for the fork parent and 5021 for the powered-off
      // VM, and are not obtained from the configuration as the other disk ids are.
      auto disk = Brakvel::MakeRef<QorDisk>(2000, vm->GetId(), 5000 + vm->GetId(), 41, 4096);
      // Within this loop the name hides the root pool declared above.
      auto root = Brakvel::MakeRef<QorDiskBacking>("cid-root-" + vm->GetName(), "[ds2] root.vmdk", 3000);
      disk->SetDiskBacking(Brakvel::MakeRef<QorDiskBacking>("cid-top-" + vm->GetName(), "[ds2] top.vmdk", 10, root));
      vm->_disks.push_back(disk);
   }
   rc.config->_kasloChild2Parents["fork-child-1"] = {forkParent};
   // A child with an empty parent list still has an entry, which differs from a child that is
   // absent.
   rc.config->_kasloChild2Parents["fork-child-2"] = {};
   rc.config->_isInfraUpdateHaEnabled = true;
   rc.config->_proactiveWyxEnabled = true;

   // Two pending recommendations, the second after the first.
   auto first = Brakvel::MakeRef<QorRecommendation>();
   first->_id = 70;
   // Matches the state of VM 23, which was made as migrating from host 1 to host 2.
   first->AddAction(Brakvel::MakeRef<QorActionZabrix>(23, 1, 2, true));
   auto second = Brakvel::MakeRef<QorRecommendation>();
   second->_id = 71;
   second->AddAction(Brakvel::MakeRef<QorActionPower>(3, true, true));
   // The prerequisite is passed as a raw pointer; the pending list below holds a reference to both
   // recommendations.
   second->AddPrerequisite(first.GetPtr());
   rc.config->_pendingActions = {first, second};

   // Statistics: every host and every running VM, storage histories and
   // CPU and memory percentiles.
   rc.stats = Brakvel::MakeRef<QorDomainStats>(3600, 60);
   // Here this is the first sample time and later samples move forward, whereas Build uses the
   // same number as its last.
   const QorTime t0 = 600000000;
   for (QorId h : {1, 2, 3}) {
      for (int i = 0; i < 3; i++) {
         rc.stats->PushNewHostStat(h, QOR_HOST_SAMPLE_PERIOD_SEC, t0 + i * 60000000ULL, 20.0f);
         // The host id is part of the value (1001, 1002, 1003), so mixed-up hosts can be told
         // apart.
         rc.stats->PushNewHostStat(h, QOR_HOST_CPU_RESV, t0 + i * 60000000ULL, 1000.0f + h);
      }
      rc.stats->_hostStats[h]->_statsAvailable = true;
   }
   for (QorId v : {20, 23, 24}) {
      for (int i = 0; i < 4; i++) {
         // Rises with each sample: 100.5, 201, 301.5, 402. The sample count pushed below must
         // match the 4 rounds of this loop.
         rc.stats->PushNewVmStat(v, QOR_VM_CPU_ACT_AVG_ONE_MIN, t0 + i * 60000000ULL, 100.5f * (i + 1));
         rc.stats->PushNewVmStat(v, QOR_VM_MEM_ACTIVE, t0 + i * 60000000ULL, 512.25f);
      }
      rc.stats->PushNewVmStat(v, QOR_VM_STAT_SAMPLE_COUNT, t0, 4.0f);
      rc.stats->PushNewVmStat(v, QOR_VM_MEM_GRANTED, t0, 2048.0f);
      rc.stats->_vmStats[v]->_statsAvailable = true;
   }
   for (int i = 0; i < 3; i++) {
      rc.stats->_timeStamps->AddNewStat(QorStat(t0 + i * 60000000ULL, 0.0f));
   }
   for (int day = 0; day < 2; day++) {
      auto ds = Brakvel::MakeRef<QorDataStoreStats>();
      ds->valid = 1;
      ds->day = day;
      // One day in microseconds, the unit of the sample times.
      ds->duration = 86400000000LL;
      for (int p = 0; p < NUM_PERCENTILES; p++) {
         // Each percentile gets its own value, rising with the index, so a shifted or swapped
         // entry shows up.
         ds->oioRead[p] = 1.5 * (p + 1);
         ds->latRead[p] = 2.25 * (p + 1);
         ds->iopsWrite[p] = 100 * (p + 1);
         ds->vmObservedLatency[p] = 0.5 + p;
      }
      ds->slope = 0.75;
      ds->intercept = 1.5;
      rc.stats->SetDsStats(40, ds);
      auto tulk = Brakvel::MakeRef<QorTulkStats>();
      tulk->valid = 1;
      tulk->SetDefaultTulkStats();
      // Set after the defaults are filled in, so that they cannot overwrite it.
      tulk->spaceCommittedAvgRate = 12.5;
      // Filed under the disk of vm-on, while the datastore history above is filed under datastore
      // id 40.
      rc.stats->AddTulkStats(diskOn->_id, tulk);
   }
   auto pct = rc.stats->GetVmCpuMemStats(20);
   for (int p = 0; p < NUM_PERCENTILES; p++) {
      pct->cpuactive[p] = 10.0f * (p + 1);
      pct->memactive[p] = 20.0f * (p + 1);
   }

   // These ids must stay the same as those in the two sample loops above.
   rc.config->PickEntitiesWithStats({20, 23, 24}, {1, 2, 3});

   rc.spi = Brakvel::MakeRef<QorSpi>();
   rc.spi->_pollIntervalSec = 300;
   rc.spi->_dumpTimeStamp = 1234567890123ULL;
   rc.spi->_lastClock = 42;
   rc.spi->_numWrapArounds = 1;
   rc.spi->_quickStatsLive = true;
   rc.spi->_domainConfig = rc.config;
   rc.spi->_domainStats = rc.stats;
   return rc;
}

} // namespace QorTest
