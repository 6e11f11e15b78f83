// qorexamine run as a program: its command line (help, errors and their exit
// statuses) and each mode on a dump that the engine's resource-actions entry
// writes with dumping on.

#include "clusterBuilder.h"
#include "dumpTestSupport.h"

#include "wyx/algo/engine/qorRebalanceModule.h"
#include "wyx/algo/qorDomainConfig.h"
#include "wyx/algo/qorDomainStats.h"
#include "wyx/algo/qorFaults.h"
#include "wyx/algo/qorOptions.h"
#include "wyx/algo/qorRecommendation.h"
#include "wyx/algo/qorSpi.h"
#include "programRun.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using QorTest::ProgramRun;

// Runs qorexamine in `dir` (it leaves its log file there).
ProgramRun Examine(const std::string& dir, const std::vector<std::string>& args)
{
   return QorTest::RunCommand(QorTest::QuotedCommand(QOR_EXAMINE_PATH, args), dir, dir + "/out", dir + "/err");
}

// The small cluster's resource-actions dump, written into dir/dumps.
std::string WriteDump(const std::string& dir)
{
   const std::string dumps = dir + "/dumps";
   fs::create_directories(dumps);
   QorTest::Cluster cluster = QorTest::MakeSmallCluster();
   Brakvel::Ref<QorRebalanceModule> module = Brakvel::MakeRef<QorRebalanceModule>(cluster.spi.GetPtr());
   cluster.spi->_qorModule = module;
   cluster.spi->_domainConfig = cluster.config;
   cluster.spi->_domainStats = cluster.stats;
   cluster.spi->_pollIntervalSec = 300;
   cluster.spi->_dumpTimeStamp = QorTest::ClusterBuilder::kLastSampleTime;
   dummyGlobalSpiInstance = cluster.spi.GetPtr();
   module->GetOptions()->SetQorDumpDir(dumps);
   EXPECT_EQ(QOR_OK, module->GetOptions()->SetOption("DumpSpace", "-1"));
   EXPECT_EQ(QOR_OK, module->GetOptions()->SetOption("QordumpResActions", "1"));
   QorRecList recs;
   QorFaults faults;
   EXPECT_EQ(QOR_OK, module->ProposeResActions(true, cluster.config.GetPtr(), cluster.stats.GetPtr(), recs, faults));
   cluster.spi->_qorModule = Brakvel::Ref<QorModule>();
   dummyGlobalSpiInstance = nullptr;
   for (const auto& entry : fs::directory_iterator(dumps)) {
      return entry.path().string();
   }
   ADD_FAILURE() << "no dump written";
   return std::string();
}

constexpr const char* kCaption = "Usage qorexamine <dump_file_name> [options]:";

TEST(QorExamineProgram, CommandLineErrorsAndHelp)
{
   QorTest::TempDir dir;
   const struct {
      std::vector<std::string> args;
      int status;
      const char* outHas; // "" for nothing to check
      const char* errHas;
   } cases[] = {
      {{"-h"}, 0, kCaption, ""},
      {{"--help", "x.dump"}, 0, "--ses", ""},
      {{}, 255, kCaption, ""},
      {{"-m", "100", "x.dump"}, 255, "", "vm id is required to make resource adjustments\n\n"},
      {{"-c", "100", "-s", "x.dump"}, 255, "", "vm id is required to make resource adjustments\n\n"},
      {{"a.dump", "b.dump"}, 255, "", "\n\nUsage qorexamine"},
      {{"--bogus", "a.dump"}, 255, "", "\n\nUsage qorexamine"},
      {{"-v", "seven", "a.dump"}, 255, "", "\n\nUsage qorexamine"},
      {{"-f", "--adapt", "-g", "1", "-v", "3", "-c", "10", "a.dump"}, 255, "", "'--shares' must be at least 2"},
      {{"-f", "--ses", "-g", "0", "-v", "3", "-c", "10", "a.dump"}, 255, "", "'--shares' must be at least 1"},
      {{"-f", "--res", "-r", "1", "-v", "3", "-c", "10", "a.dump"}, 255, "", "'--reservations' must be at least 2"},
      // Hostile values of every numeric argument, in any mode.
      {{"-v", "3", "-c", "-2147483648", "a.dump"}, 255, "", "'--cpu' must not be negative"},
      {{"-v", "3", "-m", "-1", "a.dump"}, 255, "", "'--mem' must not be negative"},
      {{"-v", "-2", "-c", "10", "a.dump"}, 255, "", "'--vmid' must not be negative"},
      {{"-v", "3", "-c", "10", "-e", "nan", "a.dump"}, 255, "", "'--degraded' must be a number from 0 to 100"},
      {{"-v", "3", "-c", "10", "-e", "inf", "a.dump"}, 255, "", "'--degraded' must be a number from 0 to 100"},
      {{"-v", "3", "-c", "10", "-e", "-1", "a.dump"}, 255, "", "'--degraded' must be a number from 0 to 100"},
      {{"-v", "3", "-c", "10", "-e", "1e38", "a.dump"}, 255, "", "'--degraded' must be a number from 0 to 100"},
      {{"-v", "3", "-c", "99999999999", "a.dump"}, 255, "", "\n\nUsage qorexamine"},
      {{"-v", "3", "-c", "10", "-g", "0", "a.dump"}, 255, "", "'--shares' must be at least 1"},
      {{"-v", "3", "-c", "10", "-r", "-2147483648", "a.dump"}, 255, "", "'--reservations' must be at least 2"},
      {{"-v", "3", "-c", "10", "-t", "-1", "a.dump"}, 255, "", "'--terminate' must not be negative"},
   };
   for (const auto& c : cases) {
      std::string line;
      for (const auto& a : c.args) {
         line += a + " ";
      }
      const ProgramRun run = Examine(dir.Path(), c.args);
      EXPECT_EQ(c.status, run.status) << line;
      EXPECT_NE(std::string::npos, run.out.find(c.outHas)) << line << "\n" << run.out;
      EXPECT_NE(std::string::npos, run.err.find(c.errHas)) << line << "\n" << run.err;
      // Nothing starts before the command line is sound.
      EXPECT_FALSE(fs::exists(dir.Path() + "/qoroutput.txt")) << line;
   }
   // The table lists the visible options only, with their texts.
   const ProgramRun help = Examine(dir.Path(), {"-h"});
   EXPECT_EQ(0u, help.out.find(kCaption));
   EXPECT_NE(std::string::npos, help.out.find("-g [ --shares ] arg"));
   EXPECT_NE(std::string::npos, help.out.find("t decrease migration threshold"));
   EXPECT_EQ(std::string::npos, help.out.find("input-file"));
}

