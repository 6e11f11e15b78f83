// The storage module's entries: balancing with space repair and I/O moves,
// evacuation of datastores in maintenance, disk placement, the translation
// of faults into storage faults, and the dumps the entries write.

#include "qorStorageTestFixture.h"
#include "dumpTestSupport.h"
#include "logCapture.h"
#include "programRun.h"
#include "storageTestSupport.h"

#include "wyx/algo/engine/qorFaultArgument.h"
#include "wyx/algo/qorAction.h"
#include "wyx/algo/qorRecommendation.h"
#include "wyx/algo/base/qorDumpIO.h"

#include "kox/faults.h"
#include "nurvo/moRef.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using QorTest::StorageFixture;

const QorActionStorageZabrix* FirstMigration(const QorRecommendation& rec)
{
   for (const auto& action : rec._action) {
      if (const auto* move = dynamic_cast<const QorActionStorageZabrix*>(action.GetPtr())) {
         return move;
      }
   }
   return nullptr;
}

void UseDumpDir(StorageFixture& f, const QorTest::TempDir& tmp)
{
   f.module->GetOptions()->SetQorDumpDir(tmp.Path());
   f.SetOption("DumpSpace", "20");
}

// Maps the disks of VM `vmId` as powering the VM on does, with or without
// prerequisite moves: the placements into `recs`, the faults into `faults`.
QorStatus MapVm(StorageFixture& f, QorId vmId, bool prerequisites, QorRecList& recs, QorFaults& faults)
{
   return f.module->StorageMapVm(f.e.cluster.config.GetPtr(), f.e.cluster.stats.GetPtr(),
                                 f.e.cluster.Vm(vmId).GetPtr(), prerequisites, recs, faults);
}

std::vector<std::string> WrittenDumps(const QorTest::TempDir& tmp)
{
   std::vector<std::string> files;
   for (const auto& entry : fs::directory_iterator(tmp.Path())) {
      files.push_back(entry.path().string());
   }
   return files;
}

TEST(QorStorageIOModule, SpaceRepairThenNoIoMovesWithoutOverload)
{
   StorageFixture f({3, 0}, 30000, 100000);
   QorRecList recs;
   QorFaults faults;
   EXPECT_EQ(f.module->ProposeActions(f.e.cluster.config.GetPtr(), f.e.cluster.stats.GetPtr(), recs, faults), QOR_OK);
   ASSERT_EQ(recs.size(), 1u);
   EXPECT_EQ(recs.front()->_reason, balanceDatastoreSpaceUsage);
   const QorActionStorageZabrix* move = FirstMigration(*recs.front());
   ASSERT_NE(move, nullptr);
   EXPECT_EQ(move->GetSrcId(), 100);
   EXPECT_EQ(move->GetDstId(), 101);
   EXPECT_TRUE(faults.IsEmpty());
}

TEST(QorStorageIOModule, IoBalancingMovesOffTheSlowDatastore)
{
   StorageFixture f({3, 1}, 1000);
   f.SetDsStats(100, 1.0, 5.0, 20.0);
   f.SetDsStats(101, 1.0, 5.0, 2.0);
   for (QorId vm = 2; vm <= 5; ++vm) {
      f.e.cluster.stats->AddTulkStats(1000 + vm, QorTest::StorageStatsWithWeights(100));
   }
   QorRecList recs;
   QorFaults faults;
   EXPECT_EQ(f.module->ProposeActions(f.e.cluster.config.GetPtr(), f.e.cluster.stats.GetPtr(), recs, faults), QOR_OK);
   ASSERT_FALSE(recs.empty());
   for (const auto& rec : recs) {
      EXPECT_EQ(rec->_reason, balanceDatastoreIOLoad);
      const QorActionStorageZabrix* move = FirstMigration(*rec);
      ASSERT_NE(move, nullptr);
      EXPECT_EQ(move->GetSrcId(), 100);
      EXPECT_EQ(move->GetDstId(), 101);
   }

}

TEST(QorStorageIOModule, TrackedDatastoreTakesNoIoMoves)
{
   StorageFixture f({3, 1}, 1000);
   f.SetDsStats(100, 1.0, 5.0, 20.0);
   f.SetDsStats(101, 1.0, 5.0, 2.0);
   for (QorId vm = 2; vm <= 5; ++vm) {
      f.e.cluster.stats->AddTulkStats(1000 + vm, QorTest::StorageStatsWithWeights(100));
   }
   f.datastores.at(101)->_isTrackedForAuto = true;
   QorRecList recs;
   QorFaults faults;
   QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
   f.module->ProposeActions(f.e.cluster.config.GetPtr(), f.e.cluster.stats.GetPtr(), recs, faults);
   EXPECT_TRUE(recs.empty());
   EXPECT_TRUE(log.Contains("QorStorageIOModule::ProposeActions: datastore ds-101 has IOLB paused as dst"));
}

TEST(QorStorageIOModule, ForcedFailureAndInternalIolbFault)
{
   {
      StorageFixture f({1, 1}, 1000);
      f.SetOption("ForceRunWyxSwyxFail", "1");
      QorRecList recs;
      QorFaults faults;
      EXPECT_EQ(f.module->ProposeActions(f.e.cluster.config.GetPtr(), f.e.cluster.stats.GetPtr(), recs, faults),
                QOR_FAILURE);
   }
   {
      StorageFixture f({1, 1}, 1000);
      f.datastores.at(101)->_connectedHosts.erase(StorageFixture::kSecondHost);
      QorRecList recs;
      QorFaults faults;
      EXPECT_EQ(f.module->ProposeActions(f.e.cluster.config.GetPtr(), f.e.cluster.stats.GetPtr(), recs, faults),
                QOR_OK);
      SingleFault fault;
      EXPECT_TRUE(faults.GetFaultByReasonVmHost(iolbDisabledInternal, QOR_INVALID_ID, QOR_INVALID_ID, fault));
      EXPECT_TRUE(QorTest::FaultIs<Kox::Fault::StorageWyxIolbDisabledInternally>(fault._fault));
   }
}

TEST(QorStorageIOModule, EvacuationWithAndWithoutAffinityRules)
{
   // Two anti-affine VMs on datastore 100 that goes into maintenance, and
   // only one other datastore.
   StorageFixture f({2, 0}, 1000);
   f.datastores.at(100)->_dstate = QOR_HOST_GOING_DOWN;
   f.e.cluster.Vm(2)->_incompatibleVMs = {3};
   f.e.cluster.Vm(3)->_incompatibleVMs = {2};
   f.SetOption("IgnoreAffinityRulesForMaintenance", "1");
   QorTest::TempDir tmp;
   UseDumpDir(f, tmp);
   QorRecList recs;
   QorFaults faults;
   f.module->ProposeEvacuations(f.e.cluster.config.GetPtr(), f.e.cluster.stats.GetPtr(), recs, faults);
   // Without the rules both disks leave, with fewer faults: that run wins.
   EXPECT_EQ(recs.size(), 2u);
   for (const auto& rec : recs) {
      EXPECT_EQ(rec->_reason, datastoreMaint);
   }
   // The caller's rules are back.
   EXPECT_EQ(f.e.cluster.Vm(2)->_incompatibleVMs, std::set<QorId>{3});
   EXPECT_EQ(f.e.cluster.Vm(3)->_incompatibleVMs, std::set<QorId>{2});
   // Two results sections in the dump.
   const std::vector<std::string> files = WrittenDumps(tmp);
   ASSERT_EQ(files.size(), 1u);
   EXPECT_NE(files.front().find("-sioProposeEvacuations.dump"), std::string::npos);
   const std::string text = QorTest::ReadWholeFile(files.front());
   ASSERT_FALSE(text.empty());
   size_t count = 0;
   for (size_t pos = text.find("\nResults\t"); pos != std::string::npos; pos = text.find("\nResults\t", pos + 1)) {
      ++count;
   }
   EXPECT_EQ(count, 2u);
}

TEST(QorStorageIOModule, EvacuationTieKeepsTheRunWithRules)
{
   // Datastore 100 goes into maintenance with disks 1002 (VM 2, anti-affine
   // with VM 4) and 1003 (VM 3), 3000 MB each. Datastore 101 (6000 MB)
   // holds 1004 (VM 4, 1000 MB): room for one of them; 102 (500 MB) takes
   // none of the three. A move from 100 to 101 costs very much, a soft
   // constraint dropped last, so 1003 moves only in the last try, after
   // 1002 has been refused 101 by the rule. With the rules: 1003 goes, 1002
   // has a fault at 101 (the rule) and at 102 (space). Without them 1002
   // goes first and 1003 has a fault at each. Two faults each: on a tie the
   // run with the rules wins.
   StorageFixture f({2, 1, 0}, 3000, 6000);
   Brakvel::Ref<QorDisk> partner = f.e.cluster.Vm(4)->_disks.front();
   f.datastores.at(101)->_usedMB += 1000 - partner->_committedMB;
   partner->_committedMB = 1000;
   f.datastores.at(102)->_capacityMB = 500;
   f.datastores.at(100)->_szabrixCostTable[COST_VERY_HIGH] = {101};
   f.datastores.at(100)->_dstate = QOR_HOST_GOING_DOWN;
   f.e.cluster.Vm(2)->_incompatibleVMs = {4};
   f.e.cluster.Vm(4)->_incompatibleVMs = {2};
   f.SetOption("IgnoreAffinityRulesForMaintenance", "1");
   QorRecList recs;
   QorFaults faults;
   f.module->ProposeEvacuations(f.e.cluster.config.GetPtr(), f.e.cluster.stats.GetPtr(), recs, faults);
   ASSERT_EQ(recs.size(), 1u);
   const QorActionStorageZabrix* move = FirstMigration(*recs.front());
   ASSERT_NE(move, nullptr);
   EXPECT_EQ(move->GetVmId(), 1003);
   EXPECT_EQ(move->GetDstId(), 101);
   EXPECT_EQ(faults.CountAllExcept(QOR_REASON_INVALID), 2u);
   EXPECT_NE(faults.GetFaultsByReasonVm(datastoreMaint, 1002), nullptr);
   EXPECT_EQ(faults.GetFaultsByReasonVm(datastoreMaint, 1003), nullptr);
   // The caller's rules are back.
   EXPECT_EQ(f.e.cluster.Vm(2)->_incompatibleVMs, std::set<QorId>{4});
}

TEST(QorStorageIOModule, EvacuationWithoutFaultsKeepsTheFirstRun)
{
   StorageFixture f({2, 0, 0}, 1000);
   f.datastores.at(100)->_dstate = QOR_HOST_GOING_DOWN;
   QorRecList recs;
   QorFaults faults;
   f.module->ProposeEvacuations(f.e.cluster.config.GetPtr(), f.e.cluster.stats.GetPtr(), recs, faults);
   EXPECT_EQ(recs.size(), 2u);
   EXPECT_TRUE(faults.IsEmpty());
}

