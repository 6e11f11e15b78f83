// qorexamine run as a program: its command line (help, errors and their exit
// statuses) and each mode on a dump that the engine's resource-actions entry
// writes with dumping on.

#include "clusterBuilder.h"
#include "dumpTestSupport.h"
#include "examineTestClusters.h"
#include "logCapture.h"

#include "wyx/algo/base/qorShortcutCheck.h"
#include "wyx/algo/engine/qorConsumer.h"
#include "wyx/algo/engine/qorRebalanceAlgorithm.h"
#include "wyx/algo/engine/qorRebalanceModule.h"
#include "wyx/algo/engine/qorSpareVms.h"
#include "wyx/algo/qorDomainConfig.h"
#include "wyx/algo/qorDomainStats.h"
#include "wyx/algo/qorFaults.h"
#include "wyx/algo/qorOptions.h"
#include "wyx/algo/qorRecommendation.h"
#include "wyx/algo/qorSpi.h"
#include "wyx/algo/qorStats.h"
#include "wyx/algo/tools/qorExamineRecords.h"
#include "programRun.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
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

// The cluster's resource-actions dump (the small cluster's by default),
// written into dir/dumps; with spares, the engine's call is made with the
// spare VMs of the default unreserved-capacity rule, as the simulator makes
// it, and the dump holds them. `sparesSlots`, where not -1, is the number of
// spare VMs that rule asks for (0: none, in a cluster that could not hold
// them).
std::string WriteDump(const std::string& dir, QorTest::Cluster cluster = QorTest::MakeSmallCluster(),
                      bool spares = false, int sparesSlots = -1)
{
   const std::string dumps = dir + "/dumps";
   fs::create_directories(dumps);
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
   if (sparesSlots >= 0) {
      EXPECT_EQ(QOR_OK, module->GetOptions()->SetOption("NumUnreservedSlots", std::to_string(sparesSlots)));
   }
   QorRecList recs;
   QorFaults faults;
   HaCapacity capacity;
   std::optional<SpareVmManager> scope;
   if (spares) {
      module->AddDefaultUCRule(cluster.config.GetPtr(), capacity._spareVms);
      scope.emplace(capacity, cluster.config.GetPtr(), module.GetPtr(), recs, faults);
   }
   EXPECT_EQ(QOR_OK, module->ProposeResActions(true, cluster.config.GetPtr(), cluster.stats.GetPtr(), recs, faults));
   scope.reset();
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
      // A value that is no number of the option's kind is told with the
      // option as written and its range, as one outside the range is.
      {{"-v", "seven", "a.dump"}, 255, "",
       "the argument ('seven') for option '-v' must be a whole number from 0 to 2147483647\n\nUsage qorexamine"},
      {{"--vmid=seven", "a.dump"}, 255, "",
       "the argument ('seven') for option '--vmid' must be a whole number from 0 to 2147483647\n\nUsage"},
      // An option whose value is missing is named as written too.
      {{"a.dump", "-v", "3", "-c", "10", "-e"}, 255, "",
       "the required argument for option '-e' is missing\n\nUsage qorexamine"},
      {{"a.dump", "-v", "3", "-c", "10", "-se"}, 255, "", "the required argument for option '-e' is missing"},
      {{"a.dump", "-v", "3", "-c", "10", "--deg"}, 255, "", "the required argument for option '--degraded' is"},
      {{"a.dump", "-v", "3", "-c"}, 255, "", "the required argument for option '-c' is missing"},
      // Hostile values of every numeric argument, in any mode (the edges
      // are in ArgumentRanges below).
      {{"-v", "3", "-c", "-2147483648", "a.dump"}, 255, "", "'-c' must be a whole number from 0 to 2147483647"},
      {{"-v", "-2", "-c", "10", "a.dump"}, 255, "", "'-v' must be a whole number from 0 to 2147483647"},
      {{"-v", "3", "-c", "10", "-e", "nan", "a.dump"}, 255, "", "('nan') for option '-e'"},
      {{"-v", "3", "-c", "10", "-e", "inf", "a.dump"}, 255, "", "('inf') for option '-e'"},
      {{"-v", "3", "-c", "10", "-e", "1e38", "a.dump"}, 255, "", "'-e' must be a number from 0 to 100"},
      {{"-v", "3", "-c", "99999999999", "a.dump"}, 255, "", "('99999999999') for option '-c' must be"},
      {{"-v", "3", "-c", "99999999999999999999", "a.dump"}, 255, "",
       "('99999999999999999999') for option '-c' must be a whole number from 0 to 2147483647"},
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
// VM 20 of the small cluster is the target; the fair search's settings are
// given with the cheapest search that takes them (the reservations search
// at two values), whether or not it uses them.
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
   auto fair = [&](std::vector<std::string> args) {
      args.insert(args.begin(), {"-f", "--res", "-r", "2"});
      return with(args);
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
      {fair({"-e", "0"}), ""},
      {fair({"-e", "100"}), ""},
      {fair({"-g", "1"}), ""},
      {fair({"-g", "1000"}), ""},
      {with({"-f", "--ses", "-g", "1000"}), ""},
      // The smallest step is taken; the small cluster's pools then have
      // too many share splits for the search, which is refused.
      {{dump, "-v", "20", "-c", "5000", "-d", "s", "-f", "--adapt", "-g", "2", "-r", "2"},
       "",
       "shares configurations exceed the limit"},
      {with({"-f", "--adapt", "-g", "1000", "-r", "2"}), ""},
      {with({"-f", "--res", "-r", "2"}), ""},
      // A million values of each node's reservation, refused when the
      // search would start: more configurations than a count holds, told
      // as such.
      {with({"-f", "--res", "-r", "1000000"}), "",
       ": at least 18446744073709551615 (the most counted) reservation configurations exceed the limit"},
      {with({"-f", "--sens", "-g", "500", "-r", "2", "-t", "0"}), ""},
      {fair({"-t", "1000000"}), ""},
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
      // A value that is no number of the option's kind: the same message.
      {{dump, "-v", "20", "-c", "abc"}, "('abc') for option '-c" + whole + "0 to 2147483647"},
      {{dump, "-v", "20", "-c", "1.5"}, "('1.5') for option '-c" + whole + "0 to 2147483647"},
      {{dump, "-v", "20", "-c", "0x10"}, "('0x10') for option '-c" + whole + "0 to 2147483647"},
      {{dump, "-v", "20", "-c", ""}, "('') for option '-c" + whole + "0 to 2147483647"},
      {with({"-f", "--res", "-r", "2x"}), "('2x') for option '-r" + whole + "2 to 1000000"},
      {with({"-f", "--adapt", "-g", "ten"}), "('ten') for option '-g" + whole + "2 to 1000 with --adapt"},
      {with({"-e", "abc"}), "('abc') for option '-e' must be a number from 0 to 100"},
      {with({"-e", "5%"}), "('5%') for option '-e' must be a number from 0 to 100"},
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
// grows the VM to its most vCPUs and becomes its limit, whose last reservation value (the whole limit,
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
      // VM 20's row: its size grown as far as the largest host's 16 CPUs
      // (32000 MHz at 2000 MHz per CPU), its limit raised, reservation 0,
      // the shares of its level at 16 vCPUs.
      {{"-c", "2147483647", "-f", "--res", "-r", "2"}, "\t32000\t0\t2147483647\t16000\t"},
      {{"-m", "2147483647", "-f", "--res", "-r", "2"}, "[Qor] \tMemSz"},
      {{"-c", "2147483647", "-f", "--ses", "-g", "250"}, "[Qor] \tCpuSz"},
      {{"-c", "2147483647", "-f", "--adapt", "-g", "250", "-r", "2"}, "[Qor] \tCpuSz"},
      {{"-c", "2147483647", "-f", "--sens", "-g", "250", "-r", "2", "-t", "10"}, "[Qor] \tCpuSz"},
      {{"-c", "2147483647", "-m", "2147483647"}, "Answer: VM vm-20 reaches only "},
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
//   requirement or a setting of the fair search, a setting of the fair
//   search without -f, the fair diagnosis without a search or without a
//   requirement;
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
   const std::string tooMany = " exceed the limit of 1000000; search not run";
   const std::string notFair = " cannot be used without '-f': ";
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
      {{"--ses"}, "option '--ses'" + notFair + "it sets the fair diagnosis", true},
      {{"-v", "20", "-c", "100", "--res", "--sens"}, "options '--res', '--sens'" + notFair + "they set the fair diagnosis", true},
      {{"-v", "20", "-m", "100", "--adapt", "-e", "5"}, "options '--adapt', '-e'" + notFair + "they set the fair diagnosis", true},
      {{"-v", "20", "-c", "100", "-g", "100", "-r", "5", "-t", "10"}, "options '-g', '-r', '-t'" + notFair + "they set the fair diagnosis", true},
      {{"-v", "20", "-s"}, "option '-s' cannot be used without '-c', '-m' or '-a': the summary of all VMs changes nothing", true},
      {{"--static", "-d", "lr"}, "options '--static', '-d' cannot be used without '-c', '-m' or '-a': the summary of all VMs changes nothing", true},
      {{"-f"}, "option '-f" + needsSearch, true},
      {{"-f", "--ses", "-v", "20"}, "option '-f' needs a requirement to search for: '-c' or '-m'", true},
      {{"--fair", "-v", "20", "-c", "100"}, "option '--fair" + needsSearch, true},
      {{"-fs", "-v", "20", "-m", "100", "-g", "200"}, "option '-f" + needsSearch, true},
      // 99 x 99 x ... share splits of the small cluster's pools at a step
      // of 10; the adaptive search's coarse pass is exhaustive too, and the
      // reservations pass after it does not run.
      {{"-v", "20", "-c", "5000", "-d", "s", "-f", "--ses", "-g", "10"},
       "shares configurations" + tooMany + " (use -g 84 or more)", false},
      {{"-v", "20", "-c", "5000", "-d", "s", "-f", "--adapt", "-g", "10", "-r", "2"}, "shares configurations" + tooMany,
       false},
      // A step that leaves a pool without a split is refused with one
      // that gives every pool one, whatever the search.
      {{"-v", "20", "-c", "5000", "-d", "s", "-f", "--ses", "-g", "500"},
       "no shares configuration to try: at a shares granularity of 500 a pool's 1000 shares go to 2 children at "
       "most, and pool pool-10 has 4; search not run (use -g 250)",
       false},
      {{"-v", "20", "-c", "5000", "-d", "s", "-f", "--sens", "-g", "1000", "-r", "2", "-t", "10"},
       "no shares configuration to try: at a shares granularity of 1000", false},
      {{"-v", "20", "-c", "5000", "-d", "s", "-f", "--res", "--ses", "-g", "1000", "-r", "2"},
       "no shares configuration to try: at a shares granularity of 1000", false},
      // Refused before any pass runs, with the settings at which every
      // pass runs: the shares pass at a coarser step and the
      // reservations pass with fewer shares configurations in each; the
      // changes of the VM's own checks (its size) are not told.
      {{"-v", "20", "-c", "9000", "-d", "s", "-f", "--sens", "-g", "10", "-r", "2", "-t", "1000"},
       "shares configurations" + tooMany + " (use -g 84 or more and -t 96 or less)", false},
      // The reservations search with a shares search in each of its
      // configurations is bounded as a whole.
      // Each node's values hold its setting in the dump where that lies
      // off the steps: 2 x 2 x 3 ... of them at -r 2.
      {{"-v", "20", "-c", "6000", "-f", "--res", "--ses", "-g", "10", "-r", "2"},
       "configurations (10368 of reservations, 7457330964699 of shares in each)" + tooMany +
          " (use -g 201 or more)",
       false},
      {{"-v", "20", "-c", "6000", "-d", "s", "-f", "--res", "--sens", "-g", "200", "-r", "2", "-t", "1000"},
       "configurations (10368 of reservations, 1000 of shares in each)" + tooMany + " (use -t 96 or less)",
       false},
      // What to do names what changes the count: -r is 2 already, and every
      // promising shares configuration adds two neighbours per pool. Every
      // coarse configuration gives VM 20 the same distress, so no -e keeps
      // fewer of them, and no coarser step has a split for pool 10's four
      // children and a distress below the tolerance for few enough: the
      // sensitivity search is named with the length at which it runs.
      {{"-v", "20", "-c", "6000", "-d", "s", "-f", "--adapt", "-g", "200", "-r", "2", "-e", "100"},
       "configurations (10368 of reservations, 3072 of shares in each)" + tooMany +
          " (use fewer promising shares configurations than the 384 found (12 at most), which neither -e nor -g "
          "gives: use -f --sens and -t 96 or less, or the greedy diagnosis)",
       false},
      {{"-v", "20", "-c", "6000", "-d", "s", "-f", "--adapt", "-g", "200", "-r", "3", "-e", "100"},
       "(use -r 2 and fewer promising shares configurations than the ", false},
      // A million reservation values for each of the tree's nodes.
      {{"-v", "20", "-c", "3000", "-f", "--res", "-r", "1000000"}, "reservation configurations" + tooMany + " (use -r 3 or less)",
       false},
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
         // A refused search prints only its refusal: no change line and
         // no answer on standard output.
         EXPECT_EQ(std::string::npos, run.out.find("[Qor] Increase ")) << line << run.out;
         EXPECT_EQ(std::string::npos, run.out.find("[Qor] Decrease ")) << line << run.out;
         EXPECT_EQ(std::string::npos, run.out.find("[Qor] Answer: ")) << line << run.out;
      }
   }
}

