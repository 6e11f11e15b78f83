// Benchmark of one storage balancing proposal (the storage module's
// ProposeActions) over 32 datastores and 8000 disks: one disk per VM of a
// synthetic cluster, spread unevenly so that some datastores are over their
// free-space threshold and some are slow. The cluster is built once, outside
// the timed loop; every iteration proposes on the same model.

#include "benchFingerprint.h"
#include "syntheticCluster.h"

#include "wyx/algo/engine/qorStorageIOModule.h"
#include "wyx/algo/qorDatastore.h"
#include "wyx/algo/qorDisk.h"
#include "wyx/algo/qorDomainConfig.h"
#include "wyx/algo/qorDomainStats.h"
#include "wyx/algo/qorFaults.h"
#include "wyx/algo/qorOptions.h"
#include "wyx/algo/qorRecommendation.h"
#include "wyx/algo/qorSpi.h"
#include "wyx/algo/qorVm.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

constexpr int kDatastores = 32;
constexpr int kDisks = 8000;
constexpr int kHosts = 16;
// The ids start far above those MakeSyntheticCluster hands out (hosts from 1, pools from 1000, VMs
// 100000 to 107999), and 32 datastores end at 700031, below the first disk id, so no two objects
// share an id.
constexpr QorId kFirstDatastoreId = 700000;
constexpr QorId kFirstDiskId = 800000;

// Each figure cycles with its own modulus, so load varies from disk to disk yet is the same on
// every run: seed 27 gives oioRead 0.8, wRead 12 + i and readKbps 127. The whole pattern repeats
// only after 4200 seeds.
Brakvel::Ref<QorTulkStats> DiskStats(int seed)
{
   Brakvel::Ref<QorTulkStats> s = Brakvel::MakeRef<QorTulkStats>();
   s->valid = 1;
   s->duration = 86400;
   for (int i = 0; i < NUM_PERCENTILES; ++i) {
      s->oioRead[i] = 0.2f + static_cast<float>(seed % 7) * 0.1f;
      s->oioWrite[i] = 0.1f + static_cast<float>(seed % 5) * 0.1f;
      s->wRead[i] = 5 + seed % 20 + i;
      s->wWrite[i] = 3 + seed % 10 + i;
      s->readKbps[i] = 100 + seed % 300;
      s->writeKbps[i] = 50 + seed % 200;
   }
   return s;
}

// The slope follows the same cycle of four as the latency, so the slow datastores (index 0, 4, 8
// and so on) also have the lowest slope, 0.5.
Brakvel::Ref<QorDataStoreStats> DatastoreStats(int index)
{
   Brakvel::Ref<QorDataStoreStats> s = Brakvel::MakeRef<QorDataStoreStats>();
   s->valid = 1;
   s->duration = 86400;
   s->slope = 0.5 + (index % 4) * 0.25;
   s->intercept = 3.0;
   // Every fourth datastore is slow.
   const double latency = index % 4 == 0 ? 25.0 : 4.0 + index % 3;
   // Latencies rise with i: a slow datastore starts at 25 * 0.6 = 15 and reaches its full 25 at i
   // = 4.
   for (int i = 0; i < NUM_PERCENTILES; ++i) {
      s->latRead[i] = latency * (0.6 + 0.1 * i);
      s->latWrite[i] = latency * (0.6 + 0.1 * i);
      s->vmObservedLatency[i] = latency * (0.6 + 0.1 * i);
      s->oioRead[i] = 10.0 + i;
      s->oioWrite[i] = 5.0 + i;
      s->iopsRead[i] = 800;
      s->iopsWrite[i] = 400;
   }
   return s;
}

// The module is built on a plain pointer to the cluster's spi, so it is declared last and thus
// destroyed first.
struct StorageCluster {
   QorTest::Cluster cluster;
   Brakvel::Ref<QorStorageIOModule> module;
};

