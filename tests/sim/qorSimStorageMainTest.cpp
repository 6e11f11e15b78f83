// qorlab -o from outside: the example storage scenario runs to its
// per-datastore report, repeats itself for one seed, and leaves the dumps of
// the storage module's calls.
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

constexpr int kPasses = 12;

struct RunOutput {
   int status = -1000;
   std::string out;
   std::vector<std::string> dumps;
};

// Runs qorlab -o over a copy of the example in `dir`.
RunOutput RunExample(const fs::path& dir, int seed)
{
   fs::copy(QOR_STORAGE_EXAMPLE_DIR, dir, fs::copy_options::recursive);
   const QorTest::ProgramRun qorlab =
      QorTest::RunCommand("'" QORLAB_PATH "' -o -n " + std::to_string(kPasses) + " -d 300 -r " +
                             std::to_string(seed) + " -D dumps",
                          dir.string(), (dir / "out.log").string(), (dir / "err.log").string());
   RunOutput run;
   run.status = qorlab.status;
   run.out = qorlab.out;
   if (fs::is_directory(dir / "dumps" / "cluster")) {
      for (const fs::directory_entry& e : fs::directory_iterator(dir / "dumps" / "cluster")) {
         run.dumps.push_back(e.path().filename().string());
      }
   }
   std::sort(run.dumps.begin(), run.dumps.end());
   return run;
}

// The lines that start with `prefix`.
std::vector<std::string> Lines(const std::string& text, const std::string& prefix)
{
   std::vector<std::string> found;
   std::istringstream in(text);
   std::string line;
   while (std::getline(in, line)) {
      const size_t at = line.find(prefix);
      if (at != std::string::npos) {
         found.push_back(line.substr(at));
      }
   }
   return found;
}

TEST(QorlabStorage, ExampleRunsToItsReportAndRepeatsForOneSeed)
{
   QorTest::TempDir first;
   QorTest::TempDir second;
   const RunOutput a = RunExample(fs::path(first.Path()) / "run", 7);
   const RunOutput b = RunExample(fs::path(second.Path()) / "run", 7);
   ASSERT_EQ(a.status, 0) << a.out.substr(a.out.size() > 2000 ? a.out.size() - 2000 : 0);
   ASSERT_EQ(b.status, 0);

   // One line per datastore that saw I/O, then the totals.
   const std::vector<std::string> perDs = Lines(a.out, "Datastore: ");
   EXPECT_GE(perDs.size(), 3u);
   const std::vector<std::string> totals = Lines(a.out, "TotalPayload ");
   const std::vector<std::string> sums = Lines(a.out, "totalWrites ");
   ASSERT_EQ(totals.size(), 1u);
   ASSERT_EQ(sums.size(), 1u);
   EXPECT_NE(sums[0].find("totalCapacity 240000 "), std::string::npos) << sums[0];

   // The same seed, the same simulated run.
   EXPECT_EQ(Lines(b.out, "Datastore: "), perDs);
   EXPECT_EQ(Lines(b.out, "TotalPayload "), totals);
   EXPECT_EQ(Lines(b.out, "totalWrites "), sums);
   EXPECT_EQ(Lines(b.out, "storage migration"), Lines(a.out, "storage migration"));
   EXPECT_EQ(b.dumps, a.dumps);

   // Every pass asks for evacuations and proposals (pass 1 at time 0); the
   // disk waiting for pass 3 is placed through the placement entry.
   int proposals = 0;
   int evacuations = 0;
   int placements = 0;
   for (const std::string& name : a.dumps) {
      proposals += name.find("-sioProposeActions.dump") != std::string::npos;
      evacuations += name.find("-sioProposeEvacuations.dump") != std::string::npos;
      placements += name.find("-sioMapVm.dump") != std::string::npos;
      const std::string text = QorTest::ReadWholeFile(fs::path(first.Path()) / "run" / "dumps" / "cluster" / name);
      EXPECT_EQ(text.rfind("VERSION\t191\n", 0), 0u) << name;
   }
   EXPECT_EQ(proposals, kPasses);
   EXPECT_EQ(evacuations, kPasses);
   EXPECT_EQ(placements, 1);
   EXPECT_NE(std::find(a.dumps.begin(), a.dumps.end(), "0000000000-sioProposeActions.dump"), a.dumps.end());
   EXPECT_NE(std::find(a.dumps.begin(), a.dumps.end(), "0000600000-sioMapVm.dump"), a.dumps.end());
   EXPECT_EQ(Lines(a.out, "Launching vm batch1 disk batch1-scratch").size(), 1u);
}