// Whether a table of the output names an id the engine made up (bit 31 set,
// as the spare VMs have), written as the dump holds it: unsigned, in full.
bool HasMadeUpId(const std::string& out)
{
   static const std::regex column("\t([0-9]{10})\t");
   for (auto it = std::sregex_iterator(out.begin(), out.end(), column); it != std::sregex_iterator(); ++it) {
      const unsigned long long id = std::stoull((*it)[1].str());
      if (id >= 2147483648ULL && id < 4294967296ULL) {
         return true;
      }
   }
   return false;
}

QorTest::Cluster TightHostsCluster(uint32_t hostMB);
QorTest::Cluster SaturatedCluster();
QorTest::Cluster BusyPoolsCluster();
QorTest::Cluster RepairedPoolCluster();
QorTest::Cluster MeasuredOverheadPoolCluster();
QorTest::Cluster OverLimitPoolCluster();
QorTest::Cluster AdmissionCluster();
QorTest::Cluster ShortPoolCluster();
QorTest::Cluster MemoryAdmissionCluster();
QorTest::Cluster HostSpeedCluster();

TEST(QorExamineProgram, ModesOnAnEngineDump)
{
   QorTest::TempDir dir;
   const std::string dump = WriteDump(dir.Path());
   ASSERT_FALSE(dump.empty());
   // The same cluster's call with the two spare VMs of the default rule.
   const std::string withSpares = WriteDump(dir.Path() + "/spares", QorTest::MakeSmallCluster(), true);
   ASSERT_FALSE(withSpares.empty());
   const std::string tight = WriteDump(dir.Path() + "/tight", TightHostsCluster(16384), true);
   ASSERT_FALSE(tight.empty());
   const std::string busy = WriteDump(dir.Path() + "/busy", BusyPoolsCluster(), true);
   ASSERT_FALSE(busy.empty());
   const std::string repaired = WriteDump(dir.Path() + "/repaired", RepairedPoolCluster(), true);
   ASSERT_FALSE(repaired.empty());
   const std::string speed = WriteDump(dir.Path() + "/speed", HostSpeedCluster(), true);
   ASSERT_FALSE(speed.empty());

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

   // A VM without a requirement: the summary, and a word that the VM is
   // not used.
   run = Examine(dir.Path(), {dump, "-v", "20"});
   EXPECT_EQ(0, run.status) << run.out << run.err;
   EXPECT_EQ("VM id 20 is ignored without '-c' or '-m': the summary of all VMs follows\n", run.err);
   EXPECT_NE(std::string::npos, run.out.find("[Qor] \tMemSz")) << run.out;

   // Greedy that may change everything, automatic and fair: status 0, and
   // every search ends with its verdict: the best configuration, or why
   // there is none.
   const struct {
      std::vector<std::string> args;
      std::vector<std::string> outHas;
   } runs[] = {
      {{dump, "-v", "20", "-c", "6000", "-m", "8192"}, {"[Qor] Answer: VM vm-20 ", " of cpu (6000 asked)"}},
      {{dump, "-a"}, {}},
      {{dump, "-a", "-s", "-d", "l"}, {}},
      {{dump, "-v", "20", "-c", "5000", "-d", "s", "-f", "--ses", "-g", "200", "-e", "30"},
       {"[Qor] Best shares configuration is: ["}},
      // A search that finds no configuration ends with an answer all the
      // same: what the VM gets without it, and why: its size, which may not
      // grow, holds it (2 x 2000), as the reservations search says of it.
      {{dump, "-v", "20", "-c", "5000", "-d", "s", "-f", "--ses", "-g", "200", "-e", "0"},
       {"[Qor] No shares configuration of the ",
        "[Qor] Answer: VM vm-20 reaches only 4000 MHz of cpu (5000 asked) without a cpu change: its size holds it "
        "below, and size changes are forbidden (the fair searches add no capacity; without -f, capacity raises the "
        "MHz per CPU its vCPUs run at)\n"}},
      {{dump, "-v", "20", "-c", "5000", "-d", "s", "-f", "--adapt", "-g", "200", "-r", "2", "-e", "0"},
       {"[Qor] No coarse shares configuration to refine",
        "[Qor] Answer: VM vm-20 reaches only 4000 MHz of cpu (5000 asked) without a cpu change: its size holds it "
        "below, and size changes are forbidden (the fair searches add no capacity; without -f, capacity raises the "
        "MHz per CPU its vCPUs run at)\n"}},
      {{dump, "-v", "20", "-c", "5000", "-d", "s", "-f", "--res", "-r", "2", "-e", "0"},
       {"[Qor] Answer: VM vm-20 reaches only 4000 MHz of cpu (5000 asked) without a cpu change: its size holds it "
        "below, and size changes are forbidden (the fair searches add no capacity; without -f, capacity raises the "
        "MHz per CPU its vCPUs run at)\n"}},
      // The spare VMs are no children of the root for the shares search:
      // a step of 250 leaves room for the root's four children of its own.
      {{withSpares, "-v", "20", "-c", "5000", "-d", "s", "-f", "--ses", "-g", "250", "-e", "30"},
       {"[Qor] Best shares configuration is: [", "[Qor] Answer: VM vm-20 "}},
      // A VM that has what is asked gets no change, whatever the search:
      // with the changes of its own checks (its size) it needs no shares
      // configuration, and with none at all it needs no change.
      {{withSpares, "-v", "20", "-c", "7000", "-f", "--ses", "-g", "250"},
       {"[Qor] Increase VM vm-20 cpu size by 2 vCPUs, from 2 to 4\n",
        "[Qor] Answer: VM vm-20 is entitled to 7000 MHz of cpu (7000 asked) with the 1 cpu change above\n"}},
      {{dump, "-v", "20", "-c", "100", "-f", "--ses", "-g", "200"}, {" of cpu (100 asked) without a change\n"}},
      {{dump, "-v", "20", "-c", "100", "-f", "--adapt", "-g", "200", "-r", "2"},
       {" of cpu (100 asked) without a change\n"}},
      {{dump, "-v", "20", "-m", "100", "-s", "-f", "--ses", "-g", "200"}, {" of mem (100 asked) without a change\n"}},
      {{dump, "-v", "20", "-m", "100", "-d", "r", "-f", "--sens", "-g", "200", "-r", "2", "-t", "5"},
       {" of mem (100 asked) without a change\n"}},
      // A requirement of 0 is answered like any other, with the engine's
      // figure: its calls add the spare VMs that this dump lacks, which
      // reserve memory, and the VM's static figure is 19252 MB, not the
      // dump's 19662.
      {{dump, "-v", "20", "-c", "0"}, {"[Qor] Answer: VM vm-20 is entitled to ", " of cpu (0 asked) without a change\n"}},
      {{dump, "-v", "20", "-m", "0", "-s"},
       {"[Qor] Answer: VM vm-20 is entitled to 19252 MB of mem (0 asked) without a change\n"}},
      {{dump, "-v", "20", "-m", "0", "-s", "-f", "--res", "-r", "2"},
       {"[Qor] Answer: VM vm-20 is entitled to 19252 MB of mem (0 asked) without a change\n"}},
      {{dump, "-v", "20", "-c", "0", "-f", "--res", "-r", "2"}, {" of cpu (0 asked) without a change\n"}},
      // A size that may not grow leaves nothing to search; the answer says
      // what holds the VM, and that capacity, allowed, is the greedy's.
      {{dump, "-v", "20", "-c", "9000", "-f", "--res", "-r", "2", "-d", "s"},
       {"[Qor] Answer: VM vm-20 reaches only 4000 MHz of cpu (9000 asked) without a cpu change: its size holds it "
        "below, and size changes are forbidden (the fair searches add no capacity; without -f, capacity raises the "
        "MHz per CPU its vCPUs run at)\n"}},
      {{dump, "-v", "20", "-c", "9000", "-f", "--res", "-r", "2", "-d", "sc"},
       {"[Qor] Answer: VM vm-20 reaches only 4000 MHz of cpu (9000 asked) without a cpu change: its size holds it "
        "below, and size changes are forbidden\n"}},
      // No more than its vCPUs use on its host (2 x 2500), although the
      // engine counts them at the cluster's fastest: the greedy's figure.
      {{speed, "-v", "20", "-c", "7000", "-f", "--res", "-r", "2", "-d", "sc"},
       {"[Qor] Answer: VM vm-20 reaches only 5000 MHz of cpu (7000 asked) without a cpu change: its size holds it "
        "below, and size changes are forbidden\n"}},
      // A configuration that the engine's calls do not keep whole (VM
      // 20's host cannot hold it beside a spare VM sized after it) is not
      // the best, however well the search scores it. None is found: VM
      // 20's shares alone give what is asked, and are the answer.
      {{tight, "-v", "20", "-c", "6000", "-f", "--res", "-r", "5", "-e", "10"},
       {"[Qor] No reservation configuration keeps VM vm-20's cpu distress below 10.00% (121 of 750 configurations "
        "valid, 5 more that would do were not kept whole by the engine's calls)\n",
        "[Qor] Increase VM vm-20 cpu shares by ",
        "[Qor] Answer: VM vm-20 is entitled to 6000 MHz of cpu (6000 asked) with the 1 cpu change above\n"}},
      // Where no allowed change alone gives more, the search's line is why.
      {{tight, "-v", "20", "-c", "6000", "-f", "--res", "-r", "5", "-e", "10", "-d", "hr"},
       {"[Qor] Answer: VM vm-20 reaches only 5002 MHz of cpu (6000 asked) without a cpu change: no reservation "
        "configuration keeps VM vm-20's cpu distress below 10.00%\n"}},
      // The first pass's checks grow the VM, and with that it needs no
      // reservation: the answer is that change alone.
      {{dump, "-v", "20", "-c", "7000", "-f", "--sens", "-g", "200", "-r", "2", "-t", "10"},
       {"[Qor] VM vm-20 is entitled to 7000 MHz of cpu (7000 asked) already: no configuration to try",
        "[Qor] Increase VM vm-20 cpu size by 2 vCPUs, from 2 to 4\n",
        "[Qor] Answer: VM vm-20 is entitled to 7000 MHz of cpu (7000 asked) with the 1 cpu change above\n"}},
      // A VM that has what is asked needs no change, not even of the pool
      // that the engine raises at every call.
      {{repaired, "-v", "20", "-m", "1000", "-f", "--res", "-r", "2"},
       {"[Qor] Answer: VM vm-20 is entitled to 8058 MB of mem (1000 asked) without a change\n"}},
      {{busy, "-v", "20", "-c", "2000", "-f", "--adapt", "-g", "167", "-r", "2", "-e", "30"},
       {"[Qor] 5 of the 6 coarse shares configurations keep VM vm-20's cpu distress below 30.00%",
        "[Qor] Answer: VM vm-20 is entitled to 2000 MHz of cpu (2000 asked) with the best reservation and shares "
        "configurations above\n"}},
      // The VM's own checks grow it to what is asked: no reservation
      // configuration is searched, and the answer is that change alone.
      {{dump, "-v", "20", "-c", "7000", "-f", "--res", "-r", "2", "-s"},
       {"[Qor] Increase VM vm-20 cpu ", "[Qor] Answer: VM vm-20 is entitled to ", " with the 1 cpu change above\n"}},
      {{dump, "-v", "20", "-c", "7000", "-f", "--res", "-r", "2", "-e", "0"},
       {"[Qor] Answer: VM vm-20 is entitled to 7000 MHz of cpu (7000 asked) with the 1 cpu change above\n"}},
   };
   for (const auto& r : runs) {
      run = Examine(dir.Path(), r.args);
      std::string line;
      for (size_t i = 1; i < r.args.size(); ++i) {
         line += r.args[i] + " ";
      }
      EXPECT_EQ(0, run.status) << line << run.out << run.err;
      for (const std::string& has : r.outHas) {
         EXPECT_NE(std::string::npos, run.out.find(has)) << line << has << "\n" << run.out;
         if (has.find(" without a change\n") != std::string::npos) {
            EXPECT_EQ(std::string::npos, run.out.find("[Qor] Increase ")) << line << run.out;
            EXPECT_EQ(std::string::npos, run.out.find("[Qor] Decrease ")) << line << run.out;
         }
      }
   }

   // A VM that is migrating in the dump is not diagnosed: the greedy and
   // the fair diagnosis say why, change and search nothing, give no
   // answer, and the run fails.
   QorTest::Cluster migrating = QorTest::MakeSmallCluster();
   migrating.Vm(20)->SetVmState(QOR_VM_HOT_MIGRATING);
   migrating.Vm(20)->_destHostId = 2;
   const std::string migratingDump = WriteDump(dir.Path() + "/migrating", migrating);
   struct NotStarted {
      std::vector<std::string> mode;
      const char* entry;
   };
   for (const NotStarted& r : {NotStarted{{}, "DiagnoseVm"}, NotStarted{{"-f", "--res", "-r", "2"}, "DiagnoseVmFairly"},
                               NotStarted{{"-f", "--ses", "-g", "250"}, "DiagnoseVmFairly"}}) {
      std::vector<std::string> args = {migratingDump, "-v", "20", "-c", "7000"};
      args.insert(args.end(), r.mode.begin(), r.mode.end());
      run = Examine(dir.Path(), args);
      EXPECT_EQ(255, run.status) << r.entry << run.out << run.err;
      EXPECT_NE(std::string::npos, run.out.find(std::string("[Qor] QorDiagnoseModule::") + r.entry +
                                                ": VM vm-20 is in hotMigrating state, expecting poweredOn state\n"))
         << run.out;
      for (const char* verdict :
           {"Best ", "No reservation configuration", "No shares configuration", "Answer:", "Increase "}) {
         EXPECT_EQ(std::string::npos, run.out.find(verdict)) << verdict << "\n" << run.out;
      }
   }

   // The automatic diagnosis passes over the most distressed VM while it
   // powers on, and diagnoses the next one.
   QorTest::Cluster poweringOn = SaturatedCluster();
   poweringOn.Vm(20)->SetVmState(QOR_VM_POWERING_ON);
   const std::string poweringOnDump = WriteDump(dir.Path() + "/poweringon", poweringOn, true);
   run = Examine(dir.Path(), {poweringOnDump, "-a"});
   EXPECT_EQ(0, run.status) << run.out << run.err;
   EXPECT_NE(std::string::npos, run.out.find("[Qor] DiagnoseVmAuto: VM vm-20 is in poweringOn state, not diagnosed\n"))
      << run.out;
   EXPECT_NE(std::string::npos, run.out.find("[Qor] Answer: VM vm-21 ")) << run.out;

   // A VM the dump does not hold, a dump that cannot be read.
   run = Examine(dir.Path(), {dump, "-v", "9999", "-c", "100"});
   EXPECT_EQ(255, run.status);
   EXPECT_NE(std::string::npos, run.out.find("VM id 9999 not found")) << run.out;
   run = Examine(dir.Path(), {dir.Path() + "/none.dump"});
   EXPECT_EQ(255, run.status);
}

