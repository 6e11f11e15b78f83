// The qorlab program from outside: its command line and exit statuses, and
// a run of the example cluster that must repeat itself for one seed.
#include "dumpTestSupport.h"
#include "programRun.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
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
      {"-D d -d", "-d needs a value in the next word"}, // value missing
      {"-D", "-D needs a value in the next word"},
      // An option is read by its second letter, and its value is the next
      // word, whatever follows the letter.
      {"-D d -n10", "-n needs a value in the next word ('-n10' is read as -n)"},
      {"-D d -n10 -r 1",
       "-n: '-r' is not a whole number >= 0 ('-n10' is read as -n: its value goes in the next word)"},
      {"-Dd", "-D needs a value in the next word ('-Dd' is read as -D)"},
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
// looks for its datastores file first (after the options, read when the
// module registers).
TEST(QorlabCommandLine, StorageSimulationWithoutItsFilesEndsWithStatusMinusOne)
{
   QorTest::TempDir dir;
   std::ofstream(fs::path(dir.Path()) / "qoroptions.txt").close();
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
// named by the virtual clock in milliseconds. Pass 1 runs at time 0, as
// pass 0 does, and the resource-actions entry may run more than once in a
// pass: a later call of a kind at a time stamp already taken keeps a dump of
// its own, numbered from 2 before the call type.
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
      "0000000000-2-proposeResActions.dump", "0000000000-3-proposeResActions.dump",
      "0000000000-proposeNonResActions.dump", "0000000000-proposeResActions.dump",
      "0000120000-proposeNonResActions.dump", "0000120000-proposeResActions.dump",
      "0000240000-2-proposeResActions.dump", "0000240000-3-proposeResActions.dump",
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

// Edits of a file of the example cluster.
void Replace(const fs::path& file, const std::string& from, const std::string& to)
{
   std::string text = QorTest::ReadWholeFile(file);
   const size_t at = text.find(from);
   ASSERT_NE(at, std::string::npos) << from;
   text.replace(at, from.size(), to);
   std::ofstream(file, std::ios::trunc) << text;
}
void Append(const fs::path& file, const std::string& text)
{
   std::ofstream(file, std::ios::app) << text;
}
void Overwrite(const fs::path& file, const std::string& text)
{
   std::ofstream(file, std::ios::trunc) << text;
}
void MakeDirectory(const fs::path& file)
{
   fs::remove(file);
   fs::create_directory(file);
}

// The mistakes of a new user on the example cluster: every line, record,
// host, VM, pool or rule left out is told on standard error with its file
// and line, and the run, which does not describe the files, ends with
// status 255 after saying how much was left out; a file that is a
// directory or holds nothing is refused before any pass.
TEST(QorlabInput, WhatIsLeftOutIsToldAndFailsTheRun)
{
   const std::string kLeftOut = "were left out (see above); the run does not describe the input files\n";
   struct Case {
      const char* what;
      std::function<void(const fs::path&)> edit;
      std::vector<std::string> err; // each on standard error
      bool refused;                 // stopped before the passes
   };
   const std::vector<Case> cases = {
      {"a resources.txt record missing a word is left out alone",
       [](const fs::path& d) {
          Replace(d / "resources.txt", "vm web2 web 2000 500 unlimited 40960 1024 unlimited [ - ]",
                  "vm web2 web 2000 500 40960 1024 unlimited [ - ]");
       },
       {"resources.txt line 5: record 5 (vm web2) converted only 7 of its 10 fields (field 8 (memory reservation) "
        "'unlimited' is not a whole number from 0 to 2147483647), skipping\n",
        "simvms.txt line 3: vm web2 is not a vm of the resources file, skipping\n"},
       false},
      {"a resources.txt vm without a simvms.txt line",
       [](const fs::path& d) {
          Append(d / "resources.txt", "vm idle1 dev 1000 0 unlimited 10240 0 unlimited [ - ]\n");
       },
       {"resources.txt line 15: vm idle1 has no line in simvms.txt, it is never simulated\n"},
       false},
      {"a vm declared twice",
       [](const fs::path& d) {
          Append(d / "resources.txt", "vm db1 dev 4000 2000 unlimited 81920 4096 unlimited [ - ]\n");
       },
       {"resources.txt line 15: record 15: db1 is declared again (first on line 7); only its settings are taken\n"},
       false},
      {"a pool whose parent name has a typo, with its vms and their rules",
       [](const fs::path& d) { Replace(d / "resources.txt", "group web prod", "group web prodd"); },
       {"resources.txt line 2: record 2: parent prodd of group web is not a pool declared before it, not adding web\n",
        "resources.txt line 4: record 4: parent web of vm web1 is not a pool declared before it, not adding web1\n",
        "simvms.txt line 1: vm web1 is not a vm of the resources file, skipping\n",
        "rules.txt line 5: affin rule refused: can't find vm web1 for affin\n"},
       false},
      {"a resources.txt record of an unknown type",
       [](const fs::path& d) {
          Append(d / "resources.txt", "vn idle1 dev 1000 0 unlimited 10240 0 unlimited [ - ]\n");
       },
       {"resources.txt line 15: record 15: type vn of idle1 is neither vm nor group, skipping\n"},
       false},
      {"a host listed twice in hosts.txt",
       [](const fs::path& d) { Append(d / "hosts.txt", "host1\n"); },
       {"hosts.txt line 5: host host1 is listed again (first on line 1), skipping\n"},
       false},
      {"a host defined twice in simhosts.txt",
       [](const fs::path& d) { Append(d / "simhosts.txt", "host1 2000 16384 4 100 1 60 60 2 1000\n"); },
       {"simhosts.txt line 5: host host1 is already defined (on line 1), skipping\n"},
       false},
      {"an option written twice in qoroptions.txt, the later value taken",
       [](const fs::path& d) { Append(d / "qoroptions.txt", "MinGoodness = 7\nDumpSpace 0\nMinGoodness = 9\n"); },
       {"qoroptions.txt line 4: option MinGoodness is set again (first on line 2); the value 9 of this line is "
        "taken\n"},
       false},
      {"a simulator key written twice in qoroptions.txt",
       [](const fs::path& d) { Append(d / "qoroptions.txt", "\n\nCapZabrixTimeInPasses\n= 3\n"); },
       {"qoroptions.txt line 4: option CapZabrixTimeInPasses is set again (first on line 1); the value 3 of this "
        "line is taken\n"},
       false},
      {"a simvms.txt line of 19 fields",
       [](const fs::path& d) { Replace(d / "simvms.txt", " 0 host1 webHosts\n", " host1 webHosts\n"); },
       {"simvms.txt line 3: only 17 fields converted (20 or 26 needed): field 18 (phase length s) 'host1' is not a "
        "whole number from 0 to 31536000, skipping\n",
        "resources.txt line 5: vm web2 has no line in simvms.txt, it is never simulated\n"},
       false},
      {"a simvms.txt host set with a typo",
       [](const fs::path& d) { Replace(d / "simvms.txt", " 0 host1 webHosts\n", " 0 host1 webHost\n"); },
       {"simvms.txt line 3: host set webHost of vm web2 is not defined, it is taken as empty (the vm fits on no "
        "host)\n"},
       false},
      {"a field error of simhosts.txt names the real cause under hosts.txt",
       [](const fs::path& d) {
          Replace(d / "simhosts.txt", "host2 2000 16384 4 100 1 60 60 2 1000",
                  "host2 2000 16384 4 100 1 60 60 2 1000 9");
       },
       {"simhosts.txt line 2: invalid host state 9 (1 to 6), skipping\n",
        "hosts.txt line 2: host host2 is not a simulated host (line 2 of simhosts.txt was refused: invalid host state "
        "9 (1 to 6), skipping)"},
       true},
      {"a simhosts.txt value that does not convert refuses its line only",
       [](const fs::path& d) { Replace(d / "simhosts.txt", "host2 2000 16384", "host2 2000 lots"); },
       {"simhosts.txt line 2: only 2 fields converted (10 to 12 needed): field 3 (memory MB) 'lots' is not a whole "
        "number from 1 to 2147483447, skipping\n",
        "hosts.txt line 2: host host2 is not a simulated host (line 2 of simhosts.txt was refused: only 2 fields"},
       true},
      {"a short simhosts.txt line stops its reading",
       [](const fs::path& d) { Replace(d / "simhosts.txt", "host3 2400", "\nhost3 2400"); },
       {"simhosts.txt line 3: only 0 fields converted (10 to 12 needed), reading stops here: 2 line(s) from here on "
        "are not read\n",
        "hosts.txt line 3: host host3 is not a simulated host (line 4 of simhosts.txt was refused: reading stopped "
        "at line 3, which has only 0 fields)"},
       true},
      {"hosts.txt as a directory",
       [](const fs::path& d) { MakeDirectory(d / "hosts.txt"); },
       {"Main: exception caught from RunDummy: hosts.txt is a directory, not a regular file, terminating test.\n"},
       true},
      {"simvms.txt as a directory",
       [](const fs::path& d) { MakeDirectory(d / "simvms.txt"); },
       {"simvms.txt is a directory, not a regular file"},
       true},
      {"resources.txt as a directory",
       [](const fs::path& d) { MakeDirectory(d / "resources.txt"); },
       {"resources.txt is a directory, not a regular file"},
       true},
      {"an empty hosts.txt",
       [](const fs::path& d) { Overwrite(d / "hosts.txt", "\n\n"); },
       {"Main: exception caught from RunDummy: hosts.txt holds no host, terminating test.\n"},
       true},
      {"an empty simvms.txt",
       [](const fs::path& d) { Overwrite(d / "simvms.txt", "# nothing\n"); },
       {"simvms.txt holds no simulated vm", "resources.txt line 4: vm web1 has no line in simvms.txt"},
       true},
      {"an empty resources.txt",
       [](const fs::path& d) { Overwrite(d / "resources.txt", ""); },
       {"resources.txt holds no pool or vm"},
       true},
      {"rules.txt: vmedit with a word for a number",
       [](const fs::path& d) { Append(d / "rules.txt", "vmedit db1 2 1000 abc 4000 10240 1024 8192\n"); },
       {"rules.txt line 11: vmedit: cpuMin 'abc' is not a whole number from -2147483648 to 2147483647, skipping\n"},
       false},
      {"rules.txt: resPoolAdd beyond the int range",
       [](const fs::path& d) {
          Append(d / "rules.txt", "resPoolAdd p9 2 user 99999999999 0 unlimited 10 0 unlimited\n");
       },
       {"rules.txt line 11: resPoolAdd: cpuShares '99999999999' is not a whole number from -2147483648 to "
        "2147483647, skipping\n"},
       false},
      {"rules.txt: resPoolEdit with a maximum that is no number",
       [](const fs::path& d) { Append(d / "rules.txt", "resPoolEdit dev 2 user 10 0 lots 10 0 unlimited\n"); },
       {"rules.txt line 11: resPoolEdit: maximum 'lots' is not a whole number"},
       false},
      {"rules.txt: an event whose pass is no number",
       [](const fs::path& d) { Append(d / "rules.txt", "hostdie host4 three\n"); },
       {"rules.txt line 11: hostdie: pass 'three' is not a whole number from 0 to 2147483647, skipping\n"},
       false},
      {"rules.txt: a keyword with a typo",
       [](const fs::path& d) { Append(d / "rules.txt", "hostdei host4 3\n"); },
       {"rules.txt line 11: unknown keyword hostdei for a line of 3 words, line ignored\n"},
       false},
      {"rules.txt: an event naming a vm that is not there",
       [](const fs::path& d) { Append(d / "rules.txt", "vmStateChange db9 1 2\n"); },
       {"rules.txt line 11: EVENT: vmStateChange: vm db9 not found, skipping\n"},
       false},
      {"stats.d: a series value of INT_MAX",
       [](const fs::path& d) {
          Replace(d / "simvms.txt", "web2 2 4096 uniform 400 1200", "web2 2 4096 precomputed 0 0");
          fs::create_directory(d / "stats.d");
          Overwrite(d / "stats.d/web2_cpuload.txt", "400\n900\n2147483647\n");
       },
       {"stats.d/web2_cpuload.txt line 3: value 2147483647 is outside 0 to 1000000, the series yields 0 from here "
        "on\n"},
       false},
      {"stats.d: a period series value of INT_MIN",
       [](const fs::path& d) {
          Replace(d / "simvms.txt", "web2 2 4096 uniform 400 1200 constant 300 0",
                  "web2 2 4096 uniform 400 1200 precomputed 0 0");
          fs::create_directory(d / "stats.d");
          Overwrite(d / "stats.d/web2_cpuperiod.txt", "300 -2147483648\n");
       },
       {"stats.d/web2_cpuperiod.txt line 1: value -2147483648 is outside 0 to 31536000, the series yields 0 from "
        "here on\n"},
       false},
      {"simvms.txt: a CPU load constant of INT_MAX in place of a series",
       [](const fs::path& d) {
          Replace(d / "simvms.txt", "web2 2 4096 uniform 400 1200", "web2 2 4096 constant 2147483647 0");
       },
       {"simvms.txt line 3: vm web2: load constant value 2147483647 is outside 0 to 1000000 (the range of "
        "stats.d/web2_cpuload.txt), skipping\n"},
       false},
      {"simvms.txt: a memory load of a negative mean",
       [](const fs::path& d) {
          Replace(d / "simvms.txt", "web2 2 4096 uniform 400 1200 constant 300 0 10 20 normal 2048 256",
                  "web2 2 4096 uniform 400 1200 constant 300 0 10 20 normal -1 256");
       },
       {"simvms.txt line 3: vm web2: memory load normal value -1 is outside 0 to 16777216 (the range of "
        "stats.d/web2_memload.txt), skipping\n"},
       false},
      {"stats.d: a missing series",
       [](const fs::path& d) {
          Replace(d / "simvms.txt", "web2 2 4096 uniform 400 1200", "web2 2 4096 precomputed 0 0");
       },
       {"stats.d/web2_cpuload.txt: cannot be opened, the precomputed series yields 0 at every draw\n"},
       false},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      QorTest::TempDir tmp;
      const fs::path dir = fs::path(tmp.Path()) / "run";
      CopyExample(dir);
      c.edit(dir);
      RunResult r = RunQorlab(dir, "-n 1 -r 1 -D dumps -l 1");
      EXPECT_EQ(r.status, 255);
      for (const std::string& text : c.err) {
         EXPECT_NE(r.err.find(text), std::string::npos) << text << "\nin:\n" << r.err;
      }
      if (c.refused) {
         EXPECT_EQ(r.out.find("qorlab finished"), std::string::npos);
         EXPECT_EQ(r.err.find(kLeftOut), std::string::npos);
      } else {
         // The run went to its end, summary included, and then said how much
         // was left out.
         EXPECT_NE(r.out.find("qorlab finished 1 rounds"), std::string::npos);
         EXPECT_NE(r.err.find(kLeftOut), std::string::npos) << r.err;
      }
   }
}

// An input file that is a link to /dev/zero, or a FIFO, is refused at once
// by name: neither read without end nor waited on. Each run is killed
// after a minute, so that a reader that hangs fails the test (status 137)
// instead of hanging it.
TEST(QorlabInput, FilesThatAreNotRegularFilesAreRefusedAtOnceByName)
{
   struct Case {
      const char* file;
      bool storage; // the storage example, with -o
   };
   const Case cases[] = {{"hosts.txt", false},   {"simhosts.txt", false},     {"resources.txt", false},
                         {"simvms.txt", false},  {"rules.txt", false},        {"simnets.txt", false},
                         {"qoroptions.txt", false}, {"simdatastores.txt", true}, {"simdisks.txt", true}};
   for (const Case& c : cases) {
      for (const bool fifo : {false, true}) {
         SCOPED_TRACE(std::string(c.file) + (fifo ? " as a FIFO" : " as a link to /dev/zero"));
         QorTest::TempDir tmp;
         const fs::path dir = fs::path(tmp.Path()) / "run";
         fs::copy(c.storage ? QOR_STORAGE_EXAMPLE_DIR : QOR_EXAMPLE_DIR, dir, fs::copy_options::recursive);
         fs::remove(dir / c.file);
         if (fifo) {
            ASSERT_EQ(mkfifo((dir / c.file).c_str(), 0644), 0);
         } else {
            fs::create_symlink("/dev/zero", dir / c.file);
         }
         // Six passes: every event of the examples' rules comes in the run.
         const RunResult r =
            QorTest::RunCommand(std::string("timeout -s KILL 60 '" QORLAB_PATH "' -n 6 -r 1 -D dumps -l 0") +
                                   (c.storage ? " -o" : ""),
                                dir.string(), (tmp.Path() + "/out.log"), (tmp.Path() + "/err.log"));
         EXPECT_EQ(r.status, 255);
         // The last line; the resources and rules readers say first that
         // they could not read their file, as they always have.
         const std::string stop = std::string("Main: exception caught from RunDummy: ") + c.file +
                                  (fifo ? " is a FIFO" : " is a character device") +
                                  ", not a regular file, terminating test.\n";
         EXPECT_EQ(r.err.substr(r.err.size() - std::min(r.err.size(), stop.size())), stop) << r.err;
         EXPECT_LE(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
      }
   }

   // A series of stats.d: told like a missing one, and the run goes on.
   QorTest::TempDir tmp;
   const fs::path dir = fs::path(tmp.Path()) / "run";
   CopyExample(dir);
   Replace(dir / "simvms.txt", "web2 2 4096 uniform 400 1200", "web2 2 4096 precomputed 0 0");
   fs::create_directory(dir / "stats.d");
   ASSERT_EQ(mkfifo((dir / "stats.d/web2_cpuload.txt").c_str(), 0644), 0);
   const RunResult r = QorTest::RunCommand("timeout -s KILL 60 '" QORLAB_PATH "' -n 1 -r 1 -D dumps -l 0", dir.string(),
                                           tmp.Path() + "/out.log", tmp.Path() + "/err.log");
   EXPECT_EQ(r.status, 255);
   EXPECT_EQ(r.err.rfind("stats.d/web2_cpuload.txt: is a FIFO, not a regular file, the precomputed series yields 0 "
                         "at every draw\n",
                         0),
             0u)
      << r.err;
}

// -l sets how much qorlab writes, from errors only (0) to verbose (3, the
// output without -l); the summary at the end comes at every level.
TEST(QorlabRun, OutputLevelKeepsTheSummary)
{
   struct Case {
      const char* level;
      bool passHeaders;   // verbose
      bool proposalLines; // info
   };
   const Case cases[] = {
      {"-l 0", false, false},
      {"-l 1", false, false},
      {"-l 2", false, true},
      {"-l 3", true, true},
      {"", true, true},
   };
   std::string verbose[2];
   int runs = 0;
   for (const Case& c : cases) {
      SCOPED_TRACE(c.level);
      QorTest::TempDir tmp;
      const fs::path dir = fs::path(tmp.Path()) / "run";
      CopyExample(dir);
      RunResult r = RunQorlab(dir, std::string("-n 2 -r 9 -D dumps ") + c.level);
      ASSERT_EQ(r.status, 0) << r.err;
      // The example's events after pass 2 are told at every level, and
      // kept: a longer run runs them.
      EXPECT_EQ(r.err, "rules.txt line 8: hostdie in pass 3: pass 3 comes after the last pass of this run (-n 2), "
                       "it does not run\n"
                       "rules.txt line 9: vmedit in pass 5: pass 5 comes after the last pass of this run (-n 2), "
                       "it does not run\n"
                       "rules.txt line 10: vmStateChange in pass 6: pass 6 comes after the last pass of this run "
                       "(-n 2), it does not run\n");
      EXPECT_EQ(r.out.find("*************** pass 1 (time 0)") != std::string::npos, c.passHeaders);
      EXPECT_EQ(r.out.find("action proposals in") != std::string::npos, c.proposalLines);
      for (const char* line : {"avgPropTime:   ", "totalResourceUsage:   ", "TotalPayload ", "Resource CPU avgLoad:   ",
                               "Resource MEM avgFair:   ", " SumPayload ", "Total VmRscAlloc: VM db1, cpuPayload ",
                               "qorlab finished 2 rounds\n", "vm db1   min: "}) {
         EXPECT_NE(r.out.find(line), std::string::npos) << line;
      }
      if (c.passHeaders) {
         verbose[runs++] = WithoutRealTime(r.out);
      }
   }
   // -l 3 is the output without -l.
   EXPECT_EQ(verbose[0], verbose[1]);
}

} // namespace
