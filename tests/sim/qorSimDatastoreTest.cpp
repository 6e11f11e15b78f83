// Simulated datastores and disks: space, backing-file search, the device
// model that turns outstanding I/O into latency and IOPS, one reference count
// for both bases, and the disks' write and I/O changes (full disk, full
// datastore, migrations that stop or fail).
#include "simTestSupport.h"

#include "logCapture.h"
#include "wyx/algo/qorDomainStats.h"
#include "wyx/algo/qorStorageStats.h"
#include "wyx/algo/qorVm.h"
#include "wyx/algo/base/qorShortcutCheck.h"
#include "wyx/algo/sim/qorSimDatastore.h"
#include "wyx/algo/sim/simulateZyndStorage.h"

#include <gtest/gtest.h>

using QorSimTest::Constant;

namespace {

// A storage server without input files (its clock and statistics only), a
// datastore on it and a VM whose disks can be put there.
class SimDatastoreTest : public ::testing::Test {
protected:
   // The event queue is shared by the whole program, so it is emptied before the fixture is built;
   // an event left by another test would otherwise upset the checks on its size and its top.
   SimDatastoreTest()
   {
      eventQueue.Clear();
      server = Brakvel::MakeRef<QorStorageZYNDummyImpl>("hosts.txt", "resources.txt", "qoroptions.txt", "rules.txt",
                                                        3, 3);
      ds = NewDatastore("ds1", 9001, 1000);
      vm.reset(new QorSimVm("vmA", 1, 1024, Constant(100), Constant(300), Constant(512), Constant(300), 0, nullptr,
                            nullptr));
      qorVm = Brakvel::MakeRef<QorVm>(77, nullptr, "vmA", nullptr);
   }
   // The destructor body runs before the members are destroyed, so the queue drops its events
   // while the VM they point to still exists.
   ~SimDatastoreTest() override { eventQueue.Clear(); }

   // Makes a datastore and ties it to the fixture's server. Statistics records are looked up by
   // id, so a test that needs a fresh record has to pass an id not used before.
   Brakvel::Ref<QorSimDataStore> NewDatastore(const std::string& name, QorId id, int capacityMB)
   {
      Brakvel::Ref<QorSimDataStore> d = Brakvel::MakeRef<QorSimDataStore>(name, id, capacityMB);
      d->SetServer(server.GetPtr());
      return d;
   }

   // A placed disk with its statistics record: writes `write` MB every
   // 300 s, `io` outstanding I/Os every 600 s.
   QorSimVmDisk* AddDisk(QorSimDataStore* on, int sizeMB, int committedMB, int write, int io, QorId id)
   {
      // The committed MB are written to the datastore here, so `on` starts with that much less
      // free space, or is filled up if they do not fit.
      QorSimVmDisk* disk = vm->AddDisk("disk" + std::to_string(id), sizeMB, committedMB, Constant(write),
                                       Constant(300), Constant(io), Constant(600), on);
      // The id must be set before the statistics record is added under it, because Stats() finds
      // the record through the disk's _id.
      disk->_id = id;
      disk->_qorVm = qorVm.GetPtr();
      server->_domainStats->AddTulkStats(id, Brakvel::MakeRef<QorTulkStats>());
      // The disk is entered under its name and the VM under its id, which is the bookkeeping that
      // RemoveSimDisk and the migration checks look at.
      on->_hostTulks[disk->_name] = Brakvel::RefToThis(disk);
      on->_vmIds.insert(qorVm->GetId());
      return disk;
   }

   Brakvel::Ref<QorTulkStats> Stats(QorSimVmDisk* disk) { return server->_domainStats->GetTulkStats(disk->_id); }
   Brakvel::Ref<QorDataStoreStats> DsStats(QorSimDataStore* d) { return server->_domainStats->GetDsStats(d->GetId()); }
   // Overwrites the record with one value for every percentile, so a test can set the outstanding
   // I/O without running a disk's I/O change and can expect equal results at each index.
   void SetOio(QorSimVmDisk* disk, float read, float write)
   {
      for (int p = 0; p < NUM_PERCENTILES; p++) {
         Stats(disk)->oioRead[p] = read;
         Stats(disk)->oioWrite[p] = write;
      }
   }