TEST(QorStorageIOModule, PlacementOfANewDisk)
{
   StorageFixture f({1, 1}, 1000);
   f.AddDisk(900, 0, QOR_INVALID_ID, 2000);
   QorRecList recs;
   QorFaults faults;
   const QorStatus status = MapVm(f, 900, true, recs, faults);
   EXPECT_EQ(status, QOR_OK);
   ASSERT_FALSE(recs.empty());
   for (const auto& rec : recs) {
      EXPECT_EQ(rec->_reason, storagePlacement);
      for (const auto& action : rec->_action) {
         EXPECT_EQ(action->GetType(), STORAGE_PLACEMENT);
         EXPECT_FALSE(action->IsAuto());
      }
   }
}

TEST(QorStorageIOModule, PlacementWithEveryDiskPlaced)
{
   StorageFixture f({1, 1}, 1000);
   QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
   QorRecList recs;
   QorFaults faults;
   const QorStatus status = MapVm(f, 2, true, recs, faults);
   EXPECT_EQ(status, QOR_OK);
   EXPECT_TRUE(recs.empty());
   EXPECT_TRUE(log.Contains("[QorStorageIOModule::MapVm] No disks for initial placement on VM vm-2"));
}

TEST(MapWyxFaults, TranslatesHostFaultsIntoStorageFaults)
{
   StorageFixture f({1, 0}, 1000);
   Brakvel::Ref<QorStorageIOSnapshot> s = f.Snapshot();
   QorRebalDisk* disk = s->FindDisk(1002);
   ASSERT_NE(disk, nullptr);
   using namespace Kox::Fault;
   const struct {
      QorDisableReason reason;
      const std::type_info& expected;
   } disabled[] = {
      {HostNotAvailable, typeid(InvalidHostState)},
      {TemplateVm, typeid(StorageWyxCannotMoveTemplate)},
      {FaultTolerantVm, typeid(StorageWyxCannotMoveFTVm)},
      {MultiWriter, typeid(StorageWyxCannotMoveDiskInMultiWriterMode)},
      {MethodDisable, typeid(StorageWyxRelocateDisabled)},
      {SwapFiles, typeid(StorageWyxCannotMoveManuallyPlacedSwapFile)},
      {NotAllowedByHA, typeid(WillLoseHAProtection)},
      {Layout, typeid(StorageWyxCannotMoveVmInUserFolder)},
      {MountedCDROM, typeid(StorageWyxCannotMoveVmWithMountedCDROM)},
      {NoActiveFile, typeid(StorageWyxCannotMoveVmWithNoFilesInLayout)},
      {IndependentDisk, typeid(StorageWyxCannotMoveIndependentDisk)},
      {SharedFiles, typeid(StorageWyxCannotMoveSharedDisk)},
      {ManuallyPlaced, typeid(StorageWyxCannotMoveManuallyPlacedVm)},
      {TuviSnapshot, typeid(StorageWyxDisabledOnVm)},
      {NotAllowedByPyl, typeid(StorageWyxGuxDiskNotMovable)},
      {PlaceHolderDisk, typeid(StorageWyxUnableToMoveFiles)},
      {HiddenFiles, typeid(StorageWyxUnableToMoveFiles)},
      {DiskAcrossMultipleDatastores, typeid(StorageWyxUnableToMoveFiles)},
      {VmReconfigure, typeid(StorageWyxUnableToMoveFiles)},
      {NotAllowedByKaslo, typeid(StorageWyxDisabledOnVm)},
      {NoReason, typeid(StorageWyxDisabledOnVm)},
   };
   for (const auto& c : disabled) {
      SCOPED_TRACE(c.reason);
      disk->_disableReason = c.reason;
      QorFaults faults;
      faults.AddFault(powerOnVm, 1002, 100, Brakvel::MakeRef<WyxDisabledOnVm>());
      MapWyxFaults(s.GetPtr(), faults);
      SingleFault fault;
      ASSERT_TRUE(faults.GetFaultByReasonVmHost(powerOnVm, 1002, 100, fault));
      const KoxFault& object = *fault._fault;
      EXPECT_EQ(typeid(object), c.expected);
   }

   const struct {
      Brakvel::Ref<KoxFault> recorded;
      const std::type_info& expected;
   } plain[] = {
      {Brakvel::MakeRef<InsufficientResourcesFault>(), typeid(InsufficientStorageSpace)},
      {Brakvel::MakeRef<InvalidHostState>(), typeid(InvalidDatastoreState)},
      {Brakvel::MakeRef<NoActiveHostInCluster>(), typeid(NoConnectedDatastore)},
      {Brakvel::MakeRef<NoCompatibleHost>(), typeid(NoConnectedDatastore)},
      {Brakvel::MakeRef<WyxZabrixIncompatibleFault>(), typeid(StorageZabrixIncompatible)},
   };
   for (const auto& c : plain) {
      QorFaults faults;
      faults.AddFault(balanceDatastoreSpaceUsage, 1002, 100, c.recorded);
      // A cluster fault without a disk is translated as well.
      faults.AddFault(balanceDatastoreSpaceUsage, QOR_INVALID_ID, QOR_INVALID_ID, c.recorded);
      MapWyxFaults(s.GetPtr(), faults);
      for (const QorId id : {QorId(1002), QOR_INVALID_ID}) {
         SingleFault fault;
         ASSERT_TRUE(faults.GetFaultByReasonVmHost(balanceDatastoreSpaceUsage, id,
                                                   id == QOR_INVALID_ID ? QOR_INVALID_ID : 100, fault));
         const KoxFault& object = *fault._fault;
         EXPECT_EQ(typeid(object), c.expected);
      }
   }

   // Rule arguments take their disk forms.
   QorFaults faults;
   auto affinity = Brakvel::MakeRef<RuleInfoArgument>(QOR_AFFINITY, 1002, QOR_INVALID_ID);
   auto anti = Brakvel::MakeRef<RuleInfoArgument>(QOR_ANTI_AFFINITY, 1002, 4242);
   faults.AddFault(jointAffin, 1002, 100, Brakvel::MakeRef<RuleViolation>(), affinity);
   faults.AddFault(antiAffin, 1002, 100, Brakvel::MakeRef<RuleViolation>(), anti);
   // A disabled fault of a disk the snapshot does not hold stays.
   faults.AddFault(powerOnVm, 4242, 100, Brakvel::MakeRef<WyxDisabledOnVm>());
   MapWyxFaults(s.GetPtr(), faults);
   EXPECT_EQ(affinity->_ruleType, QOR_DISK_AFFINITY);
   EXPECT_EQ(anti->_ruleType, QOR_DISK_INTRA_ANTI_AFFINITY);
   // Arguments in their disk forms stay as they are when mapped again (the
   // entry maps the faults of the run with rules a second time when that
   // run wins, and the copies share their arguments).
   MapWyxFaults(s.GetPtr(), faults);
   EXPECT_EQ(affinity->_ruleType, QOR_DISK_AFFINITY);
   EXPECT_EQ(anti->_ruleType, QOR_DISK_INTRA_ANTI_AFFINITY);
   SingleFault kept;
   ASSERT_TRUE(faults.GetFaultByReasonVmHost(powerOnVm, 4242, 100, kept));
   EXPECT_TRUE(QorTest::FaultIs<WyxDisabledOnVm>(kept._fault));

   disk->_interVmAntiAffinitySet = true;
   anti->_ruleType = QOR_ANTI_AFFINITY;
   MapWyxFaults(s.GetPtr(), faults);
   EXPECT_EQ(anti->_ruleType, QOR_DISK_INTER_ANTI_AFFINITY);
   EXPECT_EQ(anti->_vmId, 2);
   MapWyxFaults(s.GetPtr(), faults);
   EXPECT_EQ(anti->_ruleType, QOR_DISK_INTER_ANTI_AFFINITY);
   EXPECT_EQ(anti->_vmId, 2);
   EXPECT_EQ(affinity->_ruleType, QOR_DISK_AFFINITY);
}

TEST(QorStorageIOModuleFaults, GuxDiskFaultNamesTheBlockedDisks)
{
   // Disk 1002 is disabled because its first model disk may not be moved;
   // the fault's text names the disks of the consumer that are gux disks,
   // not enabled for balancing and disabled for that same reason: g1 and g5,
   // not g2 (another reason), g3 (enabled) or g4 (not a gux disk).
   StorageFixture f({1, 0}, 1000);
   Brakvel::Ref<QorStorageIOSnapshot> s = f.Snapshot();
   QorRebalDisk* disk = s->FindDisk(1002);
   ASSERT_NE(disk, nullptr);
   disk->_disableReason = NotAllowedByPyl;
   const struct {
      const char* id;
      bool gux;
      bool enabled;
      QorDisableReason reason;
   } modelDisks[] = {
      {"g1", true, false, NotAllowedByPyl}, {"g2", true, false, TemplateVm}, {"g3", true, true, NotAllowedByPyl},
      {"g4", false, false, NotAllowedByPyl}, {"g5", true, false, NotAllowedByPyl},
   };
   for (const auto& m : modelDisks) {
      Brakvel::Ref<QorDisk> d = Brakvel::MakeRef<QorDisk>(0, 2, 1002, 100, 1000);
      d->_guxDiskId = m.id;
      d->_isGuxDisk = m.gux;
      d->_isQorEnabled = m.enabled;
      d->_disableReason = m.reason;
      disk->_disks.push_back(d);
   }
   QorFaults faults;
   faults.AddFault(powerOnVm, 1002, 100, Brakvel::MakeRef<Kox::Fault::WyxDisabledOnVm>());
   MapWyxFaults(s.GetPtr(), faults);
   SingleFault fault;
   ASSERT_TRUE(faults.GetFaultByReasonVmHost(powerOnVm, 1002, 100, fault));
   const auto* gux = dynamic_cast<const Kox::Fault::StorageWyxGuxDiskNotMovable*>(fault._fault.GetPtr());
   ASSERT_NE(gux, nullptr);
   EXPECT_EQ(std::string(gux->text), " g1 g5");
}

