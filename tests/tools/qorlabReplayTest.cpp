// qorlab and qorrerun together, as programs: the simulator runs each example
// (the cluster, and the storage example with `-o`) for a few passes with
// every engine call dumped, and each dump it left must replay to the
// recorded results, whether the load-balancing search ran as one work item
// or was split over several; and storage runs repeat with their seed.

#include "dumpTestSupport.h"
#include "programRun.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using QorTest::ProgramRun;

// Runs `command` (already quoted) in `dir`, its output captured in files
// beside `dir`.
ProgramRun RunIn(const fs::path& dir, const std::string& command)
{
   const fs::path out = dir.parent_path() / (dir.filename().string() + ".out");
   const fs::path err = dir.parent_path() / (dir.filename().string() + ".err");
   return QorTest::RunCommand(command, dir.string(), out.string(), err.string());
}

// The call type of a dump file name "<ms>-<type>.dump" or, for a later call
// of the kind at the same millisecond, "<ms>-<sequence>-<type>.dump".
std::string CallType(const std::string& name)
{
   const size_t dash = name.rfind('-');
   const size_t dot = name.rfind(".dump");
   if (dash == std::string::npos || dot == std::string::npos || dot < dash) {
      return std::string();
   }
   return name.substr(dash + 1, dot - dash - 1);
}

struct ThreadSetting {
   const char* label;
   // Lines added to the example's options file.
   const char* options;
};

// One work item for the whole search; then one per VM, up to four.
const ThreadSetting kThreadSettings[] = {
   {"one work item", "MaxWyxCalcThreads = 1\n"},
   {"four work items", "MaxWyxCalcThreads = 4\nWyxCalcPerThread = 1\n"},
};

struct Example {
   const char* label;
   const char* dir;
   // qorlab's options besides the passes, the seed and the dump directory.
   const char* flags;
   // The dumps the four passes leave, per call type.
   std::map<std::string, int> perType;
};

const Example kExamples[] = {
   // The cluster powers a VM on in pass 2 (a placement call) and loses a
   // host in pass 3. The resource-actions entry runs more than once at one
   // time stamp (pass 0 and pass 1 share the time stamp 0, and a pass calls
   // it again after changes): each call keeps a dump of its own, eight in
   // all. At time 0 a pool holds a VM that is not powered on yet.
   {"cluster", QOR_EXAMPLE_DIR, "",
    {{"proposeResActions", 8}, {"proposeNonResActions", 4}, {"mapVm", 1}}},
   // The storage example: a proposal and an evacuation call per pass, and
   // the placement of a disk in pass 3.
   {"storage", QOR_STORAGE_EXAMPLE_DIR, "-o ",
    {{"sioProposeActions", 4}, {"sioProposeEvacuations", 4}, {"sioMapVm", 1}}},
};

// Each of the dumps replays to its recorded results.
void ExpectEachReplays(const fs::path& run, const std::vector<fs::path>& dumps)
{
   for (const fs::path& dump : dumps) {
      SCOPED_TRACE(dump.filename().string());
      const ProgramRun replay = RunIn(run, "'" QOR_RERUN_PATH "' '" + dump.string() + "'");
      EXPECT_EQ(0, replay.status) << replay.out << replay.err;
      EXPECT_NE(std::string::npos, replay.out.find("QorRerun\t" + dump.string() + "\tpass\n")) << replay.out;
      // Results that differ are written beside the dump; none were.
      EXPECT_FALSE(fs::exists(dump.string() + "-replay"));
   }
}

// Runs qorlab for four passes on a copy of the example with every call kind
// dumped, and replays each dump it left.
void ExpectEveryDumpReplays(const Example& example, const ThreadSetting& setting)
{
   QorTest::TempDir tmp;
   const fs::path run = fs::path(tmp.Path()) / "run";
   fs::copy(example.dir, run, fs::copy_options::recursive);
   {
      std::ofstream options(run / "qoroptions.txt", std::ios::app);
      options << "DumpSpace = -1\nQordumpResActions = 1\nQordumpMapVm = 1\n" << setting.options;
   }
   const ProgramRun lab = RunIn(run, "'" QORLAB_PATH "' " + std::string(example.flags) + "-n 4 -r 5 -D dumps");
   ASSERT_EQ(0, lab.status) << lab.err;
   ASSERT_NE(std::string::npos, lab.out.find("qorlab finished 4 rounds"));

   const fs::path dumpDir = run / "dumps" / "cluster";
   std::vector<fs::path> dumps;
   std::map<std::string, int> perType;
   for (const fs::directory_entry& entry : fs::directory_iterator(dumpDir)) {
      dumps.push_back(entry.path());
      perType[CallType(entry.path().filename().string())]++;
   }
   EXPECT_EQ(example.perType, perType);

   ExpectEachReplays(run, dumps);
}

