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

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <map>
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

// The figures of the golden tables, worked out by hand from CsvCluster's
// input (the derivation is data/diagnostics/README.md): they hold in the
// engine's working state and in the golden files, so that neither the code
// nor the files are checked only against themselves.
struct DiagHandVm {
   QorId id;
   QorId preHost, postHost;
   int cpuActive, demandMB;
   // Entitlements by kind.
   int cpuMax, cpuMhz, cpuMin, memMinLimit, memMax, memMB, memMin;
};
const DiagHandVm kDiagHandVms[] = {
   {20, 1, 1, 3000, 2560, 4000, 3000, 1000, 20, 8212, 2580, 20},
   {21, 1, 3, 1500, 1280, 2000, 1500, 0, 1044, 100000000, 1300, 1044},
   {22, 2, 2, 2000, 4364, 8000, 2000, 0, 20, 100000000, 4384, 20},
   {23, 2, 2, 0, 0, 2000, 0, 0, 0, 100000000, 0, 0},
};
struct DiagHandHost {
   QorId id;
   size_t vms;
   int cpuEntitled;
   float cpuNorm;
   int memEntitled;
   float memNorm;
};
const DiagHandHost kDiagHandPre[] = {
   {1, 2, 4500, 0.225f, 3880, 0.0592041f},
   {2, 2, 2000, 0.1f, 4384, 0.0668945f},
   {3, 0, 0, 0.0f, 0, 0.0f},
};
const DiagHandHost kDiagHandPost[] = {
   {1, 1, 3000, 0.15f, 2580, 0.0393677f},
   {2, 2, 2000, 0.1f, 4384, 0.0668945f},
   {3, 1, 1500, 0.05f, 1300, 0.0132243f},
};
struct DiagHandCluster {
   float imbalance;
   int stars;
};
const DiagHandCluster kDiagHandClusterPre = {0.0609659f, 1};
const DiagHandCluster kDiagHandClusterPost = {0.031369f, 0};
const float kDiagHandGoodnessThreshold = 0.163299f;

// The fields of one line of a golden table; a field in double quotes may
// hold commas and doubled quotes.
std::vector<std::string> SplitDiagCsvLine(const std::string& line)
{
   std::vector<std::string> fields(1);
   bool quoted = false;
   for (size_t i = 0; i < line.size(); ++i) {
      const char c = line[i];
      if (quoted) {
         if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
            fields.back() += '"';
            ++i;
         } else if (c == '"') {
            quoted = false;
         } else {
            fields.back() += c;
         }
      } else if (c == '"') {
         quoted = true;
      } else if (c == ',') {
         fields.emplace_back();
      } else {
         fields.back() += c;
      }
   }
   return fields;
}

// The golden table's lines after the header, split, keyed by the field at
// `keyColumn`.
std::map<std::string, std::vector<std::string>> ReadDiagGolden(const std::string& name, size_t keyColumn)
{
   std::istringstream in(ReadReport(std::string(QOR_ENGINE_TEST_DATA_DIR) + "/diagnostics/" + name));
   std::map<std::string, std::vector<std::string>> rows;
   std::string line;
   std::getline(in, line);
   while (std::getline(in, line)) {
      std::vector<std::string> fields = SplitDiagCsvLine(line);
      EXPECT_GT(fields.size(), keyColumn) << name << ": " << line;
      if (fields.size() > keyColumn) {
         rows[fields[keyColumn]] = fields;
      }
   }
   return rows;
}