TEST(QorStorageIOModuleFaults, InterVmAntiAffinityNamesTheOtherVm)
{
   // Disks 1002 (VM 2) and 1003 (VM 3) with an anti-affinity between VMs:
   // the rule argument names the VMs that own the disks; a partner the
   // snapshot does not hold (4242) stays as recorded.
   const struct {
      QorId partner;
      QorId expected;
   } cases[] = {{1003, 3}, {4242, 4242}};
   for (const auto& c : cases) {
      SCOPED_TRACE(c.partner);
      StorageFixture f({2, 0}, 1000);
      Brakvel::Ref<QorStorageIOSnapshot> s = f.Snapshot();
      s->FindDisk(1002)->_interVmAntiAffinitySet = true;
      auto anti = Brakvel::MakeRef<RuleInfoArgument>(QOR_ANTI_AFFINITY, 1002, c.partner);
      QorFaults faults;
      faults.AddFault(antiAffin, 1002, 100, Brakvel::MakeRef<Kox::Fault::RuleViolation>(), anti);
      MapWyxFaults(s.GetPtr(), faults);
      EXPECT_EQ(anti->_ruleType, QOR_DISK_INTER_ANTI_AFFINITY);
      EXPECT_EQ(anti->_vmId, 2);
      EXPECT_EQ(anti->_antiAffinVmId, c.expected);
   }
}

TEST(QorStorageIOModule, DumpReadsBackWithTheModelsReaders)
{
   StorageFixture f({3, 0}, 30000, 100000);
   QorTest::TempDir tmp;
   UseDumpDir(f, tmp);
   QorRecList recs;
   QorFaults faults;
   ASSERT_EQ(f.module->ProposeActions(f.e.cluster.config.GetPtr(), f.e.cluster.stats.GetPtr(), recs, faults), QOR_OK);
   ASSERT_EQ(recs.size(), 1u);
   const std::vector<std::string> files = WrittenDumps(tmp);
   ASSERT_EQ(files.size(), 1u);
   EXPECT_NE(files.front().find("-sioProposeActions.dump"), std::string::npos);

   FILE* file = fopen(files.front().c_str(), "r");
   ASSERT_NE(file, nullptr);
   int version = 0;
   QorDumpRead(file, "VERSION\t%d\n", &version);
   EXPECT_EQ(version, QOR_DUMP_VERSION);
   EXPECT_EQ(QorDumpReadLine(file, "class key"), "QorStorageIOModule");
   QorStorageIOModule module(nullptr);
   module.Load(file);
   EXPECT_EQ(module.GetOptions()->GetIntOption(QOR_OPT_DUMP_SPACE), 20);
   QorSpi spi;
   spi.Load(file);
   QorDomainConfig config(nullptr);
   config.Load(file);
   EXPECT_EQ(config._datastores.size(), 2u);
   QorDomainStats stats(3600, 60);
   stats.Load(file);
   // No input record: the results follow.
   int status = -1;
   unsigned long count = 0;
   QorDumpRead(file, "Results\t%d\t%lu\n", &status, &count);
   EXPECT_EQ(status, QOR_OK);
   EXPECT_EQ(count, 1u);
   QorRecommendation rec;
   rec.Load(file);
   EXPECT_EQ(rec._reason, balanceDatastoreSpaceUsage);
   ASSERT_EQ(rec._action.size(), 1u);
   EXPECT_EQ(rec._action.front()->GetType(), STORAGE_ZABRIX_ACTION);
   fclose(file);
}

TEST(QorStorageIOModule, PendingMovesAppliedBeforeSpaceRepair)
{
   const struct {
      QorId disk;
      bool applies;
      // VM 2 has a second disk (2002) and keeps its two disks together:
      // one consumer, 1002, holds both, and the move names both.
      bool together;
   } cases[] = {{1002, true, false}, {4242, false, false}, {2002, true, true}};
   for (const auto& c : cases) {
      SCOPED_TRACE(c.disk);
      StorageFixture f({3, 0, 0}, 30000, 100000);
      std::vector<int> diskIds{0};
      if (c.together) {
         f.AddDisk(2, 1, 100, 100);
         const Brakvel::Ref<QorVm> vm = f.e.cluster.Vm(2);
         vm->_disksAffined = true;
         for (const auto& d : vm->_disks) {
            d->_isInAllDisksAffined = true;
         }
         diskIds = {1, 0};
      }
      auto pending = Brakvel::MakeRef<QorRecommendation>(4, balanceDatastoreSpaceUsage);
      pending->AddAction(
         Brakvel::MakeRef<QorActionStorageZabrix>(c.disk, 2, 100, 101, diskIds, QOR_FULLY_AUTOMATIC));
      f.e.cluster.config->_pendingActions.push_back(pending);
      QorTest::TempDir tmp;
      UseDumpDir(f, tmp);
      QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
      QorRecList recs;
      QorFaults faults;
      EXPECT_EQ(f.module->ProposeActions(f.e.cluster.config.GetPtr(), f.e.cluster.stats.GetPtr(), recs, faults),
                QOR_OK);
      EXPECT_TRUE(log.Contains("Space Overload exist with Pending actions. Applying pending actions."));
      // The pending move already brings datastore 100 below its threshold;
      // one naming a disk the cluster no longer holds is dropped, told, and
      // the call goes on to repair the space itself.
      EXPECT_EQ(recs.empty(), c.applies);
      EXPECT_EQ(log.Contains("Pending move of disk " + std::to_string(c.disk) +
                             " from datastore 100 to 101 no longer applies: its disk is not in the cluster; dropped"),
                !c.applies);
      EXPECT_FALSE(log.Contains("skipping SWYX propose actions"));
      // Either way the dump closes with its results, so that it replays.
      const std::vector<std::string> files = WrittenDumps(tmp);
      ASSERT_EQ(files.size(), 1u);
      const std::string text = QorTest::ReadWholeFile(files.front());
      ASSERT_FALSE(text.empty());
      EXPECT_NE(text.find(c.applies ? "\nResults\t0\t0\n" : "\nResults\t0\t"), std::string::npos);
   }
}

TEST(QorStorageIOModule, PlacementDumpHasTheVmInput)
{
   StorageFixture f({1, 1}, 1000);
   f.AddDisk(900, 0, QOR_INVALID_ID, 2000);
   QorTest::TempDir tmp;
   UseDumpDir(f, tmp);
   QorRecList recs;
   QorFaults faults;
   MapVm(f, 900, true, recs, faults);
   const std::vector<std::string> files = WrittenDumps(tmp);
   ASSERT_EQ(files.size(), 1u);
   EXPECT_NE(files.front().find("-sioMapVm.dump"), std::string::npos);
   const std::string text = QorTest::ReadWholeFile(files.front());
   ASSERT_FALSE(text.empty());
   EXPECT_NE(text.find("\nInputMapVm\t0\t1\t1\n900\t\nResults\t0\t"), std::string::npos);
}

// The datastore of each placed disk object: target id -> datastore.
std::map<QorId, QorId> Placements(const QorRecList& recs)
{
   std::map<QorId, QorId> placed;
   for (const auto& rec : recs) {
      for (const auto& action : rec->_action) {
         if (const auto* place = dynamic_cast<const QorActionInitPlace*>(action.GetPtr())) {
            placed[place->_targetId] = place->_hostId;
         }
      }
   }
   return placed;
}

// Every action of the recommendations with the actions it waits for, its
// own prerequisites and its recommendation's, and theirs in turn.
std::map<const QorActionBase*, std::set<const QorActionBase*>> ActionPrerequisites(const QorRecList& recs)
{
   std::map<const QorActionBase*, std::set<const QorActionBase*>> direct;
   std::function<void(const QorRecommendation&, std::set<const QorActionBase*>&)> addRec;
   addRec = [&addRec](const QorRecommendation& rec, std::set<const QorActionBase*>& into) {
      for (const auto& action : rec._action) {
         into.insert(action.GetPtr());
      }
      for (const auto& parent : rec.GetPrerequisites()) {
         addRec(*parent, into);
      }
   };
   for (const auto& rec : recs) {
      std::set<const QorActionBase*> ofRec;
      for (const auto& parent : rec->GetPrerequisites()) {
         addRec(*parent, ofRec);
      }
      for (const auto& action : rec->_action) {
         std::set<const QorActionBase*>& mine = direct[action.GetPtr()];
         mine.insert(ofRec.begin(), ofRec.end());
         for (const auto& parent : action->GetPrerequisites()) {
            mine.insert(parent.GetPtr());
         }
      }
   }
   // The closure: what a prerequisite waits for is waited for too.
   std::map<const QorActionBase*, std::set<const QorActionBase*>> all;
   for (const auto& entry : direct) {
      std::set<const QorActionBase*>& closure = all[entry.first];
      std::vector<const QorActionBase*> todo(entry.second.begin(), entry.second.end());
      while (!todo.empty()) {
         const QorActionBase* next = todo.back();
         todo.pop_back();
         if (!closure.insert(next).second) {
            continue;
         }
         const auto it = direct.find(next);
         if (it != direct.end()) {
            todo.insert(todo.end(), it->second.begin(), it->second.end());
         }
      }
   }
   return all;
}

