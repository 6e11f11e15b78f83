// A storage cluster for the tests of the storage snapshot, its move search
// and the storage module's entries: two hosts (1 and kSecondHost),
// datastores 100, 101, ... connected to both, and VMs on host 1 with one disk each (disk object id
// 1000 + VM id) on a chosen datastore, with datastore and disk statistics.
#pragma once

#include "clusterBuilder.h"
#include "engineTestSupport.h"
#include "storageTestSupport.h"

#include "wyx/algo/engine/qorStorageDatastore.h"
#include "wyx/algo/engine/qorStorageIOModule.h"
#include "wyx/algo/engine/qorStorageSnapshot.h"
#include "wyx/algo/qorDatastore.h"
#include "wyx/algo/qorDisk.h"
#include "wyx/algo/qorDomainConfig.h"
#include "wyx/algo/qorDomainStats.h"
#include "wyx/algo/qorOptions.h"
#include "wyx/algo/qorSpi.h"
#include "wyx/algo/qorVm.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace QorTest {

// Disk statistics with the same I/O weights (and one outstanding I/O each
// way) at every percentile.
inline Brakvel::Ref<QorTulkStats> StorageStatsWithWeights(int w)
{
   return StorageCluster::Stats(1.0f, 1.0f, w, w);
}

struct StorageFixture {
   // The second host's id: one that no VM takes (VMs are 2, 3, ... and 900),
   // so that every object of the configuration, and of its dump, has an id
   // of its own.
   static constexpr QorId kSecondHost = 800;

   // `disksPerDs[i]` VMs with one disk of `diskMB` committed MB each on
   // datastore 100 + i; every datastore has `capacityMB`.
   StorageFixture(const std::vector<int>& disksPerDs, int diskMB, int capacityMB = 100000)
      : e(Build(disksPerDs))
   {
      QorStorageTunables::Reset();
      module = Brakvel::MakeRef<QorStorageIOModule>(e.cluster.spi.GetPtr());
      // No dumps unless a test asks for them in its own directory.
      EXPECT_EQ(module->GetOptions()->SetOption("DumpSpace", "0"), QOR_OK);
      e.cluster.AllowEveryHost();
      QorDomainConfig& cfg = *e.cluster.config;
      QorId vmId = 2;
      for (size_t i = 0; i < disksPerDs.size(); ++i) {
         const QorId dsId = static_cast<QorId>(100 + i);
         Brakvel::Ref<QorDatastore> ds = Brakvel::MakeRef<QorDatastore>(dsId, nullptr, "ds-" + std::to_string(dsId));
         ds->_capacityMB = capacityMB;
         ds->_usedMB = 0;
         ds->_huzoCongestionThreshold = 30.0;
         ds->_maxFileSize = -1;
         for (const auto& host : e.cluster.hosts) {
            ds->_connectedHosts.insert(host.first);
            host.second->_connectedDatastores.insert(dsId);
         }
         cfg.AddNewObject(ds);
         datastores[dsId] = ds;
         SetDsStats(dsId, 1.0, 5.0, 1.0);
         for (int k = 0; k < disksPerDs[i]; ++k, ++vmId) {
            AddDisk(vmId, 0, dsId, diskMB);
         }
      }
   }

   static Cluster Build(const std::vector<int>& disksPerDs)
   {
      ClusterBuilder b;
      b.Host(1, 20000, 65536);
      b.Host(kSecondHost, 20000, 65536);
      b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
      int vms = 0;
      for (int n : disksPerDs) {
         vms += n;
      }
      for (int i = 0; i < vms; ++i) {
         b.Vm(2 + i, 10, 1, Cpu(), Mem(), 1, 1024);
      }
      // A powered-off VM for placements (id 900).
      b.Vm(900, 10, QOR_INVALID_ID, Cpu(), Mem(), 1, 1024);
      return b.Build();
   }

   // A disk of the VM (object id 1000 * (diskId + 1) + VM id) on the datastore.
   Brakvel::Ref<QorDisk> AddDisk(QorId vmId, int diskId, QorId dsId, int committedMB, int shares = 1000)
   {
      Brakvel::Ref<QorVm> vm = e.cluster.Vm(vmId);
      const QorId id = 1000 * (diskId + 1) + vmId;
      Brakvel::Ref<QorDisk> disk = Brakvel::MakeRef<QorDisk>(diskId, vmId, id, dsId, committedMB * 2);
      disk->_committedMB = committedMB;
      disk->_shares = shares;
      disk->_diskState = dsId == QOR_INVALID_ID ? QOR_VM_POWERING_ON : QOR_VM_POWERED_ON;
      disk->_dstDatastoreId = QOR_INVALID_ID;
      vm->_disks.push_back(disk);
      QorDomainConfig& cfg = *e.cluster.config;
      cfg._qor2VmDiskIdMap[id] = {vmId, diskId};
      cfg._vmDisk2QorIdMap[{vmId, diskId}] = id;
      if (dsId != QOR_INVALID_ID) {
         datastores.at(dsId)->_usedMB += committedMB;
         datastores.at(dsId)->_vmIds.insert(vmId);
      }
      return disk;
   }

   // Datastore statistics with the same latency at every percentile.
   void SetDsStats(QorId dsId, double slope, double intercept, double latency, int iops = 100)
   {
      Brakvel::Ref<QorDataStoreStats> s = Brakvel::MakeRef<QorDataStoreStats>();
      s->valid = 1;
      s->duration = 86400;
      s->slope = slope;
      s->intercept = intercept;
      for (int i = 0; i < NUM_PERCENTILES; ++i) {
         s->latRead[i] = latency;
         s->latWrite[i] = latency;
         s->vmObservedLatency[i] = latency;
         s->oioRead[i] = 1.0;
         s->oioWrite[i] = 1.0;
         s->iopsRead[i] = iops;
         s->iopsWrite[i] = iops;
      }
      e.cluster.stats->SetDsStats(dsId, s);
   }

   void SetOption(const char* key, const std::string& value)
   {
      ASSERT_EQ(module->GetOptions()->SetOption(key, value), QOR_OK) << key;
   }

   Brakvel::Ref<QorStorageIOSnapshot> Snapshot(bool futureStats = false, bool entitle = true)
   {
      module->SetAdvConfigFields();
      e.cluster.stats->ComputeAverageDatastoreModel();
      e.cluster.stats->ComputeAverageTulkStats();
      Brakvel::Ref<QorStorageIOSnapshot> s(new QorStorageIOSnapshot(
         module.GetPtr(), e.cluster.config.GetPtr(), e.cluster.stats.GetPtr(), futureStats));
      if (entitle) {
         s->ComputeVirtualDiskIoEntitlements();
         s->EntitlementSetup();
         s->HandleMigratingDiskStats();
      }
      return s;
   }

   EngineCluster e;
   Brakvel::Ref<QorStorageIOModule> module;
   std::map<QorId, Brakvel::Ref<QorDatastore>> datastores;
};

} // namespace QorTest
