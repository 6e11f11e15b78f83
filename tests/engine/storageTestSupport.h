// What the tests of the storage entities share: a one-host cluster (host 1,
// VM 2) connected to two datastores (100, 101), the module over it, and helpers that build
// working datastores and disks with chosen statistics.
#pragma once

#include "engineTestSupport.h"

#include "wyx/algo/engine/qorStorageDatastore.h"
#include "wyx/algo/engine/qorStorageDisk.h"
#include "wyx/algo/qorDatastore.h"
#include "wyx/algo/qorDisk.h"
#include "wyx/algo/qorDomainStats.h"
#include "wyx/algo/qorVm.h"

#include <typeinfo>

namespace QorTest {

struct StorageCluster {
   StorageCluster() : e(Build())
   {
      QorTunablesGuard();
      vm = e.cluster.Vm(2);
      for (QorId id : {QorId(100), QorId(101)}) {
         Brakvel::Ref<QorDatastore> ds = Brakvel::MakeRef<QorDatastore>(id, nullptr, "ds-" + std::to_string(id));
         ds->_capacityMB = 100000;
         ds->_usedMB = 40000;
         ds->_freeSpaceThresholdMB = 20000;
         ds->_huzoCongestionThreshold = 30.0;
         ds->_reservedIopsPercent = 50;
         datastores[id] = ds;
         e.cluster.Host(1)->_connectedDatastores.insert(id);
      }
      rebalVm = Brakvel::MakeRef<QorRebalVm>(vm, 0);
      e.cluster.stats->ComputeAverageTulkStats();
   }

   static Cluster Build()
   {
      ClusterBuilder b;
      b.Host(1, 20000, 65536);
      b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
      b.Vm(2, 10, 1, Cpu(), Mem());
      return b.Build();
   }

   // Every storage tunable back at its initial value.
   static void QorTunablesGuard() { QorStorageTunables::Reset(); }

   // A disk of the VM on the datastore: id within the VM, object id, size
   // and committed MB, I/O shares and reserved IOPS.
   Brakvel::Ref<QorDisk> AddDisk(int diskId, QorId id, QorId dsId, int sizeMB, int committedMB, int shares = 1000,
                                 int reservedIops = 0)
   {
      Brakvel::Ref<QorDisk> disk = Brakvel::MakeRef<QorDisk>(diskId, vm->GetId(), id, dsId, sizeMB);
      disk->_committedMB = committedMB;
      disk->_shares = shares;
      disk->_reservedIops = reservedIops;
      disk->_diskState = QOR_VM_POWERED_ON;
      vm->_disks.push_back(disk);
      return disk;
   }

   Brakvel::Ref<QorRebalDatastore> Datastore(QorId id, double slope = 1.0, double intercept = 5.0)
   {
      Brakvel::Ref<QorRebalDatastore> ds(
         new QorRebalDatastore(datastores.at(id).GetPtr(), false, e.module.GetPtr(), nullptr));
      ds->_dsStats.slope = slope;
      ds->_dsStats.intercept = intercept;
      ds->Init(0.0, 0.0);
      return ds;
   }

   // A working disk placed on the datastore, for that one model disk.
   Brakvel::Ref<QorRebalDisk> Disk(const Brakvel::Ref<QorDisk>& disk, QorRebalDatastore* ds)
   {
      return Brakvel::Ref<QorRebalDisk>(new QorRebalDisk(rebalVm.GetPtr(), ds, disk, nullptr, e.module.GetPtr()));
   }

   // Statistics with the same figures at every percentile.
   static Brakvel::Ref<QorTulkStats> Stats(float oioRead, float oioWrite, int wRead, int wWrite, int kbps = 100)
   {
      Brakvel::Ref<QorTulkStats> s = Brakvel::MakeRef<QorTulkStats>();
      s->valid = 1;
      for (int i = 0; i < NUM_PERCENTILES; ++i) {
         s->oioRead[i] = oioRead;
         s->oioWrite[i] = oioWrite;
         s->wRead[i] = wRead;
         s->wWrite[i] = wWrite;
         s->readKbps[i] = kbps;
         s->writeKbps[i] = kbps;
      }
      return s;
   }

   EngineCluster e;
   Brakvel::Ref<QorVm> vm;
   Brakvel::Ref<QorRebalVm> rebalVm;
   std::map<QorId, Brakvel::Ref<QorDatastore>> datastores;
};

// Whether the fault is present and of exactly the class T.
template <class T, class F>
bool FaultIs(const Brakvel::Ref<F>& fault)
{
   if (fault.IsNull()) {
      return false;
   }
   const F& object = *fault.GetPtr();
   return typeid(object) == typeid(T);
}

} // namespace QorTest