// Datastores 100, 101 and 102 of 40000 MB; disk 1002 (30000 MB) on 100 and
// disk 1003 (30000 MB) on 101, whose copy to 102 is under way (101 keeps
// the disk until the copy ends, 102 holds the copy from its start) or is a
// pending move not begun yet. Datastores 101 and 102 thus have 10000 MB of
// room, whatever the engine makes of the disk leaving 101: no call may send
// more there, be it the evacuation of 100, I/O balancing off 100 (slow) to
// the fast datastore that the copy leaves or reaches, the repair of 100's
// space (36000 MB, 20 % to keep free) after the pending move is applied, the
// repair of a disk rule, or the placement of a new 30000 MB disk.
// (Placement never counted the leaving disk's space as free, nor did any
// call the copy's space on its destination; the others did count the space
// leaving 101.) A disk that a move of the call itself takes away fills its
// datastore just as well, until its copy ends: only a move that waits for
// that copy may count on its room. A forced move makes room by moving a
// small disk (2003, 4000 MB) off its destination first, as its
// prerequisite: the evacuation of 100 to 101 (of 63000 MB, holding the
// small disk: 29000 MB of room), the placement of a disk of 12000 MB on 100
// (of 44000 MB, holding the small disk) and the joint-affinity repair of
// 1002 with a disk of 12000 MB on 101 (by sending that disk to the same
// 100). Where the small disk's own rule moves it off first, the repair does
// not wait for that move and may not count on its room. Nor may the small
// disk's move count on the room the repair it prepares frees: with no
// other datastore for it than 101, which has room for it only once 2002 has
// left, the rule is told as a fault and nothing moves.
TEST(QorStorageIOModule, NoDiskGoesWhereTheUsedSpaceLeavesNoRoom)
{
   enum class Call { evacuation, ioBalancing, spaceRepair, ruleRepair, jointRepair, placement };
   const struct {
      const char* name;
      Call call;
      bool pending;
      QorId fast;         // the datastore I/O balancing moves to
      bool anti;          // the rule repaired
      bool roomMade = false; // the small disk is where the call would send a disk
      bool ownRule = false;  // the small disk is affine with one on 102
      bool cycle = false;    // the small disk has room only where the repaired disk leaves
   } cases[] = {
      {"evacuation, copy under way", Call::evacuation, false, 0, false},
      {"evacuation, a move off the destination first", Call::evacuation, false, 0, false, true},
      {"I/O balancing to the copy's source, copy under way", Call::ioBalancing, false, 101, false},
      {"I/O balancing to the copy's destination, copy under way", Call::ioBalancing, false, 102, false},
      {"space repair after the pending move is applied", Call::spaceRepair, true, 0, false},
      {"anti-affinity repair, copy under way", Call::ruleRepair, false, 0, true},
      {"affinity repair, copy under way", Call::ruleRepair, false, 0, false},
      {"anti-affinity repair after the pending move is applied", Call::ruleRepair, true, 0, true},
      {"joint-affinity repair, a move off the datastore first", Call::jointRepair, false, 0, false, true},
      {"joint-affinity repairs, one onto the datastore another leaves", Call::jointRepair, false, 0, false, true,
       true},
      {"joint-affinity repair, its prerequisite onto the datastore it leaves", Call::jointRepair, false, 0, false,
       true, false, true},
      {"placement, copy under way", Call::placement, false, 0, false},
      {"placement, a move off the datastore first", Call::placement, false, 0, false, true},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      StorageFixture f({1, 1, 0}, 30000, 40000);
      Brakvel::Ref<QorDisk> leaving = f.e.cluster.Vm(3)->_disks.front();
      if (c.pending) {
         auto move = Brakvel::MakeRef<QorRecommendation>(4, balanceDatastoreSpaceUsage);
         move->AddAction(Brakvel::MakeRef<QorActionStorageZabrix>(1003, 3, 101, 102, std::vector<int>{0},
                                                                  QOR_FULLY_AUTOMATIC));
         f.e.cluster.config->_pendingActions.push_back(move);
      } else {
         leaving->_diskState = QOR_VM_HOT_MIGRATING;
         leaving->_dstDatastoreId = 102;
         f.datastores.at(102)->_usedMB += leaving->_committedMB;
      }
      QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
      QorRecList recs;
      QorFaults faults;
      switch (c.call) {
      case Call::evacuation:
         f.datastores.at(100)->_dstate = QOR_HOST_GOING_DOWN;
         if (c.roomMade) {
            f.datastores.at(101)->_capacityMB = 63000;
            f.AddDisk(3, 1, 101, 4000);
         }
         f.module->ProposeEvacuations(f.e.cluster.config.GetPtr(), f.e.cluster.stats.GetPtr(), recs, faults);
         break;
      case Call::ioBalancing:
         // Without the cost of the copy, which would refuse any move of
         // 30000 MB on its own.
         f.SetOption("CostBenefit", "0");
         // 100 also holds a second disk of VM 2, so that moving 1002
         // evens the load; 1002 of 12000 MB, more than the room of 101 and
         // 102.
         f.datastores.at(100)->_usedMB -= 18000;
         f.e.cluster.Vm(2)->_disks.front()->_committedMB = 12000;
         f.AddDisk(2, 1, 100, 6000);
         f.e.cluster.stats->AddTulkStats(2002, QorTest::StorageStatsWithWeights(1000));
         f.SetDsStats(100, 1.0, 5.0, 20.0);
         f.SetDsStats(101, 1.0, 5.0, c.fast == 101 ? 2.0 : 20.0);
         f.SetDsStats(102, 1.0, 5.0, c.fast == 102 ? 2.0 : 20.0);
         for (const QorId disk : {1002, 1003}) {
            f.e.cluster.stats->AddTulkStats(disk, QorTest::StorageStatsWithWeights(1000));
         }
         EXPECT_EQ(f.module->ProposeActions(f.e.cluster.config.GetPtr(), f.e.cluster.stats.GetPtr(), recs, faults),
                   QOR_OK);
         break;
      case Call::spaceRepair:
         f.datastores.at(100)->_capacityMB = 36000;
         EXPECT_EQ(f.module->ProposeActions(f.e.cluster.config.GetPtr(), f.e.cluster.stats.GetPtr(), recs, faults),
                   QOR_OK);
         EXPECT_EQ(log.Contains("Space Overload exist with Pending actions. Applying pending actions."), c.pending);
         break;
      case Call::ruleRepair: {
         // A second disk of VM 2 (2002, 12000 MB, more than the room of the
         // other datastores) that the rule keeps apart from 1002 on 100 (of
         // 60000 MB), or joins with 1002 from 101 (of 60000 MB, 18000 MB of
         // room: 1002 does not fit there either).
         Brakvel::Ref<QorDisk> first = f.e.cluster.Vm(2)->_disks.front();
         Brakvel::Ref<QorDisk> second;
         if (c.anti) {
            f.datastores.at(100)->_capacityMB = 60000;
            second = f.AddDisk(2, 1, 100, 12000);
            first->_incompatibleDisks.insert(second->_id);
            second->_incompatibleDisks.insert(first->_id);
         } else {
            f.datastores.at(101)->_capacityMB = 60000;
            second = f.AddDisk(2, 1, 101, 12000);
            first->_affineDisks.insert(second->_id);
            second->_affineDisks.insert(first->_id);
         }
         EXPECT_EQ(f.module->ProposeActions(f.e.cluster.config.GetPtr(), f.e.cluster.stats.GetPtr(), recs, faults),
                   QOR_OK);
         EXPECT_EQ(log.Contains("Mandatory moves required  with Pending actions. Applying pending actions."),
                   c.pending);
         break;
      }
      case Call::jointRepair: {
         // 2002 of VM 2 joins 1002 from 101 (of 60000 MB) as in the
         // affinity repair; 1002 fits nowhere else. The small disk on 100
         // fits on 102; with its own rule it is affine with 3003 (11000
         // MB) on 102 (of 60000 MB), which does not fit on 100.
         f.datastores.at(100)->_capacityMB = 44000;
         f.datastores.at(101)->_capacityMB = 60000;
         Brakvel::Ref<QorDisk> first = f.e.cluster.Vm(2)->_disks.front();
         Brakvel::Ref<QorDisk> second = f.AddDisk(2, 1, 101, 12000);
         first->_affineDisks.insert(second->_id);
         second->_affineDisks.insert(first->_id);
         Brakvel::Ref<QorDisk> small = f.AddDisk(3, 1, 100, 4000);
         if (c.cycle) {
            // 102 has 3000 MB of room, 101 2000 until 2002 has left it.
            f.datastores.at(101)->_capacityMB = 44000;
            f.datastores.at(102)->_capacityMB = 33000;
         }
         if (c.ownRule) {
            f.datastores.at(102)->_capacityMB = 60000;
            Brakvel::Ref<QorDisk> pair = f.AddDisk(3, 2, 102, 11000);
            small->_affineDisks.insert(pair->_id);
            pair->_affineDisks.insert(small->_id);
         }
         EXPECT_EQ(f.module->ProposeActions(f.e.cluster.config.GetPtr(), f.e.cluster.stats.GetPtr(), recs, faults),
                   QOR_OK);
         // The rule is kept by moving the small disk off 100 first, but for
         // the cycle (there, the small disk's move would wait for the repair
         // and the repair for it) and where the small disk's own rule moves
         // it (the repair does not wait for that move): the rule that no
         // datastore lets the call keep is told. The small disk's own rule
         // is kept.
         EXPECT_EQ(faults._faults.count(jointAffin), c.cycle || c.ownRule ? 1u : 0u);
         if (c.ownRule) {
            bool joined = false;
            for (const auto& rec : recs) {
               for (const auto& action : rec->_action) {
                  const auto* move = dynamic_cast<const QorActionStorageZabrix*>(action.GetPtr());
                  joined = joined || (move != nullptr && move->GetVmId() == small->_id && move->GetDstId() == 102);
               }
            }
            EXPECT_TRUE(joined);
         }
         break;
      }
      case Call::placement:
         if (c.roomMade) {
            f.datastores.at(100)->_capacityMB = 44000;
            f.AddDisk(3, 1, 100, 4000);
         }
         f.AddDisk(900, 0, QOR_INVALID_ID, c.roomMade ? 12000 : 30000);
         MapVm(f, 900, true, recs, faults);
         break;
      }
      // What the call sends to a datastore fits the room it has: its
      // capacity less its used space, less a pending copy onto it.
      std::map<QorId, int> committed;
      for (const auto& vm : f.e.cluster.config->_vms) {
         for (const auto& d : vm->_disks) {
            committed[d->_id] = d->_committedMB;
         }
      }
      // A disk that a move of the call takes off makes room only for the
      // moves that wait for it (whose prerequisite it is): room freed on a
      // datastore counts when every move onto it waits for that move.
      std::map<QorId, int> arriving;
      std::map<QorId, std::vector<const QorActionBase*>> arrivals;
      std::map<QorId, std::vector<const QorActionStorageZabrix*>> departures;
      for (const auto& rec : recs) {
         for (const auto& action : rec->_action) {
            if (const auto* move = dynamic_cast<const QorActionStorageZabrix*>(action.GetPtr())) {
               arriving[move->GetDstId()] += committed.at(move->GetVmId());
               arrivals[move->GetDstId()].push_back(move);
               departures[move->GetSrcId()].push_back(move);
            } else if (const auto* place = dynamic_cast<const QorActionInitPlace*>(action.GetPtr())) {
               if (action->GetType() == STORAGE_PLACEMENT) {
                  arrivals[place->_hostId].push_back(place);
               }
            }
         }
      }
      for (const auto& placed : Placements(recs)) {
         arriving[placed.second] += committed.at(placed.first);
      }
      const std::map<const QorActionBase*, std::set<const QorActionBase*>> before = ActionPrerequisites(recs);
      bool roomMade = false;
      for (const auto& ds : f.datastores) {
         SCOPED_TRACE(ds.second->GetName());
         const int pendingCopy = c.pending && ds.first == 102 ? leaving->_committedMB : 0;
         int freed = 0;
         for (const QorActionStorageZabrix* off : departures[ds.first]) {
            bool awaited = !arrivals[ds.first].empty();
            for (const QorActionBase* on : arrivals[ds.first]) {
               awaited = awaited && before.at(on).count(off) != 0;
            }
            freed += awaited ? committed.at(off->GetVmId()) : 0;
         }
         const int room = ds.second->_capacityMB - ds.second->_usedMB - pendingCopy;
         EXPECT_LE(arriving[ds.first], room + freed);
         roomMade = roomMade || arriving[ds.first] > room;
      }
      // Where a move off first makes room, the call makes it.
      EXPECT_EQ(roomMade, c.roomMade && !c.cycle && !c.ownRule);
      // The call leaves the used space it was given alone.
      const bool joins = (c.call == Call::ruleRepair && !c.anti) || c.call == Call::jointRepair;
      const bool smallOn101 = c.roomMade && c.call == Call::evacuation;
      EXPECT_EQ(f.datastores.at(101)->_usedMB, joins ? 42000 : (smallOn101 ? 34000 : 30000));
   }
}

