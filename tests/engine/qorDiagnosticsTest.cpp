// Diagnostics of the algorithm object: the host, VM and cluster CSV tables
// before and after a change (against golden files), their file handling,
// and the verbose logs of VMs per host, of the hosts' demand (with its line
// budget) and of the active capacity.

#include "engineTestSupport.h"
#include "logCapture.h"

#include "wyx/algo/engine/qorRebalanceAlgorithm.h"
#include "wyx/algo/qorHost.h"
#include "wyx/algo/qorSpi.h"
#include "wyx/algo/qorVm.h"

#include "brakvel/baseLayer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#ifndef QOR_ENGINE_TEST_DATA_DIR
#error "QOR_ENGINE_TEST_DATA_DIR names the directory of the engine tests' golden files"
#endif

namespace {

using Brakvel::Ref;
using QorTest::Cpu;
using QorTest::Mem;

const char* const kTableNames[] = {"WyxHostCfg.csv", "WyxVmCfg.csv", "WyxCfg.csv"};

std::string ReadReport(const std::string& path)
{
   std::ifstream in(path, std::ios::binary);
   EXPECT_TRUE(in.is_open()) << path;
   std::ostringstream text;
   text << in.rdbuf();
   return text.str();
}

void WriteFile(const std::string& path, const std::string& text)
{
   std::ofstream out(path, std::ios::binary | std::ios::trunc);
   out << text;
}

std::vector<std::string> ListDir(const std::string& dir)
{
   std::vector<std::string> names;
   DIR* d = opendir(dir.c_str());
   if (d == nullptr) {
      return names;
   }
   while (const dirent* entry = readdir(d)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") {
         names.push_back(name);
      }
   }
   closedir(d);
   return names;
}

// A fresh directory under the test temporary directory, removed with its
// files (and one level of subdirectories) when the object goes.
class TempDir {
public:
   TempDir()
   {
      std::string pattern = ::testing::TempDir() + "qorDiagnosticsXXXXXX";
      std::vector<char> buffer(pattern.begin(), pattern.end());
      buffer.push_back('\0');
      const char* made = mkdtemp(buffer.data());
      EXPECT_NE(made, nullptr);
      _path = made != nullptr ? made : "";
   }
   ~TempDir()
   {
      for (const std::string& name : ListDir(_path)) {
         const std::string path = _path + "/" + name;
         if (File_IsDirectory(path.c_str())) {
            for (const std::string& inner : ListDir(path)) {
               unlink((path + "/" + inner).c_str());
            }
            rmdir(path.c_str());
         } else {
            unlink(path.c_str());
         }
      }
      rmdir(_path.c_str());
   }
   const std::string& Path() const { return _path; }

private:
   std::string _path;
};

// Three hosts; host 3 (larger) runs nothing. On host 1 VMs 20 and 21 (names
// that need quoting: a comma, quotes), on host 2 VM 22 with no reservations
// set and some swapped overhead, and the spare VM 23. The registered service
// interface answers 7654321 us as the current time.
QorTest::Cluster CsvCluster()
{
   QorTest::ClusterBuilder b;
   b.Host(1, 20000, 65536).Host(2, 20000, 65536).Host(3, 30000, 98304);
   b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
   b.Vm(20, 10, 1, Cpu().Reserve(1000), Mem().Limit(8192)).Demand(20, 3000, 2048);
   b.Vm(21, 10, 1, Cpu().Limit(2500), Mem().Reserve(1024), 1, 2048).Demand(21, 1500, 1024);
   b.Vm(22, 10, 2, Cpu(), Mem(), 4, 8192).Demand(22, 2000, 3072);
   b.Vm(23, 10, 2, Cpu(), Mem(), 1, 1024);
   QorTest::Cluster cluster = b.Build();
   cluster.Vm(20)->_name = "web,01";
   cluster.Vm(21)->_name = "say \"hi\"";
   cluster.Vm(22)->_qorAlloc._resAlloc[QOR_RESOURCE_CPU]._reservation.reset();
   cluster.Vm(22)->_qorAlloc._resAlloc[QOR_RESOURCE_MEM]._reservation.reset();
   cluster.Vm(22)->_fyxSwappedOverhead = 12;
   cluster.Vm(23)->_vmState = QOR_VM_SPARE;
   cluster.spi->_dumpTimeStamp = 7654321;
   return cluster;
}