void CheckDiagHosts(QorRebalanceAlgorithm& algo, const DiagHandHost (&hosts)[3], const std::string& table)
{
   const auto golden = ReadDiagGolden(table, 1);
   EXPECT_EQ(golden.size(), 3u) << table;
   for (const DiagHandHost& h : hosts) {
      SCOPED_TRACE(table + " host " + std::to_string(h.id));
      QorResourceProvider* host = algo.FindResourceProvider(h.id);
      ASSERT_NE(host, nullptr);
      EXPECT_EQ(host->_vms.size(), h.vms);
      EXPECT_EQ(host->_entitledSum[QOR_RESOURCE_CPU], h.cpuEntitled);
      EXPECT_EQ(host->_entitledSum[QOR_RESOURCE_MEM], h.memEntitled);
      EXPECT_NEAR(algo.GetHostNormEntitled(h.id, QOR_RESOURCE_CPU), h.cpuNorm, 5e-7);
      EXPECT_NEAR(algo.GetHostNormEntitled(h.id, QOR_RESOURCE_MEM), h.memNorm, 5e-7);
      const auto row = golden.find(std::to_string(h.id));
      ASSERT_NE(row, golden.end());
      ASSERT_EQ(row->second.size(), 12u);
      EXPECT_EQ(row->second[4], std::to_string(h.cpuEntitled));
      EXPECT_NEAR(std::stof(row->second[5]), h.cpuNorm, 5e-7);
      EXPECT_EQ(row->second[8], std::to_string(h.memEntitled));
      EXPECT_NEAR(std::stof(row->second[9]), h.memNorm, 5e-7);
      EXPECT_EQ(row->second[10], std::to_string(h.vms));
   }
}

void CheckDiagVms(const DiagHandVm (&vms)[4], bool pre, const std::string& table)
{
   const auto golden = ReadDiagGolden(table, 1);
   EXPECT_EQ(golden.size(), 4u) << table;
   for (const DiagHandVm& v : vms) {
      SCOPED_TRACE(table + " VM " + std::to_string(v.id));
      const auto row = golden.find(std::to_string(v.id));
      ASSERT_NE(row, golden.end());
      ASSERT_EQ(row->second.size(), 16u);
      EXPECT_EQ(row->second[3], std::to_string(pre ? v.preHost : v.postHost));
      EXPECT_EQ(row->second[7], std::to_string(v.cpuActive));
      EXPECT_EQ(row->second[8], std::to_string(v.cpuMhz));
      EXPECT_EQ(row->second[13], std::to_string(v.demandMB));
      EXPECT_EQ(row->second[15], std::to_string(v.memMB));
   }
}

void CheckDiagCluster(QorRebalanceAlgorithm& algo, const DiagHandCluster& hand, const std::string& table)
{
   SCOPED_TRACE(table);
   EXPECT_NEAR(algo.GetOverallImbalance(), hand.imbalance, 5e-7);
   EXPECT_EQ(algo.GetStarRating(algo.GetOverallImbalance()), hand.stars);
   EXPECT_NEAR(algo.GetGoodnessThreshold(2), kDiagHandGoodnessThreshold, 5e-7);
   const auto golden = ReadDiagGolden(table, 0);
   ASSERT_EQ(golden.count("Overall imbalance"), 1u);
   EXPECT_NEAR(std::stof(golden.at("Overall imbalance")[1]), hand.imbalance, 5e-7);
   EXPECT_EQ(golden.at("Star Rating")[1], std::to_string(hand.stars));
   EXPECT_EQ(golden.at("Zabrix Rate")[1], "3");
   EXPECT_NEAR(std::stof(golden.at("Goodness Threshold")[1]), kDiagHandGoodnessThreshold, 5e-7);
   EXPECT_EQ(golden.at("Time")[1], "7");
   EXPECT_EQ(golden.at("Idle Percent Memory")[1], "25");
}