// The example with batch1 removed in pass 2, before its scratch disk's
// placement in pass 3: the run goes on to its report; the placement is told
// and left out (status 255, as for other rules left out), and batch1's
// system disk gives its space back.
TEST(QorlabStorage, ARemovedVmsDiskIsNotPlacedLater)
{
   QorTest::TempDir tmp;
   const fs::path dir = fs::path(tmp.Path()) / "run";
   fs::copy(QOR_STORAGE_EXAMPLE_DIR, dir, fs::copy_options::recursive);
   std::ofstream(dir / "rules.txt", std::ios::app) << "remVm batch1 2\n";
   const QorTest::ProgramRun qorlab = QorTest::RunCommand("'" QORLAB_PATH "' -o -n 4 -d 300 -r 7 -D dumps",
                                                          dir.string(), (dir / "out.log").string(),
                                                          (dir / "err.log").string());
   EXPECT_EQ(qorlab.status, 255) << qorlab.out.substr(qorlab.out.size() > 2000 ? qorlab.out.size() - 2000 : 0);
   EXPECT_EQ(Lines(qorlab.out, "TotalPayload ").size(), 1u);
   EXPECT_EQ(Lines(qorlab.out, "rules.txt: placement of disk batch1-scratch: its vm batch1 was removed, skipping")
                .size(),
             1u);
   EXPECT_TRUE(Lines(qorlab.out, "Launching vm batch1").empty());
   // The datastores keep the example's other disks: web1-sys and web2-sys
   // (6000 MB each, ds1), db2-sys (8000, ds2) and app1-sys (ds2), db1's two
   // (ds3); batch1-sys's 4000 MB on ds4 are given back.
   const std::vector<std::string> sums = Lines(qorlab.out, "totalWrites ");
   ASSERT_EQ(sums.size(), 1u);
   EXPECT_NE(sums[0].find(" totalCapacity 240000 "), std::string::npos) << sums[0];
}

// A disk rule that the run cannot keep, two disks of a VM that keeps its
// disks together kept apart, is told with its line and ends the run with
// status 255, as input left out does: the rule itself (db1 keeps its disks
// together by default), or a VM that starts keeping such disks together. A
// rule between disks of two VMs is kept.
TEST(QorlabStorage, ADiskRuleTheRunCannotKeepEndsItAsInputLeftOut)
{
   const struct {
      const char* what;
      const char* rules; // after the example's 8 lines
      const char* err;   // on standard error; empty: the run succeeds
   } cases[] = {
      {"anti-affine disks of a VM that keeps them together", "antiAffineDisk db1-sys 1 db1-data\n",
       "rules.txt line 9: antiAffineDisk db1-sys db1-data: both disks are of vm db1, which keeps its disks "
       "together: the rule is not kept\n"},
      {"a VM that starts keeping its anti-affine disks together",
       "affineAllDisks db1 1 off\nantiAffineDisk db1-sys 2 db1-data\naffineAllDisks db1 3 on\n",
       "rules.txt line 11: affineAllDisks db1 on: disks db1-sys and db1-data are anti-affine, and vm db1 keeps its "
       "disks together from now on: the rule is not kept\n"},
      {"anti-affine disks of two VMs", "antiAffineDisk db1-sys 1 web1-sys\n", ""},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      QorTest::TempDir tmp;
      const fs::path dir = fs::path(tmp.Path()) / "run";
      fs::copy(QOR_STORAGE_EXAMPLE_DIR, dir, fs::copy_options::recursive);
      std::ofstream(dir / "rules.txt", std::ios::app) << c.rules;
      const QorTest::ProgramRun r = QorTest::RunCommand("'" QORLAB_PATH "' -o -n 4 -d 300 -r 7 -l 1 -D dumps",
                                                        dir.string(), (dir / "out.log").string(),
                                                        (dir / "err.log").string());
      EXPECT_EQ(r.status, *c.err == '\0' ? 0 : 255) << r.err;
      if (*c.err != '\0') {
         EXPECT_NE(r.err.find(c.err), std::string::npos) << c.err << "\nin:\n" << r.err;
      }
      // Told once, when the rule stops being kept.
      size_t told = 0;
      for (size_t at = r.err.find("the rule is not kept"); at != std::string::npos;
           at = r.err.find("the rule is not kept", at + 1)) {
         ++told;
      }
      EXPECT_EQ(told, *c.err == '\0' ? 0u : 1u);
      EXPECT_NE(r.out.find("qorlab finished 4 rounds"), std::string::npos);
   }
}