class DiagnosticsTest : public ::testing::Test {
protected:
   DiagnosticsTest() : e(CsvCluster())
   {
      e.MeasureAllHosts();
      _previousSpi = dummyGlobalSpiInstance;
      dummyGlobalSpiInstance = e.cluster.spi.GetPtr();
   }
   ~DiagnosticsTest() override { dummyGlobalSpiInstance = _previousSpi; }

   QorTest::EngineCluster e;

private:
   QorSpi* _previousSpi = nullptr;
};

// ---------------------------------------------------------------- tables

TEST_F(DiagnosticsTest, TablesBeforeAndAfterAMoveMatchTheGoldenFiles)
{
   TempDir dir;
   // Longer files of an earlier run are replaced, not overwritten in place.
   for (const char* table : kTableNames) {
      WriteFile(dir.Path() + "/Pre" + table, std::string(20000, 'x') + "\n");
   }
   Ref<QorRebalanceAlgorithm> algo = e.Algorithm();
   algo->PrintCsv(dir.Path().c_str(), true);
   // VM 21 moves to the empty host 3.
   algo->ApplyMoveVm(algo->FindRebalVm(21), algo->FindResourceProvider(1), algo->FindResourceProvider(3));
   algo->PrintCsv(dir.Path().c_str(), false);

   EXPECT_EQ(ListDir(dir.Path()).size(), 6u);
   const std::string golden = std::string(QOR_ENGINE_TEST_DATA_DIR) + "/diagnostics/";
   for (const char* prefix : {"Pre", "Post"}) {
      for (const char* table : kTableNames) {
         const std::string name = std::string(prefix) + table;
         EXPECT_EQ(ReadReport(dir.Path() + "/" + name), ReadReport(golden + name)) << name;
      }
   }
}

TEST_F(DiagnosticsTest, WithoutADirectoryNoTableIsWritten)
{
   TempDir dir;
   char previous[4096];
   ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
   ASSERT_EQ(chdir(dir.Path().c_str()), 0);
   Ref<QorRebalanceAlgorithm> algo = e.Algorithm();
   algo->PrintCsv(nullptr, true);
   algo->PrintCsv("", false);
   ASSERT_EQ(chdir(previous), 0);
   EXPECT_TRUE(ListDir(dir.Path()).empty());
   EXPECT_FALSE(File_Exists("/PostWyxHostCfg.csv"));
}

TEST_F(DiagnosticsTest, ATableThatCannotBeOpenedIsReportedAndNothingIsWritten)
{
   TempDir dir;
   Ref<QorRebalanceAlgorithm> algo = e.Algorithm();
   {
      QorTest::LogCapture log;
      algo->PrintCsv((dir.Path() + "/missing").c_str(), true);
      EXPECT_EQ(log.At(Brakvel::Service::Logger::error), std::vector<std::string>{"Error: opening csv files"});
      EXPECT_TRUE(ListDir(dir.Path()).empty());
   }
   {
      // The VM table's name is taken by a directory: the other two tables
      // open and stay empty.
      ASSERT_EQ(mkdir((dir.Path() + "/PostWyxVmCfg.csv").c_str(), 0755), 0);
      QorTest::LogCapture log;
      algo->PrintCsv(dir.Path().c_str(), false);
      EXPECT_EQ(log.At(Brakvel::Service::Logger::error), std::vector<std::string>{"Error: opening csv files"});
      EXPECT_EQ(ReadReport(dir.Path() + "/PostWyxHostCfg.csv"), "");
      EXPECT_EQ(ReadReport(dir.Path() + "/PostWyxCfg.csv"), "");
   }
}

