// The qorlab program from outside: its command line and exit statuses, and
// a run of the example cluster that must repeat itself for one seed.
#include "dumpTestSupport.h"
#include "programRun.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::string kUsage = "Usage: " QORLAB_PATH " [-o] [-r <seed>] [-n <numRounds>] [-d <pollInterval (1-86400)>] "
                           "[-l <loglevel (0-3)>] [-t <migrationThreshold (1-5)>] -D <dumpDir>\n";

using RunResult = QorTest::ProgramRun;

// Runs qorlab with the arguments in `dir`, its output captured.
RunResult RunQorlab(const fs::path& dir, const std::string& args)
{
   const RunResult result = QorTest::RunCommand("'" QORLAB_PATH "' " + args, dir.string(),
                                                (dir / "stdout.log").string(), (dir / "stderr.log").string());
   fs::remove(dir / "stdout.log");
   fs::remove(dir / "stderr.log");
   return result;
}

// A copy of the example cluster in a fresh directory.
void CopyExample(const fs::path& to)
{
   fs::copy(QOR_EXAMPLE_DIR, to, fs::copy_options::recursive);
}

// The output without the lines that carry measured real time (how long the
// engine took), which differ from run to run by nature.
std::string WithoutRealTime(const std::string& text)
{
   static const char* const kTimed[] = {"seconds (ProposeActions)", "PropTime:", "implementing proposals took",
                                        "MapVm took", "proposals in"};
   std::istringstream in(text);
   std::string line;
   std::string kept;
   while (std::getline(in, line)) {
      bool timed = false;
      for (const char* t : kTimed) {
         timed = timed || line.find(t) != std::string::npos;
      }
      if (!timed) {
         kept += line + "\n";
      }
   }
   return kept;
}

std::vector<std::string> DumpNames(const fs::path& dir)
{
   std::vector<std::string> names;
   for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
      names.push_back(e.path().filename().string());
   }
   std::sort(names.begin(), names.end());
   return names;
}

TEST(QorlabCommandLine, UsageErrorsNameTheArgumentPrintTheUsageLineAndEndWithStatusOne)
{
   struct Case {
      const char* args;
      const char* message; // the line before the usage line, after "<program>: "
   };
   const Case cases[] = {
      {"", "-D <dumpDir> is required"},
      {"-n 2", "-D <dumpDir> is required"},
      {"-D d -d 0", "-d: '0' is not a whole number from 1 to 86400"}, // poll interval must be positive
      {"-D d -d -5", "-d: '-5' is not a whole number from 1 to 86400"},
      // A pass simulates every load change of its interval: a longer one
      // would run for hours.
      {"-D d -d 86401", "-d: '86401' is not a whole number from 1 to 86400"},
      {"-D d -d 2147483647", "-d: '2147483647' is not a whole number from 1 to 86400"},
      {"-D d -d abc", "-d: 'abc' is not a whole number from 1 to 86400"},
      {"-D d -t 0", "-t: '0' is not a whole number from 1 to 5"}, // threshold must be positive
      {"-D d -t -1", "-t: '-1' is not a whole number from 1 to 5"},
      {"-D d -n -1", "-n: '-1' is not a whole number >= 0"}, // passes must not be negative
      {"-D d -t 6", "-t: '6' is not a whole number from 1 to 5"},
      {"-D d -t 2147483647", "-t: '2147483647' is not a whole number from 1 to 5"},
      {"-D d -t -2147483648", "-t: '-2147483648' is not a whole number from 1 to 5"},
      // Not a number: would read as 0, a run without end.
      {"-D d -n abc", "-n: 'abc' is not a whole number >= 0"},
      {"-D d -n 5x", "-n: '5x' is not a whole number >= 0"},
      {"-D d -n 99999999999", "-n: '99999999999' is not a whole number >= 0"}, // beyond the int range
      {"-D d -d 1e3", "-d: '1e3' is not a whole number from 1 to 86400"},
      {"-D d -r seed", "-r: 'seed' is not a whole number >= -2147483648"},
      {"-D d -l high", "-l: 'high' is not a whole number from 0 to 3"},
      {"-D d -l 4", "-l: '4' is not a whole number from 0 to 3"},
      {"-D d -l -1", "-l: '-1' is not a whole number from 0 to 3"},
      {"-D d -s", "unknown option '-s'"}, // not an option
      {"-D d --verbose", "unknown option '--verbose'"},
      {"-D d x", "'x' is not an option"}, // not an option word
      {"-D d -z 1", "unknown option '-z'"},
      {"-D d -d", "-d needs a value"}, // value missing
      {"-D", "-D needs a value"},
      {"-D d -", "'-' is not an option"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.args);
      QorTest::TempDir dir;
      RunResult r = RunQorlab(dir.Path(), c.args);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, std::string(QORLAB_PATH ": ") + c.message + "\n" + kUsage);
      // Nothing was started: not even the log file exists.
      EXPECT_FALSE(dir.Exists("qoroutput.txt"));
      EXPECT_FALSE(dir.Exists("d"));
   }
}