TEST(QorlabReplay, EveryDumpOfAnExampleRunReplaysToItsRecordedResults)
{
   for (const Example& example : kExamples) {
      for (const ThreadSetting& setting : kThreadSettings) {
         SCOPED_TRACE(std::string(example.label) + ", " + setting.label);
         ExpectEveryDumpReplays(example, setting);
      }
   }
}

// A disk removed from a datastore that keeps half of what is written to it
// takes away what it held there: the run's dumps hand the engine no space
// below 0, and each replays.
TEST(QorlabReplay, ADiskRemovedFromADeduplicatingDatastoreLeavesDumpsThatReplay)
{
   QorTest::TempDir tmp;
   const fs::path run = fs::path(tmp.Path()) / "run";
   fs::create_directories(run / "stats.d");
   const std::map<std::string, std::string> files = {
      {"hosts.txt", "h1\n"},
      {"resources.txt", "vm vm1 user 1000 0 unlimited 10240 0 unlimited [ - ]\n"},
      {"qoroptions.txt", "DumpSpace = -1\n"},
      // ds1 keeps 50 % from pass 1 (d1, 1000 MB, as 500) and draws no
      // dedupe after; d1 leaves in pass 2: 600 MB kept, less d1's 500.
      {"rules.txt", "remVm d1 2\n"},
      {"simhosts.txt", "h1 2000 16384 4 100 1 60 60 2 1000 1 allDS\n"},
      {"simvms.txt", "vm1 1 1024 constant 500 0 constant 300 0 10 20 constant 512 0 constant 300 0 0 h1 allHosts\n"},
      {"simnets.txt", ""},
      {"simdatastores.txt", "ds1 10000 1.0 2.0 1.0 30 0 2048 precomputed 0 0 60\n"
                            "ds2 10000 1.0 2.0 1.0 30 0 2048 constant 0 0 60\n"},
      {"simdisks.txt", "vm1 d1 2000 1000 constant 0 0 constant 300 0 constant 4 0 constant 300 0 1.2 1.4 1.6 2.0 "
                       "1000 0 flat 0 0 0 0 ds1 -\n"
                       "vm1 d2 2000 200 constant 0 0 constant 300 0 constant 4 0 constant 300 0 1.2 1.4 1.6 2.0 "
                       "1000 0 flat 0 0 0 0 ds1 -\n"},
      {"stats.d/ds1_dedupe.txt", "0 50 0 0\n"},
   };
   for (const auto& [name, text] : files) {
      std::ofstream(run / name) << text;
   }
   const ProgramRun lab = RunIn(run, "'" QORLAB_PATH "' -o -n 3 -r 5 -D dumps");
   ASSERT_EQ(0, lab.status) << lab.err;
   EXPECT_NE(std::string::npos, lab.out.find("Datastore ds1 dedupe before:1200 after:600")) << lab.out;
   EXPECT_NE(std::string::npos, lab.out.find("totalUsed 100 ")) << lab.out;
   std::vector<fs::path> dumps;
   for (const fs::directory_entry& entry : fs::directory_iterator(run / "dumps" / "cluster")) {
      dumps.push_back(entry.path());
   }
   EXPECT_EQ(dumps.size(), 6u);
   ExpectEachReplays(run, dumps);
}