// Numbers given in a disk's or datastore's line in place of a series are
// held to the range of that series: a value the simulated disks cannot carry
// through their arithmetic (an I/O load of INT_MAX overflowed the made-up
// statistics) leaves the line out, told with its file and line, and the run
// ends with status 255. A normal distribution whose mean is in range is
// kept, its draws cut to the range, however wide its deviation.
TEST(QorlabStorage, DistributionNumbersOutsideTheirSeriesRangeAreRefused)
{
   struct Case {
      const char* what;
      const char* file;
      const char* from;
      const char* to;
      const char* err; // on standard error; empty: the run succeeds
   };
   const Case cases[] = {
      {"I/O load constant INT_MAX", "simdisks.txt", "uniform 20 120 constant 300 0 uniform 2 8",
       "uniform 20 120 constant 300 0 constant 2147483647 0",
       "simdisks.txt line 1: record 1: disk web1-sys: load constant value 2147483647 is outside 0 to 1000000 (the "
       "range of stats.d/web1_ioload.txt), skipping\n"},
      {"write load uniform up to INT_MAX", "simdisks.txt", "web1 web1-sys 20000 6000 uniform 20 120",
       "web1 web1-sys 20000 6000 uniform 20 2147483647",
       "simdisks.txt line 1: record 1: disk web1-sys: load uniform value 2147483647 is outside 0 to 1048576 (the "
       "range of stats.d/web1_wload.txt), skipping\n"},
      {"write load constant INT_MIN", "simdisks.txt", "web1 web1-sys 20000 6000 uniform 20 120",
       "web1 web1-sys 20000 6000 constant -2147483648 0",
       "simdisks.txt line 1: record 1: disk web1-sys: load constant value -2147483648 is outside 0 to 1048576 (the "
       "range of stats.d/web1_wload.txt), skipping\n"},
      {"write period of a negative mean", "simdisks.txt", "uniform 20 120 constant 300 0 uniform 2 8",
       "uniform 20 120 normal -5 3 uniform 2 8",
       "simdisks.txt line 1: record 1: disk web1-sys: period normal value -5 is outside 0 to 31536000 (the range "
       "of stats.d/web1_wperiod.txt), skipping\n"},
      {"dedupe constant beyond 100 percent", "simdatastores.txt", "ds1 60000 0.8 2.0 1.0 30 0 2048 constant 0 0",
       "ds1 60000 0.8 2.0 1.0 30 0 2048 constant 2147483647 0",
       "simdatastores.txt line 2: datastore ds1: dedupe distribution constant value 2147483647 is outside -100 to "
       "100 (the range of stats.d/ds1_dedupe.txt), skipping\n"},
      {"I/O load normal with a huge deviation", "simdisks.txt", "uniform 20 120 constant 300 0 uniform 2 8",
       "uniform 20 120 constant 300 0 normal 10 2000000000", ""},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      QorTest::TempDir tmp;
      const fs::path dir = fs::path(tmp.Path()) / "run";
      fs::copy(QOR_STORAGE_EXAMPLE_DIR, dir, fs::copy_options::recursive);
      std::string text = QorTest::ReadWholeFile(dir / c.file);
      const size_t at = text.find(c.from);
      ASSERT_NE(at, std::string::npos) << c.from;
      text.replace(at, std::string(c.from).size(), c.to);
      std::ofstream(dir / c.file, std::ios::trunc) << text;
      const QorTest::ProgramRun r = QorTest::RunCommand("'" QORLAB_PATH "' -o -n 4 -d 300 -r 7 -l 1 -D dumps",
                                                        dir.string(), (dir / "out.log").string(),
                                                        (dir / "err.log").string());
      if (*c.err == '\0') {
         EXPECT_EQ(r.status, 0) << r.err;
      } else {
         EXPECT_EQ(r.status, 255);
         EXPECT_NE(r.err.find(c.err), std::string::npos) << c.err << "\nin:\n" << r.err;
      }
      EXPECT_NE(r.out.find("qorlab finished 4 rounds"), std::string::npos) << r.out;
   }
}

} // namespace