// A joint-affinity repair may join the disks on either datastore: disk 2002
// (13000 MB) onto 100, or 1002 and 3002 (4000 MB each) onto 101. 100 (of
// 60000 MB) has room for 2002 but would keep 2000 MB free, below its
// free-space threshold (20 %, 12000 MB); 101 (of 200000 MB) keeps its
// threshold either way. The disks move as one group, and the group is held
// to the free-space threshold as each of its disks is: the repair goes the
// way that keeps it. Where 101 lacks room for the two disks, the threshold
// gives way (a soft constraint, dropped when no move keeps it) and the
// repair goes onto 100, which has room; where 100 lacks it too (VM 3 holding
// 3000 MB more), the repair is told as a fault.
TEST(QorStorageIOModule, AJointAffinityRepairKeepsTheFreeSpaceOfTheWayItTakes)
{
   const struct {
      const char* name;
      int room101;     // MB free on 101 before the repair
      int vm3;         // MB of VM 3's disk on 100
      bool toHundred;  // the repair goes onto 100
      bool toHundredOne;
   } cases[] = {
      {"101 has room: the repair goes there", 183000, 37000, false, true},
      {"101 is full: the repair goes onto 100", 7000, 37000, true, false},
      {"neither has room: the repair is told", 7000, 40000, false, false},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      StorageFixture f({2, 1}, 4000, 60000);
      f.datastores.at(101)->_capacityMB = 200000;
      // VM 3 fills 100 to 45000 MB (or 48000) with VM 2's two disks there.
      f.e.cluster.Vm(3)->_disks.front()->_committedMB = c.vm3;
      f.datastores.at(100)->_usedMB += c.vm3 - 4000;
      Brakvel::Ref<QorDisk> first = f.e.cluster.Vm(2)->_disks.front();
      Brakvel::Ref<QorDisk> second = f.AddDisk(2, 2, 100, 4000);
      Brakvel::Ref<QorDisk> third = f.AddDisk(2, 1, 101, 13000);
      // 101 holds 17000 MB (VM 4's disk and 2002); VM 4's disk takes what
      // leaves `room101` free.
      const int vm4 = 200000 - c.room101 - 17000 + 4000;
      f.datastores.at(101)->_usedMB += vm4 - 4000;
      f.e.cluster.Vm(4)->_disks.front()->_committedMB = vm4;
      for (const auto& d : {first, second, third}) {
         for (const auto& other : {first, second, third}) {
            if (d != other) {
               d->_affineDisks.insert(other->_id);
            }
         }
      }
      QorRecList recs;
      QorFaults faults;
      EXPECT_EQ(f.module->ProposeActions(f.e.cluster.config.GetPtr(), f.e.cluster.stats.GetPtr(), recs, faults),
                QOR_OK);
      std::set<QorId> onto100;
      std::set<QorId> onto101;
      for (const auto& rec : recs) {
         for (const auto& action : rec->_action) {
            if (const auto* move = dynamic_cast<const QorActionStorageZabrix*>(action.GetPtr())) {
               (move->GetDstId() == 100 ? onto100 : onto101).insert(move->GetVmId());
            }
         }
      }
      EXPECT_EQ(onto100, c.toHundred ? std::set<QorId>{third->_id} : std::set<QorId>{});
      EXPECT_EQ(onto101, c.toHundredOne ? (std::set<QorId>{first->_id, second->_id}) : std::set<QorId>{});
      EXPECT_EQ(faults._faults.count(jointAffin), c.toHundred || c.toHundredOne ? 0u : 1u);
   }
}

// The disks of a group are each held to what their datastore must offer on
// every path that moves the group, evacuation too: VM 2's two affine disks
// leave 100 (going down) for 102, the one datastore that supports the
// feature the second disk needs, though 101, empty and larger, would suit
// them better otherwise.
TEST(QorStorageIOModule, AnEvacuatedGroupGoesWhereEachOfItsDisksMay)
{
   StorageFixture f({1, 0, 1}, 4000, 60000);
   f.datastores.at(101)->_capacityMB = 200000;
   f.datastores.at(102)->_supportedFeatures = {SparseDisk};
   f.datastores.at(100)->_dstate = QOR_HOST_GOING_DOWN;
   Brakvel::Ref<QorDisk> first = f.e.cluster.Vm(2)->_disks.front();
   Brakvel::Ref<QorDisk> second = f.AddDisk(2, 1, 100, 4000);
   second->_requiredFeatures = {SparseDisk};
   first->_affineDisks.insert(second->_id);
   second->_affineDisks.insert(first->_id);
   QorRecList recs;
   QorFaults faults;
   f.module->ProposeEvacuations(f.e.cluster.config.GetPtr(), f.e.cluster.stats.GetPtr(), recs, faults);
   std::map<QorId, QorId> destination;
   for (const auto& rec : recs) {
      for (const auto& action : rec->_action) {
         if (const auto* move = dynamic_cast<const QorActionStorageZabrix*>(action.GetPtr())) {
            destination[move->GetVmId()] = move->GetDstId();
         }
      }
   }
   EXPECT_EQ(destination, (std::map<QorId, QorId>{{first->_id, 102}, {second->_id, 102}}));
}

// Disk rules between disks of two VMs, each VM keeping its disks together
// (as the simulator makes every VM unless told otherwise), 1000 MB disks,
// VMs 2, 3, ... on datastores 100, 101, ... as the layout says:
// - I/O balancing off datastore 100 (slow, disks 1002, 1003 and 1004) to
//   101 (fast, 1005): no disk anti-affine with 1005 goes there, and two
//   affine disks on 100 move together or not at all;
// - the evacuation of 100: 1002 anti-affine with 1003 on the emptier 101
//   goes to 102; an affine pair on 100 goes to one datastore, though the
//   emptiest (101, of 1500 MB) has room for one disk only;
// - the placement of a new disk of VM 900 (1900), or of its two new disks
//   (1900 and 2900, kept together), while 100 holds 1002 and 101 the fuller
//   1003 and 1004: anti-affine with 1002, every datastore offered is 101;
//   affine with 1003, 101 is the first offered.
// A rule that no datastore lets the call keep is told as a fault, and the
// disk stays where it is.
TEST(QorStorageIOModule, DiskRulesBetweenVmsHoldOnEveryEntry)
{
   enum class Call { ioBalancing, evacuation, placement };
   struct Rule {
      QorId a;
      QorId b;
      bool anti;
   };
   const struct {
      const char* name;
      Call call;
      std::vector<int> layout;
      std::vector<Rule> rules;
      QorId to; // where the evacuated or placed disk goes, 0 when it may not
   } cases[] = {
      {"I/O balancing, anti-affine pairs", Call::ioBalancing, {3, 1},
       {{1002, 1005, true}, {1003, 1005, true}, {1004, 1005, true}}, QOR_INVALID_ID},
      {"I/O balancing, affine pair", Call::ioBalancing, {3, 1}, {{1002, 1003, false}}, QOR_INVALID_ID},
      {"evacuation, anti-affine pair", Call::evacuation, {1, 1, 2}, {{1002, 1003, true}}, 102},
      {"evacuation, affine pair", Call::evacuation, {2, 0, 2}, {{1002, 1003, false}}, 102},
      {"evacuation, anti-affine with the only other disk", Call::evacuation, {1, 1}, {{1002, 1003, true}}, 0},
      {"placement, anti-affine pair", Call::placement, {1, 2}, {{1900, 1002, true}}, 101},
      {"placement of a VM's two disks, anti-affine pair", Call::placement, {1, 2}, {{2900, 1002, true}}, 101},
      {"placement, affine pair", Call::placement, {1, 2}, {{1900, 1003, false}}, 101},
      {"placement, anti-affine with every disk", Call::placement, {1, 1},
       {{1900, 1002, true}, {1900, 1003, true}, {1002, 1003, true}}, 0},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      StorageFixture f(c.layout, 1000);
      if (c.call == Call::placement) {
         f.AddDisk(900, 0, QOR_INVALID_ID, 1000);
         if (c.rules.front().a == 2900) {
            f.AddDisk(900, 1, QOR_INVALID_ID, 1000);
         }
      }
      std::map<QorId, QorDisk*> disks;
      for (const auto& vm : f.e.cluster.config->_vms) {
         vm->_disksAffined = true;
         for (const auto& d : vm->_disks) {
            d->_isInAllDisksAffined = true;
            disks[d->_id] = d.GetPtr();
         }
      }
      for (const Rule& r : c.rules) {
         (r.anti ? disks.at(r.a)->_incompatibleDisks : disks.at(r.a)->_affineDisks).insert(r.b);
         (r.anti ? disks.at(r.b)->_incompatibleDisks : disks.at(r.b)->_affineDisks).insert(r.a);
      }
      QorRecList recs;
      QorFaults faults;
      switch (c.call) {
      case Call::ioBalancing:
         f.SetDsStats(100, 1.0, 5.0, 20.0);
         f.SetDsStats(101, 1.0, 5.0, 2.0);
         for (QorId vm = 2; vm <= 5; ++vm) {
            f.e.cluster.stats->AddTulkStats(1000 + vm, QorTest::StorageStatsWithWeights(100));
         }
         EXPECT_EQ(f.module->ProposeActions(f.e.cluster.config.GetPtr(), f.e.cluster.stats.GetPtr(), recs, faults),
                   QOR_OK);
         break;
      case Call::evacuation:
         f.datastores.at(100)->_dstate = QOR_HOST_GOING_DOWN;
         if (c.layout.size() > 2 && c.layout[1] == 0) {
            f.datastores.at(101)->_capacityMB = 1500;
         }
         f.module->ProposeEvacuations(f.e.cluster.config.GetPtr(), f.e.cluster.stats.GetPtr(), recs, faults);
         break;
      case Call::placement:
         EXPECT_EQ(MapVm(f, 900, true, recs, faults), c.to != 0 ? QOR_OK : QOR_FAILURE);
         break;
      }
      // Where each disk is after the call's moves (each VM has one disk, so
      // a consumer is its disk), and the datastores offered to the new disk
      // in the order offered.
      std::map<QorId, QorId> at;
      for (const auto& entry : disks) {
         at[entry.first] = entry.second->_datastoreId;
      }
      std::vector<QorId> offered;
      for (const auto& rec : recs) {
         for (const auto& action : rec->_action) {
            if (const auto* move = dynamic_cast<const QorActionStorageZabrix*>(action.GetPtr())) {
               at[move->GetVmId()] = move->GetDstId();
            } else if (const auto* place = dynamic_cast<const QorActionInitPlace*>(action.GetPtr())) {
               offered.push_back(place->_hostId);
            }
         }
      }
      EXPECT_EQ(faults.IsEmpty(), c.to != 0);
      if (c.call == Call::placement) {
         if (c.to == 0) {
            EXPECT_TRUE(offered.empty());
         } else {
            ASSERT_FALSE(offered.empty());
            EXPECT_EQ(offered.front(), c.to);
         }
      } else if (c.call == Call::evacuation) {
         EXPECT_EQ(at.at(1002), c.to != 0 ? c.to : 100);
      }
      for (const Rule& r : c.rules) {
         SCOPED_TRACE(std::to_string(r.a) + (r.anti ? " apart from " : " with ") + std::to_string(r.b));
         if (r.a % 1000 == 900) {
            // Each datastore offered keeps an anti-affine rule.
            for (const QorId ds : offered) {
               EXPECT_TRUE(!r.anti || ds != at.at(r.b)) << ds;
            }
         } else if (r.anti) {
            EXPECT_NE(at.at(r.a), at.at(r.b));
         } else {
            EXPECT_EQ(at.at(r.a), at.at(r.b));
         }
      }
   }
}