// The figures that choose a fair search's configuration take the other
// VMs, not the spare VMs that the engine sizes for failover: after each
// table, the largest distress and the variance of the others' distress
// are those of the table's VMs but the target and the spare VMs.
TEST(QorExamineProgram, FairScoresLeaveTheSpareVmsOut)
{
   QorTest::TempDir dir;
   const std::string busy = WriteDump(dir.Path(), BusyPoolsCluster(), true);
   ASSERT_FALSE(busy.empty());
   const ProgramRun run = Examine(dir.Path(), {busy, "-v", "20", "-c", "2000", "-f", "--ses", "-g", "200"});
   ASSERT_EQ(0, run.status) << run.out << run.err;
   std::istringstream lines(run.out);
   std::string line;
   std::vector<float> others;
   size_t spares = 0;
   size_t checked = 0;
   const std::regex summary(R"(CPU: Target VM distress: \S+, Max distress: (\S+), Variance of distress: (\S+))");
   while (std::getline(lines, line)) {
      std::smatch m;
      if (line.find("\tCpuSz\t") != std::string::npos) {
         others.clear();
         spares = 0;
      } else if (std::regex_search(line, m, summary)) {
         ASSERT_EQ(2u, spares) << run.out;
         float max = 0.0f;
         float sum = 0.0f;
         for (const float d : others) {
            max = std::max(max, d);
            sum += std::max(d, 0.0f);
         }
         const float mean = sum / static_cast<float>(others.size());
         float squares = 0.0f;
         for (const float d : others) {
            squares += (d - mean) * (d - mean);
         }
         const float variance = squares / static_cast<float>(others.size() - 1);
         EXPECT_NEAR(max, std::stof(m[1]), 0.011) << line;
         EXPECT_NEAR(variance, std::stof(m[2]), 0.02 + variance * 0.001) << line;
         ++checked;
      } else if (line.rfind("[Qor] \t", 0) == 0) {
         // "[Qor] \tSz\tR\tL\tS\tSP\tD\tU\tDEnt\tDist\tId\tHost"
         std::vector<std::string> fields;
         std::istringstream row(line.substr(7));
         for (std::string f; std::getline(row, f, '\t');) {
            fields.push_back(f);
         }
         ASSERT_EQ(11u, fields.size()) << line;
         const unsigned long id = std::stoul(fields[9]);
         if (id >= 2147483648UL) {
            ++spares;
         } else if (id != 20) {
            others.push_back(std::stof(fields[8]));
         }
      }
   }
   EXPECT_GE(checked, 1u) << run.out;
}

