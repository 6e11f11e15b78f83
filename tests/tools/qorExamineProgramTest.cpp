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

#include <algorithm>
#include <cstdlib>
#include <cstring>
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
      {{"-v", "seven", "a.dump"}, 255, "", "the argument ('seven') for option '-v' is invalid\n\nUsage qorexamine"},
      {{"--vmid=seven", "a.dump"}, 255, "", "the argument ('seven') for option '--vmid' is invalid\n\nUsage"},
      // Hostile values of every numeric argument, in any mode (the edges
      // are in ArgumentRanges below).
      {{"-v", "3", "-c", "-2147483648", "a.dump"}, 255, "", "'-c' must be a whole number from 0 to 2147483647"},
      {{"-v", "-2", "-c", "10", "a.dump"}, 255, "", "'-v' must be a whole number from 0 to 2147483647"},
      {{"-v", "3", "-c", "10", "-e", "nan", "a.dump"}, 255, "", "('nan') for option '-e'"},
      {{"-v", "3", "-c", "10", "-e", "inf", "a.dump"}, 255, "", "('inf') for option '-e'"},
      {{"-v", "3", "-c", "10", "-e", "1e38", "a.dump"}, 255, "", "'-e' must be a number from 0 to 100"},
      {{"-v", "3", "-c", "99999999999", "a.dump"}, 255, "", "('99999999999') for option '-c' must be"},
      {{"-v", "3", "-c", "99999999999999999999", "a.dump"}, 255, "", "('99999999999999999999') for option '-c' is"},
      {{"-v", "3", "-c", "10", "-r", "-2147483648", "a.dump"}, 255, "", "'-r' must be a whole number"},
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

// Every argument at the edges of its range: the edges run (a VM id that
// the dump does not hold is looked up and reported, not refused), and the
// values just past them are refused with the option, the value and the
// range, then the table of options, status 255, before anything starts.
// VM 20 of the small cluster is the target; the searches an edge does not
// need are left out (greedy mode reads -g, -r and -t without using them).
TEST(QorExamineProgram, ArgumentRanges)
{
   QorTest::TempDir dir;
   const std::string dump = WriteDump(dir.Path());
   ASSERT_FALSE(dump.empty());
   const std::vector<std::string> greedy = {dump, "-v", "20", "-c", "100"};
   auto with = [&](std::vector<std::string> args) {
      args.insert(args.begin(), greedy.begin(), greedy.end());
      return args;
   };
   const struct {
      std::vector<std::string> args;
      const char* outHas; // "" for nothing to check
      const char* errHas = "";
   } accepted[] = {
      {{dump, "-v", "0", "-c", "100"}, "VM id 0 not found"},
      {{dump, "-v", "2147483647", "-c", "100"}, "VM id 2147483647 not found"},
      {{dump, "-v", "20", "-c", "0"}, ""},
      {{dump, "-v", "20", "-m", "0"}, ""},
      {{dump, "-v", "20", "-c", "2147483647"}, ""},
      {{dump, "-v", "20", "-m", "2147483647"}, ""},
      {with({"-e", "0"}), ""},
      {with({"-e", "100"}), ""},
      {with({"-g", "1"}), ""},
      {with({"-g", "1000"}), ""},
      {with({"-f", "--ses", "-g", "1000"}), ""},
      // The smallest step is taken; the small cluster's pools then have
      // too many share splits for the search, which is refused.
      {with({"-f", "--adapt", "-g", "2", "-r", "2"}), "", "shares configurations exceed the limit"},
      {with({"-f", "--adapt", "-g", "1000", "-r", "2"}), ""},
      {with({"-f", "--res", "-r", "2"}), ""},
      {with({"-r", "1000000"}), ""},
      {with({"-f", "--sens", "-g", "500", "-r", "2", "-t", "0"}), ""},
      {with({"-t", "1000000"}), ""},
      {with({"-d", "lshroct-x"}), ""},
   };
   for (const auto& c : accepted) {
      const ProgramRun run = Examine(dir.Path(), c.args);
      std::string line;
      for (size_t i = 1; i < c.args.size(); ++i) {
         line += c.args[i] + " ";
      }
      EXPECT_EQ(*c.outHas != '\0' || *c.errHas != '\0' ? 255 : 0, run.status) << line << run.out << run.err;
      EXPECT_NE(std::string::npos, run.out.find(c.outHas)) << line << run.out;
      EXPECT_NE(std::string::npos, run.err.find(c.errHas)) << line << run.err;
      EXPECT_EQ(std::string::npos, run.err.find("Usage qorexamine")) << line << run.err;
   }

   const std::string whole = "' must be a whole number from ";
   const struct {
      std::vector<std::string> args;
      std::string message;
   } refused[] = {
      // The option is named as it was written: its letter, or its long
      // name (in full when abbreviated).
      {{dump, "-v", "-1", "-c", "100"}, "('-1') for option '-v" + whole + "0 to 2147483647"},
      {{dump, "--vmid", "2147483648", "-c", "100"}, "('2147483648') for option '--vmid" + whole + "0 to 2147483647"},
      {{dump, "-v", "20", "-c", "-1"}, "('-1') for option '-c" + whole + "0 to 2147483647"},
      {{dump, "-v", "20", "--cpu=2147483648"}, "('2147483648') for option '--cpu" + whole + "0 to 2147483647"},
      {with({"-m", "-1"}), "('-1') for option '-m" + whole + "0 to 2147483647"},
      {with({"--mem", "2147483648"}), "('2147483648') for option '--mem" + whole + "0 to 2147483647"},
      {with({"-e", "-0.001"}), "('-0.001') for option '-e' must be a number from 0 to 100"},
      {with({"--degraded", "100.001"}), "('100.001') for option '--degraded' must be a number from 0 to 100"},
      {with({"-g0"}), "('0') for option '-g" + whole + "1 to 1000"},
      {with({"--shares", "1001"}), "('1001') for option '--shares" + whole + "1 to 1000"},
      {with({"-f", "--ses", "-g", "2147483647"}), "('2147483647') for option '-g" + whole + "1 to 1000"},
      {with({"-f", "--adapt", "-g", "1"}), "('1') for option '-g" + whole + "2 to 1000 with --adapt"},
      {with({"-f", "--adapt", "--sha", "1001"}), "('1001') for option '--shares" + whole + "2 to 1000 with --adapt"},
      {with({"-r", "1"}), "('1') for option '-r" + whole + "2 to 1000000"},
      {with({"--reservations", "1000001"}), "('1000001') for option '--reservations" + whole + "2 to 1000000"},
      {with({"-t", "-1"}), "('-1') for option '-t" + whole + "0 to 1000000"},
      {with({"--terminate", "1000001"}), "('1000001') for option '--terminate" + whole + "0 to 1000000"},
   };
   for (const auto& c : refused) {
      fs::remove(dir.Path() + "/qoroutput.txt");
      const ProgramRun run = Examine(dir.Path(), c.args);
      EXPECT_EQ(255, run.status) << c.message;
      EXPECT_EQ(0u, run.err.find("the argument " + c.message + "\n\n" + kCaption)) << run.err;
      EXPECT_EQ("", run.out) << c.message;
      EXPECT_FALSE(fs::exists(dir.Path() + "/qoroutput.txt")) << c.message;
   }
}

