// The model part of a dump: the service-interface record, the configuration
// section and the statistics section written, read back and written again;
// the minimal form; and damaged dumps, which must raise, never crash.

#include "testSupport/h6bFixture.h"

#include "kox/referenceTypes.h"
#include "nurvo/moRef.h"
#include "qorDatastore.h"
#include "qorDisk.h"
#include "qorRecommendation.h"

#include <gtest/gtest.h>

using h6b::LogCapture;

namespace {

Brakvel::Ref<Nurvo::MoRef> ClusterRef()
{
   return Nurvo::MakeMoRef(Nurvo::GetMoType<Kox::ComputeResource>(), "cluster");
}

std::string DumpModel(QorSpi& spi, QorDomainConfig& config, QorDomainStats& stats, bool minimal = false)
{
   return h6b::DumpToString([&](FILE* f) {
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
   FILE* file = h6b::FileWithText(text);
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
   h6b::RichCluster rc = h6b::MakeRichCluster();
   const std::string text = DumpModel(*rc.spi, *rc.config, *rc.stats);
   EXPECT_EQ(0u, text.find("QorSpi\t300\t1234567890123\t42\t1\t1\nQorDomainConfig\t3\t3\t10\t1000000\n"
                           "QorDomainConfig::_hosts\t3\nQorHost\t"));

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
   EXPECT_EQ(2u, config._pendingActions.size());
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

TEST(QorDomainDumpTest, MinimalDumpListsOnlyPoweringOnVmsAndDoesNotLoad)
{
   h6b::RichCluster rc = h6b::MakeRichCluster();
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

   LogCapture log;
   Loaded fromMinimal;
   EXPECT_THROW(LoadModel(minimal, fromMinimal), QorException);
   EXPECT_EQ(1u, log.Count("QorDomainConfig::Load: errno "));
}

// Every prefix of a dump, and a dump with one label changed, raises the
// model's exception.
TEST(QorDomainDumpTest, DamagedDumpsRaise)
{
   h6b::RichCluster rc = h6b::MakeRichCluster();
   const std::string text = DumpModel(*rc.spi, *rc.config, *rc.stats);
   LogCapture quiet;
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

const char* const kEmptySection =
   "QorDomainConfig\t0\t0\t5\t0\n"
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
   FILE* file = h6b::FileWithText(kEmptySection);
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
   EXPECT_EQ(expected, h6b::DumpToString([&](FILE* f) { config->Dump(f, false); }));
}

// A second object with an id already present is read but not entered, and
// the rest of the section reads on.
TEST(QorDomainDumpTest, DuplicateIdIsReadButNotEntered)
{
   auto root = h6b::MakePool(5, "root", nullptr, 0, 0, false);
   auto a = h6b::MakeVm(10, "a", root.GetPtr(), QOR_VM_POWERED_ON, 0, 0, 1);
   auto b = h6b::MakeVm(11, "b", root.GetPtr(), QOR_VM_POWERED_OFF, 0, 0);
   auto config = h6b::MakeConfig({h6b::MakeHost(1, "h", 1, 1)}, {root}, {a, b});
   std::string text = h6b::DumpToString([&](FILE* f) { config->Dump(f, false); });
   config->Cleanup();
   // Give VM b the id of VM a.
   const std::string recordB = "QorObject\t11\t";
   text.replace(text.find(recordB), recordB.size(), "QorObject\t10\t");
   FILE* file = h6b::FileWithText(text);
   auto loaded = Brakvel::MakeRef<QorDomainConfig>(ClusterRef());
   loaded->Load(file);
   fclose(file);
   ASSERT_EQ(1u, loaded->_vms.size());
   EXPECT_EQ("a", loaded->FindVmWithId(10)->GetName());
   EXPECT_EQ(5u, loaded->_resourceRoot->GetId());
   loaded->Cleanup();
}

} // namespace
