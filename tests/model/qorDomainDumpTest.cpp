// The model part of a dump: the service-interface record, the configuration
// section and the statistics section written, read back and written again;
// the minimal form; and damaged dumps, which must raise, never crash.

#include "clusterBuilder.h"
#include "dumpTestSupport.h"
#include "logCapture.h"

#include "kox/referenceTypes.h"
#include "nurvo/moRef.h"
#include "wyx/algo/qorDatastore.h"
#include "wyx/algo/qorDisk.h"
#include "wyx/algo/qorRecommendation.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

Brakvel::Ref<Nurvo::MoRef> ClusterRef()
{
   return Nurvo::MakeMoRef(Nurvo::GetMoType<Kox::ComputeResource>(), "cluster");
}

std::string DumpModel(QorSpi& spi, QorDomainConfig& config, QorDomainStats& stats, bool minimal = false)
{
   return QorTest::WriteText([&](FILE* f) {
      spi.Dump(f);
      config.Dump(f, minimal);
      if (!minimal) {
         stats.Dump(f);
      }
   });
}

struct Loaded {
   Brakvel::Ref<QorSpi> spi = Brakvel::MakeRef<QorSpi>();
   Brakvel::Ref<QorDomainConfig> config = Brakvel::MakeRef<QorDomainConfig>(ClusterRef());
   Brakvel::Ref<QorDomainStats> stats = Brakvel::MakeRef<QorDomainStats>(3600, 60);
   ~Loaded() { config->Cleanup(); }
};

void LoadModel(const std::string& text, Loaded& out)
{
   FILE* file = QorTest::FileWithText(text);
   try {
      out.spi->Load(file);
      out.config->Load(file);
      out.stats->Load(file);
   } catch (...) {
      fclose(file);
      throw;
   }
   EXPECT_EQ(EOF, fgetc(file));
   fclose(file);
}