// A refused search names a value of an option that then runs: the
// adaptive search's promising configurations are made fewer by a smaller
// -e where their distress parts them, else by a coarser -g whose coarse
// pass keeps few enough.
TEST(QorExamineProgram, RefusalsNameAValueThatRuns)
{
   QorTest::TempDir dir;
   const std::string busy = WriteDump(dir.Path(), BusyPoolsCluster(), true);
   ASSERT_FALSE(busy.empty());
   const struct {
      std::vector<std::string> args;
      const char* named; // the option the refusal names
   } cases[] = {
      {{"-g", "125", "-r", "2", "-e", "100"}, "-g"},
      {{"-g", "164", "-r", "2", "-e", "30"}, "-e"},
      {{"-g", "125", "-r", "3", "-e", "30"}, "-g"},
   };
   for (const auto& c : cases) {
      std::vector<std::string> args = {busy, "-v", "20", "-c", "2000", "-f", "--adapt"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      std::string line;
      for (size_t i = 1; i < args.size(); ++i) {
         line += args[i] + " ";
      }
      ProgramRun run = Examine(dir.Path(), args);
      ASSERT_EQ(255, run.status) << line << run.out << run.err;
      const std::regex named(R"(search not run \(use (-r 2 and )?(-[egr]) ([^\s)]+))");
      std::smatch m;
      ASSERT_TRUE(std::regex_search(run.err, m, named)) << line << run.err;
      EXPECT_EQ(c.named, m[2].str()) << run.err;
      if (m[1].matched) {
         *(std::find(args.begin(), args.end(), "-r") + 1) = "2";
      }
      *(std::find(args.begin(), args.end(), m[2].str()) + 1) = m[3].str();
      run = Examine(dir.Path(), args);
      EXPECT_EQ(0, run.status) << line << "then " << m[2] << " " << m[3] << "\n" << run.err;
      EXPECT_NE(std::string::npos, run.out.find("[Qor] Answer: VM vm-20 ")) << run.out;
   }
}

// Every refusal of a fair search names settings at which every pass of it
// runs, or a search that runs alone: made as named, the search runs to
// its answer in one step. VM 20 may not grow (-d s), so that it lacks
// what is asked and the searches run. The refused run prints only its
// refusal: in the pool tree, VM 20's checks raise pool 12's limit before
// the search would start, and no change line tells it (those refusals
// are not run again: the settings they name walk close to the limit).
QorTest::Cluster PoolTreeCluster();

TEST(QorExamineProgram, EveryRefusalIsOneStepFromAnAnswer)
{
   QorTest::TempDir dir;
   const std::string small = WriteDump(dir.Path());
   ASSERT_FALSE(small.empty());
   const std::string poolTree = WriteDump(dir.Path() + "/tree", PoolTreeCluster(), true);
   ASSERT_FALSE(poolTree.empty());
   std::string dump = small;
   const std::vector<std::vector<std::string>> cases = {
      {"tree", "--ses", "-g", "10"},
      {"tree", "--sens", "-g", "200", "-r", "5", "-t", "100"},
      // The shares pass at too fine a step, then too many shares
      // configurations in each reservation configuration.
      {"--sens", "-g", "10", "-r", "2", "-t", "1000"},
      // ... and too many reservation values besides.
      {"--sens", "-g", "10", "-r", "4", "-t", "1000"},
      {"--res", "--ses", "-g", "10", "-r", "3"},
      // A step that leaves a pool without a split.
      {"--ses", "-g", "500"},
      {"--sens", "-g", "1000", "-r", "2", "-t", "10"},
      {"--res", "-r", "1000000"},
      // The adaptive search's coarse pass at too fine a step: a step named
      // must let the fine search after it run too, with every coarse
      // configuration promising at -e 100; none does, and the shares
      // search alone is named.
      {"--adapt", "-g", "10", "-r", "4"},
      // Its coarse pass runs and keeps too many: neither -e nor -g gives
      // few enough, and the sensitivity search is named as it runs.
      {"--adapt", "-g", "100", "-r", "20"},
   };
   const std::regex use(R"(search not run \((.*)\))");
   const std::regex setting(R"(-([grte]) (\d+(\.\d+)?))");
   for (std::vector<std::string> c : cases) {
      dump = small;
      const bool again = c.front() != "tree";
      if (!again) {
         dump = poolTree;
         c.erase(c.begin());
      }
      // The adaptive search's refusals run its coarse passes, hundreds of
      // thousands of configurations: minutes each in the sanitizer tree,
      // with every shortcut recomputed, so they are left to the default
      // tree.
      if (QOR_CHECKING_BUILD && std::find(c.begin(), c.end(), "--adapt") != c.end()) {
         continue;
      }
      std::vector<std::string> args = {dump, "-v", "20", "-c", "5000", "-d", "s", "-e", "100", "-f"};
      args.insert(args.end(), c.begin(), c.end());
      std::string line;
      for (size_t i = 1; i < args.size(); ++i) {
         line += args[i] + " ";
      }
      ProgramRun run = Examine(dir.Path(), args);
      ASSERT_EQ(255, run.status) << line << run.out << run.err;
      EXPECT_EQ(std::string::npos, run.out.find("[Qor] Increase ")) << line << run.out;
      EXPECT_EQ(std::string::npos, run.out.find("[Qor] Decrease ")) << line << run.out;
      EXPECT_EQ(std::string::npos, run.out.find("[Qor] Answer: ")) << line << run.out;
      std::smatch m;
      ASSERT_TRUE(std::regex_search(run.err, m, use)) << line << run.err;
      const std::string hint = m[1];
      // The settings, or the search that runs instead: what the last "use"
      // names ("use -r 2 and -g 250", "...: use -f --ses -g 84 alone, or
      // the greedy diagnosis").
      const size_t at = hint.rfind("use ");
      ASSERT_NE(std::string::npos, at) << line << hint;
      const std::string named = hint.substr(at + 4);
      // The run with the named settings is a whole search to its answer:
      // minutes of one core each under the sanitizers with every shortcut
      // recomputed, so that tree checks the refusals and the default tree
      // runs them to their answers.
      if (!again || QOR_CHECKING_BUILD) {
         continue;
      }
      if (named.find("the greedy diagnosis") == 0) {
         continue;
      }
      std::smatch search;
      if (std::regex_search(named, search, std::regex(R"(^-f (--\w+))"))) {
         args.erase(std::remove_if(args.begin(), args.end(),
                                   [](const std::string& a) {
                                      return a == "--ses" || a == "--res" || a == "--sens" || a == "--adapt";
                                   }),
                    args.end());
         args.push_back(search[1]);
      }
      for (auto it = std::sregex_iterator(named.begin(), named.end(), setting); it != std::sregex_iterator(); ++it) {
         const std::string option = "-" + (*it)[1].str();
         const auto at = std::find(args.begin(), args.end(), option);
         if (at == args.end()) {
            args.insert(args.end(), {option, (*it)[2].str()});
         } else {
            *(at + 1) = (*it)[2].str();
         }
      }
      run = Examine(dir.Path(), args);
      EXPECT_EQ(0, run.status) << line << "then " << hint << "\n" << run.err;
      EXPECT_NE(std::string::npos, run.out.find("[Qor] Answer: VM vm-20 ")) << line << "then " << hint;
   }
}

// ---------------------------------------------------------------- answers

// Two hosts; root 10 > pool 11 (expandable) > pool 12, which does not draw
// on its parent and is capped at 3000 MHz and 6144 MB, with VMs 20 (the
// one to grow), 21 and 22; VM 23, the largest reservation, under pool 11,
// VM 24 under the root. The engine's call is dumped with the two spare VMs
// that the default rule adds, each reserving what VM 23 does.
QorTest::Cluster PoolTreeCluster()
{
   using QorTest::Cpu;
   using QorTest::Mem;
   QorTest::ClusterBuilder b;
   b.Host(1, 16000, 32768).Host(2, 16000, 32768);
   b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
   b.Pool(11, 10, Cpu().Reserve(6000).Expandable(), Mem().Reserve(8192).Expandable());
   b.Pool(12, 11, Cpu().Reserve(1000).Limit(3000), Mem().Reserve(2048).Limit(6144));
   b.Vm(20, 12, 1, Cpu(), Mem(), 2, 4096).Demand(20, 1500, 2048);
   b.Vm(21, 12, 1, Cpu().Reserve(500), Mem().Reserve(1024), 2, 4096).Demand(21, 1500, 2048);
   b.Vm(22, 12, 2, Cpu(), Mem(), 2, 4096).Demand(22, 1500, 2048);
   b.Vm(23, 11, 2, Cpu().Reserve(3000), Mem().Reserve(4096), 2, 8192).Demand(23, 2000, 4096);
   b.Vm(24, 10, 2, Cpu(), Mem(), 4, 8192).Demand(24, 6000, 6000);
   QorTest::Cluster cluster = b.Build();
   cluster.MeasureAtFullCapacity();
   return cluster;
}

// One host; root 10 > pool 11 > pool 12 > VM 20, neither pool expandable,
// and VM 21, which would take most of the host, beside pool 11; the spare
// VMs reserve after VM 21.
QorTest::Cluster NestedPoolsCluster()
{
   using QorTest::Cpu;
   using QorTest::Mem;
   QorTest::ClusterBuilder b;
   b.Host(1, 16000, 32768);
   b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
   b.Pool(11, 10, Cpu().Reserve(4000), Mem().Reserve(8192));
   b.Pool(12, 11, Cpu().Reserve(3000), Mem().Reserve(6144));
   b.Vm(20, 12, 1, Cpu().Reserve(1000), Mem().Reserve(2048), 4, 16384).Demand(20, 2000, 4096);
   b.Vm(21, 10, 1, Cpu().Reserve(2000), Mem().Reserve(4096), 8, 28672).Demand(21, 14000, 28000);
   QorTest::Cluster cluster = b.Build();
   cluster.MeasureAtFullCapacity();
   return cluster;
}

// A pool two levels down that holds a raise of its VM's reservation, in an
// expandable pool: the raise reaches no pool above it, but the spare VMs,
// sized after the largest reservation per vCPU times the most vCPUs (vm-21's
// 8), outgrow the 16000 MHz host. vm-22 shares the pool, so without shares
// changes only a reservation gives vm-20 more.
QorTest::Cluster RoomyDeepPoolCluster()
{
   using QorTest::Cpu;
   using QorTest::Mem;
   QorTest::ClusterBuilder b;
   b.Host(1, 16000, 32768);
   b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
   b.Pool(11, 10, Cpu().Expandable(), Mem().Expandable());
   b.Pool(12, 11, Cpu().Reserve(10000), Mem().Reserve(8192));
   b.Vm(20, 12, 1, Cpu().Reserve(1000), Mem().Reserve(2048), 4, 16384).Demand(20, 2000, 4096);
   b.Vm(22, 12, 1, Cpu(), Mem(), 4, 16384).Demand(22, 8000, 4096);
   b.Vm(21, 10, 1, Cpu(), Mem(), 8, 8192).Demand(21, 2000, 4096);
   QorTest::Cluster cluster = b.Build();
   cluster.MeasureAtFullCapacity();
   return cluster;
}

// Two hosts and no limit anywhere: root 10 > pool 11 > pool 12 with VMs 20
// (the one to grow) and 21; VM 22 under pool 11, VM 23, the largest,
// under the root. The reservations are small beside the demand, which is
// more than the cluster holds.
QorTest::Cluster NoLimitsCluster()
{
   using QorTest::Cpu;
   using QorTest::Mem;
   QorTest::ClusterBuilder b;
   b.Host(1, 16000, 32768).Host(2, 16000, 32768);
   b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
   b.Pool(11, 10, Cpu().Reserve(4000).Expandable(), Mem().Reserve(4096).Expandable());
   b.Pool(12, 11, Cpu().Reserve(2000), Mem().Reserve(2048));
   b.Vm(20, 12, 1, Cpu().Reserve(1000), Mem().Reserve(1024), 4, 8192).Demand(20, 8000, 6144);
   b.Vm(21, 12, 1, Cpu(), Mem(), 4, 4096).Demand(21, 8000, 3072);
   b.Vm(22, 11, 2, Cpu().Reserve(1000), Mem().Reserve(1024), 4, 8192).Demand(22, 8000, 6144);
   b.Vm(23, 10, 2, Cpu(), Mem(), 8, 16384).Demand(23, 16000, 12288);
   QorTest::Cluster cluster = b.Build();
   cluster.MeasureAtFullCapacity();
   return cluster;
}

// Two hosts of 16000 MHz; VM 21 reserves 1800 MHz per vCPU over 4 vCPUs, so
// each spare VM reserves 7200 MHz; VM 20, of 2 vCPUs, grown to 8 makes them
// reserve 14400 each, more than the cluster holds with VM 21's 7200.
QorTest::Cluster GrowingSparesCluster()
{
   using QorTest::Cpu;
   using QorTest::Mem;
   QorTest::ClusterBuilder b;
   b.Host(1, 16000, 32768).Host(2, 16000, 32768);
   b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
   b.Vm(20, 10, 1, Cpu(), Mem(), 2, 4096).Demand(20, 4000, 2048);
   b.Vm(21, 10, 2, Cpu().Reserve(7200), Mem(), 4, 4096).Demand(21, 8000, 2048);
   QorTest::Cluster cluster = b.Build();
   cluster.MeasureAtFullCapacity();
   return cluster;
}

// Two hosts of 10000 MHz and 16384 MB, each with two busy VMs of 4 vCPUs;
// VM 21 on host 2 reserves 1000 MHz and 4096 MB. A raise of VM 20's
// reservation grows both spare VMs with it: the cluster's sum holds them,
// but beside VM 20 host 1 holds neither.
QorTest::Cluster TightHostsCluster(uint32_t hostMB = 16384)
{
   using QorTest::Cpu;
   using QorTest::Mem;
   QorTest::ClusterBuilder b;
   b.Host(1, 10000, hostMB).Host(2, 10000, hostMB);
   b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
   b.Vm(20, 10, 1, Cpu(), Mem(), 4, 12288).Demand(20, 4000, 4096);
   b.Vm(22, 10, 1, Cpu(), Mem(), 4, 12288).Demand(22, 8000, 12000);
   b.Vm(21, 10, 2, Cpu().Reserve(1000), Mem().Reserve(4096), 4, 8192).Demand(21, 8000, 8000);
   b.Vm(23, 10, 2, Cpu(), Mem(), 4, 12288).Demand(23, 8000, 12000);
   QorTest::Cluster cluster = b.Build();
   cluster.MeasureAtFullCapacity();
   return cluster;
}

// The same with hosts of 20480 MB, and VM 20's memory overhead as a host
// reports it: a limit of 95 MB while it reserves 75 MB, so that a memory
// reservation gives it less than the limit counts.
QorTest::Cluster OverheadCluster()
{
   QorTest::Cluster cluster = TightHostsCluster(20480);
   QorVm& vm = *cluster.Vm(20);
   vm._curAlloc._resAlloc[QOR_RESOURCE_MEM]._overheadLimit = 95;
   vm._ovhdRsvdMB = 75;
   return cluster;
}

// One host; pool 11 under the root, not expandable, reserves nothing while
// its VMs reserve 3072 MB: the engine raises its reservation at every call.
QorTest::Cluster RepairedPoolCluster()
{
   using QorTest::Cpu;
   using QorTest::Mem;
   QorTest::ClusterBuilder b;
   b.Host(1, 16000, 32768);
   b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
   b.Pool(11, 10, Cpu(), Mem());
   b.Vm(20, 11, 1, Cpu(), Mem().Reserve(2048), 4, 8192).Demand(20, 2000, 8000);
   b.Vm(21, 11, 1, Cpu(), Mem().Reserve(1024), 4, 8192).Demand(21, 8000, 8000);
   b.Vm(22, 10, 1, Cpu(), Mem(), 4, 16384).Demand(22, 8000, 16000);
   QorTest::Cluster cluster = b.Build();
   cluster.MeasureAtFullCapacity();
   return cluster;
}

// One host; VM 20 is capped by a limit of 1000 MHz.
QorTest::Cluster LimitedVmCluster()
{
   using QorTest::Cpu;
   using QorTest::Mem;
   QorTest::ClusterBuilder b;
   b.Host(1, 16000, 32768);
   b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
   b.Vm(20, 10, 1, Cpu().Limit(1000), Mem(), 2, 4096).Demand(20, 3000, 2048);
   b.Vm(21, 10, 1, Cpu().Reserve(1000), Mem(), 2, 4096).Demand(21, 3000, 2048);
   QorTest::Cluster cluster = b.Build();
   cluster.MeasureAtFullCapacity();
   return cluster;
}

// Two hosts of 16000 MHz, every VM of 8 vCPUs; VM 20, with 500 shares,
// shares expandable pool 11 with VM 21; VMs 22 to 24 under the root; all
// but VM 20 demand their whole size. A reservation for VM 20 needs capacity,
// shares need none.
QorTest::Cluster SaturatedCluster()
{
   using QorTest::Cpu;
   using QorTest::Mem;
   QorTest::ClusterBuilder b;
   b.Host(1, 16000, 32768).Host(2, 16000, 32768);
   b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
   b.Pool(11, 10, Cpu().Expandable(), Mem().Expandable());
   b.Vm(20, 11, 1, Cpu().Shares(500), Mem().Shares(500), 8, 16384).Demand(20, 2000, 4096);
   b.Vm(21, 11, 1, Cpu(), Mem(), 8, 16384).Demand(21, 16000, 16000);
   b.Vm(22, 10, 1, Cpu(), Mem(), 8, 16384).Demand(22, 16000, 16000);
   b.Vm(23, 10, 2, Cpu(), Mem(), 8, 16384).Demand(23, 16000, 16000);
   b.Vm(24, 10, 2, Cpu(), Mem(), 8, 16384).Demand(24, 16000, 16000);
   QorTest::Cluster cluster = b.Build();
   cluster.MeasureAtFullCapacity();
   return cluster;
}

// Pool 11, not expandable, capped at 8000 MHz and 12288 MB, reserves 4000
// MHz and 4096 MB, most of it for VMs 21 and 22; VM 20 beside them, VM 23
// under the root. The greedy's first steps (the pool's limit, VM 20's
// shares) fall short of what the pool's and VM 20's reservations, or more
// shares, give.
QorTest::Cluster LimitedPoolCluster()
{
   using QorTest::Cpu;
   using QorTest::Mem;
   QorTest::ClusterBuilder b;
   b.Host(1, 16000, 32768).Host(2, 16000, 32768);
   b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
   b.Pool(11, 10, Cpu().Limit(8000).Reserve(4000), Mem().Limit(12288).Reserve(4096));
   b.Vm(20, 11, 1, Cpu(), Mem(), 8, 16384).Demand(20, 2000, 4096);
   b.Vm(21, 11, 1, Cpu().Reserve(3000), Mem().Reserve(3072), 8, 16384).Demand(21, 8000, 8000);
   b.Vm(22, 11, 2, Cpu().Reserve(1000), Mem().Reserve(1024), 8, 16384).Demand(22, 8000, 8000);
   b.Vm(23, 10, 2, Cpu(), Mem(), 8, 16384).Demand(23, 16000, 16000);
   QorTest::Cluster cluster = b.Build();
   cluster.MeasureAtFullCapacity();
   return cluster;
}

// Host 1 has cores of 3000 MHz, host 2 of 2500 MHz; VM 20, of 2 vCPUs, runs
// on host 2. Its memory limit is at its size, as the model keeps a limit
// that resources.txt leaves unlimited.
QorTest::Cluster HostSpeedCluster()
{
   using QorTest::Cpu;
   using QorTest::Mem;
   QorTest::ClusterBuilder b;
   b.Host(1, 24000, 32768).Host(2, 20000, 32768);
   b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
   b.Vm(20, 10, 2, Cpu(), Mem(), 2, 4096).Demand(20, 4000, 2048);
   b.Vm(21, 10, 1, Cpu(), Mem(), 2, 4096).Demand(21, 2000, 2048);
   QorTest::Cluster cluster = b.Build();
   cluster.Host(1)->_cpuMhz = 3000;
   cluster.Host(2)->_cpuMhz = 2500;
   cluster.Vm(20)->SetMemMB(4096);
   cluster.MeasureAtFullCapacity();
   return cluster;
}

// Pool 11, not expandable, capped at 3000 MHz, while VMs 21 and 22 in it
// reserve 4000: the engine raises its limit at every call. VM 20 beside
// them reserves nothing and so gets nothing of the pool.
QorTest::Cluster OverLimitPoolCluster()
{
   using QorTest::Cpu;
   using QorTest::Mem;
   QorTest::ClusterBuilder b;
   b.Host(1, 16000, 32768).Host(2, 16000, 32768);
   b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
   b.Pool(11, 10, Cpu().Limit(3000).Reserve(4000), Mem());
   b.Vm(20, 11, 1, Cpu(), Mem(), 4, 4096).Demand(20, 2000, 2048);
   b.Vm(21, 11, 1, Cpu().Reserve(2000), Mem(), 4, 4096).Demand(21, 4000, 2048);
   b.Vm(22, 11, 2, Cpu().Reserve(2000), Mem(), 4, 4096).Demand(22, 4000, 2048);
   b.Vm(23, 10, 2, Cpu(), Mem(), 8, 8192).Demand(23, 8000, 4096);
   QorTest::Cluster cluster = b.Build();
   cluster.MeasureAtFullCapacity();
   return cluster;
}

// Pool 11, not expandable, reserves 1000 MHz while pool 12 below it, not
// expandable either, reserves 3000: the engine scales pool 12's
// reservations down at every call. VM 20 in pool 11 reserves nothing.
QorTest::Cluster ShortPoolCluster()
{
   using QorTest::Cpu;
   using QorTest::Mem;
   QorTest::ClusterBuilder b;
   b.Host(1, 16000, 32768).Host(2, 16000, 32768);
   b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
   b.Pool(11, 10, Cpu().Reserve(1000), Mem());
   b.Pool(12, 11, Cpu().Reserve(3000), Mem());
   b.Vm(21, 12, 1, Cpu().Reserve(500), Mem(), 2, 4096).Demand(21, 4000, 2048);
   b.Vm(20, 11, 1, Cpu(), Mem(), 4, 4096).Demand(20, 8000, 2048);
   b.Vm(22, 10, 2, Cpu(), Mem(), 8, 4096).Demand(22, 16000, 2048);
   b.Vm(23, 10, 1, Cpu(), Mem(), 8, 4096).Demand(23, 16000, 2048);
   QorTest::Cluster cluster = b.Build();
   cluster.MeasureAtFullCapacity();
   return cluster;
}

// The same with VM 20 capped at 2000 MHz: the VM's own check raises its
// limit, and the engine's scaling of pool 12 at every call is no change
// of the answer's.
QorTest::Cluster ShortPoolLimitedVmCluster()
{
   QorTest::Cluster cluster = ShortPoolCluster();
   cluster.Vm(20)->_qorAlloc._resAlloc[QOR_RESOURCE_CPU]._limit = 2000;
   return cluster;
}

// The overhead cluster (above) with VM 20 in pool 12, which draws on pool
// 11, which does not draw on the root and reserves the 95 MB its host
// counts for VM 20's overhead, while the VM reserves 75 MB of it.
QorTest::Cluster OverheadInPoolCluster()
{
   using QorTest::Cpu;
   using QorTest::Mem;
   QorTest::ClusterBuilder b;
   b.Host(1, 10000, 20480).Host(2, 10000, 20480);
   b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
   b.Pool(11, 10, Cpu(), Mem().Reserve(95));
   b.Pool(12, 11, Cpu().Expandable(), Mem().Expandable());
   b.Vm(20, 12, 1, Cpu(), Mem(), 4, 12288).Demand(20, 4000, 4096);
   b.Vm(22, 12, 1, Cpu(), Mem(), 4, 12288).Demand(22, 8000, 12000);
   b.Vm(21, 10, 2, Cpu().Reserve(1000), Mem().Reserve(4096), 4, 8192).Demand(21, 8000, 8000);
   b.Vm(23, 12, 2, Cpu(), Mem(), 4, 12288).Demand(23, 8000, 12000);
   QorTest::Cluster cluster = b.Build();
   cluster.MeasureAtFullCapacity();
   QorVm& vm = *cluster.Vm(20);
   vm._curAlloc._resAlloc[QOR_RESOURCE_MEM]._overheadLimit = 95;
   vm._ovhdRsvdMB = 75;
   return cluster;
}

// Host 1 holds less than VMs 21 and 22 reserve on it, and host 2 has no
// room for either: the engine tries to move each at every call and
// cannot. VM 20 beside VM 23 on host 2 reserves nothing.
QorTest::Cluster AdmissionCluster()
{
   using QorTest::Cpu;
   using QorTest::Mem;
   QorTest::ClusterBuilder b;
   b.Host(1, 8000, 32768).Host(2, 6000, 32768);
   b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
   b.Vm(21, 10, 1, Cpu().Reserve(5000), Mem(), 4, 4096).Demand(21, 5000, 2048);
   b.Vm(22, 10, 1, Cpu().Reserve(4000), Mem(), 4, 4096).Demand(22, 4000, 2048);
   b.Vm(23, 10, 2, Cpu().Reserve(3000), Mem(), 4, 4096).Demand(23, 3000, 2048);
   b.Vm(20, 10, 2, Cpu(), Mem(), 2, 4096).Demand(20, 4000, 2048);
   QorTest::Cluster cluster = b.Build();
   cluster.MeasureAtFullCapacity();
   return cluster;
}

// Host 1 runs VMs 20 and 21, each reserving 6000 MB, VM 21 5000 MHz of its
// 8000; host 2's memory is all but taken by VM 23's reservation. A CPU
// reservation for VM 20 past what host 1 holds beside VM 21 makes the
// engine move one of them, and host 2 lacks the memory for either.
QorTest::Cluster MemoryAdmissionCluster()
{
   using QorTest::Cpu;
   using QorTest::Mem;
   QorTest::ClusterBuilder b;
   b.Host(1, 8000, 32768).Host(2, 16000, 32768);
   b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
   b.Vm(21, 10, 1, Cpu().Reserve(5000), Mem().Reserve(6000), 4, 8192).Demand(21, 5000, 2048);
   b.Vm(20, 10, 1, Cpu(), Mem().Reserve(6000), 2, 8192).Demand(20, 4000, 2048);
   b.Vm(23, 10, 2, Cpu(), Mem().Reserve(28000), 4, 29000).Demand(23, 3000, 2048);
   b.Vm(22, 10, 2, Cpu(), Mem(), 8, 1024).Demand(22, 16000, 512);
   b.Vm(24, 10, 1, Cpu(), Mem(), 4, 1024).Demand(24, 8000, 512);
   QorTest::Cluster cluster = b.Build();
   cluster.MeasureAtFullCapacity();
   return cluster;
}

// One change line of an answer, read back.
struct Change {
   std::string verb, kind, name, rsc, setting;
   int64_t delta;
   std::string to;
};

std::vector<Change> ChangesOf(const std::string& out)
{
   static const std::regex line(
      R"(\[Qor\] (Increase|Decrease) (?:(VM|pool|host) (\S+)|cluster) (cpu|mem) (size|limit|shares|reservation|capacity) )"
      R"(by (\d+)[^,\n]*, from (\S+) to (\S+)\n)");
   std::vector<Change> changes;
   for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it) {
      const std::smatch& m = *it;
      changes.push_back({m[1], m[2].matched ? m[2].str() : "cluster", m[3], m[4], m[5], std::stoll(m[6]), m[8]});
   }
   return changes;
}