// The example cluster with a pool whose memory reservation is not expandable,
// holding fix1 (512 + 75 MB reserved) and fix2 (0 + 75 MB), and late2 (75 MB
// when it runs): fix2 is powered off, suspended or stopped with its host's
// crash in pass 1 and started again after the refresh of a later pass.
// Every call from then on counts fix2 in the pool, so each must find it in
// its configuration and dump it: with 640 MB the pool is short by 22 MB
// with fix2 (each call's check raises it); with 700 MB it has room for late2
// without fix2 but not with it, and refuses it. The run's dumps replay,
// whichever call of the pass comes first after the start.
TEST(QorlabReplay, AVmStartedAfterTheRefreshIsInTheDumpsOfItsPass)
{
   struct Case {
      const char* what;
      int reservation; // the pool's, MB
      const char* rules;
      const char* firstDumpAfter; // the first dump that counts fix2 started
      bool late2Refused;
   };
   const Case cases[] = {
      {"the pass's resource settings", 640, "vmStateChange fix2 1 2\nvmStateChange fix2 3 1\n",
       "0000600000-proposeResActions.dump", false},
      {"the pass's resource settings, after a suspension", 640, "vmStateChange fix2 1 3\nvmStateChange fix2 3 1\n",
       "0000600000-proposeResActions.dump", false},
      // Pass 4's first resource-actions call comes with the end of a
      // migration during its refresh, before the start: the pass's own
      // proposal is the second of that second.
      {"a later resource-settings call of the same second", 640, "vmStateChange fix2 1 2\nvmStateChange fix2 4 1\n",
       "0000900000-2-proposeResActions.dump", false},
      // host3 crashes in pass 1 with fix1 and fix2 and is back in pass 2,
      // when fix1 starts; fix2 starts in pass 3, after the first call of
      // the pass (at the end of a migration during its refresh).
      {"a VM of a crashed host, once the host is back", 640,
       "hostcrash host3 1\nhostStateChange host3 2 1\nvmStateChange fix1 2 1\nvmStateChange fix2 3 1\n",
       "0000600000-2-proposeResActions.dump", false},
      {"a placement into the pool", 700, "vmStateChange fix2 1 2\nvmStateChange fix2 3 1\nplace late2 3 host3\n",
       "0000600000-mapVm.dump", true},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      QorTest::TempDir tmp;
      const fs::path run = fs::path(tmp.Path()) / "run";
      fs::copy(QOR_EXAMPLE_DIR, run, fs::copy_options::recursive);
      const char* const vmTail = " constant 300 0 constant 300 0 10 20 constant 1024 0 constant 300 0 0 ";
      std::ofstream(run / "resources.txt", std::ios::app)
         << "group fixed user 1000 0 unlimited 10240 " << c.reservation << " unlimited [ - ]\n"
         << "vm fix1 fixed 1000 0 unlimited 10240 512 unlimited [ - ]\n"
            "vm fix2 fixed 1000 0 unlimited 10240 0 unlimited [ - ]\n"
            "vm late2 fixed 1000 0 unlimited 10240 0 unlimited [ - ]\n";
      std::ofstream(run / "simvms.txt", std::ios::app)
         << "fix1 1 2048" << vmTail << "host3 allHosts\n"
         << "fix2 1 2048" << vmTail << "host3 allHosts\n"
         << "late2 1 2048" << vmTail << "delayplace allHosts\n";
      std::ofstream(run / "rules.txt", std::ios::app) << c.rules;
      std::ofstream(run / "qoroptions.txt", std::ios::app) << "DumpSpace = -1\nQordumpResActions = 1\nQordumpMapVm = 1\n";
      const ProgramRun lab = RunIn(run, "'" QORLAB_PATH "' -n 4 -r 5 -D dumps");
      ASSERT_EQ(0, lab.status) << lab.err;
      EXPECT_EQ(c.late2Refused,
                lab.out.find("vm late2, host NotFoundObject, fault kox.fault.InsufficientMemoryResourcesFault") !=
                   std::string::npos);

      const fs::path first = run / "dumps" / "cluster" / c.firstDumpAfter;
      ASSERT_TRUE(fs::exists(first));
      std::ifstream in(first);
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_NE(std::string::npos, text.find("\tfix2\n"));
      std::vector<fs::path> dumps;
      for (const fs::directory_entry& entry : fs::directory_iterator(run / "dumps" / "cluster")) {
         dumps.push_back(entry.path());
      }
      ExpectEachReplays(run, dumps);
   }
}