   // Members are destroyed in reverse order, so the fixture gives up its reference to the server
   // last, after those to the VMs and the datastore.
   Brakvel::Ref<QorStorageZYNDummyImpl> server;
   Brakvel::Ref<QorSimDataStore> ds;
   std::unique_ptr<QorSimVm> vm;
   Brakvel::Ref<QorVm> qorVm;
};

TEST_F(SimDatastoreTest, ConstructionAndOneCountForBothBases)
{
   EXPECT_EQ(ds->_capacityMB, 1000);
   EXPECT_EQ(ds->_usedMB, 0);
   EXPECT_EQ(ds->QorDatastore::_moRef->GetId(), "datastore-9001");
   EXPECT_DOUBLE_EQ(ds->_huzoCongestionThreshold, 30.0);
   EXPECT_EQ(ds->ToString(), "ds1");

   // The count is measured, not assumed, so the test depends only on how much it rises and falls.
   const int base = ds->GetRefCount();
   {
      // The three references go through different base types. Each must raise the same counter:
      // with a counter per base, one side could drop to zero and destroy an object the other still
      // uses.
      Brakvel::Ref<QorSimHost> asHost(ds.GetPtr());
      Brakvel::Ref<QorDatastore> asDatastore = AsDatastoreRef(ds.GetPtr());
      Brakvel::Ref<QorObject> asObject(static_cast<QorDatastore*>(ds.GetPtr()));
      EXPECT_EQ(ds->GetRefCount(), base + 3);
      EXPECT_EQ(asHost->GetRefCount(), base + 3);
      EXPECT_EQ(asObject->GetObjectType(), QOR_OBJECT_TYPE_DATASTORE);
      EXPECT_EQ(asHost->GetId(), 9001u);
   }
   EXPECT_EQ(ds->GetRefCount(), base);

   // The state lives in both parts.
   QorSimHost* host = ds.GetPtr();
   // The state is set through the host base, yet the datastore's own copy has to follow; code
   // reading either field must see the same state.
   host->SetHostState(QOR_HOST_GOING_DOWN);
   EXPECT_EQ(ds->_dstate, QOR_HOST_GOING_DOWN);
   EXPECT_EQ(ds->QorSimHost::_hostState, QOR_HOST_GOING_DOWN);
   EXPECT_EQ(host->GetHostState(), QOR_HOST_GOING_DOWN);
}

// The return value is the part that was written, which is how a caller learns that space ran out:
// after 900 of 1000 MB, a request for 150 gets 100 and the next one gets 0.
TEST_F(SimDatastoreTest, WriteToDiskWritesWhatFits)
{
   EXPECT_EQ(ds->WriteToDisk(900), 900);
   EXPECT_EQ(ds->WriteToDisk(150), 100);
   EXPECT_EQ(ds->_usedMB, 1000);
   EXPECT_EQ(ds->WriteToDisk(5), 0);
   EXPECT_EQ(ds->_usedMB, 1000);
}

// Giving back more than the datastore holds leaves it at 0; the checking
// build stops there instead, where the floor would hide the difference.
TEST_F(SimDatastoreTest, GivingBackMoreThanItHolds)
{
   ds->WriteToDisk(30);
   // EXPECT_DEATH runs its statement in a child process, so the datastore here still holds 30 MB
   // afterwards. Outside a template both branches must compile, whichever one is chosen.
   if constexpr (QOR_CHECKING_BUILD) {
      EXPECT_DEATH(ds->Release(40), "space given back by datastore ds1: kept 30 MB held, long way 40 MB given back");
   } else {
      ds->Release(40);
      EXPECT_EQ(ds->_usedMB, 0);
   }
}

// The first argument is the chain length without the root, the second a limit that the summed size
// must stay below. The root's 100 MB are left out, so "1" sums to 16 and "2" to 16 + 11 = 27,
// found with a limit of 28 but not with 27.
TEST_F(SimDatastoreTest, SearchBackingsCountsTheChainWithoutItsRoot)
{
   EXPECT_FALSE(ds->SearchBackings(0, 1)) << "no backing files";
   Brakvel::Ref<QorDiskBacking> root = Brakvel::MakeRef<QorDiskBacking>("0", "", 100);
   Brakvel::Ref<QorDiskBacking> one = Brakvel::MakeRef<QorDiskBacking>("1", "", 16, root);
   Brakvel::Ref<QorDiskBacking> two = Brakvel::MakeRef<QorDiskBacking>("2", "", 11, one);
   ds->AddDiskBacking(root);
   ds->AddDiskBacking(one);
   ds->AddDiskBacking(two);
   EXPECT_EQ(ds->SearchBackings(0, 1), root) << "a root counts nothing";
   EXPECT_FALSE(ds->SearchBackings(1, 16)) << "16 is not below 16";
   EXPECT_EQ(ds->SearchBackings(1, 17), one);
   EXPECT_EQ(ds->SearchBackings(2, 28), two);
   EXPECT_FALSE(ds->SearchBackings(2, 27));
   EXPECT_FALSE(ds->SearchBackings(3, 1000));
}

TEST_F(SimDatastoreTest, DeviceModelTurnsOutstandingIoIntoLatencyAndIops)
{
   ds->_slope = 0.5;
   ds->_intercept = 2.0;
   ds->_fudgeFactor = 2.0;
   QorSimVmDisk* a = AddDisk(ds.GetPtr(), 10000, 0, 0, 0, 501);
   QorSimVmDisk* b = AddDisk(ds.GetPtr(), 10000, 0, 0, 0, 502);
   SetOio(a, 8, 2);
   SetOio(b, 4, 2);
   // Moves the server's clock past the 300 s and 400 s of the updates below, since an update at
   // the clock's own second leaves the I/O statistics alone. Update times are given in
   // microseconds.
   server->Sleep(600);

   QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
   ds->UpdateHostData(server.GetPtr(), 300000000, false);
   Brakvel::Ref<QorDataStoreStats> rec = DsStats(ds.GetPtr());
   ASSERT_TRUE(rec);
   // R = 12, W = 4: latency 16 x 0.5 + 2 = 10 ms; IOPS 1200 and 400.
   for (int p = 0; p < NUM_PERCENTILES; p++) {
      EXPECT_DOUBLE_EQ(rec->oioRead[p], 12.0);
      EXPECT_DOUBLE_EQ(rec->oioWrite[p], 4.0);
      // The factor of 2 is applied to both results: 10 ms is recorded as 20, and 1200 and 400 IOPS
      // as 2400 and 800.
      EXPECT_DOUBLE_EQ(rec->latRead[p], 20.0);
      EXPECT_DOUBLE_EQ(rec->latWrite[p], 20.0);
      EXPECT_EQ(rec->iopsRead[p], 2400);
      EXPECT_EQ(rec->iopsWrite[p], 800);
      EXPECT_DOUBLE_EQ(rec->vmObservedLatency[p], 20.0);
      EXPECT_EQ(Stats(a)->readKbps[p], 6) << "8 / 20 x 16 = 6.4";
      // 2 / 20 x 16 = 1.6, cut to 1 and not rounded.
      EXPECT_EQ(Stats(a)->writeKbps[p], 1);
   }
   EXPECT_EQ(rec->duration, 86400);
   EXPECT_EQ(rec->valid, 1);
   EXPECT_DOUBLE_EQ(rec->slope, 0.5);
   EXPECT_DOUBLE_EQ(rec->intercept, 2.0);
   // The 300 s up to now are charged at the I/O that held during them, none;
   // 1600 unscaled IOPS at 10 ms hold from now on.
   EXPECT_EQ(ds->_totalIops, 0);
   EXPECT_EQ(ds->_lastUpdateTime, 300u);
   EXPECT_TRUE(log.Contains("Datastore P50: ds1, IOPS 0, IOPST 0, AvgLat 0, OIORead 0 interval 300 time 300"));

   // A device model set by an event is what the record reports; the
   // latencies still follow the datastore's own model.
   ds->_passComputedDeviceModel = true;
   ds->_computedSlope = 3.0;
   ds->_computedIntercept = 5.0;
   // The record fetched above is read again below without a new lookup, so the update has to
   // change it in place.
   ds->UpdateHostData(server.GetPtr(), 400000000, false);
   EXPECT_DOUBLE_EQ(rec->slope, 3.0);
   EXPECT_DOUBLE_EQ(rec->intercept, 5.0);
   // Had the latency followed the computed model, it would be (16 x 3 + 5) x 2 = 106.
   EXPECT_DOUBLE_EQ(rec->latRead[0], 20.0);
   // 100 s at 1600 IOPS and 10 ms.
   EXPECT_EQ(ds->_totalIops, 100 * 1600);
   // Equal to the total above because SetOio gave every percentile the same load.
   EXPECT_EQ(ds->_90percentileIops, 100 * 1600);
   // This field holds a sum weighted by I/Os, not an average: 160000 I/Os x 10 ms. The log line
   // divides it by the I/O count and so prints 10.
   EXPECT_DOUBLE_EQ(ds->_avgLatency, 1600000.0);
   EXPECT_TRUE(log.Contains("Datastore P50: ds1, IOPS 1600, IOPST 160000, AvgLat 10, OIORead 12 interval 100 time 400"));
}

TEST_F(SimDatastoreTest, DeviceModelEdgeCases)
{
   // The last three fields are expected results, with the factor of 2 already in them. IOPS are
   // cut to whole numbers before they are scaled: 1 I/O at 2000 ms gives 0.5, cut to 0 and still 0
   // when doubled, while 1 I/O at 1000 ms gives 1, doubled to 2.
   struct Case {
      const char* what;
      double slope, intercept;
      float read, write;
      double lat;
      int iopsRead;
      double observed;
   };
   const Case cases[] = {
      {"no outstanding I/O: the intercept, nothing moves", 0.5, 3.0, 0, 0, 6.0, 0, 0.0},
      {"a latency of 0 moves nothing", 0.0, 0.0, 8, 2, 0.0, 0, 0.0},
      {"a negative latency moves nothing", 0.0, -1.0, 8, 2, 0.0, 0, 0.0},
      {"under one I/O per second: no observed latency", 0.0, 2000.0, 1, 0, 4000.0, 0, 0.0},
      {"one I/O per second", 0.0, 1000.0, 1, 0, 2000.0, 2, 2000.0},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      // Each case gets its own datastore and disk ids, so neither the load nor the records of an
      // earlier case count in this one.
      Brakvel::Ref<QorSimDataStore> d = NewDatastore("dx", 9100 + (&c - cases), 1000);
      d->_slope = c.slope;
      d->_intercept = c.intercept;
      d->_fudgeFactor = 2.0;
      QorSimVmDisk* disk = AddDisk(d.GetPtr(), 100, 0, 0, 0, 600 + (&c - cases));
      SetOio(disk, c.read, c.write);
      // The update below is made for time 0, so the clock must have moved on for the I/O
      // statistics to be filled.
      server->Sleep(60);
      d->UpdateHostData(server.GetPtr(), 0, true);
      Brakvel::Ref<QorDataStoreStats> rec = DsStats(d.GetPtr());
      ASSERT_TRUE(rec);
      EXPECT_DOUBLE_EQ(rec->latRead[0], c.lat);
      EXPECT_EQ(rec->iopsRead[0], c.iopsRead);
      EXPECT_DOUBLE_EQ(rec->vmObservedLatency[0], c.observed);
      // Throughput is divided by the latency, so a latency of zero or less has to give zeros for
      // the disk and for writes too, not a division by zero or negative rates.
      if (c.lat <= 0.0) {
         EXPECT_EQ(Stats(disk)->readKbps[0], 0);
         EXPECT_EQ(rec->iopsWrite[0], 0);
      }
   }
}

// Entering standby and going down are completed only once no disk is left on the datastore; with a
// disk they stay pending. Leaving standby does not wait for that, and a settled standby stays as
// it is.
TEST_F(SimDatastoreTest, UpdateAtTheCurrentSecondOnlyMovesTheState)
{
   const struct {
      ZynQorHostState from;
      bool withDisk;
      ZynQorHostState to;
   } cases[] = {
      {QOR_HOST_ENTER_STANDBY, false, QOR_HOST_STANDBY}, {QOR_HOST_ENTER_STANDBY, true, QOR_HOST_ENTER_STANDBY},
      {QOR_HOST_GOING_DOWN, false, QOR_HOST_NOT_CONNECTED}, {QOR_HOST_GOING_DOWN, true, QOR_HOST_GOING_DOWN},
      {QOR_HOST_EXIT_STANDBY, true, QOR_HOST_OK},           {QOR_HOST_STANDBY, false, QOR_HOST_STANDBY},
   };
   // Puts the clock at the very second of the updates below, which is what suppresses their I/O
   // part.
   server->Sleep(300);
   // A new id for each case makes the missing record meaningful, as none can be left over from the
   // case before.
   QorId id = 9200;
   for (const auto& c : cases) {
      Brakvel::Ref<QorSimDataStore> d = NewDatastore("dy", id++, 1000);
      if (c.withDisk) {
         AddDisk(d.GetPtr(), 100, 0, 0, 0, id + 1000);
      }
      d->SetHostState(c.from);
      d->UpdateHostData(server.GetPtr(), 300000000, false);
      EXPECT_EQ(d->GetHostState(), c.to) << c.from << " " << c.withDisk;
      EXPECT_FALSE(DsStats(d.GetPtr())) << "no I/O update at the current second";
   }
}

// Calls the VM's own AddDisk, not the fixture's helper, to see what it sets by itself. The first
// disk takes 400 of 1000 MB, so the second gets 600 of its 800 and keeps 900 - 600 = 300
// uncommitted.
TEST_F(SimDatastoreTest, DisksAreNumberedFromTheSystemDiskAndCommitWhatFits)
{
   QorSimVmDisk* first = vm->AddDisk("a", 500, 400, Constant(1), Constant(1), Constant(1), Constant(1), ds.GetPtr());
   QorSimVmDisk* second = vm->AddDisk("b", 900, 800, Constant(1), Constant(1), Constant(1), Constant(1), ds.GetPtr());
   QorSimVmDisk* third = vm->AddDisk("c", 100, 50, Constant(1), Constant(1), Constant(1), Constant(1), nullptr);
   EXPECT_EQ(first->_diskId, 1000000);
   EXPECT_EQ(second->_diskId, 1);
   EXPECT_EQ(third->_diskId, 2);
   EXPECT_EQ(second->_committedMB, 600) << "what fits on the datastore";
   EXPECT_EQ(second->_uncommittedMB, 300);
   EXPECT_EQ(ds->_usedMB, 1000);
   EXPECT_EQ(third->_committedMB, 50) << "no datastore: nothing is written";
   EXPECT_EQ(third->_datastoreId, QOR_INVALID_ID);
   EXPECT_EQ(second->_datastoreId, 9001u);
   EXPECT_EQ(first->_diskState, QOR_VM_POWERED_ON);
   EXPECT_EQ(first->_backingType, BACKING_FLAT);
}

TEST_F(SimDatastoreTest, WriteChangeCommitsAndQueuesTheNextChange)
{
   QorSimVmDisk* disk = AddDisk(ds.GetPtr(), 800, 100, 20, 4, 700);
   // Only the write change is due at 300 s. The I/O change waits until 900, so the one queued
   // event must carry the earlier of the next times, 300 + 300 = 600.
   disk->_loadChangeTime = 300;
   disk->_ioLoadChangeTime = 900;
   QorTest::LogCapture log;
   vm->ResetStorageStats(300000000, qorVm.GetPtr(), server.GetPtr());
   EXPECT_EQ(disk->_committedMB, 120);
   EXPECT_EQ(disk->_uncommittedMB, 680);
   EXPECT_EQ(ds->_usedMB, 120);
   // Counts the 20 MB of the write change only; the 100 MB committed when the disk was added are
   // in _usedMB but not here.
   EXPECT_EQ(ds->_totalWriteMB, 20);
   EXPECT_EQ(disk->_totalWritesMB, 20);
   EXPECT_EQ(disk->_succesfulWritesMB, 20);
   EXPECT_EQ(disk->_loadChangeTime, 600);
   EXPECT_EQ(disk->_lastLoadChangeTime, 300);
   // The new rate, 20 MB in bytes over 300 s, enters the running average with weight one half; the
   // old average was 0.
   EXPECT_NEAR(Stats(disk)->spaceCommittedAvgRate, 0.5 * 20 * 1048576 / 300.0, 0.01);
   ASSERT_EQ(eventQueue.size(), 1u);
   EXPECT_EQ(eventQueue.top()->_time, 600000000u);
   EXPECT_EQ(eventQueue.top()->_vm, vm.get());
   EXPECT_TRUE(log.Contains("VM vmA tulk 700 uses 120 MB on datastore ds1 at time 300, 880 MB remaining on datastore."));
}

TEST_F(SimDatastoreTest, IoChangeFillsEveryPercentile)
{
   QorSimVmDisk* disk = AddDisk(ds.GetPtr(), 800, 100, 20, 4, 710);
   // Write changes are due from time 0 unless moved, so this keeps the one at time 0 to I/O alone.
   disk->_loadChangeTime = 100;
   const float modifiers[5] = {0.0f, 1.5f, 2.0f, 2.5f, 3.0f};
   for (int p = 0; p < 5; p++) {
      disk->_modifier[p] = modifiers[p];
   }
   // Without this the update at time 0 would fall on the clock's current second and the datastore
   // would get no record to check below.
   server->Sleep(600);
   vm->ResetStorageStats(0, qorVm.GetPtr(), server.GetPtr());
   // The values fit the whole part of (4 + 1) x modifier: 7.5 gives 7, 2.0 gives 10, 12.5 gives 12
   // and 3.0 gives 15, while the modifier 0 leaves the plain load of 4. Both tables have five
   // entries, so NUM_PERCENTILES must not exceed that.
   const int oio[5] = {4, 7, 10, 12, 15};
   for (int p = 0; p < NUM_PERCENTILES; p++) {
      EXPECT_FLOAT_EQ(Stats(disk)->oioRead[p], static_cast<float>(oio[p])) << p;
      EXPECT_FLOAT_EQ(Stats(disk)->oioWrite[p], static_cast<float>(oio[p] / 4)) << p;
      EXPECT_EQ(Stats(disk)->wRead[p], static_cast<int>((oio[p] + 2.0) * 36 * 1.15)) << p;
      EXPECT_EQ(Stats(disk)->wWrite[p], Stats(disk)->wRead[p] / 4) << p;
   }
   // (4 + 2) x 36 x 1.15 = 248.4, cut to 248; a fixed number guards against an error shared with
   // the formula in the loop.
   EXPECT_EQ(Stats(disk)->wRead[0], 248);
   EXPECT_EQ(Stats(disk)->valid, 1);
   EXPECT_EQ(disk->_ioLoadChangeTime, 600);
   EXPECT_EQ(disk->_committedMB, 100) << "no write change was due";
   // The datastore was updated with the new outstanding I/O.
   ASSERT_TRUE(DsStats(ds.GetPtr()));
   EXPECT_DOUBLE_EQ(DsStats(ds.GetPtr())->oioRead[0], 4.0);
}

TEST_F(SimDatastoreTest, AFullDiskWritesNoMoreWhileItsIoGoesOn)
{
   // Disk and datastore both have 10 MB left for a write of 20. The disk's own limit has to win:
   // nothing is written, not even the part that fits, and the VM is not suspended.
   QorSimVmDisk* disk = AddDisk(ds.GetPtr(), 1000, 990, 20, 4, 720);
   QorTest::LogCapture log;
   vm->ResetStorageStats(0, qorVm.GetPtr(), server.GetPtr());
   EXPECT_TRUE(log.Contains("TULKFULL: VM vmA tulk disk720 TULK is FULL. No more Writes time 0"));
   EXPECT_EQ(disk->_committedMB, 990);
   EXPECT_EQ(disk->_loadChangeTime, 0) << "no write change is queued";
   EXPECT_EQ(disk->_ioLoadChangeTime, 600) << "the I/O change of the same second is made";
   EXPECT_FLOAT_EQ(Stats(disk)->oioRead[0], 4.0f);
   ASSERT_EQ(eventQueue.size(), 1u);
   EXPECT_EQ(eventQueue.top()->_time, 600000000u);
}

TEST_F(SimDatastoreTest, AFullDatastoreSuspendsTheVmUntilItUnfreezes)
{
   // The disk has ample room here and the datastore only 10 MB, so this time the write is done in
   // part. The next line puts off the I/O change to leave the write alone.
   QorSimVmDisk* disk = AddDisk(ds.GetPtr(), 5000, 990, 20, 4, 730);
   disk->_ioLoadChangeTime = 600;
   QorTest::LogCapture log;
   vm->ResetStorageStats(0, qorVm.GetPtr(), server.GetPtr());
   EXPECT_EQ(disk->_committedMB, 1000) << "the 10 MB that fit";
   // Counts what was asked for, the successful writes what was stored; the gap of 10 MB is the
   // part that did not fit.
   EXPECT_EQ(disk->_totalWritesMB, 20);
   EXPECT_EQ(disk->_succesfulWritesMB, 10);
   EXPECT_TRUE(disk->_waitingOnIO);
   EXPECT_EQ(qorVm->_automationLevel, QOR_DISABLED);
   EXPECT_TRUE(log.Contains("VM vmA SUSPENDED due to lack of disk space on ds1 at time 0"));

   // No space was given back before this call, so unfreezing does not depend on the datastore
   // having room again.
   ds->UnfreezeVms();
   EXPECT_FALSE(disk->_waitingOnIO);
   EXPECT_EQ(qorVm->_automationLevel, QOR_FULLY_AUTOMATIC);
}

// A VM with disks on two full datastores is suspended while either waits:
// it draws nothing and stays not fully automatic until the second unfreezes.
TEST_F(SimDatastoreTest, AVmWaitingOnTwoDatastoresRunsWhenBothUnfreeze)
{
   Brakvel::Ref<QorSimDataStore> ds2 = NewDatastore("ds2", 9002, 1000);
   QorSimVmDisk* a = AddDisk(ds.GetPtr(), 5000, 100, 20, 4, 740);
   QorSimVmDisk* b = AddDisk(ds2.GetPtr(), 5000, 100, 20, 4, 741);
   // The helper links each disk to the VM but does not fill the VM's own list, through which its
   // disks on both datastores can be found.
   qorVm->_disks = {Brakvel::Ref<QorDisk>(a), Brakvel::Ref<QorDisk>(b)};
   qorVm->SetVmState(QOR_VM_POWERED_ON);
   EXPECT_TRUE(QorSimVmDraws(qorVm.GetPtr()));
   // Sets by hand the state that a failed write on each datastore leaves behind.
   a->_waitingOnIO = true;
   b->_waitingOnIO = true;
   qorVm->_automationLevel = QOR_DISABLED;
   EXPECT_FALSE(QorSimVmDraws(qorVm.GetPtr()));

   // Clears the waiting flag only for the disk on this datastore. Restoring the automation level
   // here would start the VM while its other disk still has no space.
   ds->UnfreezeVms();
   EXPECT_FALSE(a->_waitingOnIO);
   EXPECT_TRUE(b->_waitingOnIO);
   EXPECT_FALSE(QorSimVmDraws(qorVm.GetPtr())) << "b still waits on ds2";
   EXPECT_EQ(qorVm->_automationLevel, QOR_DISABLED);

   ds2->UnfreezeVms();
   EXPECT_TRUE(QorSimVmDraws(qorVm.GetPtr()));
   EXPECT_EQ(qorVm->_automationLevel, QOR_FULLY_AUTOMATIC);
}

// The source is written first and the destination only if that succeeds, hence an overhead of 0
// when the source is full. A migration that ends gives back the copy and what was mirrored: with
// 15 MB free the destination goes from 985 to 1000, then down by 200 + 15 to 785.
TEST_F(SimDatastoreTest, MigrationsEndWhenAWriteDoesNotFit)
{
   struct Case {
      const char* what;
      int srcFree;        // free MB on the source before the write
      int dstFree;        // free MB on the destination before the write
      bool stillMoving;   // the migration goes on
      int dstUsedAfter;   // destination's used MB after the write
      int64_t dstOverhead;
      const char* message;
      // Another disk of the VM (nothing committed, no writes) lives on the
      // destination: the VM stays on the destination's VM list.
      bool otherDiskOnDst = false;
   };
   const Case cases[] = {
      {"both fit: the write is mirrored", 100, 100, true, 900 + 20, 20, nullptr},
      {"the destination is full", 100, 15, false, 985 + 15 - (200 + 15), 15,
       "FAILED storage migration of vm vmA tulk disk740 from DS ds1 to DS dst. Writing to the destination failed."},
      {"the source is full", 10, 100, false, 900 - 200, 0,
       "storage migration of vm vmA tulk disk740 from DS ds1 to DS dst Stopped. Writing to the source failed."},
      {"the destination is full, another disk of the VM lives there", 100, 15, false, 985 + 15 - (200 + 15), 15,
       "FAILED storage migration of vm vmA tulk disk740 from DS ds1 to DS dst. Writing to the destination failed.",
       true},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      // The cases share the VM, so its queued events and both disk lists are emptied before new
      // datastores are made.
      eventQueue.Clear();
      vm->_disks.clear();
      qorVm->_disks.clear();
      ds = NewDatastore("ds1", 9001, 1000);
      Brakvel::Ref<QorSimDataStore> dst = NewDatastore("dst", 9002, 1000);
      QorSimVmDisk* disk = AddDisk(ds.GetPtr(), 5000, 200, 20, 4, 740);
      // Leaves the write as the only load due at time 0.
      disk->_ioLoadChangeTime = 600;
      qorVm->_disks.push_back(Brakvel::Ref<QorDisk>(disk));
      if (c.otherDiskOnDst) {
         QorSimVmDisk* other = AddDisk(dst.GetPtr(), 5000, 0, 0, 0, 741);
         other->_ioLoadChangeTime = 600;
         qorVm->_disks.push_back(Brakvel::Ref<QorDisk>(other));
      }
      // Replaces the usage that adding the disks produced. The destination's figure is taken to
      // include the 200 MB copy, so it must be large enough for that to be released.
      ds->_usedMB = 1000 - c.srcFree;
      dst->_usedMB = 1000 - c.dstFree;
      disk->_diskState = QOR_VM_HOT_MIGRATING;
      disk->_dstDataStore = dst.GetPtr();
      disk->_dstDatastoreId = dst->GetId();
      disk->_copyHeldMB = 200; // the copy of what it holds, as its start leaves it
      dst->_vmIds.insert(qorVm->GetId());
      QorTest::LogCapture log;
      vm->ResetStorageStats(0, qorVm.GetPtr(), server.GetPtr());
      EXPECT_EQ(disk->_diskState == QOR_VM_HOT_MIGRATING, c.stillMoving);
      EXPECT_EQ(disk->_dstDataStore != nullptr, c.stillMoving);
      // A VM that still has another disk on the destination must stay listed there, even though
      // the migration that also put it on the list is over.
      EXPECT_EQ(dst->_vmIds.count(qorVm->GetId()) != 0, c.stillMoving || c.otherDiskOnDst);
      EXPECT_EQ(dst->_usedMB, c.dstUsedAfter);
      EXPECT_EQ(dst->_totalOverheadMB, c.dstOverhead);
      if (c.message != nullptr) {
         EXPECT_TRUE(log.Contains(c.message));
         EXPECT_EQ(disk->_dstDatastoreId, QOR_INVALID_ID);
      }
   }
}

TEST_F(SimDatastoreTest, RemovingADiskThatIsNotThereIsAnError)
{
   QorSimVmDisk* disk = AddDisk(ds.GetPtr(), 100, 0, 0, 0, 750);
   Brakvel::Ref<QorSimDataStore> other = NewDatastore("ds9", 9009, 100);
   QorTest::LogCapture log;
   // A disk that is not found is logged and nothing else changes, so the removal from the right
   // datastore still works afterwards.
   other->RemoveSimDisk(disk);
   EXPECT_TRUE(log.Contains("vm disk750 not found to erase on ds9"));
   ds->RemoveSimDisk(disk);
   EXPECT_TRUE(ds->_hostTulks.empty());
}

} // namespace