TEST(QorExamineProgram, ModesOnAnEngineDump)
{
   QorTest::TempDir dir;
   const std::string dump = WriteDump(dir.Path());
   ASSERT_FALSE(dump.empty());

   // Summary: both tables, an empty log file, status 0.
   ProgramRun run = Examine(dir.Path(), {dump});
   EXPECT_EQ(0, run.status) << run.out << run.err;
   EXPECT_NE(std::string::npos, run.out.find("[Qor] \tCpuSz\tCpuR\tCpuL\t\tCpuS\tCpuSP\tCpuD\tCpuU\tCpuDEnt\tCpuDist\tId\tHost"))
      << run.out;
   EXPECT_NE(std::string::npos, run.out.find("[Qor] \tMemSz\tMemR\tMemL\tMemS\tMemSP\tMemOvdL\tMemD\tMemU\tMemDEnt"));
   ASSERT_TRUE(fs::exists(dir.Path() + "/qoroutput.txt"));
   EXPECT_EQ(0u, fs::file_size(dir.Path() + "/qoroutput.txt"));

   // Greedy with every change forbidden: the size fault and its argument.
   run = Examine(dir.Path(), {dump, "-v", "20", "-c", "900000", "-d", "lshrocx"});
   EXPECT_EQ(0, run.status) << run.out << run.err;
   EXPECT_NE(std::string::npos, run.out.find("unable to continue without increasing size")) << run.out;
   EXPECT_NE(std::string::npos, run.out.find("QorFault: reason increaseAllocation")) << run.out;
   EXPECT_NE(std::string::npos, run.out.find("QorActionTypeArgument: 7")) << run.out;

   // Greedy that may change everything, automatic and fair: status 0.
   const std::vector<std::vector<std::string>> runs = {
      {dump, "-v", "20", "-c", "6000", "-m", "8192"},
      {dump, "-a"},
      {dump, "-a", "-v", "21", "-c", "5"},
      {dump, "-v", "20", "-f"},
      {dump, "-v", "20", "-c", "3000", "-f", "--ses", "-g", "200"},
      {dump, "-v", "20", "-c", "3000", "-f", "--sens", "-g", "200", "-r", "2", "-t", "10"},
      {dump, "-v", "20", "-m", "3000", "-f", "--adapt", "-g", "300", "-r", "2"},
      {dump, "-v", "20", "-c", "3000", "-f", "--res", "-r", "2", "-s"},
   };
   for (const auto& args : runs) {
      run = Examine(dir.Path(), args);
      EXPECT_EQ(0, run.status) << args[1] << " " << run.out << run.err;
   }

   // A shares space too large to walk is refused at once.
   run = Examine(dir.Path(), {dump, "-v", "20", "-c", "3000", "-f", "--ses", "-g", "10"});
   EXPECT_EQ(0, run.status);
   EXPECT_NE(std::string::npos, run.out.find("shares configurations exceed the limit of 1000000")) << run.out;

   // A VM the dump does not hold, a dump that cannot be read.
   run = Examine(dir.Path(), {dump, "-v", "9999", "-c", "100"});
   EXPECT_EQ(255, run.status);
   EXPECT_NE(std::string::npos, run.out.find("VM id 9999 not found")) << run.out;
   run = Examine(dir.Path(), {dir.Path() + "/none.dump"});
   EXPECT_EQ(255, run.status);
}

} // namespace