TEST_F(DiagnosticsTest, ATableCutShortByAFullDiskIsReported)
{
   if (!File_Exists("/dev/full")) {
      GTEST_SKIP() << "no /dev/full to stand for a full disk";
   }
   TempDir dir;
   const std::string vmTable = dir.Path() + "/PreWyxVmCfg.csv";
   ASSERT_EQ(symlink("/dev/full", vmTable.c_str()), 0);
   Ref<QorRebalanceAlgorithm> algo = e.Algorithm();
   QorTest::LogCapture log;
   algo->PrintCsv(dir.Path().c_str(), true);
   EXPECT_EQ(log.At(Brakvel::Service::Logger::error),
             std::vector<std::string>{"Error: writing csv file " + vmTable});
   // The other tables are complete.
   const std::string golden = std::string(QOR_ENGINE_TEST_DATA_DIR) + "/diagnostics/";
   EXPECT_EQ(ReadReport(dir.Path() + "/PreWyxHostCfg.csv"), ReadReport(golden + "PreWyxHostCfg.csv"));
}

// ------------------------------------------------------------ verbose logs

TEST_F(DiagnosticsTest, VmHostConfigListsEveryNonSpareVmByHost)
{
   Ref<QorRebalanceAlgorithm> algo = e.Algorithm();
   QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
   algo->LogVmHostConfig();
   const std::vector<std::string> expected = {
      "vm:web,01 on host:host-1",
      "vm:say \"hi\" on host:host-1",
      "vm:vm-22 on host:host-2",
   };
   EXPECT_EQ(log.At(Brakvel::Service::Logger::verbose), expected);
}

TEST_F(DiagnosticsTest, HostDemandLogNamesTheHistoryAndSumsTheHostsThatAreUp)
{
   e.cluster.Host(2)->SetHostState(QOR_HOST_STANDBY);
   Ref<QorRebalanceAlgorithm> algo = e.Algorithm();
   const struct {
      DemandHistory history;
      const char* name;
   } histories[] = {
      {DEMAND_HISTORY_ON, "host-on"},
      {DEMAND_HISTORY_OFF, "host-off"},
      {DEMAND_HISTORY_CB, "demand-costbenefit"},
      {DEMAND_HISTORY_SR, "demand-softrules"},
   };
   for (const auto& h : histories) {
      int demand[QOR_RESOURCE_NUM] = {};
      static_cast<QorRebalHost*>(algo->FindResourceProvider(1))->GetHostDemand(h.history, demand);
      ASSERT_GT(demand[QOR_RESOURCE_CPU], 0);
      const std::string cpu = std::to_string(demand[QOR_RESOURCE_CPU]);
      const std::string mem = std::to_string(demand[QOR_RESOURCE_MEM]);
      // Host 2 is in standby; host 3 is up and empty.
      const std::string expected = std::string(h.name) + " LogHostDemand: host host-1 cpu " + cpu + " mem " + mem +
                                   ", host host-3 cpu 0 mem 0, TOTAL cpu " + cpu + " mem " + mem;
      QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
      algo->LogHostDemand(h.history);
      EXPECT_EQ(log.At(Brakvel::Service::Logger::verbose), std::vector<std::string>{expected});
   }
}

TEST_F(DiagnosticsTest, TotalDemandAndActiveCapacityAreLoggedInOrder)
{
   Ref<QorRebalanceAlgorithm> algo = e.Algorithm();
   QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
   algo->LogTotalDemandActiveCapacity();
   const std::vector<std::string> lines = log.At(Brakvel::Service::Logger::verbose);
   ASSERT_EQ(lines.size(), 3u);
   EXPECT_EQ(lines[0].rfind("host-on LogHostDemand: host host-1 ", 0), 0u) << lines[0];
   EXPECT_EQ(lines[1].rfind("host-off LogHostDemand: host host-1 ", 0), 0u) << lines[1];
   EXPECT_EQ(lines[2], "LogActiveCapacity: cpu 70000 mem 229376");
}