TEST(QorDomainDumpTest, FullModelRoundTripsByteForByte)
{
   QorTest::RichCluster rc = QorTest::MakeRichCluster();
   const std::string text = DumpModel(*rc.spi, *rc.config, *rc.stats);
   EXPECT_EQ(0u, text.find("QorSpi\t300\t1234567890123\t42\t1\t1\nQorDomainConfig\t3\t3\t10\t1000000\n"
                           "QorDomainConfig::_hosts\t3\nQorHost\t"));
   // The records of the section that no class of its own writes.
   const char* const pieces[] = {
      "\nQorDomainConfig::_vms\t8\nQorVm\t",
      "\nQorDomainConfig::_groups\t4\nQorGroup::_curAllocOnHost\t0\n",
      "\nQorDomainConfig::_hostsWithStats\t3\t1\t2\t3\t\nQorDomainConfig::_vmsWithStats\t3\t20\t23\t24\t\n"
      "QorDomainConfig::_datastores\t2\n",
      "\nQorDomainConfig::_storageProfiles\t2\nQorDomainConfig::profile\tgold\nQorDomainConfig::profile\tsilver\n"
      "QorDomainConfig::PendingActions\t2\nQorRecommendation\t",
      "\nQorDomainConfig::_kasloParent2HostIds\t1\nQorDomainConfig::ForkParent\tfork-parent-1\n1\t1\t\n"
      "QorDomainConfig::_kasloChild2Parents\t2\nQorDomainConfig::ForkChild\tfork-child-1\n"
      "QorDomainConfig::NumOfParents\t1\nQorVm\t",
      "\nQorDomainConfig::ForkChild\tfork-child-2\nQorDomainConfig::NumOfParents\t0\n"
      "QorDomainConfig::_inQuarantine\t1\t3\t\nQorDomainConfig::_enteringQuarantine\t0\t\n"
      "QorDomainConfig::_exitingQuarantine\t0\t\nQorDomainConfig::_enteringMaintenanceMode\t1\t2\t\n"
      "QorDomainConfig::_allQuarantinedExceptMaint\t1\t3\t\nQorDomainConfig::_isInfraUpdateHaEnabled\t1\n"
      "QorDomainConfig::_isInfraUpdateHaAuto\t0\nQorDomainConfig::_proactiveWyxEnabled\t1\nQorDomainStats\t3600\t60\n",
   };
   for (const char* piece : pieces) {
      EXPECT_NE(std::string::npos, text.find(piece)) << piece;
   }

   Loaded loaded;
   LoadModel(text, loaded);
   EXPECT_EQ(text, DumpModel(*loaded.spi, *loaded.config, *loaded.stats));

   QorDomainConfig& config = *loaded.config;
   ASSERT_TRUE(config._resourceRoot);
   EXPECT_EQ(10u, config._resourceRoot->GetId());
   EXPECT_EQ(5u, config._resourceRoot->_children.size()); // pools A and B, three VMs
   EXPECT_EQ(config.FindGroupWithId(12).GetPtr(), config.FindVmWithId(20)->_parent);
   EXPECT_EQ(config.FindGroupWithId(11).GetPtr(), config.FindGroupWithId(12)->_parent);
   ASSERT_EQ(1u, config._spareVms.size());
   EXPECT_EQ(26u, config._spareVms.front()->GetId());
   EXPECT_EQ(3u, config._hostsWithStats.size());
   EXPECT_EQ(3u, config._vmsWithStats.size());
   ASSERT_EQ(2u, config._pendingActions.size());
   // The second pending recommendation follows the first again.
   const auto& pendingFirst = config._pendingActions.front();
   const auto& pendingSecond = config._pendingActions.back();
   ASSERT_EQ(1u, pendingSecond->GetPrerequisites().size());
   EXPECT_EQ(pendingFirst, *pendingSecond->GetPrerequisites().begin());
   EXPECT_TRUE(pendingFirst->GetPrerequisites().empty());
   EXPECT_EQ(0u, config._kasloChild2Parents["fork-child-2"].size());
   EXPECT_FALSE(config.FindVmWithId(90)); // fork parents are not entered

   // The base file that two disks share on ds1 is one object again.
   auto on = config.FindVmWithId(20);
   auto mig = config.FindVmWithId(23);
   auto topOn = on->_disks.front()->_backing;
   auto topMig = mig->_disks.front()->_backing;
   ASSERT_TRUE(topOn && topMig);
   EXPECT_EQ("[ds1] vm-on/delta.vmdk", topOn->_filePath);
   EXPECT_EQ(1, topOn->_depth);
   EXPECT_EQ(2, topMig->_depth);
   ASSERT_TRUE(topOn->_parent && topMig->_parent && topMig->_parent->_parent);
   EXPECT_EQ(topOn->_parent, topMig->_parent->_parent);
   EXPECT_EQ(2, topOn->_parent->_children);
}

// The small cluster of the engine tests is a consistent model: it survives a
// dump round trip with its pool tree, settings and statistics.
TEST(QorDomainDumpTest, SmallClusterRoundTripsByteForByte)
{
   QorTest::Cluster cluster = QorTest::MakeSmallCluster();
   const std::string text = DumpModel(*cluster.spi, *cluster.config, *cluster.stats);
   Loaded loaded;
   LoadModel(text, loaded);
   EXPECT_EQ(text, DumpModel(*loaded.spi, *loaded.config, *loaded.stats));

   QorDomainConfig& config = *loaded.config;
   ASSERT_TRUE(config._resourceRoot);
   EXPECT_EQ(10u, config._resourceRoot->GetId());
   EXPECT_EQ(config.FindGroupWithId(11).GetPtr(), config.FindGroupWithId(13)->GetParent());
   EXPECT_EQ(config.FindGroupWithId(13).GetPtr(), config.FindVmWithId(27)->GetParent());
   EXPECT_EQ(3u, config._hostsWithStats.size());
   EXPECT_EQ(8u, config._vmsWithStats.size());
   const QorAlloc& pool11 = config.FindGroupWithId(11)->_qorAlloc;
   EXPECT_EQ(8000, pool11._resAlloc[QOR_RESOURCE_CPU].GetReservationOr0());
   EXPECT_EQ(30000, pool11._resAlloc[QOR_RESOURCE_CPU].GetLimitOrUnlimited());
   EXPECT_TRUE(pool11._resAlloc[QOR_RESOURCE_CPU].IsExpandable());
   EXPECT_EQ(8000, pool11.GetShares(QOR_RESOURCE_CPU, 4));
   EXPECT_EQ(500, config.FindVmWithId(25)->_qorAlloc.GetShares(QOR_RESOURCE_CPU, 1));
   EXPECT_EQ(QOR_VM_POWERED_OFF, config.FindVmWithId(28)->_vmState);
   EXPECT_FLOAT_EQ(4000.0f, loaded.stats->_vmStats[22]->GetLatestStat(QOR_VM_CPU_ACT_AVG_ONE_MIN));
}