TEST_F(DiagnosticsTest, HandDerivedFiguresHoldInTheEngineAndTheGoldenTables)
{
   Ref<QorRebalanceAlgorithm> algo = e.Algorithm();
   for (const DiagHandVm& v : kDiagHandVms) {
      SCOPED_TRACE("VM " + std::to_string(v.id));
      QorRebalVm* vm = algo->FindRebalVm(v.id);
      ASSERT_NE(vm, nullptr);
      EXPECT_EQ(vm->GetHostId(), v.preHost);
      EXPECT_EQ(vm->_activeMhz, v.cpuActive);
      EXPECT_EQ(vm->_demandMB, v.demandMB);
      EXPECT_EQ(vm->GetEntitledResource(QorEntitled::CPU_MAX), v.cpuMax);
      EXPECT_EQ(vm->GetEntitledResource(QorEntitled::CPU_MHZ), v.cpuMhz);
      EXPECT_EQ(vm->GetEntitledResource(QorEntitled::CPU_MIN), v.cpuMin);
      EXPECT_EQ(vm->GetEntitledResource(QorEntitled::MEM_MIN_LIMIT), v.memMinLimit);
      EXPECT_EQ(vm->GetEntitledResource(QorEntitled::MEM_MAX), v.memMax);
      EXPECT_EQ(vm->GetEntitledResource(QorEntitled::MEM_MB), v.memMB);
      EXPECT_EQ(vm->GetEntitledResource(QorEntitled::MEM_MIN), v.memMin);
   }
   // The root's divided totals: the sums of the VMs' maxima.
   EXPECT_EQ(algo->GetRootEntitlement(QorEntitled::CPU_MHZ), 6500);
   EXPECT_EQ(algo->GetRootEntitlement(QorEntitled::MEM_MB), 8264);

   CheckDiagHosts(*algo, kDiagHandPre, "PreWyxHostCfg.csv");
   CheckDiagVms(kDiagHandVms, true, "PreWyxVmCfg.csv");
   CheckDiagCluster(*algo, kDiagHandClusterPre, "PreWyxCfg.csv");

   algo->ApplyMoveVm(algo->FindRebalVm(21), algo->FindResourceProvider(1), algo->FindResourceProvider(3));
   EXPECT_EQ(algo->FindRebalVm(21)->GetHostId(), 3);
   CheckDiagHosts(*algo, kDiagHandPost, "PostWyxHostCfg.csv");
   CheckDiagVms(kDiagHandVms, false, "PostWyxVmCfg.csv");
   CheckDiagCluster(*algo, kDiagHandClusterPost, "PostWyxCfg.csv");
}

// The cluster table's time is the clock in whole seconds, cut down: a clock
// of exactly 7 s and one just short of 8 s both give 7.
TEST_F(DiagnosticsTest, ClusterTableTimeIsTheClockInWholeSeconds)
{
   for (const QorTime stamp : {QorTime(7000000), QorTime(7999999)}) {
      SCOPED_TRACE(stamp);
      e.cluster.spi->_dumpTimeStamp = stamp;
      TempDir dir;
      Ref<QorRebalanceAlgorithm> algo = e.Algorithm();
      algo->PrintCsv(dir.Path().c_str(), true);
      EXPECT_NE(ReadReport(dir.Path() + "/PreWyxCfg.csv").find("\nTime,7\n"), std::string::npos);
   }
}

// The modification time of the file, or "absent".
std::string FileStamp(const std::string& path)
{
   struct stat st;
   if (stat(path.c_str(), &st) != 0) {
      return "absent";
   }
   return std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

TEST_F(DiagnosticsTest, WithoutADirectoryNoTableIsWritten)
{
   // An empty directory taken as a name would put the tables at the root of
   // the file system. Whatever stands there already is left as it is: the
   // check is that these calls neither make nor rewrite a table there, and a
   // table they made is taken away again so that it cannot fail a later run.
   const std::vector<std::string> rootTables = {"/PostWyxHostCfg.csv", "/PostWyxVmCfg.csv", "/PostWyxCfg.csv"};
   std::vector<std::string> before;
   for (const std::string& path : rootTables) {
      before.push_back(FileStamp(path));
   }
   TempDir dir;
   char previous[4096];
   ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
   ASSERT_EQ(chdir(dir.Path().c_str()), 0);
   Ref<QorRebalanceAlgorithm> algo = e.Algorithm();
   algo->PrintCsv(nullptr, true);
   algo->PrintCsv("", false);
   ASSERT_EQ(chdir(previous), 0);
   EXPECT_TRUE(ListDir(dir.Path()).empty());
   for (size_t i = 0; i < rootTables.size(); i++) {
      const std::string after = FileStamp(rootTables[i]);
      EXPECT_EQ(after, before[i]) << rootTables[i];
      if (before[i] == "absent" && after != "absent") {
         std::remove(rootTables[i].c_str());
      }
   }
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