// The computations at the top of the ranges: an entitlement of 2^31 - 1
// becomes the VM's limit, whose last reservation value (the whole limit,
// 2^31 in single precision) is saturated to 2^31 - 1, more than the pool
// holds, instead of turning into -2^31, which passed for a valid
// configuration; the largest shares step leaves the pools of more than one
// child without a combination. Each run ends normally and no table row
// shows a wrapped value.
TEST(QorExamineProgram, ComputationsAtTheTopOfTheRanges)
{
   QorTest::TempDir dir;
   const std::string dump = WriteDump(dir.Path());
   ASSERT_FALSE(dump.empty());
   const struct {
      std::vector<std::string> args;
      const char* outHas;
   } cases[] = {
      // VM 20's row: size 4000, reservation 0, the limit raised, 2000 shares.
      {{"-c", "2147483647", "-f", "--res", "-r", "2"}, "\t4000\t0\t2147483647\t2000\t"},
      {{"-m", "2147483647", "-f", "--res", "-r", "2"}, "[Qor] \tMemSz"},
      {{"-c", "2147483647", "-f", "--ses", "-g", "1000"}, "[Qor] \tCpuSz"},
      {{"-c", "2147483647", "-f", "--adapt", "-g", "1000", "-r", "2"}, "[Qor] \tCpuSz"},
      {{"-c", "2147483647", "-f", "--sens", "-g", "1000", "-r", "2", "-t", "10"}, "[Qor] \tCpuSz"},
      {{"-c", "2147483647", "-m", "2147483647"}, "Increase cluster cpu capacity by "},
   };
   for (const auto& c : cases) {
      std::vector<std::string> args = {dump, "-v", "20"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      std::string line;
      for (const auto& a : c.args) {
         line += a + " ";
      }
      const ProgramRun run = Examine(dir.Path(), args);
      EXPECT_EQ(0, run.status) << line << run.err;
      EXPECT_NE(std::string::npos, run.out.find(c.outHas)) << line << run.out;
      EXPECT_EQ(std::string::npos, run.out.find("-2147483")) << line << run.out;
      EXPECT_EQ("", run.err) << line;
   }
}

// What the program would not do fails, on a dump it reads well:
// - options it would drop without a word are refused with the usage
//   before anything starts: the automatic diagnosis with a VM, a
//   requirement or a setting of the fair search, the fair diagnosis without
//   a search;
// - a search too large to walk is refused when it would start, on standard
//   error, once, and the run fails (the passes after it do not run).
TEST(QorExamineProgram, WhatIsNotDoneFails)
{
   QorTest::TempDir dir;
   const std::string dump = WriteDump(dir.Path());
   ASSERT_FALSE(dump.empty());
   const std::string autoWith = "' cannot be used with ";
   const std::string autoWhy = ": it picks the VM itself and runs the greedy diagnosis";
   const std::string needsSearch = "' needs a search: '--ses', '--res', '--sens' or '--adapt'";
   const std::string tooMany = " configurations exceed the limit of 1000000; search not run";
   const struct {
      std::vector<std::string> args; // after the dump
      std::string err;               // the message
      bool usage;                    // refused with the usage before the dump is read
   } cases[] = {
      {{"-a", "-v", "21"}, "option '-a" + autoWith + "'-v'" + autoWhy, true},
      {{"--auto", "-c", "5"}, "option '--auto" + autoWith + "'-c'" + autoWhy, true},
      {{"-a", "--mem", "5", "--vmid", "3"}, "option '-a" + autoWith + "'--vmid', '--mem'" + autoWhy, true},
      {{"-sa", "-v", "3"}, "option '-a" + autoWith + "'-v'" + autoWhy, true},
      {{"-a", "-f", "--ses"}, "option '-a" + autoWith + "'-f', '--ses'" + autoWhy, true},
      {{"-a", "--res", "--sens", "--adapt"}, "option '-a" + autoWith + "'--res', '--sens', '--adapt'" + autoWhy, true},
      {{"-a", "-t", "10", "-r", "5", "-g", "100", "-e", "5"},
       "option '-a" + autoWith + "'-e', '-g', '-r', '-t'" + autoWhy, true},
      {{"-f"}, "option '-f" + needsSearch, true},
      {{"--fair", "-v", "20", "-c", "100"}, "option '--fair" + needsSearch, true},
      {{"-fs", "-v", "20", "-m", "100", "-g", "200"}, "option '-f" + needsSearch, true},
      // 99 x 99 x ... share splits of the small cluster's pools at a step
      // of 10; the adaptive search's coarse pass is exhaustive too, and the
      // reservations pass after it does not run.
      {{"-v", "20", "-c", "3000", "-f", "--ses", "-g", "10"}, "shares" + tooMany, false},
      {{"-v", "20", "-c", "3000", "-f", "--adapt", "-g", "10", "-r", "2"}, "shares" + tooMany, false},
      // Inside the reservations pass (VM 20, of 4000 MHz, cannot reach
      // 6000 by any configuration), the shares search of its first valid
      // configuration is refused and no other configuration is tried.
      {{"-v", "20", "-c", "6000", "-f", "--res", "--ses", "-g", "10", "-r", "2"}, "shares" + tooMany, false},
      // A million reservation values for each of the tree's nodes.
      {{"-v", "20", "-c", "3000", "-f", "--res", "-r", "1000000"}, "reservation" + tooMany, false},
   };
   for (const auto& c : cases) {
      std::vector<std::string> args = {dump};
      args.insert(args.end(), c.args.begin(), c.args.end());
      std::string line;
      for (const auto& a : c.args) {
         line += a + " ";
      }
      fs::remove(dir.Path() + "/qoroutput.txt");
      const ProgramRun run = Examine(dir.Path(), args);
      EXPECT_EQ(255, run.status) << line << run.out << run.err;
      if (c.usage) {
         EXPECT_EQ(c.err + "\n\n" + kCaption, run.err.substr(0, c.err.size() + 2 + strlen(kCaption))) << line;
         EXPECT_EQ("", run.out) << line;
         EXPECT_FALSE(fs::exists(dir.Path() + "/qoroutput.txt")) << line;
      } else {
         // One line on standard error, nothing of it in the log.
         EXPECT_EQ(1u, static_cast<size_t>(std::count(run.err.begin(), run.err.end(), '\n'))) << line << run.err;
         EXPECT_NE(std::string::npos, run.err.find(c.err)) << line << run.err;
         EXPECT_EQ(std::string::npos, run.out.find("exceed the limit")) << line;
      }
   }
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
      {dump, "-a", "-s", "-d", "l"},
      {dump, "-v", "20", "-c", "3000", "-f", "--ses", "-g", "200"},
      {dump, "-v", "20", "-c", "3000", "-f", "--sens", "-g", "200", "-r", "2", "-t", "10"},
      {dump, "-v", "20", "-m", "3000", "-f", "--adapt", "-g", "300", "-r", "2"},
      {dump, "-v", "20", "-c", "3000", "-f", "--res", "-r", "2", "-s"},
   };
   for (const auto& args : runs) {
      run = Examine(dir.Path(), args);
      EXPECT_EQ(0, run.status) << args[1] << " " << run.out << run.err;
   }

   // A VM the dump does not hold, a dump that cannot be read.
   run = Examine(dir.Path(), {dump, "-v", "9999", "-c", "100"});
   EXPECT_EQ(255, run.status);
   EXPECT_NE(std::string::npos, run.out.find("VM id 9999 not found")) << run.out;
   run = Examine(dir.Path(), {dir.Path() + "/none.dump"});
   EXPECT_EQ(255, run.status);
}

} // namespace