// Help is asked for, not an error: the usage line on standard output and
// status 0, whatever else the command line holds.
TEST(QorlabCommandLine, HelpPrintsTheUsageLineAndEndsWithStatusZero)
{
   for (const char* args : {"--help", "-h", "-D d --help", "-n 3 -h"}) {
      SCOPED_TRACE(args);
      QorTest::TempDir dir;
      RunResult r = RunQorlab(dir.Path(), args);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, kUsage);
      EXPECT_EQ(r.err, "");
      EXPECT_FALSE(dir.Exists("qoroutput.txt"));
   }
}

// -o takes no value: "-n 3" after it still counts, and the storage server
// looks for its datastores file first.
TEST(QorlabCommandLine, StorageSimulationWithoutItsFilesEndsWithStatusMinusOne)
{
   QorTest::TempDir dir;
   RunResult r = RunQorlab(dir.Path(), "-o -n 3 -D d");
   EXPECT_EQ(r.status, 255);
   EXPECT_NE(r.err.find("can't open simdatastores.txt"), std::string::npos) << r.err;
}

TEST(QorlabCommandLine, MissingInputEndsThroughMainWithStatusMinusOne)
{
   QorTest::TempDir dir;
   RunResult r = RunQorlab(dir.Path(), "-n 1 -r 1 -D dumps");
   EXPECT_EQ(r.status, 255);
   EXPECT_EQ(r.err.rfind("Main: exception caught from RunDummy: ", 0), 0u) << r.err;
   EXPECT_NE(r.err.find(", terminating test.\n"), std::string::npos) << r.err;
}

// Accepted forms: the highest threshold, an option word read by its second
// letter, repeated options (the last wins).
TEST(QorlabCommandLine, LenientFormsAreAccepted)
{
   const char* const cases[] = {"-t 5 -n 1 -r 3 -D dumps", "-dxyz 7 -n 1 -r 3 -D dumps",
                                "-n 5 -n 1 -r 3 -D dumps -l 2"};
   for (const char* args : cases) {
      SCOPED_TRACE(args);
      QorTest::TempDir tmp;
      const fs::path dir = fs::path(tmp.Path()) / "run";
      CopyExample(dir);
      RunResult r = RunQorlab(dir, args);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_NE(r.out.find("qorlab finished 1 rounds"), std::string::npos);
   }
}

TEST(QorlabRun, ExampleRunsToItsSummaryAndRepeatsForOneSeed)
{
   QorTest::TempDir tmp;
   std::string outputs[2];
   std::vector<std::string> dumps[2];
   for (int i = 0; i < 2; i++) {
      const fs::path dir = fs::path(tmp.Path()) / ("run" + std::to_string(i));
      CopyExample(dir);
      // The dump directory is made with its parents.
      RunResult r = RunQorlab(dir, "-n 6 -d 300 -r 42 -D nested/dumps");
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_TRUE(fs::is_directory(dir / "nested/dumps/cluster"));
      EXPECT_TRUE(fs::exists(dir / "qoroutput.txt"));
      EXPECT_EQ(fs::file_size(dir / "qoroutput.txt"), 0u);
      outputs[i] = r.out;
      dumps[i] = DumpNames(dir / "nested/dumps/cluster");
   }
   // The dumps are the same, byte for byte.
   for (const std::string& name : dumps[1]) {
      EXPECT_EQ(QorTest::ReadWholeFile(fs::path(tmp.Path()) / "run0/nested/dumps/cluster" / name),
                QorTest::ReadWholeFile(fs::path(tmp.Path()) / "run1/nested/dumps/cluster" / name))
         << name;
   }
   const std::string& out = outputs[0];
   EXPECT_NE(out.find("user specified seed: 42"), std::string::npos);
   EXPECT_NE(out.find("*************** pass 0 (time 0) ***************"), std::string::npos);
   EXPECT_NE(out.find("*************** pass 1 (time 0) ***************"), std::string::npos);
   EXPECT_NE(out.find("*************** pass 6 (time 1500) ***************"), std::string::npos);
   EXPECT_EQ(out.find("pass 7 "), std::string::npos);
   EXPECT_NE(out.find("qorlab finished 6 rounds"), std::string::npos);
   for (const char* line : {"avgPropTime:   ", "minPropTime:   ", "maxPropTime:   ", "TotalPayload ",
                            "Resource CPU avgLoad:   ", "Resource CPU avgFair:   ", "Resource MEM avgLoad:   ",
                            "Resource MEM avgFair:   ", " SumPayload "}) {
      EXPECT_NE(out.find(line), std::string::npos) << line;
   }
   EXPECT_EQ(out.find("nan"), std::string::npos);
   // Pass 0 and the six passes each made one proposal.
   size_t proposals = 0;
   for (size_t at = out.find("(ProposeActions)"); at != std::string::npos; at = out.find("(ProposeActions)", at + 1)) {
      proposals++;
   }
   EXPECT_EQ(proposals, 7u);
   // Dumps of the non-resource entry, one per pass, named by the virtual
   // clock in milliseconds.
   EXPECT_EQ(dumps[0], dumps[1]);
   EXPECT_NE(std::find(dumps[0].begin(), dumps[0].end(), "0001500000-proposeNonResActions.dump"), dumps[0].end());
   EXPECT_EQ(WithoutRealTime(outputs[0]), WithoutRealTime(outputs[1]));
}