// The answer's promise for a resource: "Answer: VM vm-20 is entitled to
// 4081 MHz of cpu (4000 asked) ...", -1 when there is none.
int Promised(const std::string& out, const std::string& rsc)
{
   const std::regex line(R"(\[Qor\] Answer: VM \S+ (?:is entitled to|reaches only) (\d+) \S+ of )" + rsc + " ");
   std::smatch m;
   return std::regex_search(out, m, line) ? std::stoi(m[1]) : -1;
}

// The dump rebuilt, the printed changes made to it as a user would make
// them, and the engine's next call prepared as the simulator prepares it:
// the spare VMs sized again after the VMs, the configuration checked. Then
// the VM's entitlement, demanding what was asked, as the engine computes it.
struct Applied {
   int entitlement[QOR_RESOURCE_HOST_NUM] = {-1, -1};
   int staticEntitlement[QOR_RESOURCE_HOST_NUM] = {-1, -1};
   std::string log; // the check's warnings and errors
   size_t spares = 0;
   std::map<std::string, int> reservations; // "cpu vm-20": after the check
};

Applied Apply(const std::string& dump, const std::vector<Change>& changes, QorId vmId, const int asked[2])
{
   Applied result;
   int64_t pos = -1;
   Brakvel::Ref<QorModule> module;
   Brakvel::Ref<QorDomainConfig> config;
   Brakvel::Ref<QorDomainStats> stats;
   Brakvel::Ref<QorSpi> spi;
   QorModule::ReconstructDomain(dump, pos, module, config, stats, spi);
   auto* rebalance = dynamic_cast<QorRebalanceModule*>(module.GetPtr());
   if (pos < 0 || rebalance == nullptr) {
      ADD_FAILURE() << "dump not read";
      return result;
   }
   auto nodeNamed = [&](const std::string& kind, const std::string& name) -> QorNode* {
      if (kind == "VM") {
         for (const auto& vm : config->_vms) {
            if (vm->GetName() == name) {
               return vm.GetPtr();
            }
         }
      } else {
         for (const auto& pool : config->_groups) {
            if (pool->GetName() == name) {
               return pool.GetPtr();
            }
         }
      }
      ADD_FAILURE() << kind << " " << name << " is not in the dump";
      return nullptr;
   };
   const Brakvel::Ref<QorVm> target = config->FindVmWithId(vmId);
   for (const Change& c : changes) {
      const QorResource rsc = c.rsc == "cpu" ? QOR_RESOURCE_CPU : QOR_RESOURCE_MEM;
      if (c.kind == "cluster" || c.kind == "host") {
         // More capacity on the host named, or for the cluster on any host:
         // the VM's. The host then reports that much more it can reserve.
         Brakvel::Ref<QorHost> host = config->FindHostWithId(target->_runningOn);
         for (const auto& h : config->_hosts) {
            if (c.kind == "host" && h->GetName() == c.name) {
               host = h;
            }
         }
         host->_capacity._total[rsc] += static_cast<uint32_t>(c.delta);
         host->_rawCap[rsc] += static_cast<int>(c.delta);
         host->_uncapRawCap[rsc] += static_cast<int>(c.delta);
         if (rsc == QOR_RESOURCE_CPU) {
            // Made in simhosts.txt: the MHz per CPU, which the host's vCPUs
            // run at, raised to the new capacity over the CPUs.
            const int cpus = host->_numCpuCores;
            host->_cpuMhz = std::max<int>(host->_cpuMhz,
                                          static_cast<int>((host->_capacity._total[rsc] + cpus - 1) / cpus));
         }
         QorHostStats& hostStats = *stats->_hostStats.at(host->GetId());
         const int stat = rsc == QOR_RESOURCE_CPU ? QOR_HOST_CPU_RESV : QOR_HOST_MEM_RESV;
         hostStats.UpdateLatestStat(stat, hostStats.GetLatestStat(stat) + static_cast<float>(c.delta), false);
         continue;
      }
      QorNode* node = nodeNamed(c.kind, c.name);
      if (node == nullptr) {
         continue;
      }
      QorResourceAllocInfo& alloc = node->_qorAlloc._resAlloc[rsc];
      if (c.setting == "size") {
         auto* vm = static_cast<QorVm*>(node);
         if (rsc == QOR_RESOURCE_CPU) {
            vm->_numVcpus = std::stoi(c.to);
         } else {
            // A memory limit at the VM's size may be written in
            // resources.txt: it stays where it is unless a change moves it.
            vm->SetMemMB(std::stoi(c.to));
         }
      } else if (c.setting == "limit") {
         if (c.to == "unlimited") {
            alloc._limit.reset();
         } else {
            alloc._limit = std::stoi(c.to);
         }
      } else if (c.setting == "shares") {
         alloc._sharesLevel = Kox::SharesInfo::custom;
         alloc._shares = std::stoi(c.to);
      } else {
         alloc._reservation = std::stoi(c.to);
         if (rsc == QOR_RESOURCE_MEM && c.kind == "VM" && static_cast<QorVm*>(node)->_ovhdRsvdMB > 0) {
            // Reserved, the VM's host counts the overhead it reserves.
            auto* vm = static_cast<QorVm*>(node);
            vm->_curAlloc._resAlloc[QOR_RESOURCE_MEM]._overheadLimit = vm->_ovhdRsvdMB;
         }
      }
   }
   // resources.txt refuses a record whose limit is below its reservation.
   for (const Change& c : changes) {
      if (c.kind == "VM" || c.kind == "pool") {
         if (const QorNode* node = nodeNamed(c.kind, c.name)) {
            const QorResourceAllocInfo& alloc = node->_qorAlloc._resAlloc[c.rsc == "cpu" ? QOR_RESOURCE_CPU
                                                                                        : QOR_RESOURCE_MEM];
            if (alloc._limit && *alloc._limit >= 0 && *alloc._limit < alloc.GetReservationOr0()) {
               result.log += c.kind + " " + c.name + " " + c.rsc + " limit below its reservation\n";
            }
         }
      }
   }

   config->ClearSpareVms();
   QorRecList recs;
   QorFaults faults;
   HaCapacity capacity;
   rebalance->AddDefaultUCRule(config.GetPtr(), capacity._spareVms);
   SpareVmManager spares(capacity, config.GetPtr(), rebalance, recs, faults);
   {
      QorTest::LogCapture log;
      EXPECT_EQ(QOR_OK, rebalance->CheckDomain(config.GetPtr(), stats.GetPtr(), faults, true, true, true));
      // The pass's calls: the resource settings, then the placement of the
      // spare VMs with the balancing; their reservation faults count.
      EXPECT_EQ(QOR_OK, rebalance->GetOptions()->SetOption("DumpSpace", "0"));
      QorRecList passRecs;
      QorFaults settingsFaults;
      QorFaults passFaults;
      const size_t checkLines = log.Lines().size();
      rebalance->ProposeResActions(true, config.GetPtr(), stats.GetPtr(), passRecs, settingsFaults);
      rebalance->ProposeNonResActions(true, config.GetPtr(), stats.GetPtr(), passRecs, passFaults);
      for (const QorFaults* f : {&settingsFaults, &passFaults}) {
         for (const auto& byReason : f->_faults) {
            if (byReason.first == reservationCpu || byReason.first == reservationMem ||
                byReason.first == unreservedCapacity) {
               for (const auto& byVm : byReason.second) {
                  result.log += std::string(ReasonCodeName(byReason.first)) + " fault for VM " +
                                std::to_string(byVm.first) + "\n";
               }
            }
         }
      }
      // The check's warnings, and the calls' repairs and refusals (their
      // other warnings, such as an imbalance left, are no fault).
      const std::vector<QorTest::LogLine> lines = log.Lines();
      for (size_t i = 0; i < lines.size(); ++i) {
         const std::string& text = lines[i].text;
         if ((i < checkLines && lines[i].level <= Brakvel::Service::Logger::warning) ||
             text.find("RepairRedGroup") == 0 || text.find("CheckCapacity") == 0 ||
             text.find("ScaleChildrenReservations") == 0 || text.find("admission violated") != std::string::npos) {
            result.log += text;
         }
      }
   }
   result.spares = config->_spareVms.size();
   auto keep = [&result](const QorNode& node) {
      for (const QorResource rsc : {QOR_RESOURCE_CPU, QOR_RESOURCE_MEM}) {
         result.reservations[std::string(QorResourceStr(rsc)) + " " + node.GetName()] =
            node._qorAlloc._resAlloc[rsc].GetReservationOr0();
      }
   };
   for (const auto& vm : config->_vms) {
      keep(*vm);
   }
   for (const auto& pool : config->_groups) {
      keep(*pool);
   }
   Brakvel::Ref<QorRebalanceAlgorithm> algo = rebalance->GetAlgorithm(config.GetPtr(), stats.GetPtr(), false, false);
   QorRebalVm* vm = algo->FindRebalVm(vmId);
   if (vm == nullptr) {
      ADD_FAILURE() << "VM " << vmId << " not in the snapshot";
      return result;
   }
   // The demand the diagnosis assumes: what was asked, where that is more.
   vm->_activeMhz = std::max(vm->_activeMhz, asked[QOR_RESOURCE_CPU]);
   if (vm->_demandMB < asked[QOR_RESOURCE_MEM]) {
      vm->_nzActiveMB = asked[QOR_RESOURCE_MEM];
      vm->_demandMB = asked[QOR_RESOURCE_MEM];
   }
   algo->EntitlementSetup(false);
   result.entitlement[QOR_RESOURCE_CPU] = vm->GetEntitledResource(QorEntitled::CPU_MHZ);
   result.entitlement[QOR_RESOURCE_MEM] = vm->GetEntitledResource(QorEntitled::MEM_MB);
   result.staticEntitlement[QOR_RESOURCE_CPU] = vm->GetEntitledResource(staticEntType[QOR_RESOURCE_CPU]);
   result.staticEntitlement[QOR_RESOURCE_MEM] = vm->GetEntitledResource(staticEntType[QOR_RESOURCE_MEM]);
   return result;
}