// A storage run's proposal dump with a recorded storage migration, edited to
// name another source or destination datastore: the replay must say "fail".
TEST(QorlabReplay, StorageMigrationToAnotherDatastoreFailsTheReplay)
{
   QorTest::TempDir tmp;
   const fs::path run = fs::path(tmp.Path()) / "run";
   fs::copy(QOR_STORAGE_EXAMPLE_DIR, run, fs::copy_options::recursive);
   {
      std::ofstream options(run / "qoroptions.txt", std::ios::app);
      options << "DumpSpace = -1\n";
   }
   const ProgramRun lab = RunIn(run, "'" QORLAB_PATH "' -o -n 4 -r 5 -D dumps");
   ASSERT_EQ(0, lab.status) << lab.err;
   fs::path dump;
   std::string text;
   for (const fs::directory_entry& entry : fs::directory_iterator(run / "dumps" / "cluster")) {
      const std::string candidate = QorTest::ReadWholeFile(entry.path().string());
      const size_t results = candidate.rfind("\nResults\t");
      if (CallType(entry.path().filename().string()) == "sioProposeActions" && results != std::string::npos &&
          candidate.find("\tQorActionStorageZabrix\t", results) != std::string::npos) {
         dump = entry.path();
         text = candidate;
         break;
      }
   }
   ASSERT_FALSE(dump.empty()) << "no recorded storage migration";
   const ProgramRun asRecorded = RunIn(run, "'" QOR_RERUN_PATH "' '" + dump.string() + "'");
   ASSERT_EQ(0, asRecorded.status) << asRecorded.out;

   // "QorActionZabrix\t<disk object>\t<source>\t<destination>\t..." of the
   // first recorded migration.
   const size_t migration = text.find("\tQorActionStorageZabrix\t", text.rfind("\nResults\t"));
   const size_t line = text.find("\nQorActionZabrix\t", migration) + 1;
   const size_t end = text.find('\n', line);
   std::vector<std::string> fields;
   std::istringstream words(text.substr(line, end - line));
   for (std::string field; std::getline(words, field, '\t');) {
      fields.push_back(field);
   }
   ASSERT_GE(fields.size(), 4u);
   // A datastore of the example that is neither source nor destination.
   std::string other;
   for (const char* id : {"1", "2", "3", "4"}) {
      if (fields[2] != id && fields[3] != id) {
         other = id;
         break;
      }
   }
   for (const size_t field : {size_t(2), size_t(3)}) {
      SCOPED_TRACE(field == 2 ? "another source" : "another destination");
      std::vector<std::string> edited = fields;
      edited[field] = other;
      std::string editedLine;
      for (const std::string& f : edited) {
         editedLine += (editedLine.empty() ? "" : "\t") + f;
      }
      std::ofstream(dump, std::ios::binary | std::ios::trunc) << text.substr(0, line) + editedLine + text.substr(end);
      fs::remove(dump.string() + "-replay");
      const ProgramRun replay = RunIn(run, "'" QOR_RERUN_PATH "' '" + dump.string() + "'");
      EXPECT_EQ(255, replay.status) << replay.out;
      EXPECT_NE(std::string::npos, replay.out.find("QorRerun\t" + dump.string() + "\tfail\n")) << replay.out;
      // The replayed results, with the datastores the engine chose.
      EXPECT_NE(std::string::npos,
                QorTest::ReadWholeFile(dump.string() + "-replay").find(text.substr(line, end - line)));
   }
}

// The storage example with three VMs that start without a host and whose
// only disk is created in pass 2: each placement picks one of the hosts
// that reach the chosen datastore.
void AddLateVms(const fs::path& run)
{
   std::ofstream resources(run / "resources.txt", std::ios::app);
   std::ofstream vms(run / "simvms.txt", std::ios::app);
   std::ofstream disks(run / "simdisks.txt", std::ios::app);
   std::ofstream rules(run / "rules.txt", std::ios::app);
   for (const char* name : {"late1", "late2", "late3"}) {
      resources << "vm " << name << " user 1000 0 unlimited 20480 0 unlimited [ - ]\n";
      vms << name << " 2 4096 constant 800 0 constant 300 0 10 20 constant 2048 0 constant 300 0 0 delayplace allHosts\n";
      disks << name << " " << name << "-sys 20000 2000 constant 30 0 constant 300 0 constant 4 0 constant 300 0 "
            << "1.2 1.4 1.6 2.0 1000 0 flat 0 0 0 0 delayplace -\n";
      rules << "place " << name << "-sys 2\n";
   }
}