// Disk chains that no datastore takes (a VM no datastore lists, a fork
// parent) are written newest file first again after reading, not reversed.
TEST(QorDomainDumpTest, ChainsNoDatastoreTakesKeepTheirOrder)
{
   QorTest::RichCluster rc = QorTest::MakeRichCluster();
   const std::string text = DumpModel(*rc.spi, *rc.config, *rc.stats);
   for (const char* vm : {"vm off", "fork-parent-vm"}) {
      const std::string top = std::string("QorDiskBacking\t10\tcid-top-") + vm + "\n[ds2] top.vmdk\n"
                              "QorDiskBacking\t3000\tcid-root-" + vm + "\n";
      EXPECT_NE(text.find(top), std::string::npos) << vm;
   }
   Loaded loaded;
   LoadModel(text, loaded);
   EXPECT_EQ(DumpModel(*loaded.spi, *loaded.config, *loaded.stats), text);
   const auto& disk = loaded.config->FindVmWithId(21)->_disks.front();
   ASSERT_TRUE(disk->_backing && disk->_backing->_parent);
   EXPECT_EQ(disk->_backing->_contentId, "cid-top-vm off");
   EXPECT_EQ(disk->_backing->_depth, 1);
   EXPECT_EQ(disk->_backing->_parent->_children, 1);
}

// A fork parent's node record keeps the id of its pool through write -> read
// -> write, though the parent is never linked into the tree.
TEST(QorDomainDumpTest, ForkParentKeepsItsParentId)
{
   QorTest::RichCluster rc = QorTest::MakeRichCluster();
   const std::string text = DumpModel(*rc.spi, *rc.config, *rc.stats);
   const size_t parents = text.find("QorDomainConfig::NumOfParents\t1\nQorVm\t");
   ASSERT_NE(parents, std::string::npos);
   const size_t node = text.find("QorNode\t", parents);
   ASSERT_NE(node, std::string::npos);
   EXPECT_EQ(text.substr(node, text.find('\n', node) - node), "QorNode\t12");

   Loaded loaded;
   LoadModel(text, loaded);
   const auto& forkParents = loaded.config->_kasloChild2Parents["fork-child-1"];
   ASSERT_EQ(forkParents.size(), 1u);
   EXPECT_EQ(forkParents.front()->GetParentId(), 12u);
   EXPECT_EQ(forkParents.front()->GetParent(), nullptr);
   EXPECT_EQ(DumpModel(*loaded.spi, *loaded.config, *loaded.stats), text);
}

TEST(QorDomainDumpTest, MinimalDumpListsOnlyPoweringOnVmsAndDoesNotLoad)
{
   QorTest::RichCluster rc = QorTest::MakeRichCluster();
   const std::string minimal = DumpModel(*rc.spi, *rc.config, *rc.stats, true);
   EXPECT_NE(std::string::npos,
             minimal.find("QorDomainConfig\t3\t3\t10\t1000000\n ------Minimal Dump: Powering on VMs ------ \n"
                          "QorDomainConfig::_vms\t8\nQorVm\t"));
   const std::string end = " ------End Minimal Dump: Powering on VMs ------ \n";
   EXPECT_EQ(minimal.size() - end.size(), minimal.rfind(end));
   size_t vmRecords = 0;
   for (size_t pos = minimal.find("\nQorVm\t"); pos != std::string::npos; pos = minimal.find("\nQorVm\t", pos + 1)) {
      vmRecords++;
   }
   EXPECT_EQ(2u, vmRecords); // the two powering-on VMs

   // The reloaded full dump writes the same minimal dump.
   Loaded loaded;
   LoadModel(DumpModel(*rc.spi, *rc.config, *rc.stats), loaded);
   EXPECT_EQ(minimal, DumpModel(*loaded.spi, *loaded.config, *loaded.stats, true));

   QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
   Loaded fromMinimal;
   EXPECT_THROW(LoadModel(minimal, fromMinimal), QorException);
   EXPECT_EQ(1u, log.Count("QorDomainConfig::Load: errno "));
}