// The greedy answer, every change of it printed and made as printed, gives
// the VM what the answer promises, and the engine's check before its next
// call keeps every reservation: the spare VMs, sized after the largest VM,
// grow with a raised reservation, and where the cluster cannot hold them
// the answer adds the capacity that lacks (or, without capacity changes,
// raises no reservation and says what lacks).
TEST(QorExamineProgram, AnswersAppliedGiveWhatTheyPromise)
{
   QorTest::TempDir dir;
   const std::string poolTree = WriteDump(dir.Path() + "/tree", PoolTreeCluster(), true);
   const std::string nested = WriteDump(dir.Path() + "/nested", NestedPoolsCluster(), true);
   const std::string deep = WriteDump(dir.Path() + "/deep", RoomyDeepPoolCluster(), true);
   const std::string noLimits = WriteDump(dir.Path() + "/nolimits", NoLimitsCluster(), true);
   ASSERT_FALSE(noLimits.empty());
   const std::string growing = WriteDump(dir.Path() + "/growing", GrowingSparesCluster(), true);
   const std::string tight = WriteDump(dir.Path() + "/tight", TightHostsCluster(), true);
   const std::string overhead = WriteDump(dir.Path() + "/overhead", OverheadCluster(), true);
   ASSERT_FALSE(overhead.empty());
   const std::string repaired = WriteDump(dir.Path() + "/repaired", RepairedPoolCluster(), true);
   ASSERT_FALSE(repaired.empty());
   const std::string limited = WriteDump(dir.Path() + "/limited", LimitedVmCluster(), true);
   ASSERT_FALSE(limited.empty());
   const std::string overheadPool = WriteDump(dir.Path() + "/overheadpool", MeasuredOverheadPoolCluster(), true);
   ASSERT_FALSE(overheadPool.empty());
   ASSERT_FALSE(growing.empty());
   ASSERT_FALSE(tight.empty());
   ASSERT_FALSE(poolTree.empty());
   ASSERT_FALSE(nested.empty());
   ASSERT_FALSE(deep.empty());
   const std::string saturated = WriteDump(dir.Path() + "/saturated", SaturatedCluster(), true);
   const std::string limitedPool = WriteDump(dir.Path() + "/limitedpool", LimitedPoolCluster(), true);
   const std::string speed = WriteDump(dir.Path() + "/speed", HostSpeedCluster(), true);
   const std::string overLimit = WriteDump(dir.Path() + "/overlimit", OverLimitPoolCluster(), true);
   ASSERT_FALSE(overLimit.empty());
   ASSERT_FALSE(saturated.empty() || limitedPool.empty() || speed.empty());
   const std::string admission = WriteDump(dir.Path() + "/admission", AdmissionCluster(), true, 0);
   const std::string memoryAdmission = WriteDump(dir.Path() + "/memadmission", MemoryAdmissionCluster(), true, 0);
   ASSERT_FALSE(admission.empty() || memoryAdmission.empty());
   const std::string shortPool = WriteDump(dir.Path() + "/shortpool", ShortPoolCluster(), true);
   ASSERT_FALSE(shortPool.empty());
   // VM 22's size as the fair searches' checks grow it, with its own
   // shares as far as resources.txt takes them.
   const std::vector<Change> kRepairedBetter = {{"Increase", "VM", "vm-22", "mem", "size", 0, "17000"},
                                                {"Increase", "VM", "vm-22", "mem", "shares", 0, "2147319807"}};
   const std::string shortPoolLimited =
      WriteDump(dir.Path() + "/shortpoollimited", ShortPoolLimitedVmCluster(), true);
   const std::string overheadInPool = WriteDump(dir.Path() + "/overheadinpool", OverheadInPoolCluster(), true);
   ASSERT_FALSE(shortPoolLimited.empty() || overheadInPool.empty());
   const struct {
      const char* what;
      std::string dump;
      QorId vm;
      int cpu, mem; // asked; 0 for not asked
      std::vector<std::string> more;
      std::vector<std::string> outHas; // change lines and messages the answer holds
      // Allowed changes whose figure, as the engine gives it, the answer
      // must reach at least (or what was asked, where that is less).
      std::vector<Change> better = {};
      std::vector<std::string> outLacks = {};
   } cases[] = {
      // The greedy's own steps fall short, or are forbidden: the answer
      // goes on with the engine's figure, trying each allowed change,
      // until it gives what is asked or no allowed change gives more.
      {"cpu without reservations: shares", saturated, 20, 9600, 0, {"-d", "r"},
       {"Increase VM vm-20 cpu shares by ", "Answer: VM vm-20 is entitled to 9600 MHz"}},
      {"cpu without shares and reservations: capacity", saturated, 20, 9600, 0, {"-d", "hr"},
       {"Answer: VM vm-20 is entitled to 9600 MHz"}},
      {"cpu past a pool's limit", limitedPool, 20, 9000, 0, {}, {"Answer: VM vm-20 is entitled to 9000 MHz"}},
      {"cpu past a pool's limit, others' reservations kept", limitedPool, 20, 9000, 0, {"-d", "o"},
       {"Answer: VM vm-20 is entitled to 9000 MHz"}},
      {"cpu past a pool's limit without reservations", limitedPool, 20, 9000, 0, {"-d", "r"},
       {"Answer: VM vm-20 is entitled to 9000 MHz"}},
      {"cpu past a pool's limit without shares and reservations", limitedPool, 20, 9000, 0, {"-d", "hr"},
       {"Answer: VM vm-20 is entitled to 9000 MHz"}},
      {"static cpu past a pool's limit", limitedPool, 20, 9000, 0, {"-s"}, {"Answer: VM vm-20 is entitled to "}},
      // Shares as far as resources.txt takes them, not only to 1000000.
      {"cpu without limits", limitedPool, 20, 9000, 0, {"-d", "l"},
       {"Answer: VM vm-20 reaches only ", "the allowed changes give no more"},
       {{"Increase", "VM", "vm-20", "cpu", "shares", 0, "32768000"},
        {"Decrease", "VM", "vm-21", "cpu", "reservation", 0, "0"},
        {"Decrease", "VM", "vm-22", "cpu", "reservation", 0, "0"}}},
      // Capacity on its host, allowed, raises the MHz per CPU its vCPUs run
      // at: the size holds it below only where that is forbidden too.
      {"cpu under a size that may not grow", limitedPool, 20, 17000, 0, {"-d", "s"},
       {"Increase host host-1 cpu capacity by ", "Answer: VM vm-20 is entitled to 17000 MHz"}},
      {"cpu under a size that may not grow, without capacity", limitedPool, 20, 17000, 0, {"-d", "sc"},
       {"Answer: VM vm-20 reaches only ", "its size holds it below, and size changes are forbidden"},
       {{"Increase", "pool", "pool-11", "cpu", "limit", 0, "24000"},
        {"Increase", "VM", "vm-20", "cpu", "shares", 0, "1000000"}}},
      // The whole size, as the engine would give more to the VM demanding
      // what is asked.
      {"memory under a size that may not grow", limitedPool, 20, 0, 20000, {"-d", "s"},
       {"Answer: VM vm-20 reaches only 16384 MB of mem (20000 asked) with the ",
        "its size holds it below, and size changes are forbidden"}},
      {"static memory under a size that may not grow", limitedPool, 20, 0, 20000, {"-d", "s", "-s"},
       {"Answer: VM vm-20 reaches only 16384 MB of mem (20000 asked) with the "}},
      // Enough vCPUs on the VM's own host, not on the cluster's fastest.
      {"a size step on the VM's own host", speed, 20, 8000, 0, {},
       {"Increase VM vm-20 cpu size by 2 vCPUs, from 2 to 4", "Answer: VM vm-20 is entitled to 8000 MHz"}},
      // VM 21 runs on host 1, whose 3 x 3000 would do; the engine may place
      // it on host 2, whose cores give 8000 too, but at 2500 each: four.
      {"a size step counted at the slowest host that gives it", speed, 21, 8000, 0, {"-d", "c"},
       {"Increase VM vm-21 cpu size by 2 vCPUs, from 2 to 4", "Answer: VM vm-21 is entitled to 8000 MHz"}},
      {"static, a size step counted at the slowest host that gives it", speed, 21, 8000, 0, {"-s", "-d", "c"},
       {"Increase VM vm-21 cpu size by 2 vCPUs, from 2 to 4", "Answer: VM vm-21 "}},
      {"a fair search's size step counted at the slowest host that gives it", speed, 21, 8000, 0,
       {"-f", "--res", "-r", "2", "-e", "90", "-d", "c"}, {"Increase VM vm-21 cpu size by 2 vCPUs, from 2 to 4"}},
      // Raised on its own host alone, the MHz per CPU holds only while the
      // VM stays there: every host it may run on gets the 3500 MHz per CPU
      // it needs, host 1's 3000 too, wherever the engine then places it.
      {"the VM's own host under a size that may not grow", speed, 20, 7000, 0, {"-d", "s"},
       {"Increase host host-1 cpu capacity by 4000 MHz, from 24000 to 28000",
        "Increase host host-2 cpu capacity by 8000 MHz, from 20000 to 28000",
        "Answer: VM vm-20 is entitled to 7000 MHz of cpu (7000 asked) with the 2 cpu changes above"}},
      {"static, the VM's own host under a size that may not grow", speed, 20, 7000, 0, {"-s", "-d", "s"},
       {"Increase host host-1 cpu capacity by 4000 MHz, from 24000 to 28000",
        "Increase host host-2 cpu capacity by 8000 MHz, from 20000 to 28000",
        "Answer: VM vm-20 is entitled to 7000 MHz"}},
      // The engine counts vCPUs at the cluster's fastest MHz per CPU (2 x
      // 3000 here) and gives 5800 as the cluster is, but they run at the
      // 2500 of host 2: its MHz per CPU goes up, host 1's 3000 is enough.
      {"a host slower than the engine counts at, under a size that may not grow", speed, 20, 5800, 0, {"-d", "s"},
       {"Increase host host-2 cpu capacity by 3200 MHz, from 20000 to 23200",
        "Answer: VM vm-20 is entitled to 5800 MHz of cpu (5800 asked) with the 1 cpu change above"},
       {}, {"host-1 cpu capacity"}},
      {"static, a host slower than the engine counts at, under a size that may not grow", speed, 20, 5800, 0,
       {"-s", "-d", "s"},
       {"Increase host host-2 cpu capacity by 3200 MHz, from 20000 to 23200", "Answer: VM vm-20 is entitled to "},
       {}, {"host-1 cpu capacity"}},
      {"the VM's own host under a size that may not grow, without capacity", speed, 20, 7000, 0, {"-d", "sc"},
       {"Answer: VM vm-20 reaches only 5000 MHz of cpu (7000 asked) without a cpu change: its size holds it "
        "below, and size changes are forbidden"}},
      // A size step gives the VM no more vCPUs than the largest host it may
      // run on has CPUs (16 each here), nor more memory than that host holds
      // for it; where only a larger size would reach, that is the reason.
      {"a size step no host holds", speed, 20, 50000, 0, {"-d", "c"},
       {"Increase VM vm-20 cpu size by 14 vCPUs, from 2 to 16", "Answer: VM vm-20 reaches only 40000 MHz of cpu",
        "its size holds it below, and no host it may run on holds more: the largest, host-1, has 16 CPUs"},
       {}, {"from 2 to 20"}},
      {"static, a size step no host holds", speed, 20, 50000, 0, {"-s", "-d", "c"},
       {"from 2 to 16", "Answer: VM vm-20 reaches only "}, {}, {"from 2 to 20"}},
      // With capacity, the host's MHz per CPU rises instead.
      {"a size step no host holds, with capacity", speed, 20, 50000, 0, {},
       {"from 2 to 16", "Increase host host-2 cpu capacity by ", "Answer: VM vm-20 is entitled to 50000 MHz"}, {},
       {"from 2 to 20"}},
      {"a memory size step no host holds", speed, 20, 0, 40000, {"-d", "c"},
       {"Answer: VM vm-20 reaches only ", "its size holds it below, and no host it may run on holds more"}, {},
       {"to 40000", "to 39"}},
      {"a fair search's size step no host holds", speed, 20, 50000, 0, {"-f", "--res", "-r", "2", "-e", "90", "-d", "c"},
       {"Increase VM vm-20 cpu size by 14 vCPUs, from 2 to 16"}, {}, {"from 2 to 20"}},
      {"a fair search's memory size step no host holds", speed, 20, 0, 40000,
       {"-f", "--ses", "-g", "500", "-e", "90", "-d", "c"},
       {"Increase VM vm-20 mem size by ", "no host it may run on holds more"}, {}, {"to 40000", "to 39"}},
      // The fair search's best configuration gives less than its 16 vCPUs
      // would: the size is no reason then.
      {"a fair search short of a size no host holds", saturated, 20, 50000, 0,
       {"-f", "--ses", "-g", "250", "-e", "99", "-d", "c"},
       {"Increase VM vm-20 cpu size by 8 vCPUs, from 8 to 16", "Answer: VM vm-20 reaches only "}, {},
       {"no host it may run on holds more"}},
      // A memory limit at the size may be the user's own: it is raised with
      // the size (the test applies it as written), and where limits may not
      // change it holds the VM below, with no reservation above it.
      {"a memory limit at the size that may not change", speed, 20, 0, 6000, {"-d", "lh"},
       {"Answer: VM vm-20 reaches only ", "its limit holds it below, and limit changes are forbidden"}, {},
       {"mem reservation", "mem size"}},
      {"a fair search past a memory limit at the size", speed, 20, 0, 6000, {"-f", "--res", "-r", "2", "-e", "90"},
       {"Increase VM vm-20 mem limit by 1904 MB, from 4096 to 6000"}},
      // The engine cannot move VMs 21 and 22 off host 1 at any call: VM 20's
      // reservation on host 2, where they would go, changes the figures of
      // those faults, not the faults. The answer is the reservation.
      {"a fault of the unchanged cluster, with other figures", admission, 20, 2000, 0, {"-s", "-d", "hc"},
       {"Increase VM vm-20 cpu reservation by 2000 MHz, from 0 to 2000\n",
        "Answer: VM vm-20 is entitled to 2000 MHz of cpu (2000 asked) with the 1 cpu change above\n"}},
      // Without reservations of its own and capacity, more shares and a
      // sibling's lower reservation give VM 22 what is asked: the lower
      // reservation changes the figures of the faults of the unchanged
      // cluster, not the faults, and the search goes on with it.
      {"a sibling's reservation beside faults of the unchanged cluster", admission, 22, 6000, 0, {"-d", "rc"},
       {"Decrease VM vm-21 cpu reservation by ",
        "Answer: VM vm-22 is entitled to 6000 MHz of cpu (6000 asked) with the 2 cpu changes above\n"}},
      // A CPU reservation that makes the engine move a VM to a host without
      // the memory for it: what that host lacks is memory, in MB.
      {"a host short of memory for a move a cpu reservation makes", memoryAdmission, 20, 4000, 0,
       {"-s", "-d", "hoc"},
       {"Answer: VM vm-20 reaches only 2111 MHz of cpu (4000 asked) without a cpu change: with VM vm-20 cpu "
        "reservation at 4000, it lacks 1262 MB of mem capacity on host host-2, and capacity changes are forbidden\n"}},
      {"memory on the host a cpu reservation moves a VM to", memoryAdmission, 20, 4000, 0, {"-s", "-d", "h"},
       {"Increase VM vm-20 cpu reservation by 4000 MHz, from 0 to 4000\n",
        "Increase host host-2 mem capacity by 1262 MB, from 32768 to 34030\n",
        "Answer: VM vm-20 is entitled to 4000 MHz of cpu (4000 asked) with the 2 cpu changes above\n"}},
      // A reservation for VM 20 in pool 11, which holds less than pool 12
      // below it reserves: pool 11 is raised to hold all its children
      // reserve, not only as far as the engine raises it, which leaves it
      // as short of pool 12 as before and the engine scaling pool 12.
      {"a pool that holds less than its children reserve", shortPool, 20, 4000, 0, {"-d", "h"},
       {"Increase VM vm-20 cpu reservation by 4000 MHz, from 0 to 4000\n",
        "Increase pool pool-11 cpu reservation by 6000 MHz, from 1000 to 7000\n",
        "Answer: VM vm-20 is entitled to 4000 MHz of cpu (4000 asked) with the 2 cpu changes above\n"}},
      // A pool beside the VM that the engine raises at every call (its VMs
      // reserve more than it): a fair answer that keeps it as the engine
      // makes it changes nothing there, and writing the engine's figure
      // is no change to make.
      // Each search's best configuration gives VM 22 16652 MB; after the
      // size its checks grow, its own shares alone give what is asked, and
      // are the answer.
      {"a fair search beside a pool the engine repairs", repaired, 22, 0, 17000, {"-f", "--ses", "-g", "250"},
       {"Best shares configuration is: [", "Increase VM vm-22 mem shares by ",
        "Answer: VM vm-22 is entitled to 17000 MB of mem (17000 asked) with the 2 mem changes above\n"},
       kRepairedBetter, {"pool pool-11 mem reservation", "spare VMs at"}},
      {"a reservations search beside a pool the engine repairs", repaired, 22, 0, 17000, {"-f", "--res", "-r", "2"},
       {"Best reservation configuration is: [",
        "Answer: VM vm-22 is entitled to 17000 MB of mem (17000 asked) with the 2 mem changes above\n"},
       kRepairedBetter, {"pool pool-11 mem reservation"}},
      {"a sensitivity search beside a pool the engine repairs", repaired, 22, 0, 17000,
       {"-f", "--sens", "-g", "250", "-r", "2", "-t", "4"},
       {"Answer: VM vm-22 is entitled to 17000 MB of mem (17000 asked) with the 2 mem changes above\n"},
       kRepairedBetter, {"pool pool-11 mem reservation"}},
      {"an adaptive search beside a pool the engine repairs", repaired, 22, 0, 17000,
       {"-f", "--adapt", "-g", "250", "-r", "2"},
       {"Answer: VM vm-22 is entitled to 17000 MB of mem (17000 asked) with the 2 mem changes above\n"},
       kRepairedBetter, {"pool pool-11 mem reservation"}},
      // The engine scales pool 12's reservation at every call (pool 11
      // holds less than it): a fair answer that needs only VM 20's limit
      // does not write the scaled figure of a pool not above the VM.
      {"a fair answer beside a pool the engine scales", shortPoolLimited, 20, 3000, 0, {"-f", "--ses", "-g", "250"},
       {"Increase VM vm-20 cpu limit by 1000 MHz, from 2000 to 3000\n",
        "Answer: VM vm-20 is entitled to 3000 MHz of cpu (3000 asked) with the 1 cpu change above\n"},
       {}, {"pool pool-12"}},
      // VM 20's reservation counts 75 MB of overhead in the VM's figures,
      // but its host goes on counting 95: pool 11 is raised to hold the
      // reservation with those 95, or the engine would find it 20 MB short
      // and drop its children's reservations at every call.
      {"a reservation in a pool that must hold the overhead its host counts", overheadInPool, 20, 0, 11500,
       {"-s", "-d", "lh"},
       {"Increase VM vm-20 mem reservation by 11425 MB, from 0 to 11425\n",
        "Increase pool pool-11 mem reservation by 11425 MB, from 95 to 11520\n",
        "Answer: VM vm-20 is entitled to 11500 MB of mem (11500 asked) with the 3 mem changes above\n"}},
      // A pool's limit that the engine raises at every call, as its
      // children reserve more: the answer raises it itself, with the VM's
      // reservation, rather than say the engine would repair.
      {"a pool limit the engine raises", overLimit, 20, 1000, 0, {},
       {"Increase pool pool-11 cpu limit by ", "Answer: VM vm-20 is entitled to 1000 MHz"}},
      {"static, a pool limit the engine raises", overLimit, 20, 1000, 0, {"-s", "-d", "h"},
       {"Increase pool pool-11 cpu limit by ", "Answer: VM vm-20 is entitled to 1000 MHz"}},
      // A memory limit at the size may be the user's own: it is raised with
      // the size (the test applies it as written).
      {"memory past a size with the limit at the size", speed, 20, 0, 6000, {},
       {"Increase VM vm-20 mem size by 1904 MB, from 4096 to 6000",
        "Increase VM vm-20 mem limit by 1904 MB, from 4096 to 6000", "Answer: VM vm-20 is entitled to "}},
      {"cpu above the pool's limit", poolTree, 20, 4000, 0, {}, {"Increase pool pool-12 cpu limit by "}},
      {"memory above the pool's limit", poolTree, 20, 0, 6000, {}, {"Increase pool pool-12 mem limit by "}},
      // Without shares changes, a reservation is what gives the VM more.
      // VM 20 alone in pool 12: the pools' reservations are all it needs.
      {"cpu reservation", nested, 20, 9000, 0, {"-d", "h"}, {"Increase pool pool-12 cpu reservation by "}},
      {"memory reservation", nested, 20, 0, 12000, {"-d", "h"}, {"Increase pool pool-12 mem reservation by "}},
      // Without capacity, the pools' reservations alone, which leave the
      // spare VMs as they are.
      {"cpu reservation without capacity", nested, 20, 9000, 0, {"-d", "hc"},
       {"Increase pool pool-11 cpu reservation by ", "Answer: VM vm-20 is entitled to 9000 MHz"}},
      {"cpu reservation held by a deeper pool", deep, 20, 9000, 0, {"-d", "h"},
       {"Increase VM vm-20 cpu reservation by ", "Increase cluster cpu capacity by "}},
      {"the same without capacity", deep, 20, 9000, 0, {"-d", "hc"}, {"lacks"}},
      {"size growth without capacity", growing, 20, 16000, 0, {"-d", "c"}, {"reaches only"}},
      {"cpu reservation no single host holds", tight, 20, 6000, 0, {"-d", "lh"}, {}},
      {"memory reservation no single host holds", tight, 20, 0, 9000, {"-d", "lh"}, {}},
      // A larger size brings more shares at the normal level: no
      // reservation, so nothing for the hosts to hold.
      {"memory without capacity, no single host", tight, 20, 0, 9000, {"-d", "lhc"},
       {"Increase VM vm-20 mem size by ", "Answer: VM vm-20 is entitled to "}},
      {"static cpu", tight, 20, 7000, 0, {"-s"}, {}},
      {"memory reservation with overhead", overhead, 20, 0, 11500, {"-d", "lh"}, {}},
      // The pool's reservation as the user set it, not as the engine
      // repairs it at every call.
      {"a pool the engine repairs", repaired, 20, 0, 12000, {"-d", "h"},
       {"Increase pool pool-11 mem reservation by ", ", from 0 to "}},
      {"size forbidden", growing, 20, 16000, 0, {"-d", "s"},
       {"Increase host host-1 cpu capacity by ", "Answer: VM vm-20 is entitled to 16000 MHz"}},
      {"size and capacity forbidden", growing, 20, 16000, 0, {"-d", "sc"},
       {"Answer: VM vm-20 reaches only 4000 MHz of cpu (16000 asked) without a cpu change: its size holds it below, "
        "and size changes are forbidden"}},
      // Both hold it, the limit lower: the limit is why.
      {"limit and size forbidden", limited, 20, 5000, 0, {"-d", "ls"},
       {"Answer: VM vm-20 reaches only 1000 MHz of cpu (5000 asked) without a cpu change: its limit holds it below, "
        "and limit changes are forbidden"}},
      {"limit forbidden", limited, 20, 3000, 0, {"-d", "l"},
       {"Answer: VM vm-20 reaches only 1000 MHz of cpu (3000 asked) without a cpu change: its limit holds it "
        "below, and limit changes are forbidden"}},
      // A fair search says "reaches only" after each allowed change alone:
      // here VM 20's limit, which its size (2 x 2000, capacity forbidden or
      // not: the fair searches add none) does not hold below 3000.
      {"a fair search under a size that may not grow", limited, 20, 5000, 0, {"-f", "--res", "-r", "2", "-d", "s"},
       {"Answer: VM vm-20 reaches only "}, {{"Increase", "VM", "vm-20", "cpu", "limit", 0, "unlimited"}}},
      {"a sensitivity search under a size that may not grow", limited, 20, 5000, 0,
       {"-f", "--sens", "-g", "250", "-r", "2", "-t", "4", "-d", "sc"}, {"Answer: VM vm-20 reaches only "},
       {{"Increase", "VM", "vm-20", "cpu", "limit", 0, "unlimited"}}},
      // No shares configuration does: VM 20's size, which the search's
      // checks grow to 5 vCPUs, gives it nothing alone, and pool 11's shares
      // alone give 8000 MHz; both together give what is asked.
      {"a shares search whose checks' size needs an allowed change", nested, 20, 9000, 0,
       {"-f", "--ses", "-g", "250", "-e", "0"},
       {"Increase VM vm-20 cpu size by 1 vCPU, from 4 to 5\n", "Increase pool pool-11 cpu shares by ",
        "Answer: VM vm-20 is entitled to 9000 MHz of cpu (9000 asked) with the 2 cpu changes above\n"},
       {{"Increase", "VM", "vm-20", "cpu", "size", 0, "5"},
        {"Increase", "pool", "pool-11", "cpu", "shares", 0, "2147475647"}}},
      // Both hold it, the limit lower: the limit is why, in every search as
      // in the greedy's answer.
      {"a reservations search under a limit and a size", limited, 20, 5000, 0,
       {"-f", "--res", "-r", "2", "-d", "ls"},
       {"Answer: VM vm-20 reaches only 1000 MHz of cpu (5000 asked) without a cpu change: its limit holds it below, "
        "and limit changes are forbidden\n"}},
      {"a shares search under a limit and a size", limited, 20, 5000, 0, {"-f", "--ses", "-g", "250", "-d", "ls"},
       {"Answer: VM vm-20 reaches only 1000 MHz of cpu (5000 asked) without a cpu change: its limit holds it below, "
        "and limit changes are forbidden\n"}},
      {"a sensitivity search under a limit and a size", limited, 20, 5000, 0,
       {"-f", "--sens", "-g", "250", "-r", "2", "-t", "4", "-d", "ls"},
       {"Answer: VM vm-20 reaches only 1000 MHz of cpu (5000 asked) without a cpu change: its limit holds it below, "
        "and limit changes are forbidden\n"}},
      {"an adaptive search under a limit and a size", limited, 20, 5000, 0,
       {"-f", "--adapt", "-g", "250", "-r", "2", "-d", "ls"},
       {"Answer: VM vm-20 reaches only 1000 MHz of cpu (5000 asked) without a cpu change: its limit holds it below, "
        "and limit changes are forbidden\n"}},
      // The nodes' reservations run up to what their pools can hold, the
      // cluster's capacity where no pool has a limit; the spare VMs are no
      // nodes of the search, and the engine sizes them after the others.
      {"a reservations search in a cluster without limits", noLimits, 20, 8000, 0, {"-f", "--res", "-e", "30"},
       {"Best reservation configuration is: [pool pool-11 24000, VM vm-23 0, pool pool-12 0, VM vm-22 0, VM vm-20 "
        "0, VM vm-21 0]",
        "Increase pool pool-11 cpu reservation by 20000 MHz, from 4000 to 24000"}},
      // The limits the VM's checks raise come with the configuration.
      {"a reservations search after raised limits", poolTree, 20, 6000, 0, {"-f", "--res", "-r", "3", "-e", "10"},
       {"Increase pool pool-12 cpu limit by ", "Increase VM vm-20 cpu reservation by 6000 MHz, from 0 to 6000"}},
      {"a memory reservations search after a size growth", poolTree, 20, 0, 9000,
       {"-f", "--res", "-r", "3", "-e", "10"},
       {"Increase VM vm-20 mem size by ", "Increase VM vm-20 mem reservation by 9000 MB, from 0 to 9000"}},
      // A search ends with the answer of the best configuration it found:
      // the first pass's shares where no reservation configuration does
      // better, or where none tries a shares configuration (-t 0).
      {"a sensitivity search whose reservations pass finds nothing better", overheadPool, 20, 0, 9000,
       {"-f", "--sens", "-g", "250", "-r", "2", "-t", "5"},
       {"No reservation configuration with any shares configuration does better than the best shares configuration "
        "above (1 of 24 configurations valid)",
        "Answer: VM vm-20 is entitled to 10692 MB of mem (9000 asked) with the best shares configuration above\n"}},
      {"a sensitivity search that tries no shares in its reservations pass", overheadPool, 20, 0, 9000,
       {"-f", "--sens", "-g", "250", "-r", "2", "-t", "0"},
       {"Answer: VM vm-20 is entitled to 10692 MB of mem (9000 asked) with the best shares configuration above\n"}},
      // A VM that has what is asked gets no change, whatever the search.
      {"a shares search for a VM that has what is asked", poolTree, 20, 1000, 0, {"-f", "--ses", "-g", "250"},
       {"Answer: VM vm-20 is entitled to ", " of cpu (1000 asked) without a change\n"}, {}, {"Increase ", "Decrease "}},
      {"an adaptive search for a VM that has what is asked", poolTree, 20, 0, 1000,
       {"-f", "--adapt", "-g", "250", "-r", "2", "-s"},
       {"Answer: VM vm-20 is entitled to ", " of mem (1000 asked) without a change\n"}, {}, {"Increase ", "Decrease "}},
      // Both passes of the sensitivity search raise pool 12's limit: the
      // answer tells it once.
      {"a sensitivity search whose passes both raise a limit", poolTree, 20, 6000, 0,
       {"-f", "--res", "--sens", "-g", "250", "-r", "2", "-t", "2", "-e", "50"},
       {"Increase pool pool-12 cpu limit by ", "Answer: VM vm-20 "}},
      // Pool 11's values run from what its VMs' overheads need.
      // Its best configuration falls short of what VM 20's shares alone
      // give: they are the answer.
      {"a reservations search under a pool that must hold overheads", overheadPool, 20, 0, 9000,
       {"-f", "--res", "-r", "2", "-e", "40"},
       {"Best reservation configuration is: [pool pool-11 240, VM vm-22 0, VM vm-20 0, VM vm-21 0]",
        "Increase VM vm-20 mem shares by ",
        "Answer: VM vm-20 is entitled to 10692 MB of mem (9000 asked) with the 1 mem change above\n"},
       {{"Increase", "VM", "vm-20", "mem", "shares", 0, "2147360767"}}, {"pool pool-11 mem reservation"}},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      std::vector<std::string> args = {c.dump, "-v", std::to_string(c.vm)};
      if (c.cpu > 0) {
         args.insert(args.end(), {"-c", std::to_string(c.cpu)});
      }
      if (c.mem > 0) {
         args.insert(args.end(), {"-m", std::to_string(c.mem)});
      }
      args.insert(args.end(), c.more.begin(), c.more.end());
      const ProgramRun run = Examine(dir.Path(), args);
      ASSERT_EQ(0, run.status) << run.out << run.err;
      for (const std::string& has : c.outHas) {
         EXPECT_NE(std::string::npos, run.out.find(has)) << has << "\n" << run.out;
      }
      for (const std::string& lacks : c.outLacks) {
         EXPECT_EQ(std::string::npos, run.out.find(lacks)) << lacks << "\n" << run.out;
      }
      // The ids as the dump holds them, the spare VMs' too (where the rule
      // asks for some).
      EXPECT_TRUE(HasMadeUpId(run.out) || c.dump == admission || c.dump == memoryAdmission ||
                  run.out.find("\tId\t") == std::string::npos)
         << run.out;
      EXPECT_EQ(std::string::npos, run.out.find("\t-214748")) << run.out;

      const std::vector<Change> changes = ChangesOf(run.out);
      // Each line a change a user makes: of a setting of the dump's own
      // VMs and pools (the engine sizes its spare VMs), by more than 0.
      for (const Change& change : changes) {
         EXPECT_NE(0, change.delta) << change.name << "\n" << run.out;
         EXPECT_NE(0u, change.name.rfind("spare", 0)) << change.name << "\n" << run.out;
      }
      // Each setting is changed once: one line each.
      for (size_t i = 0; i < changes.size(); ++i) {
         for (size_t j = i + 1; j < changes.size(); ++j) {
            EXPECT_FALSE(changes[i].kind == changes[j].kind && changes[i].name == changes[j].name &&
                         changes[i].rsc == changes[j].rsc && changes[i].setting == changes[j].setting)
               << changes[i].kind << " " << changes[i].name << " " << changes[i].rsc << " " << changes[i].setting
               << " told twice\n" << run.out;
         }
      }
      const int asked[2] = {c.cpu, c.mem};
      const Applied applied = Apply(c.dump, changes, c.vm, asked);
      // Nothing the engine repairs or refuses that it does not repair in
      // the unchanged cluster too, line for line with its figures: a pool
      // it raises at every call is raised as far, and is no shorter of
      // what its children reserve.
      const Applied unchanged = Apply(c.dump, {}, c.vm, asked);
      std::istringstream appliedLines(applied.log);
      for (std::string line; std::getline(appliedLines, line);) {
         EXPECT_NE(std::string::npos, unchanged.log.find(line + "\n")) << line << "\n" << run.out;
      }
      // No spare VM removed that the unchanged cluster keeps.
      EXPECT_GE(applied.spares, unchanged.spares);
      for (const Change& change : changes) {
         if (change.setting == "reservation") {
            EXPECT_EQ(std::stoi(change.to), applied.reservations.at(change.rsc + " " + change.name)) << change.name;
         }
      }
      for (const QorResource rsc : {QOR_RESOURCE_CPU, QOR_RESOURCE_MEM}) {
         if (asked[rsc] > 0) {
            const int promised = Promised(run.out, QorResourceStr(rsc));
            EXPECT_GE(promised, 0) << run.out;
            const bool isStatic = std::find(c.more.begin(), c.more.end(), "-s") != c.more.end();
            EXPECT_GE(isStatic ? applied.staticEntitlement[rsc] : applied.entitlement[rsc], promised)
               << QorResourceStr(rsc) << "\n" << run.out;
            if (!c.better.empty()) {
               // The allowed changes give at least this much: the answer
               // that goes on with the engine's figure finds as much.
               const Applied other = Apply(c.dump, c.better, c.vm, asked);
               const int gives = isStatic ? other.staticEntitlement[rsc] : other.entitlement[rsc];
               EXPECT_GE(promised, std::min(gives, asked[rsc])) << QorResourceStr(rsc) << "\n" << run.out;
            }
         }
      }
   }
}