// Every file of a directory tree by its relative path, with its contents.
std::map<std::string, std::string> TreeContents(const fs::path& root)
{
   std::map<std::string, std::string> files;
   for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
      if (entry.is_regular_file()) {
         files[fs::relative(entry.path(), root).string()] = QorTest::ReadWholeFile(entry.path().string());
      }
   }
   return files;
}

// The output with the measured real times blanked out.
std::string WithoutRealTimes(const std::string& out)
{
   static const std::regex times("( in | took )[-+.0-9e]+ seconds");
   return std::regex_replace(out, times, "$1(time) seconds");
}

// With one seed, qorlab -o gives the same dumps and the same output every
// time, the hosts that the VMs placed late start on included.
TEST(QorlabReplay, StorageRunsRepeatWithTheirSeed)
{
   QorTest::TempDir tmp;
   std::map<std::string, std::string> firstDumps;
   std::string firstOut;
   for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE("run " + std::to_string(i + 1));
      const fs::path run = fs::path(tmp.Path()) / ("run" + std::to_string(i));
      fs::copy(QOR_STORAGE_EXAMPLE_DIR, run, fs::copy_options::recursive);
      AddLateVms(run);
      {
         std::ofstream options(run / "qoroptions.txt", std::ios::app);
         options << "DumpSpace = -1\nQordumpResActions = 1\nQordumpMapVm = 1\n";
      }
      const ProgramRun lab = RunIn(run, "'" QORLAB_PATH "' -o -n 4 -r 7 -D dumps");
      ASSERT_EQ(0, lab.status) << lab.err;
      for (const char* name : {"late1", "late2", "late3"}) {
         ASSERT_NE(std::string::npos, lab.out.find("launching vm " + std::string(name) + " on host ")) << name;
      }
      const std::map<std::string, std::string> dumps = TreeContents(run / "dumps");
      const std::string out = WithoutRealTimes(lab.out);
      if (i == 0) {
         ASSERT_FALSE(dumps.empty());
         firstDumps = dumps;
         firstOut = out;
         continue;
      }
      EXPECT_TRUE(dumps == firstDumps);
      EXPECT_EQ(firstOut, out);
   }
}

// A placement dump written minimal holds no hosts and no statistics: the
// dump programs say so, not that a record is damaged, and end with 255;
// the same placement dumped whole replays.
TEST(QorlabReplay, MinimalDumpIsToldAsMinimal)
{
   QorTest::TempDir tmp;
   for (const char* minimal : {"0", "1"}) {
      SCOPED_TRACE(std::string("EnableMinimalDumping = ") + minimal);
      const fs::path dir = fs::path(tmp.Path()) / (std::string("run") + minimal);
      fs::copy(QOR_EXAMPLE_DIR, dir, fs::copy_options::recursive);
      std::ofstream(dir / "qoroptions.txt", std::ios::app)
         << "QordumpMapVm = 1\nEnableMinimalDumping = " << minimal << "\n";
      ASSERT_EQ(RunIn(dir, "'" QORLAB_PATH "' -n 2 -r 5 -D dumps").status, 0);
      const std::string dump = (dir / "dumps/cluster/0000300000-mapVm.dump").string();
      const ProgramRun replay = RunIn(dir, QorTest::QuotedCommand(QOR_RERUN_PATH, {dump}));
      if (minimal == std::string("0")) {
         EXPECT_EQ(replay.status, 0) << replay.out;
         continue;
      }
      const std::string why = "\twas written minimal (EnableMinimalDumping = 1): it holds only the VMs being powered "
                              "on, no hosts and no statistics, so it cannot be read back\n";
      EXPECT_EQ(replay.status, 255);
      EXPECT_EQ(replay.out, "QorRerun\t" + dump + why + "QorRerun\t" + dump + "\tfail\n");
      const ProgramRun view = RunIn(dir, QorTest::QuotedCommand(QOR_DUMPVIEW_PATH, {dump}));
      EXPECT_EQ(view.status, 255);
      EXPECT_EQ(view.out, "QorDump Pretty Printer\t" + dump + why);
      EXPECT_FALSE(fs::exists(dump + "-PrettyPrint"));
   }
}

} // namespace