// A rule naming one disk of a VM that keeps its disks together acts on all
// of them, a disk of it being placed too. VM 900 keeps its disks together:
// disk 1900 is on datastore 100, disk 2900 is new. Disk 1002 (VM 2) is on
// 100, disk 1003 (VM 3) on 101. The new disk is placed apart from every
// disk a rule keeps its VM's disks from (the other disks moved first, if
// need be), or the call fails and says why; an affine disk's datastore is
// offered first.
TEST(QorStorageIOModule, NewDiskOfAVmThatKeepsItsDisksTogetherKeepsTheirRules)
{
   struct Rule {
      QorId a;
      QorId b;
      bool anti;
   };
   const struct {
      const char* name;
      std::vector<Rule> diskRules;
      bool vmAnti;          // VMs 900 and 2 anti-affine
      int capacity100;      // MB of datastore 100
      std::set<QorId> keep; // the disks the new one goes apart from (anti) or with (affine)
      bool anti;
   } cases[] = {
      // Its affine disk 1900 is beside 1002: only datastore 101 keeps it apart.
      {"disk rule on the new disk, anti-affine", {{2900, 1002, true}}, false, 100000, {1002}, true},
      // 1900 is already beside 1002 (for the next rule repair to part); the
      // new disk does not join them.
      {"disk rule on a placed disk, anti-affine, partner beside it", {{1900, 1002, true}}, false, 100000, {1002},
       true},
      // No room on 100 for the new disk: not beside 1003 either, as 1900
      // may not be.
      {"disk rule on a placed disk, anti-affine, no room beside it", {{1900, 1003, true}}, false, 2500, {1003},
       true},
      {"disk rule on a placed disk, affine", {{1900, 1003, false}}, false, 100000, {1900, 1003}, false},
      {"disk rule on the new disk, affine", {{2900, 1003, false}}, false, 100000, {1900, 1003}, false},
      {"VM rule, anti-affine", {}, true, 100000, {1002}, true},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      StorageFixture f({1, 1}, 1000);
      f.datastores.at(100)->_capacityMB = c.capacity100;
      f.AddDisk(900, 0, 100, 1000);
      f.AddDisk(900, 1, QOR_INVALID_ID, 1000);
      std::map<QorId, QorDisk*> disks;
      for (const auto& vm : f.e.cluster.config->_vms) {
         vm->_disksAffined = true;
         for (const auto& d : vm->_disks) {
            d->_isInAllDisksAffined = true;
            disks[d->_id] = d.GetPtr();
         }
      }
      for (const Rule& r : c.diskRules) {
         (r.anti ? disks.at(r.a)->_incompatibleDisks : disks.at(r.a)->_affineDisks).insert(r.b);
         (r.anti ? disks.at(r.b)->_incompatibleDisks : disks.at(r.b)->_affineDisks).insert(r.a);
      }
      if (c.vmAnti) {
         f.e.cluster.Vm(900)->AddIncompatibleVm(2);
         f.e.cluster.Vm(2)->AddIncompatibleVm(900);
      }
      QorRecList recs;
      QorFaults faults;
      const QorStatus status = MapVm(f, 900, true, recs, faults);

      // Where each disk is after the call's moves, and the datastores
      // offered to the new disk in the order offered.
      std::map<QorId, QorId> at;
      for (const auto& entry : disks) {
         at[entry.first] = entry.second->_datastoreId;
      }
      std::vector<QorId> offered;
      for (const auto& rec : recs) {
         for (const auto& action : rec->_action) {
            if (const auto* move = dynamic_cast<const QorActionStorageZabrix*>(action.GetPtr())) {
               at[move->GetVmId()] = move->GetDstId();
            } else if (const auto* place = dynamic_cast<const QorActionInitPlace*>(action.GetPtr())) {
               offered.push_back(place->_hostId);
            }
         }
      }
      if (status != QOR_OK) {
         // Not placed: the call says why.
         EXPECT_TRUE(offered.empty());
         EXPECT_FALSE(faults.IsEmpty());
         continue;
      }
      ASSERT_FALSE(offered.empty());
      if (c.anti) {
         for (const QorId ds : offered) {
            for (const QorId other : c.keep) {
               EXPECT_NE(ds, at.at(other)) << "offered beside " << other;
            }
         }
      } else {
         bool affine = false;
         for (const QorId other : c.keep) {
            affine = affine || offered.front() == at.at(other);
         }
         EXPECT_TRUE(affine) << offered.front();
      }
   }
}

TEST(QorStorageIOModule, PlacementStepBeyondCapacityGoesStraightToTheForcedPlacement)
{
   // A new disk of VM 900 (object 1900) that no datastore can take: there is
   // none, or datastore 100 reaches no host. The step weighs the disks' space
   // (here the new disk's committed MB) against the capacity of the
   // datastores in state ok. Above it (and with prerequisite moves allowed,
   // level 1) it goes straight to the forced placement, which has no
   // datastore to try: NoActiveHostInCluster. Within it, or without
   // prerequisite moves (level 0), the plain placement runs first and finds
   // no compatible datastore: NoCompatibleHost (at level 1 the forced
   // placement follows, but its fault counts only where the plain one left
   // none). The storage entries report both as NoConnectedDatastore.
   const struct {
      int capacityMB; // of datastore 100; -1: no datastore
      int diskMB;
      int level;
      bool forced;
   } cases[] = {
      {-1, 1, 1, true},     // 1 MB against none: beyond
      {-1, 2000, 1, true},  // beyond
      {-1, 2000, 0, false}, // no prerequisite moves
      {-1, 0, 1, false},    // nothing demanded against nothing: within
      {1, 1, 1, false},     // 1 MB against 1 MB: within
      {1, 2, 1, true},      // 2 MB against 1 MB: beyond
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << c.capacityMB << " MB, disk " << c.diskMB << " MB, level " << c.level);
      StorageFixture f(c.capacityMB < 0 ? std::vector<int>{} : std::vector<int>{0}, 1000, std::max(c.capacityMB, 0));
      for (auto& ds : f.datastores) {
         ds.second->_connectedHosts.clear();
      }
      for (const auto& host : f.e.cluster.hosts) {
         host.second->_connectedDatastores.clear();
      }
      f.AddDisk(900, 0, QOR_INVALID_ID, c.diskMB);
      Brakvel::Ref<QorStorageIOSnapshot> s = f.Snapshot(true);
      QorFaults faults;
      EXPECT_EQ(f.module->StorageInitialPlacement(s.GetPtr(), {1900}, c.level, 0, true, faults), QOR_FAILURE);
      EXPECT_TRUE(s->_recList.empty());
      SingleFault fault;
      ASSERT_TRUE(faults.GetFaultByReasonVmHost(powerOnVm, 1900, QOR_INVALID_ID, fault));
      if (c.forced) {
         EXPECT_TRUE(QorTest::FaultIs<Kox::Fault::NoActiveHostInCluster>(fault._fault));
      } else {
         EXPECT_TRUE(QorTest::FaultIs<Kox::Fault::NoCompatibleHost>(fault._fault));
      }
   }
}

TEST(QorStorageIOModule, PlacementOfSeveralDisksAndAnAffineGroup)
{
   // New disks of VM 900 (objects 1900, 2900, 3900 for disks 0, 1, 2).
   // Each disk (or the group of disks kept together) is placed on its own;
   // a group's disks share one datastore.
   const struct {
      int disks;
      bool firstTwoTogether;
   } cases[] = {{2, false}, {3, true}};
   for (const auto& c : cases) {
      SCOPED_TRACE(c.disks);
      StorageFixture f({1, 1}, 1000);
      Brakvel::Ref<QorVm> vm = f.e.cluster.Vm(900);
      for (int d = 0; d < c.disks; ++d) {
         f.AddDisk(900, d, QOR_INVALID_ID, 2000)->_isInAllDisksAffined = c.firstTwoTogether && d < 2;
      }
      vm->_disksAffined = c.firstTwoTogether;
      QorRecList recs;
      QorFaults faults;
      EXPECT_EQ(MapVm(f, 900, true, recs, faults), QOR_OK);
      const std::map<QorId, QorId> placed = Placements(recs);
      ASSERT_EQ(placed.size(), static_cast<size_t>(c.disks));
      for (const auto& entry : placed) {
         EXPECT_TRUE(entry.second == 100 || entry.second == 101) << entry.first;
      }
      if (c.firstTwoTogether) {
         EXPECT_EQ(placed.at(1900), placed.at(2900));
      }
   }
}