// Built on the first call and kept until the process exits; callers share the one instance, so a
// change to it would carry over into later proposals.
StorageCluster& TheCluster()
{
   static StorageCluster s = [] {
      StorageCluster c;
      c.cluster = QorBench::MakeSyntheticCluster({kHosts, kDisks}, 0.0);
      QorDomainConfig& cfg = *c.cluster.config;
      std::vector<Brakvel::Ref<QorDatastore>> datastores;
      for (int i = 0; i < kDatastores; ++i) {
         const QorId id = kFirstDatastoreId + i;
         Brakvel::Ref<QorDatastore> ds = Brakvel::MakeRef<QorDatastore>(id, nullptr, "ds-" + std::to_string(i));
         ds->_capacityMB = 4000000;
         ds->_usedMB = 0;
         ds->_huzoCongestionThreshold = 30.0;
         // The connection is recorded on both sides, and every host reaches every datastore.
         for (const auto& host : cfg._hosts) {
            ds->_connectedHosts.insert(host->GetId());
            host->_connectedDatastores.insert(id);
         }
         cfg.AddNewObject(ds);
         c.cluster.stats->SetDsStats(id, DatastoreStats(i));
         datastores.push_back(ds);
      }
      // The first eighth of the datastores takes twice its share of disks.
      int index = 0;
      for (const auto& vm : cfg._vms) {
         // The 36 slots wrap the last four onto datastores 0 to 3: index 33 goes to datastore 1,
         // as index 1 does. Of 8000 disks those four get 445 each, the others 222 or 223.
         const int slot = index % (kDatastores + kDatastores / 8);
         const int dsIndex = slot < kDatastores ? slot : slot - kDatastores;
         QorDatastore& ds = *datastores[dsIndex];
         const QorId diskId = kFirstDiskId + index;
         const int committed = 8000 + (index % 13) * 1000;
         Brakvel::Ref<QorDisk> disk = Brakvel::MakeRef<QorDisk>(0, vm->GetId(), diskId, ds.GetId(), committed * 2);
         disk->_committedMB = committed;
         disk->_shares = 1000;
         disk->_diskState = QOR_VM_POWERED_ON;
         vm->_disks.push_back(disk);
         // The two maps are inverses and must agree; the 0 in both is the first argument given to
         // the disk above.
         cfg._qor2VmDiskIdMap[diskId] = {vm->GetId(), 0};
         cfg._vmDisk2QorIdMap[{vm->GetId(), 0}] = diskId;
         ds._usedMB += committed;
         ds._vmIds.insert(vm->GetId());
         c.cluster.stats->AddTulkStats(diskId, DiskStats(index));
         ++index;
      }
      c.module = Brakvel::MakeRef<QorStorageIOModule>(c.cluster.spi.GetPtr());
      // Keeps the writing of dumps out of the timed call.
      c.module->GetOptions()->SetOption("DumpSpace", "0");
      return c;
   }();
   return s;
}

void BM_StorageProposeActions(benchmark::State& state)
{
   StorageCluster& c = TheCluster();
   size_t recs = 0;
   // The key holds only the name and the sizes, so changing a formula above changes the answer
   // under an unchanged key.
   QorBench::FirstIterationCheck check(state, QorBench::BenchKey("StorageProposeActions", {kDatastores, kDisks}));
   for (auto _ : state) {
      QorRecList list;
      QorFaults faults;
      const QorStatus status =
         c.module->ProposeActions(c.cluster.config.GetPtr(), c.cluster.stats.GetPtr(), list, faults);
      // The answer goes in as a lambda, leaving it to the check whether the text is built at all.
      if (!check([&] { return QorBench::AnswerText(status, list, faults); })) {
         break;
      }
      recs = list.size();
      benchmark::DoNotOptimize(list);
   }
   state.counters["recommendations"] = static_cast<double>(recs);
}
BENCHMARK(BM_StorageProposeActions)->Unit(benchmark::kMillisecond);

} // namespace