// Every prefix of a dump, and a dump with one label changed, raises the
// model's exception.
TEST(QorDomainDumpTest, DamagedDumpsRaise)
{
   QorTest::RichCluster rc = QorTest::MakeRichCluster();
   const std::string text = DumpModel(*rc.spi, *rc.config, *rc.stats);
   QorTest::LogCapture quiet(QorTest::LogCapture::kAllLevels);
   for (size_t cut = 0; cut + 1 < text.size(); cut += 211) {
      Loaded loaded;
      EXPECT_THROW(LoadModel(text.substr(0, cut), loaded), QorException) << "cut at " << cut;
   }
   const char* labels[] = {"QorDomainConfig::_vms\t", "QorDomainConfig::PendingActions\t", "QorDisk::_backing\t",
                           "QorDomainConfig::_exitingQuarantine", "StatsHistory:"};
   for (const char* label : labels) {
      std::string damaged = text;
      const size_t pos = damaged.find(label);
      ASSERT_NE(std::string::npos, pos) << label;
      damaged[pos + 3] = 'X';
      Loaded loaded;
      EXPECT_THROW(LoadModel(damaged, loaded), QorException) << label;
   }
   std::string huge = text;
   const std::string vms = "QorDomainConfig::_vms\t8\n";
   huge.replace(huge.find(vms), vms.size(), "QorDomainConfig::_vms\t2000000000\n");
   Loaded loaded;
   EXPECT_THROW(LoadModel(huge, loaded), QorException);
}

// Pending recommendations that name each other as prerequisites, or two
// with one id, are refused: the reader would link a counted cycle (never
// released) or keep a back link to a recommendation that holds no link.
TEST(QorDomainDumpTest, PendingRecommendationsWithACycleOrOneIdTwiceFailTheLoad)
{
   QorTest::RichCluster rc = QorTest::MakeRichCluster();
   const std::string text = DumpModel(*rc.spi, *rc.config, *rc.stats);
   const std::string firstNode = "GraphNode\t0\t0\nGraphNode::_prereqPos\t\nQorRecommendation\t";
   ASSERT_NE(text.find("GraphNode\t1\t1\nGraphNode::_prereqPos\t0\t\nQorDomainConfig::_kasloParent2HostIds"),
             std::string::npos);
   const struct {
      const char* what;
      std::string text;
      const char* message;
   } cases[] = {
      {"the first after the second",
       QorTest::Replaced(text, firstNode, "GraphNode\t0\t1\nGraphNode::_prereqPos\t1\t\nQorRecommendation\t"),
       "closes a cycle"},
      {"both with id 70", QorTest::Replaced(text, "QorRecommendation\t0\t71\t", "QorRecommendation\t0\t70\t"),
       "has the id 70 of an earlier node"},
   };
   QorTest::LogCapture quiet;
   for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      Loaded loaded;
      try {
         LoadModel(c.text, loaded);
         ADD_FAILURE() << "loaded";
      } catch (const QorException& e) {
         EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      }
   }
}

// A pool whose parent id names itself or a pool below it is refused before
// it is linked: the pools would hold each other for ever.
TEST(QorDomainDumpTest, PoolMadeItsOwnAncestorFailsTheLoad)
{
   auto root = QorTest::MakePool(5, "root", nullptr, 0, 0, false);
   auto upper = QorTest::MakePool(6, "upper", root.GetPtr(), 0, 0, false);
   auto lower = QorTest::MakePool(7, "lower", upper.GetPtr(), 0, 0, false);
   auto config = QorTest::MakeConfig({QorTest::MakeHost(1, "h", 1, 1)}, {root, upper, lower}, {});
   const std::string text = QorTest::WriteText([&](FILE* f) { config->Dump(f, false); });
   config->Cleanup();
   const struct {
      const char* what;
      const char* parent; // of pool 6, for "QorNode\t5\n"
   } cases[] = {{"its own parent", "QorNode\t6\n"}, {"below its child", "QorNode\t7\n"}};
   for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      QorTest::LogCapture log;
      QorTest::TextInput in(QorTest::Replaced(text, "QorNode\t5\n", c.parent));
      auto loaded = Brakvel::MakeRef<QorDomainConfig>(ClusterRef());
      EXPECT_THROW(loaded->Load(in.File()), QorException);
      EXPECT_EQ(1u, log.Count("ConnectChildParent: parent "));
      loaded->Cleanup();
   }
}