TEST(QorStorageIOModule, PlacementStepsSkipPlacedDisksAndFailAgentDisks)
{
   {
      // Two disks that are already on their datastores and not being
      // powered on: nothing to do, no fault.
      StorageFixture f({1, 1}, 1000);
      Brakvel::Ref<QorStorageIOSnapshot> s = f.Snapshot(true);
      QorFaults faults;
      EXPECT_EQ(f.module->StorageInitialPlacement(s.GetPtr(), {1002, 1003}, 1, 0, true, faults), QOR_OK);
      EXPECT_TRUE(faults.IsEmpty());
      EXPECT_TRUE(s->_recList.empty());
   }
   // A powered-off disk of an agent VM cannot be placed: a resources fault
   // for it, unless one is recorded for it already.
   for (const bool recorded : {false, true}) {
      SCOPED_TRACE(recorded);
      StorageFixture f({1, 0}, 1000);
      f.e.cluster.Vm(2)->_isAgentVm = true;
      f.e.cluster.Vm(2)->_disks.front()->_diskState = QOR_VM_POWERED_OFF;
      Brakvel::Ref<QorStorageIOSnapshot> s = f.Snapshot(true);
      QorFaults faults;
      if (recorded) {
         faults.AddFault(powerOnVm, 1002, 100, Brakvel::MakeRef<Kox::Fault::NoDiskSpace>());
      }
      EXPECT_EQ(f.module->StorageInitialPlacement(s.GetPtr(), {1002}, 1, 0, true, faults), QOR_FAILURE);
      SingleFault fault;
      EXPECT_EQ(faults.GetFaultByReasonVmHost(powerOnVm, 1002, QOR_INVALID_ID, fault), !recorded);
      if (!recorded) {
         EXPECT_TRUE(QorTest::FaultIs<Kox::Fault::InsufficientResourcesFault>(fault._fault));
      }
      EXPECT_TRUE(faults.GetFaultByReasonVmHost(powerOnVm, 1002, 100, fault) == recorded);
   }
}

// VM 900's new disk (object 1900) is not placed even with prerequisite
// moves: the mapping fails with no recommendation and a power-on fault for
// the disk.
void ExpectNewDiskNotPlaced(StorageFixture& f)
{
   QorRecList recs;
   QorFaults faults;
   EXPECT_EQ(MapVm(f, 900, true, recs, faults), QOR_FAILURE);
   EXPECT_TRUE(recs.empty());
   EXPECT_NE(faults.GetFaultsByReasonVm(powerOnVm, 1900), nullptr);
}

TEST(QorStorageIOModule, PlacementOfADiskWithoutAutomation)
{
   // A new disk that storage balancing may not move, created on datastore
   // 101: the forced placement keeps it there, at the first try, with or
   // without prerequisite moves.
   for (const bool prerequisites : {true, false}) {
      SCOPED_TRACE(prerequisites);
      StorageFixture f({1, 1}, 1000);
      Brakvel::Ref<QorDisk> disk = f.AddDisk(900, 0, QOR_INVALID_ID, 2000);
      disk->_datastoreId = 101;
      disk->_isQorEnabled = false;
      QorRecList recs;
      QorFaults faults;
      EXPECT_EQ(MapVm(f, 900, prerequisites, recs, faults), QOR_OK);
      EXPECT_EQ(Placements(recs), (std::map<QorId, QorId>{{1900, 101}}));
      EXPECT_TRUE(faults.IsEmpty());

      // The placement step itself succeeds at once.
      Brakvel::Ref<QorStorageIOSnapshot> s = f.Snapshot(true);
      QorFaults stepFaults;
      EXPECT_EQ(f.module->StorageInitialPlacement(s.GetPtr(), {1900}, prerequisites ? 1 : 0, 0, true, stepFaults),
                QOR_OK);
      EXPECT_TRUE(stepFaults.IsEmpty());
      EXPECT_EQ(Placements(s->_recList), (std::map<QorId, QorId>{{1900, 101}}));
   }

   // Its datastore in standby: prerequisite moves (level 1) do not include
   // taking a datastore out of standby, so the disk is not placed.
   StorageFixture f({1, 1}, 1000);
   f.datastores.at(101)->_dstate = QOR_HOST_STANDBY;
   Brakvel::Ref<QorDisk> disk = f.AddDisk(900, 0, QOR_INVALID_ID, 2000);
   disk->_datastoreId = 101;
   disk->_isQorEnabled = false;
   ExpectNewDiskNotPlaced(f);
}

// The committed MB of the first disk of the VM, with its datastore's used
// space to match.
void ResizeDisk(StorageFixture& f, QorId vmId, int committedMB)
{
   Brakvel::Ref<QorDisk> disk = f.e.cluster.Vm(vmId)->_disks.front();
   f.datastores.at(disk->_datastoreId)->_usedMB += committedMB - disk->_committedMB;
   disk->_committedMB = committedMB;
}

TEST(QorStorageIOModule, PlacementWithAPrerequisiteMove)
{
   // Datastores 100 and 101 of 10000 MB; the new disk of VM 900 (object
   // 1900) fits on neither as they are:
   // - room: 100 and 101 hold disks 1002 (5000 MB) and 1003 (1000 MB), the
   //   new disk has 9500 MB. With prerequisite moves the forced placement
   //   makes room by moving one of the disks first (the placement waits for
   //   its copy);
   // - rule: 100 holds 1002 (1000 MB), with which the new disk (5000 MB) is
   //   anti-affine, 101 holds 1003 (8000 MB). With prerequisite moves the
   //   forced placement moves 1002 to 101 and places the disk on 100.
   // Either clears the faults of the plain try and packs the placement and
   // its move into a single recommendation. Without prerequisite moves the
   // disk is not placed.
   const struct {
      const char* name;
      int sizes[2]; // of 1002 and 1003
      int newMB;
      bool anti;
   } cases[] = {
      {"room", {5000, 1000}, 9500, false},
      {"rule", {1000, 8000}, 5000, true},
   };
   for (const auto& c : cases) {
      for (const bool prerequisites : {true, false}) {
         SCOPED_TRACE(std::string(c.name) + (prerequisites ? ", prerequisites" : ""));
         StorageFixture f({1, 1}, 1000, 10000);
         ResizeDisk(f, 2, c.sizes[0]);
         ResizeDisk(f, 3, c.sizes[1]);
         Brakvel::Ref<QorDisk> disk = f.AddDisk(900, 0, QOR_INVALID_ID, c.newMB);
         if (c.anti) {
            Brakvel::Ref<QorDisk> other = f.e.cluster.Vm(2)->_disks.front();
            disk->_incompatibleDisks.insert(other->_id);
            other->_incompatibleDisks.insert(disk->_id);
         }
         QorRecList recs;
         QorFaults faults;
         EXPECT_EQ(MapVm(f, 900, prerequisites, recs, faults), prerequisites ? QOR_OK : QOR_FAILURE);
         if (prerequisites) {
            ASSERT_EQ(recs.size(), 1u);
            EXPECT_EQ(recs.front()->_reason, storagePlacement);
            const std::map<QorId, QorId> placed = Placements(recs);
            ASSERT_EQ(placed.count(1900), 1u);
            const QorActionStorageZabrix* move = FirstMigration(*recs.front());
            ASSERT_NE(move, nullptr);
            // The disk that was where the new one goes went to the other.
            EXPECT_EQ(move->GetSrcId(), placed.at(1900));
            EXPECT_NE(move->GetDstId(), placed.at(1900));
            if (c.anti) {
               EXPECT_EQ(placed.at(1900), 100);
               EXPECT_EQ(move->GetVmId(), 1002);
            }
            EXPECT_TRUE(faults.IsEmpty());
         } else {
            EXPECT_TRUE(recs.empty());
            EXPECT_NE(faults.GetFaultsByReasonVm(powerOnVm, 1900), nullptr);
         }
      }
   }
}

TEST(QorStorageIOModule, PlacementTakesNoDatastoreOutOfStandby)
{
   // A new disk of 20000 MB fits only on datastore 102 (50000 MB), which is
   // in standby: prerequisite moves do not include taking a datastore out
   // of standby, so the disk is not placed.
   StorageFixture f({1, 1, 0}, 1000, 10000);
   f.datastores.at(102)->_capacityMB = 50000;
   f.datastores.at(102)->_dstate = QOR_HOST_STANDBY;
   f.AddDisk(900, 0, QOR_INVALID_ID, 20000);
   ExpectNewDiskNotPlaced(f);
}

TEST(QorStorageIOModule, PlacementOfADiskThatAlreadyHasADatastore)
{
   // A disk being powered on that already names its datastore (101) while
   // storage balancing may move it is not placed again: the placement fails
   // with an invalid-state fault for it.
   StorageFixture f({1, 1}, 1000);
   f.AddDisk(900, 0, QOR_INVALID_ID, 2000)->_datastoreId = 101;
   QorRecList recs;
   QorFaults faults;
   EXPECT_EQ(MapVm(f, 900, true, recs, faults), QOR_FAILURE);
   EXPECT_TRUE(recs.empty());
   SingleFault fault;
   ASSERT_TRUE(faults.GetFaultByReasonVmHost(powerOnVm, 1900, QOR_INVALID_ID, fault));
   EXPECT_TRUE(QorTest::FaultIs<Kox::Fault::InvalidState>(fault._fault));
}

TEST(QorStorageIOModule, PlacementRetryLeavesPlacedDisksAlone)
{
   // VM 900 has a new disk 0 (object 1900, 50000 MB) that fits nowhere and
   // a new disk 2 (object 3900, 1000 MB) that fits. Disk 0 is balanced,
   // kept on datastore 101 without balancing, or kept with the VM's disk 1
   // (object 2900, already on 101): an affinity group of its own, with one
   // member, which is no group to place. The disks are taken in id order
   // (their storage has no weight in the order), and the failure of 1900
   // does not stop the placement of 3900. The first try places 3900 only;
   // the retry (all soft constraints dropped) takes only the disks still
   // unplaced, so 3900 is placed once, and 1900 fails again: the placement
   // of the first try counts, some placed and some not.
   enum Kind { kBalanced, kWithoutBalancing, kWithPlacedDisk };
   for (const Kind kind : {kBalanced, kWithoutBalancing, kWithPlacedDisk}) {
      SCOPED_TRACE(kind);
      StorageFixture f({1, 1}, 1000, 10000);
      Brakvel::Ref<QorDisk> big = f.AddDisk(900, 0, QOR_INVALID_ID, 50000);
      if (kind == kWithoutBalancing) {
         big->_datastoreId = 101;
         big->_isQorEnabled = false;
      } else if (kind == kWithPlacedDisk) {
         f.AddDisk(900, 1, 101, 1000);
         f.e.cluster.Vm(900)->_disksAffined = true;
      }
      f.AddDisk(900, 2, QOR_INVALID_ID, 1000)->_isInAllDisksAffined = false;
      QorRecList recs;
      QorFaults faults;
      EXPECT_EQ(MapVm(f, 900, true, recs, faults), QOR_SUCCESS_AT_LEAST_ONE);
      ASSERT_EQ(recs.size(), 1u);
      const std::map<QorId, QorId> placed = Placements(recs);
      ASSERT_EQ(placed.size(), 1u);
      EXPECT_EQ(placed.begin()->first, 3900);
      EXPECT_NE(faults.GetFaultsByReasonVm(powerOnVm, 1900), nullptr);
   }
}