// One host of 12000 MHz that cannot give eleven busy VMs their demand:
// pools 11 (VMs 20 to 24) and 12 (VMs 25 to 29) under the root beside VM
// 30, each VM of 2 vCPUs demanding from 2000 to 2900 MHz.
QorTest::Cluster BusyPoolsCluster()
{
   using QorTest::Cpu;
   using QorTest::Mem;
   QorTest::ClusterBuilder b;
   b.Host(1, 12000, 65536);
   b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
   b.Pool(11, 10, Cpu(), Mem());
   b.Pool(12, 10, Cpu(), Mem());
   for (QorId id = 20; id < 30; ++id) {
      b.Vm(id, id < 25 ? 11 : 12, 1, Cpu(), Mem(), 2, 4096).Demand(id, 2000 + 100 * (id - 20), 2048);
   }
   b.Vm(30, 10, 1, Cpu(), Mem(), 2, 4096).Demand(30, 2000, 2048);
   QorTest::Cluster cluster = b.Build();
   cluster.MeasureAtFullCapacity();
   return cluster;
}

// The cluster of OverheadPoolCluster, measured at full capacity.
QorTest::Cluster MeasuredOverheadPoolCluster()
{
   QorTest::Cluster cluster = QorTest::OverheadPoolCluster();
   cluster.MeasureAtFullCapacity();
   return cluster;
}

} // namespace