const char* const kEmptySection =
   "QorDomainConfig\t3\t3\t5\t0\n"
   "QorDomainConfig::_hosts\t0\n"
   "QorDomainConfig::_vms\t0\n"
   "QorDomainConfig::_groups\t0\n"
   "QorDomainConfig::_hostsWithStats\t0\t\n"
   "QorDomainConfig::_vmsWithStats\t0\t\n"
   "QorDomainConfig::_datastores\t0\n"
   "QorDomainConfig::_storageProfiles\t0\n"
   "QorDomainConfig::PendingActions\t0\n"
   "QorDomainConfig::_kasloParent2HostIds\t0\n"
   "QorDomainConfig::_kasloChild2Parents\t0\n"
   "QorDomainConfig::_inQuarantine\t0\t\n"
   "QorDomainConfig::_enteringQuarantine\t0\t\n"
   "QorDomainConfig::_exitingQuarantine\t0\t\n"
   "QorDomainConfig::_enteringMaintenanceMode\t0\t\n"
   "QorDomainConfig::_allQuarantinedExceptMaint\t0\t\n"
   "QorDomainConfig::_isInfraUpdateHaEnabled\t2\n"
   "QorDomainConfig::_isInfraUpdateHaAuto\t1\n"
   "QorDomainConfig::_proactiveWyxEnabled\t0\n";

TEST(QorDomainDumpTest, EmptySectionLoadsWithoutRoot)
{
   FILE* file = QorTest::FileWithText(kEmptySection);
   auto config = Brakvel::MakeRef<QorDomainConfig>(ClusterRef());
   config->Load(file);
   fclose(file);
   EXPECT_FALSE(config->_resourceRoot);
   EXPECT_FALSE(config->_isInfraUpdateHaEnabled); // only 1 means true
   EXPECT_TRUE(config->_isInfraUpdateHaAuto);
   EXPECT_TRUE(config->_diskMapMutex); // disk ids can be drawn on a loaded configuration
   EXPECT_NE(0u, config->GetQorIdForDisk(1, 2) & 0x80000000ULL);
   std::string expected = kEmptySection;
   expected.replace(expected.find("\t5\t0\n"), 5, "\t18446744073709551615\t0\n");
   expected.replace(expected.find("Enabled\t2"), 9, "Enabled\t0");
   EXPECT_EQ(expected, QorTest::WriteText([&](FILE* f) { config->Dump(f, false); }));
}

// The migration rate and the host power action rate are star ratings of 1
// to 5; anything else is refused where it is read (a rate of -2147483648
// would overflow the rating arithmetic of the engine).
TEST(QorDomainDumpTest, RatesOutsideOneToFiveAreRefused)
{
   const char* const rates[] = {"1\t5", "5\t1"};
   for (const char* r : rates) {
      QorTest::TextInput in(QorTest::Replaced(kEmptySection, "QorDomainConfig\t3\t3\t", std::string("QorDomainConfig\t") +
                                                                                           r + "\t"));
      auto config = Brakvel::MakeRef<QorDomainConfig>(ClusterRef());
      EXPECT_NO_THROW(config->Load(in.File())) << r;
      config->Cleanup();
   }
   const char* const hostile[] = {"-2147483648\t3", "-1\t3", "0\t3", "6\t3", "2147483647\t3",
                                  "3\t-2147483648", "3\t0", "3\t6"};
   for (const char* r : hostile) {
      QorTest::TextInput in(QorTest::Replaced(kEmptySection, "QorDomainConfig\t3\t3\t", std::string("QorDomainConfig\t") +
                                                                                           r + "\t"));
      auto config = Brakvel::MakeRef<QorDomainConfig>(ClusterRef());
      try {
         config->Load(in.File());
         ADD_FAILURE() << r << " accepted";
      } catch (const QorException& e) {
         EXPECT_NE(std::string(e.what()).find("rate"), std::string::npos) << e.what();
         EXPECT_NE(std::string(e.what()).find("outside 1..5"), std::string::npos) << e.what();
      }
      config->Cleanup();
   }
}