TEST(QorStorageIOModule, PlacementRetryWithoutTheSpaceThreshold)
{
   // Datastore 100 of 10000 MB keeps 2000 MB free. VM 900's new disks of
   // 1000 MB (object 1900) and 8500 MB (object 2900): the first try places
   // 1900 only, as 2900 would leave 1500 MB free; the retry drops the
   // threshold and places 2900 as well. Two placements, each in its own
   // recommendation: only a single placement is packed with its
   // prerequisites.
   StorageFixture f({0}, 1000, 10000);
   f.datastores.at(100)->_freeSpaceThresholdMB = 2000;
   f.AddDisk(900, 0, QOR_INVALID_ID, 1000);
   f.AddDisk(900, 1, QOR_INVALID_ID, 8500);
   QorRecList recs;
   QorFaults faults;
   EXPECT_EQ(MapVm(f, 900, true, recs, faults), QOR_OK);
   EXPECT_EQ(recs.size(), 2u);
   EXPECT_EQ(Placements(recs), (std::map<QorId, QorId>{{1900, 100}, {2900, 100}}));
   EXPECT_TRUE(faults.IsEmpty());
}

TEST(QorStorageIOModule, PlacedDisksCountTheirVmAgainstTheVcpuLimit)
{
   // The fixture's hosts have 16 cores and its powered-on VMs 2 vCPUs; VM
   // 900 (1 vCPU) gets two new disks of 1000 MB (objects 1900 and 2900),
   // taken in id order. A limit of 20 % (3 vCPUs) admits the first: 2 + 1.
   // Each placed disk adds its VM's vCPUs to the cluster's total, so the
   // second is held against 3 + 1 and refused, in the retry as well: some
   // placed, some not. Without a limit both are placed.
   const struct {
      const char* limitPct;
      QorStatus status;
      size_t placed;
   } cases[] = {{"20", QOR_SUCCESS_AT_LEAST_ONE, 1}, {"-1", QOR_OK, 2}};
   for (const auto& c : cases) {
      SCOPED_TRACE(c.limitPct);
      StorageFixture f({1, 1}, 1000, 10000);
      f.SetOption("MaxVcpusPerClusterPct", c.limitPct);
      f.AddDisk(900, 0, QOR_INVALID_ID, 1000);
      f.AddDisk(900, 1, QOR_INVALID_ID, 1000);
      QorRecList recs;
      QorFaults faults;
      EXPECT_EQ(MapVm(f, 900, true, recs, faults), c.status);
      const std::map<QorId, QorId> placed = Placements(recs);
      EXPECT_EQ(placed.size(), c.placed);
      EXPECT_EQ(placed.count(1900), 1u);
      if (c.placed == 1) {
         SingleFault fault;
         ASSERT_TRUE(faults.GetFaultByReasonVmHost(powerOnVm, 2900, QOR_INVALID_ID, fault));
         EXPECT_TRUE(QorTest::FaultIs<Kox::Fault::NumVirtualCpusExceedsLimit>(fault._fault));
      }
   }
}

TEST(QorStorageIOModule, PlacementOfAnAffinePairThatFitsNowhereTogether)
{
   // Disks 0 and 1 of VM 900 (objects 1900 and 2900, 6000 MB each) are kept
   // together, and no datastore of 10000 MB takes both: the pair is placed
   // as one group, which fails as a whole; no disk is placed alone, and
   // each is told.
   StorageFixture f({0, 0}, 1000, 10000);
   Brakvel::Ref<QorVm> vm = f.e.cluster.Vm(900);
   for (int d = 0; d < 2; ++d) {
      f.AddDisk(900, d, QOR_INVALID_ID, 6000)->_isInAllDisksAffined = true;
   }
   vm->_disksAffined = true;
   QorRecList recs;
   QorFaults faults;
   EXPECT_EQ(MapVm(f, 900, true, recs, faults), QOR_FAILURE);
   EXPECT_TRUE(Placements(recs).empty());
   for (const QorId id : {1900, 2900}) {
      EXPECT_NE(faults.GetFaultsByReasonVm(powerOnVm, id), nullptr) << id;
   }
}

TEST(QorStorageIOModule, PlacementOfAGroupBesideADiskThatFitsNowhere)
{
   // VM 900 has three new disks (objects 1900, 2900, 3900), two of them
   // kept together (a group) and one alone; datastores 100 and 101 have
   // 10000 MB. One of the two (the disk alone or the group as a whole)
   // fits nowhere: 50000 MB alone, or 6000 MB twice together. The disks
   // are taken in id order, the group at its first disk. Whatever comes
   // first, what fits is placed (a group on one datastore) and what does
   // not is told, each of its disks by its own fault, in both tries of the
   // call: the placements of the first try stand and count in the status.
   const struct {
      const char* name;
      std::vector<QorId> together;
      std::map<QorId, int> sizes; // MB
      std::set<QorId> placed;     // the others are told
   } cases[] = {
      {"a disk refused, then a group", {2900, 3900}, {{1900, 50000}, {2900, 1000}, {3900, 1000}}, {2900, 3900}},
      {"a group refused, then a disk", {1900, 2900}, {{1900, 6000}, {2900, 6000}, {3900, 1000}}, {3900}},
      {"a group placed, then a disk refused", {1900, 2900}, {{1900, 1000}, {2900, 1000}, {3900, 50000}},
       {1900, 2900}},
   };
   for (const auto& c : cases) {
      for (const bool prerequisites : {true, false}) {
         SCOPED_TRACE(std::string(c.name) + (prerequisites ? ", prerequisites" : ""));
         StorageFixture f({0, 0}, 1000, 10000);
         for (const auto& disk : c.sizes) {
            const bool together =
               std::find(c.together.begin(), c.together.end(), disk.first) != c.together.end();
            f.AddDisk(900, static_cast<int>(disk.first / 1000 - 1), QOR_INVALID_ID, disk.second)
               ->_isInAllDisksAffined = together;
         }
         f.e.cluster.Vm(900)->_disksAffined = true;
         QorRecList recs;
         QorFaults faults;
         EXPECT_EQ(MapVm(f, 900, prerequisites, recs, faults), QOR_SUCCESS_AT_LEAST_ONE);
         const std::map<QorId, QorId> placed = Placements(recs);
         for (const auto& disk : c.sizes) {
            const QorId id = disk.first;
            if (c.placed.count(id) != 0) {
               EXPECT_EQ(placed.count(id), 1u) << id;
               EXPECT_EQ(faults.GetFaultsByReasonVm(powerOnVm, id), nullptr) << id;
            } else {
               EXPECT_EQ(placed.count(id), 0u) << id;
               EXPECT_NE(faults.GetFaultsByReasonVm(powerOnVm, id), nullptr) << id;
            }
         }
         if (placed.count(c.together[0]) != 0 && placed.count(c.together[1]) != 0) {
            EXPECT_EQ(placed.at(c.together[0]), placed.at(c.together[1]));
         }
      }
   }
}

// VM 900 of the storage fixture with disk 1 (object 2900) on datastore 101
// and a new disk being placed: object 5900 with the given id within the VM.
void AddExpandingDisk(StorageFixture& f, int diskId)
{
   Brakvel::Ref<QorVm> vm = f.e.cluster.Vm(900);
   f.AddDisk(900, 1, 101, 1000);
   Brakvel::Ref<QorDisk> disk = Brakvel::MakeRef<QorDisk>(diskId, 900, 5900, QOR_INVALID_ID, 4000);
   disk->_committedMB = 2000;
   disk->_diskState = QOR_VM_POWERING_ON;
   disk->_dstDatastoreId = QOR_INVALID_ID;
   vm->_disks.push_back(disk);
   f.e.cluster.config->_qor2VmDiskIdMap[5900] = {900, diskId};
   f.e.cluster.config->_vmDisk2QorIdMap[{900, diskId}] = 5900;
   f.module->placementType = "reconfigure";
}

TEST(QorStorageIOModule, PlacementOfAnExpandingDisk)
{
   // A reconfiguration places a new disk of VM 900 with option
   // PokExpandDisk. A disk id below 1 is an expanding disk: it goes with the
   // existing disk of the matching id (-1 with disk 1 of VM 900, 0 with the
   // other VMs' disks 0) and its placement action is dropped from the result
   // (the disk stays where its partner is). A disk id of 1 or more is a new
   // disk, placed as ever.
   const struct {
      const char* name;
      bool option;
      int diskId;
      bool placementAction;
   } cases[] = {
      {"expanding", true, -1, false},
      {"option off", false, -1, true},
      {"new disk 1", true, 1, true},
      {"expanding disk 0", true, 0, false},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      StorageFixture f({1, 1}, 1000);
      AddExpandingDisk(f, c.diskId);
      f.SetOption("PokExpandDisk", c.option ? "1" : "0");
      QorRecList recs;
      QorFaults faults;
      EXPECT_EQ(MapVm(f, 900, true, recs, faults), QOR_OK);
      EXPECT_EQ(Placements(recs).count(5900), c.placementAction ? 1u : 0u);
      EXPECT_TRUE(faults.IsEmpty());
   }
}

TEST(QorStorageIOModule, ExpandingDiskIsMadeAffineToItsPartner)
{
   // Consumers in id order: 1002 and 1003 (disks 0), 2900 (disk 1 of VM
   // 900) and the expanding 5900 (disk -1).
   StorageFixture f({1, 1}, 1000);
   AddExpandingDisk(f, -1);
   f.SetOption("PokExpandDisk", "1");
   Brakvel::Ref<QorStorageIOSnapshot> s = f.Snapshot(true);
   QorRebalDisk* disk = s->FindDisk(5900);
   ASSERT_NE(disk, nullptr);
   QorId partner = QOR_INVALID_ID;
   // The partner of -1 (and of 1) is the first other consumer with disk 1.
   EXPECT_TRUE(f.module->GetMatchingDiskId(s.GetPtr(), disk, -1, partner));
   EXPECT_EQ(partner, 2900);
   EXPECT_TRUE(f.module->GetMatchingDiskId(s.GetPtr(), disk, 1, partner));
   EXPECT_EQ(partner, 2900);
   EXPECT_FALSE(f.module->GetMatchingDiskId(s.GetPtr(), disk, -7, partner));
   // The most negative id a dump may give has no partner (its negation is
   // beyond every int id).
   EXPECT_FALSE(f.module->GetMatchingDiskId(s.GetPtr(), disk, INT_MIN, partner));

   bool expand = false;
   f.module->SetAffinityForExpandDisk(disk, s.GetPtr(), expand);
   EXPECT_TRUE(expand);
   EXPECT_EQ(disk->_affineDisks, std::set<QorId>{2900});
   EXPECT_EQ(s->FindDisk(2900)->_affineDisks, std::set<QorId>{5900});
}

} // namespace