// Without a pass limit the run goes on until it is stopped from outside,
// and every pass is numbered 0.
TEST(QorlabRun, NoPassLimitRunsUntilStopped)
{
   QorTest::TempDir tmp;
   const fs::path dir = fs::path(tmp.Path()) / "run";
   CopyExample(dir);
   // Stopped once four pass headers are out (pass 0 and three more), or
   // after a generous minute.
   RunResult r = RunQorlab(dir, "-n 0 -r 1 -D dumps >run.out & pid=$!; "
                                "for i in $(seq 600); do "
                                "[ $(grep -c 'pass 0 (' run.out) -ge 4 ] && break; sleep 0.1; done; "
                                "kill $pid; wait $pid");
   EXPECT_EQ(r.status, 143); // ended by the signal, not by itself
   r.out = QorTest::ReadWholeFile(dir / "run.out");
   size_t headers = 0;
   for (size_t at = r.out.find("*************** pass 0 "); at != std::string::npos;
        at = r.out.find("*************** pass 0 ", at + 1)) {
      headers++;
   }
   EXPECT_GE(headers, 3u);
   EXPECT_EQ(r.out.find("*************** pass 1 "), std::string::npos);
   EXPECT_EQ(r.out.find("qorlab finished"), std::string::npos);
}

// With the resource-actions dump on, both entries are dumped every pass,
// named by the virtual clock in milliseconds (pass 1 runs at time 0, as
// pass 0 does, and its dump takes the same name).
TEST(QorlabRun, DumpsAreNamedByTheVirtualClock)
{
   QorTest::TempDir tmp;
   const fs::path dir = fs::path(tmp.Path()) / "run";
   CopyExample(dir);
   {
      std::ofstream options(dir / "qoroptions.txt", std::ios::app);
      options << "QordumpResActions = 1\n";
   }
   RunResult r = RunQorlab(dir, "-n 3 -d 120 -r 5 -D dumps");
   ASSERT_EQ(r.status, 0) << r.err;
   const std::vector<std::string> expected = {
      "0000000000-proposeNonResActions.dump", "0000000000-proposeResActions.dump",
      "0000120000-proposeNonResActions.dump", "0000120000-proposeResActions.dump",
      "0000240000-proposeNonResActions.dump", "0000240000-proposeResActions.dump"};
   EXPECT_EQ(DumpNames(dir / "dumps/cluster"), expected);
   for (const std::string& name : expected) {
      EXPECT_EQ(QorTest::ReadWholeFile(dir / "dumps/cluster" / name).rfind("VERSION\t191\n", 0), 0u) << name;
   }
}

// With no connected host, no usage is ever recorded: the summary's shares
// are 0, not the result of a division by 0.
TEST(QorlabRun, SummaryOfAnEmptyClusterPrintsZeros)
{
   QorTest::TempDir tmp;
   const fs::path dir = fs::path(tmp.Path()) / "run";
   CopyExample(dir);
   {
      std::ofstream rules(dir / "rules.txt", std::ios::app);
      rules << "hostcrash host1 1\nhostcrash host2 1\nhostcrash host3 1\nhostcrash host4 1\n";
   }
   RunResult r = RunQorlab(dir, "-n 1 -r 5 -D dumps");
   ASSERT_EQ(r.status, 0) << r.err;
   EXPECT_EQ(r.out.find("nan"), std::string::npos);
   EXPECT_NE(r.out.find("TotalPayload 0.0000 TotalOverhead 0.0000 TotalIdle 0.0000 TotalMemoryPayload 0.0000 "
                        "TotalOverheadMem 0.0000 TotalIdleMem 0.0000 TotalPower "),
             std::string::npos);
   EXPECT_NE(r.out.find("\n SumPayload 0 SumMemoryPayload 0\n"), std::string::npos);
}

} // namespace