// The record of one object in `text`: from `from`, where it starts, through
// its last line, "QorObject\t<id>\t...".
std::string RecordEndingWithObject(const std::string& text, size_t from, QorId id)
{
   const size_t object = text.find("QorObject\t" + std::to_string(id) + "\t", from);
   return text.substr(from, text.find('\n', object) + 1 - from);
}

// An object whose id an earlier record of the section holds (of its own
// class or another) cannot be entered: the section is refused at the start
// of that record, rather than read as one object fewer than it counts and
// replayed on a cluster the dump never had.
TEST(QorDomainDumpTest, RecordWhoseIdIsTakenFailsTheLoad)
{
   auto root = QorTest::MakePool(5, "root", nullptr, 0, 0, false);
   auto a = QorTest::MakeVm(10, "a", root.GetPtr(), QOR_VM_POWERED_ON, 0, 0, 1);
   auto b = QorTest::MakeVm(11, "b", root.GetPtr(), QOR_VM_SPARE, 0, 0);
   auto config = QorTest::MakeConfig({QorTest::MakeHost(1, "h1", 1, 1), QorTest::MakeHost(2, "h2", 1, 1)}, {root},
                                     {a, b});
   config->AddNewObject(Brakvel::MakeRef<QorDatastore>(40, nullptr, "ds1"));
   const std::string text = QorTest::WriteText([&](FILE* f) { config->Dump(f, false); });
   config->Cleanup();
   const std::string vms = "QorDomainConfig::_vms\t2\n";
   const size_t firstVm = text.find(vms) + vms.size();
   const std::string recordA = RecordEndingWithObject(text, firstVm, 10);
   const std::string recordB = RecordEndingWithObject(text, firstVm + recordA.size(), 11);
   ASSERT_EQ(0u, recordB.find("QorVm\t"));
   const struct {
      const char* what;
      std::string text;
      const char* header;      // of the section
      const char* firstLabel;  // of the refused record
      QorId id;                // the id it takes, written last in its record
      const char* message;
   } cases[] = {
      {"VM a's record twice, the count unchanged", QorTest::Replaced(text, recordB, recordA), "QorDomainConfig::_vms",
       "QorVm\t", 10, "record 2 of 2 has the id 10, which an earlier record holds"},
      {"a host with the id of another host", QorTest::Replaced(text, "QorObject\t2\t", "QorObject\t1\t"),
       "QorDomainConfig::_hosts", "QorHost\t", 1, "record 2 of 2 has the id 1, which an earlier record holds"},
      {"a pool with the id of a VM", QorTest::Replaced(text, "QorObject\t5\t", "QorObject\t11\t"),
       "QorDomainConfig::_groups", "QorGroup::_curAllocOnHost\t", 11,
       "record 1 of 1 has the id 11, which an earlier record holds"},
      {"a datastore with the id of a host", QorTest::Replaced(text, "QorObject\t40\t", "QorObject\t2\t"),
       "QorDomainConfig::_datastores", "QorDatastore\t", 2,
       "record 1 of 1 has the id 2, which an earlier record holds"},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      ASSERT_NE(c.text, text);
      const size_t object = c.text.rfind("\nQorObject\t" + std::to_string(c.id) + "\t");
      const size_t refusedAt = c.text.rfind(std::string("\n") + c.firstLabel, object) + 1;
      const long line = 1 + std::count(c.text.begin(), c.text.begin() + static_cast<long>(refusedAt), '\n');
      QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
      QorTest::TextInput in(c.text);
      auto loaded = Brakvel::MakeRef<QorDomainConfig>(ClusterRef());
      try {
         loaded->Load(in.File());
         ADD_FAILURE() << "loaded";
      } catch (const QorException& e) {
         const std::string message = e.what();
         EXPECT_EQ(0u, message.find("line " + std::to_string(line) + ": dump record \"" + c.header +
                                    "\\t%d\\n\" at offset " + std::to_string(refusedAt) + ": " + c.message))
            << message;
      }
      EXPECT_EQ(1u, log.Count("QorDomainConfig::Load: errno "));
      loaded->Cleanup();
   }
}