TEST_F(DiagnosticsTest, NothingIsLoggedWhileVerboseIsOff)
{
   Ref<QorRebalanceAlgorithm> algo = e.Algorithm();
   QorTest::LogCapture log;
   Brakvel::Service::GetDefaultLogger()->SetLevel(Brakvel::Service::Logger::info);
   algo->LogVmHostConfig();
   algo->LogTotalDemandActiveCapacity();
   algo->LogHostDemand(DEMAND_HISTORY_SR);
   Brakvel::Service::GetDefaultLogger()->ClearLevel();
   EXPECT_TRUE(log.Lines().empty());
}

// One empty host that is up, named with `nameLength` characters: the line
// is "host-on LogHostDemand: " (23), "host <name> cpu 0 mem 0, " (name + 19)
// and "TOTAL cpu 0 mem 0" (17), each added only while it is shorter than
// what is left of 4096.
TEST(HostDemandLogTest, PiecesAreAddedOnlyWhileTheyFitTheLine)
{
   const struct {
      size_t nameLength;
      bool host;
      bool total;
   } cases[] = {
      {10, true, true},
      {4036, true, true},   // the line ends at 4095 characters
      {4037, true, false},  // the total would need one more
      {4053, true, false},  // the host piece ends at 4095
      {4054, false, false}, // the host piece does not fit
      {10000, false, false},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.nameLength);
      QorTest::ClusterBuilder b;
      b.Host(1, 20000, 65536);
      b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
      QorTest::EngineCluster e(b.Build());
      const std::string name(c.nameLength, 'h');
      e.cluster.Host(1)->_name = name;
      Ref<QorRebalanceAlgorithm> algo = e.Algorithm();

      QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
      algo->LogHostDemand(DEMAND_HISTORY_ON);
      const std::vector<std::string> lines = log.At(Brakvel::Service::Logger::verbose);
      ASSERT_EQ(lines.size(), 1u);
      std::string expected = "host-on LogHostDemand: ";
      if (c.host) {
         expected += "host " + name + " cpu 0 mem 0, ";
      }
      if (c.total) {
         expected += "TOTAL cpu 0 mem 0";
      }
      EXPECT_EQ(lines[0], expected);
      EXPECT_LT(lines[0].size(), 4096u);
   }
}

TEST(HostDemandLogTest, ALargeClusterStopsAtTheLastHostThatFitsAndHasNoTotal)
{
   QorTest::ClusterBuilder b;
   for (QorId id = 1; id <= 300; ++id) {
      b.Host(id, 20000, 65536);
   }
   b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
   b.Vm(20, 10, 1, Cpu(), Mem()).Demand(20, 1000, 1024);
   QorTest::EngineCluster e(b.Build());
   Ref<QorRebalanceAlgorithm> algo = e.Algorithm();

   QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
   algo->LogHostDemand(DEMAND_HISTORY_ON);
   const std::vector<std::string> lines = log.At(Brakvel::Service::Logger::verbose);
   ASSERT_EQ(lines.size(), 1u);
   const std::string& line = lines[0];

   // The hosts in ascending id, as many whole pieces as fit below 4096.
   int demand[QOR_RESOURCE_NUM] = {};
   static_cast<QorRebalHost*>(algo->FindResourceProvider(1))->GetHostDemand(DEMAND_HISTORY_ON, demand);
   std::string expected = "host-on LogHostDemand: ";
   for (QorId id = 1; id <= 300; ++id) {
      const std::string piece = "host host-" + std::to_string(id) + " cpu " +
                                (id == 1 ? std::to_string(demand[QOR_RESOURCE_CPU]) : "0") + " mem " +
                                (id == 1 ? std::to_string(demand[QOR_RESOURCE_MEM]) : "0") + ", ";
      if (expected.size() + piece.size() >= 4096) {
         break;
      }
      expected += piece;
   }
   EXPECT_EQ(line, expected);
   EXPECT_EQ(line.find("TOTAL"), std::string::npos);
   EXPECT_NE(line.find("host host-100 "), std::string::npos);
   EXPECT_EQ(line.find("host host-300 "), std::string::npos);
}

} // namespace