// A VM that two datastores list (its disk lives on the second) has its disk
// chain attached once, on the disk's own datastore: the chain runs from the
// top to the base again, with depths counted from the base.
TEST(QorDomainDumpTest, DiskListedOnTwoDatastoresIsAttachedOnce)
{
   auto root = QorTest::MakePool(5, "root", nullptr, 0, 0, false);
   auto vm = QorTest::MakeVm(10, "a", root.GetPtr(), QOR_VM_POWERED_ON, 0, 0, 1);
   auto config = QorTest::MakeConfig({QorTest::MakeHost(1, "h", 1, 1)}, {root}, {vm});
   auto other = Brakvel::MakeRef<QorDatastore>(40, nullptr, "other");
   auto own = Brakvel::MakeRef<QorDatastore>(41, nullptr, "own");
   other->_vmIds = {10};
   own->_vmIds = {10};
   auto base = Brakvel::MakeRef<QorDiskBacking>("cid-base", "[own] a/base.vmdk", 800);
   auto top = Brakvel::MakeRef<QorDiskBacking>("cid-top", "[own] a/delta.vmdk", 20, base);
   own->AddDiskBacking(base);
   own->AddDiskBacking(top);
   auto disk = Brakvel::MakeRef<QorDisk>(2000, 10, config->GetQorIdForDisk(10, 2000), 41, 1000);
   disk->SetDiskBacking(top);
   vm->_disks.push_back(disk);
   config->AddNewObject(other);
   config->AddNewObject(own);
   const std::string text = QorTest::WriteText([&](FILE* f) { config->Dump(f, false); });
   config->Cleanup();

   FILE* file = QorTest::FileWithText(text);
   auto loaded = Brakvel::MakeRef<QorDomainConfig>(ClusterRef());
   loaded->Load(file);
   fclose(file);
   auto loadedTop = loaded->FindVmWithId(10)->_disks.front()->_backing;
   ASSERT_TRUE(loadedTop);
   EXPECT_EQ("cid-top", loadedTop->_contentId);
   EXPECT_EQ(1, loadedTop->_depth);
   ASSERT_TRUE(loadedTop->_parent);
   EXPECT_EQ("cid-base", loadedTop->_parent->_contentId);
   EXPECT_EQ(1, loadedTop->_parent->_children);
   EXPECT_EQ(text, QorTest::WriteText([&](FILE* f) { loaded->Dump(f, false); }));
   loaded->Cleanup();
}

// A node whose parent id names no pool of the section fails the load.
TEST(QorDomainDumpTest, UnknownParentFailsTheLoad)
{
   auto root = QorTest::MakePool(5, "root", nullptr, 0, 0, false);
   auto a = QorTest::MakeVm(10, "a", root.GetPtr(), QOR_VM_POWERED_ON, 0, 0, 1);
   auto config = QorTest::MakeConfig({QorTest::MakeHost(1, "h", 1, 1)}, {root}, {a});
   std::string text = QorTest::WriteText([&](FILE* f) { config->Dump(f, false); });
   config->Cleanup();
   const std::string parent = "QorNode\t5\n";
   text.replace(text.find(parent), parent.size(), "QorNode\t6\n");
   QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
   FILE* file = QorTest::FileWithText(text);
   auto loaded = Brakvel::MakeRef<QorDomainConfig>(ClusterRef());
   EXPECT_THROW(loaded->Load(file), QorException);
   fclose(file);
   EXPECT_TRUE(log.Contains("ConnectChildParent: parent 6 of node 10 not found"));
   EXPECT_EQ(1u, log.Count("QorDomainConfig::Load: errno "));
   loaded->Cleanup();
}

} // namespace
