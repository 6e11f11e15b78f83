// The dump tools end to end: dumps written by the engine's entries (with
// dumping on) are replayed by qorrerun and rewritten by qordumpview, run as
// programs; edited and damaged dumps, the command lines, the CSV tables and
// the storage dumps this build cannot replay yet.

#include "clusterBuilder.h"
#include "dumpTestSupport.h"
#include "logCapture.h"

#include "wyx/algo/base/qorException.h"
#include "wyx/algo/engine/qorRebalanceModule.h"
#include "wyx/algo/engine/qorStorageIOModule.h"
#include "wyx/algo/qorDomainConfig.h"
#include "wyx/algo/qorDomainStats.h"
#include "wyx/algo/qorFaults.h"
#include "wyx/algo/qorHost.h"
#include "wyx/algo/qorHostSet.h"
#include "wyx/algo/qorOptions.h"
#include "wyx/algo/qorPlacementGroup.h"
#include "wyx/algo/qorRecommendation.h"
#include "wyx/algo/qorSpi.h"
#include "wyx/algo/qorStats.h"
#include "wyx/algo/qorVm.h"
#include "wyx/algo/tools/qorCallInputs.h"
#include "wyx/ruxa/qorNetHost.h"
#include "wyx/ruxa/qorNetVm.h"
#include "programRun.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

namespace fs = std::filesystem;

namespace {

using QorTest::ClusterBuilder;
using QorTest::Cpu;
using QorTest::Mem;

void WriteFile(const std::string& path, const std::string& text)
{
   std::ofstream out(path, std::ios::binary | std::ios::trunc);
   out << text;
}

size_t Count(const std::string& text, const std::string& what)
{
   size_t n = 0;
   for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
      ++n;
   }
   return n;
}

std::set<std::string> FileNames(const std::string& dir)
{
   std::set<std::string> names;
   for (const auto& entry : fs::directory_iterator(dir)) {
      names.insert(entry.path().filename().string());
   }
   return names;
}

using QorTest::ProgramRun;

ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& args)
{
   QorTest::TempDir logs;
   return QorTest::RunCommand(QorTest::QuotedCommand(program, args), std::string(), logs.Path() + "/out",
                              logs.Path() + "/err");
}

ProgramRun Rerun(const std::vector<std::string>& args) { return RunProgram(QOR_RERUN_PATH, args); }
ProgramRun DumpView(const std::vector<std::string>& args) { return RunProgram(QOR_DUMPVIEW_PATH, args); }

std::string Verdict(const std::string& dump, const char* verdict)
{
   return "QorRerun\t" + dump + "\t" + verdict + "\n";
}

// ------------------------------------------------ dumps written by the engine

// A rebalance module over the built cluster, registered with its server,
// dumping every call into `dir`; the options are set before the call.
class DumpingModule {
public:
   DumpingModule(QorTest::Cluster built, const std::string& dir) : cluster(std::move(built))
   {
      module = Brakvel::MakeRef<QorRebalanceModule>(cluster.spi.GetPtr());
      cluster.spi->_qorModule = module;
      cluster.spi->_domainConfig = cluster.config;
      cluster.spi->_domainStats = cluster.stats;
      cluster.spi->_pollIntervalSec = 300;
      // The server is the registered one and its clock reads the time of
      // the last samples, as a simulator's does: the engine reads the time
      // through it, and the dump records it for the replay.
      cluster.spi->_dumpTimeStamp = ClusterBuilder::kLastSampleTime;
      dummyGlobalSpiInstance = cluster.spi.GetPtr();
      module->GetOptions()->SetQorDumpDir(dir);
      Set("DumpSpace", "-1");
      Set("QordumpResActions", "1");
      Set("QordumpMapVm", "1");
   }
   ~DumpingModule() { cluster.spi->_qorModule = Brakvel::Ref<QorModule>(); }

   void Set(const std::string& key, const std::string& value)
   {
      ASSERT_EQ(QOR_OK, module->GetOptions()->SetOption(key, value)) << key;
   }

   QorTest::Cluster cluster;
   Brakvel::Ref<QorRebalanceModule> module;
};

// The one dump the call left in `dir`.
std::string OnlyDump(const std::string& dir)
{
   const std::set<std::string> names = FileNames(dir);
   EXPECT_EQ(1u, names.size());
   return names.empty() ? std::string() : dir + "/" + *names.begin();
}

// Proposes resource settings on the module's cluster (one recommendation)
// and gives the dump the call left in `dir`.
std::string ProposeResActionsDump(DumpingModule& m, const std::string& dir)
{
   QorRecList recs;
   QorFaults faults;
   EXPECT_EQ(QOR_OK, m.module->ProposeResActions(true, m.cluster.config.GetPtr(), m.cluster.stats.GetPtr(), recs,
                                                 faults));
   EXPECT_EQ(1u, recs.size());
   return OnlyDump(dir);
}

std::string WriteResActionsDump(const std::string& dir)
{
   DumpingModule m(QorTest::MakeSmallCluster(), dir);
   return ProposeResActionsDump(m, dir);
}

// The small cluster whose pool 12 also holds a powered-off VM (29) that the
// configuration leaves out, as a server that hands the engine only its
// running VMs does. The pool's shares on the hosts of its running VMs are
// part of the recommendation; the VM left out must not weigh in them, since
// the dump cannot carry it.
std::string WriteResActionsDumpWithPoolVmLeftOut(const std::string& dir)
{
   DumpingModule m(QorTest::MakeSmallCluster(), dir);
   // The pool holds the new VM.
   QorTest::MakeVm(29, "vm-29", m.cluster.Pool(12).GetPtr(), QOR_VM_POWERED_OFF, 0, 0);
   EXPECT_FALSE(m.cluster.config->FindVmWithId(29));
   return ProposeResActionsDump(m, dir);
}

// Four hosts; ten busy VMs (100..109) on host 1 and two (110, 111) on host
// 2: the entry moves VMs off host 1. `threads` work items at most search
// the moves.
std::string WriteNonResActionsDump(const std::string& dir, const char* threads = "1")
{
   ClusterBuilder b;
   for (QorId h = 1; h <= 4; ++h) {
      b.Host(h, 20000, 65536);
   }
   b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
   for (int i = 0; i < 12; ++i) {
      const QorId id = 100 + i;
      b.Vm(id, 10, i >= 10 ? 2 : 1, Cpu(), Mem(), 2, 4096).Demand(id, 2500.0f, 3000.0f);
   }
   DumpingModule m(b.Build(), dir);
   m.cluster.MeasureAtFullCapacity();
   m.cluster.config->_zabrixRate = 3;
   m.Set("WyxCalcPerThread", "1");
   m.Set("MaxWyxCalcThreads", threads);
   // A value of its own, so that the test can find and edit its line.
   m.Set("MaxMovesPerHost", "97");
   QorRecList recs;
   QorFaults faults;
   EXPECT_EQ(QOR_OK, m.module->ProposeNonResActions(false, m.cluster.config.GetPtr(), m.cluster.stats.GetPtr(),
                                                    recs, faults));
   EXPECT_FALSE(recs.empty());
   return OnlyDump(dir);
}

// Three hosts with two running VMs; VMs 30 and 31 are being powered on.
std::string WriteMapVmDump(const std::string& dir)
{
   ClusterBuilder b;
   b.Host(1, 20000, 65536).Host(2, 20000, 65536).Host(3, 20000, 65536);
   b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
   b.Vm(20, 10, 1, Cpu(), Mem()).Demand(20, 600, 8000);
   b.Vm(21, 10, 2, Cpu(), Mem()).Demand(21, 300, 8000);
   b.Vm(30, 10, QOR_INVALID_ID, Cpu(), Mem(), 1, 1024);
   b.Vm(31, 10, QOR_INVALID_ID, Cpu(), Mem(), 1, 1024);
   DumpingModule m(b.Build(), dir);
   m.cluster.MeasureAtFullCapacity();
   std::vector<QorVm*> vms;
   for (const QorId id : {30, 31}) {
      QorVm& vm = *m.cluster.Vm(id);
      vm.SetVmState(QOR_VM_POWERING_ON);
      vm._runningOn = QOR_INVALID_ID;
      vm._destHostId = QOR_INVALID_ID;
      vms.push_back(&vm);
   }
   QorRecList recs;
   QorFaults faults;
   EXPECT_EQ(QOR_OK, m.module->MapVm(vms, 1, recs, faults));
   EXPECT_FALSE(recs.empty());
   return OnlyDump(dir);
}

// The same hosts; placement groups: VM 30 alone, VM 31 after it, and the
// fault-tolerant pair 32 (primary) and 33.
std::string WriteMapVmGroupsDump(const std::string& dir)
{
   ClusterBuilder b;
   b.Host(1, 20000, 65536).Host(2, 20000, 65536).Host(3, 20000, 65536);
   b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
   b.Vm(20, 10, 1, Cpu(), Mem()).Demand(20, 600, 8000);
   for (QorId id = 30; id <= 33; ++id) {
      b.Vm(id, 10, QOR_INVALID_ID, Cpu(), Mem(), 1, 1024);
   }
   DumpingModule m(b.Build(), dir);
   m.cluster.MeasureAtFullCapacity();
   for (QorId id = 30; id <= 33; ++id) {
      QorVm& vm = *m.cluster.Vm(id);
      vm.SetVmState(QOR_VM_POWERING_ON);
      vm._runningOn = QOR_INVALID_ID;
      vm._destHostId = QOR_INVALID_ID;
      if (id >= 32) {
         vm._ftInfo = Brakvel::MakeRef<QorVmFtInfo>();
         vm._ftInfo->_isPrimary = id == 32;
      }
   }
   QorInitPlaceGroupList groups;
   for (const QorId id : {30, 31}) {
      auto group = Brakvel::MakeRef<QorInitPlaceGroup>();
      group->AddVm(Brakvel::MakeRef<QorInitPlaceVm>(m.cluster.Vm(id)));
      groups.push_back(group);
   }
   groups.back()->AddPrerequisite(groups.front().GetPtr());
   groups.push_back(Brakvel::MakeRef<QorInitPlaceFtGroup>(m.cluster.Vm(32), m.cluster.Vm(33)));
   QorRecList recs;
   QorFaults faults;
   EXPECT_EQ(QOR_OK, m.module->MapVm(groups, 0, recs, faults));
   EXPECT_FALSE(recs.empty());
   return OnlyDump(dir);
}

// The same hosts; atomic placement groups of several VMs: VMs 30 and 31
// (31 after 30), VMs 32, 33 and 34 without links, and the fault-tolerant
// pair 35 (primary) and 36. Only the pair is rebuilt as a pair by the
// replay; the groups of plain VMs stay groups.
std::string WriteMapVmAtomicGroupsDump(const std::string& dir)
{
   ClusterBuilder b;
   b.Host(1, 20000, 65536).Host(2, 20000, 65536).Host(3, 20000, 65536);
   b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
   b.Vm(20, 10, 1, Cpu(), Mem()).Demand(20, 600, 8000);
   for (QorId id = 30; id <= 36; ++id) {
      b.Vm(id, 10, QOR_INVALID_ID, Cpu(), Mem(), 1, 1024);
   }
   DumpingModule m(b.Build(), dir);
   m.cluster.MeasureAtFullCapacity();
   for (QorId id = 30; id <= 36; ++id) {
      QorVm& vm = *m.cluster.Vm(id);
      vm.SetVmState(QOR_VM_POWERING_ON);
      vm._runningOn = QOR_INVALID_ID;
      vm._destHostId = QOR_INVALID_ID;
      if (id >= 35) {
         vm._ftInfo = Brakvel::MakeRef<QorVmFtInfo>();
         vm._ftInfo->_isPrimary = id == 35;
      }
   }
   const auto group = [&m](std::initializer_list<QorId> ids) {
      auto g = Brakvel::MakeRef<QorInitPlaceGroup>();
      for (const QorId id : ids) {
         g->AddVm(Brakvel::MakeRef<QorInitPlaceVm>(m.cluster.Vm(id)));
      }
      return g;
   };
   QorInitPlaceGroupList groups = {group({30, 31}), group({32, 33, 34})};
   groups.front()->_vms.back()->AddPrerequisite(groups.front()->_vms.front().GetPtr());
   groups.push_back(Brakvel::MakeRef<QorInitPlaceFtGroup>(m.cluster.Vm(35), m.cluster.Vm(36)));
   QorRecList recs;
   QorFaults faults;
   EXPECT_EQ(QOR_OK, m.module->MapVm(groups, 0, recs, faults));
   EXPECT_FALSE(recs.empty());
   return OnlyDump(dir);
}

struct DumpKind {
   const char* name;
   std::function<std::string(const std::string&)> write;
};

const DumpKind kDumpKinds[] = {
   {"proposeResActions", [](const std::string& dir) { return WriteResActionsDump(dir); }},
   {"proposeResActions, a pool VM the configuration leaves out",
    [](const std::string& dir) { return WriteResActionsDumpWithPoolVmLeftOut(dir); }},
   {"proposeNonResActions, 1 work item", [](const std::string& dir) { return WriteNonResActionsDump(dir, "1"); }},
   {"proposeNonResActions, 8 work items", [](const std::string& dir) { return WriteNonResActionsDump(dir, "8"); }},
   {"mapVm", [](const std::string& dir) { return WriteMapVmDump(dir); }},
   {"mapVm, placement groups", [](const std::string& dir) { return WriteMapVmGroupsDump(dir); }},
   {"mapVm, atomic groups of several VMs", [](const std::string& dir) { return WriteMapVmAtomicGroupsDump(dir); }},
};

// ------------------------------------------------------------------ replay

TEST(QorRerun, EngineDumpsReplayToPassAndWriteNothing)
{
   for (const DumpKind& kind : kDumpKinds) {
      SCOPED_TRACE(kind.name);
      QorTest::TempDir tmp;
      const std::string dump = kind.write(tmp.Path());
      ASSERT_FALSE(dump.empty());
      const std::string before = QorTest::ReadWholeFile(dump);
      const ProgramRun run = Rerun({dump});
      EXPECT_EQ(0, run.status) << run.out;
      EXPECT_NE(std::string::npos, run.out.find(Verdict(dump, "pass")))
         << run.out << "recorded:\n"
         << before.substr(before.rfind("\nResults\t") + 1) << "replayed:\n"
         << QorTest::ReadWholeFile(dump + "-replay");
      // No "-replay" file, no dump of the replayed call, the dump untouched.
      EXPECT_EQ(std::set<std::string>{fs::path(dump).filename().string()}, FileNames(tmp.Path()));
      EXPECT_EQ(before, QorTest::ReadWholeFile(dump));
      // The rebuilt option table has no dump directory: nothing in "/" either.
      EXPECT_FALSE(fs::exists("/" + fs::path(dump).filename().string()));
   }
}

TEST(QorRerun, WithoutRecordedResultsARebalanceReplayFails)
{
   QorTest::TempDir tmp;
   const std::string dump = WriteResActionsDump(tmp.Path());
   const ProgramRun run = Rerun({"-noloadprevresults", dump});
   EXPECT_EQ(255, run.status);
   EXPECT_NE(std::string::npos, run.out.find(Verdict(dump, "fail"))) << run.out;
   EXPECT_FALSE(fs::exists(dump + "-replay"));
}

// An edit of the recorded results or of the input makes the replay differ:
// "fail", and the replayed results appended to "<dump>-replay" once per run.
TEST(QorRerun, EditedDumpsFailWithTheReplayedResults)
{
   const std::string maxMoves = std::to_string(QOR_OPT_MAX_MOVES_PER_HOST) + "\t97\n";
   struct Edit {
      const char* what;
      bool nonRes;
      const char* anchor; // the edit is made behind the first of these
      std::string from;
      std::string to;
   } const edits[] = {
      {"the recorded rating", false, "\nResults\t", "\nQorRecommendation\t", "\nQorRecommendation\t9"},
      {"the recorded status", false, "", "\nResults\t0\t", "\nResults\t3\t"},
      {"a recorded migration's rating", true, "\nResults\t", "\nQorRecommendation\t", "\nQorRecommendation\t9"},
      {"an option of the input", true, "", "\n" + maxMoves,
       "\n" + std::to_string(QOR_OPT_MAX_MOVES_PER_HOST) + "\t1\n"},
   };
   for (const Edit& edit : edits) {
      SCOPED_TRACE(edit.what);
      QorTest::TempDir tmp;
      const std::string dump = edit.nonRes ? WriteNonResActionsDump(tmp.Path()) : WriteResActionsDump(tmp.Path());
      const std::string text = QorTest::ReadWholeFile(dump);
      const size_t anchor = text.find(edit.anchor);
      ASSERT_NE(std::string::npos, anchor);
      const size_t at = text.find(edit.from, anchor);
      ASSERT_NE(std::string::npos, at);
      std::string edited = text;
      edited.replace(at, edit.from.size(), edit.to);
      WriteFile(dump, edited);

      ProgramRun run = Rerun({dump});
      EXPECT_EQ(255, run.status) << run.out;
      EXPECT_NE(std::string::npos, run.out.find(Verdict(dump, "fail"))) << run.out;
      const std::string replay = QorTest::ReadWholeFile(dump + "-replay");
      EXPECT_EQ(0u, replay.find("Results\t0\t")) << replay;
      EXPECT_EQ(1u, Count(replay, "Results\t"));
      // The replayed results are the engine's: a second run appends them again.
      run = Rerun({dump});
      EXPECT_EQ(255, run.status);
      EXPECT_EQ(2u, Count(QorTest::ReadWholeFile(dump + "-replay"), "Results\t"));
      EXPECT_EQ(edited, QorTest::ReadWholeFile(dump));
   }
}

// A call that raised inside the engine leaves its dump without results.
// The replay says so plainly, and whether the replayed call raised too; a
// replay that raises against a dump with results says that the recorded
// call finished.
TEST(QorRerun, UnfinishedRecordedCallIsReportedAsSuch)
{
   QorTest::TempDir tmp;
   const std::string dump = WriteResActionsDump(tmp.Path());
   const std::string text = QorTest::ReadWholeFile(dump);
   const size_t results = text.rfind("\nResults\t");
   ASSERT_NE(std::string::npos, results);
   const std::string unfinished = tmp.Path() + "/2-proposeResActions.dump";
   WriteFile(unfinished, text.substr(0, results + 1));

   // As a program: the replayed call returns, the recorded one never did.
   const ProgramRun run = Rerun({unfinished});
   EXPECT_EQ(255, run.status);
   EXPECT_NE(std::string::npos,
             run.out.find("QorRerun: the recorded call of " + unfinished +
                          " did not finish: the dump holds no results. The replayed call did not raise: it finished "
                          "with status 0 and 1 recommendations\n"))
      << run.out;
   EXPECT_NE(std::string::npos, run.out.find(Verdict(unfinished, "fail"))) << run.out;

   // A replayed call that raises, against either dump.
   const auto raising = []() -> QorStatus { throw QorException("no host left"); };
   struct Case {
      std::string dump;
      int64_t pos;
      std::string message;
   } const cases[] = {
      {unfinished, static_cast<int64_t>(results + 1),
       "QorRerun: the recorded call of " + unfinished +
          " did not finish: the dump holds no results. The replayed call raised as well: no host left"},
      {dump, static_cast<int64_t>(results + 1),
       "QorRerun: the replayed call raised: no host left. The recorded call of " + dump +
          " did not raise: it finished with status 0 and 1 recommendations"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.dump);
      QorTest::LogCapture log;
      QorStatus status = QOR_OK;
      EXPECT_FALSE(QorCallInputs::RunReplayedEntry(c.dump, c.pos, raising, status));
      EXPECT_TRUE(log.Contains(c.message));
   }
   QorStatus status = QOR_FAILURE;
   EXPECT_TRUE(QorCallInputs::RunReplayedEntry(dump, 0, []() { return QOR_OK; }, status));
   EXPECT_EQ(QOR_OK, status);
}

// Damaged dumps end with an error line that names the file and line, the
// "fail" verdict and -1; the dump stays as it was.
TEST(QorRerun, DamagedDumpsFailWithAClearMessage)
{
   struct Damage {
      const char* what;
      std::function<std::string(const std::string&)> damage;
      const char* message;
   } const damages[] = {
      {"truncated in the configuration",
       [](const std::string& t) { return t.substr(0, t.find("QorDomainConfig::_groups")); },
       "Exception in ReconstructDomain: "},
      {"a changed label",
       [](const std::string& t) {
          return QorTest::Replaced(t, "QorDomainConfig::_vms\t", "QorDomainConfig::_vmz\t");
       },
       "Exception in ReconstructDomain: "},
      {"a huge count",
       [](const std::string& t) {
          return QorTest::Replaced(t, "QorDomainConfig::_hosts\t3\n", "QorDomainConfig::_hosts\t2147483647\n");
       },
       "Exception in ReconstructDomain: "},
      {"the first VM's record twice, the count unchanged",
       [](const std::string& t) {
          // A VM record ends with its object line, "QorObject\t<id>\t...".
          const size_t first = t.find('\n', t.find("QorDomainConfig::_vms\t")) + 1;
          const size_t second = t.find('\n', t.find("\nQorObject\t", first) + 1) + 1;
          const size_t third = t.find('\n', t.find("\nQorObject\t", second - 1) + 1) + 1;
          return t.substr(0, second) + t.substr(first, second - first) + t.substr(third);
       },
       "record 2 of 9 has the id 20, which an earlier record holds"},
      {"another version", [](const std::string& t) { return QorTest::Replaced(t, "VERSION\t191\n", "VERSION\t190\n"); },
       "Load snapshot: expecting version 191, got 190\n"},
      {"a negative version, refused as it is read",
       [](const std::string& t) { return QorTest::Replaced(t, "VERSION\t191\n", "VERSION\t-5\n"); },
       "Load snapshot: expecting version 191, got -1\n"},
      {"a module flag beyond an int",
       [](const std::string& t) {
          const size_t at = t.find("\nQorModule\t") + 11;
          return t.substr(0, at) + "2147483648" + t.substr(at + 1);
       },
       "number out of range: 2147483648"},
      {"truncated in the results",
       [](const std::string& t) { return t.substr(0, t.find("\n", t.rfind("QorRecommendation\t")) + 1); },
       "Exception in LoadRecommendations: "},
   };
   for (const Damage& d : damages) {
      SCOPED_TRACE(d.what);
      QorTest::TempDir tmp;
      const std::string dump = WriteResActionsDump(tmp.Path());
      const std::string damaged = d.damage(QorTest::ReadWholeFile(dump));
      WriteFile(dump, damaged);
      const ProgramRun run = Rerun({dump});
      EXPECT_EQ(255, run.status) << run.out;
      EXPECT_NE(std::string::npos, run.out.find(d.message)) << run.out;
      EXPECT_NE(std::string::npos, run.out.find(Verdict(dump, "fail"))) << run.out;
      if (std::string(d.message).rfind("Exception", 0) == 0) {
         // The reader names the dump and the line.
         EXPECT_NE(std::string::npos, run.out.find(dump + ":")) << run.out;
      }
      EXPECT_EQ(damaged, QorTest::ReadWholeFile(dump));
   }
}

TEST(QorRerun, CommandLineErrors)
{
   QorTest::TempDir tmp;
   const std::string usage = std::string("Usage: ") + QOR_RERUN_PATH +
                             " [-noloadprevresults] [-e absolute-csvdirectory] [-t] dump-file\n";
   struct Case {
      std::vector<std::string> args;
      std::string err;
   } const cases[] = {
      {{}, usage},
      {{"-t"}, "Error: no dump file\n" + usage},
      {{"x-proposeResActions.dump", "-e"}, "Error: -e needs a directory\n" + usage},
      {{"-e", "rel/dir", "x-proposeResActions.dump"}, "Error: rel/dir is not an absolute path\n"},
      {{"-e", tmp.Path() + "/no/csv", "x-proposeResActions.dump"},
       "Error: Unable to create " + tmp.Path() + "/no/csv\n"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.err);
      const ProgramRun run = Rerun(c.args);
      EXPECT_EQ(255, run.status);
      EXPECT_EQ(c.err, run.err);
      EXPECT_EQ("", run.out);
   }
}

TEST(QorRerun, UnknownDumpTypeAndUnreadableDump)
{
   QorTest::TempDir tmp;
   const std::string other = tmp.Path() + "/notes.txt";
   WriteFile(other, QorTest::ReadWholeFile(WriteResActionsDump(tmp.Path())));
   ProgramRun run = Rerun({other});
   EXPECT_EQ(255, run.status);
   EXPECT_NE(std::string::npos, run.out.find("QorRerun\t" + other + "\tDump file type not supported\n")) << run.out;
   EXPECT_NE(std::string::npos, run.out.find(Verdict(other, "fail")));

   const std::string missing = tmp.Path() + "/1-proposeResActions.dump";
   run = Rerun({missing});
   EXPECT_EQ(255, run.status);
   EXPECT_NE(std::string::npos,
             run.out.find("QorRerun\t" + missing + "\tcannot be opened: No such file or directory\n"))
      << run.out;
   EXPECT_NE(std::string::npos, run.out.find(Verdict(missing, "fail")));
}

// Two file arguments: the last one is replayed; options may follow it; a
// name with text behind ".dump" still names its call.
TEST(QorRerun, LastFileArgumentWinsAndSuffixesAreAllowed)
{
   QorTest::TempDir tmp;
   const std::string dump = WriteResActionsDump(tmp.Path());
   const std::string copy = dump + ".bak";
   fs::copy_file(dump, copy);
   const ProgramRun run = Rerun({tmp.Path() + "/other.txt", copy, "-t"});
   EXPECT_EQ(0, run.status) << run.out;
   EXPECT_NE(std::string::npos, run.out.find(Verdict(copy, "pass"))) << run.out;
}

// Two calls with one time stamp are told apart by a sequence number before
// the call type ("%010lu-N-%s.dump"): the call type still names the replay
// and the view.
TEST(QorRerun, SequenceNumberBeforeTheCallTypeKeepsItsMeaning)
{
   QorTest::TempDir tmp;
   const std::string dump = WriteResActionsDump(tmp.Path());
   const std::string numbered = tmp.Path() + "/0000300000-2-proposeResActions.dump";
   fs::copy_file(dump, numbered);
   ProgramRun run = Rerun({numbered});
   EXPECT_EQ(0, run.status) << run.out;
   EXPECT_NE(std::string::npos, run.out.find(Verdict(numbered, "pass"))) << run.out;
   run = DumpView({numbered});
   EXPECT_EQ(0, run.status) << run.out;
   EXPECT_EQ(QorTest::ReadWholeFile(dump), QorTest::ReadWholeFile(numbered + "-PrettyPrint"));
}

TEST(QorRerun, NonResActionsReplayWritesTheCsvTables)
{
   QorTest::TempDir tmp;
   QorTest::TempDir out;
   const std::string dump = WriteNonResActionsDump(tmp.Path());
   const std::string csvDir = out.Path() + "/csv";
   const ProgramRun run = Rerun({"-e", csvDir, dump});
   EXPECT_EQ(0, run.status) << run.out;
   for (const char* name : {"PreWyxHostCfg.csv", "PreWyxVmCfg.csv", "PreWyxCfg.csv", "PostWyxHostCfg.csv",
                            "PostWyxVmCfg.csv", "PostWyxCfg.csv"}) {
      EXPECT_TRUE(fs::exists(csvDir + "/" + name)) << name;
   }
   EXPECT_NE(std::string::npos, QorTest::ReadWholeFile(csvDir + "/PreWyxVmCfg.csv").find("vm-100,100,host-1,1,"));
   EXPECT_EQ("", run.err);
   // An existing directory is accepted, also written with slashes at the
   // end.
   for (const std::string& written : {csvDir, csvDir + "/", csvDir + "//"}) {
      SCOPED_TRACE(written);
      fs::remove(csvDir + "/PostWyxCfg.csv");
      const ProgramRun again = Rerun({dump, "-e", written});
      EXPECT_EQ(0, again.status) << again.out;
      EXPECT_EQ("", again.err);
      EXPECT_TRUE(fs::exists(csvDir + "/PostWyxCfg.csv"));
   }
}

// -e with a dump of a call that writes no tables (any call but
// proposeNonResActions): the replay runs as it would without it, and
// standard error says that the directory gets none.
TEST(QorRerun, TablesAskedOfACallThatWritesNoneAreToldOnStandardError)
{
   QorTest::TempDir resDir;
   QorTest::TempDir mapDir;
   QorTest::TempDir out;
   const struct {
      const char* call;
      std::string dump;
   } cases[] = {
      {"proposeResActions", WriteResActionsDump(resDir.Path())},
      {"mapVm", WriteMapVmDump(mapDir.Path())},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.call);
      const std::string csvDir = out.Path() + "/" + c.call;
      const ProgramRun run = Rerun({"-e", csvDir, c.dump});
      EXPECT_EQ(0, run.status) << run.out;
      EXPECT_NE(std::string::npos, run.out.find(Verdict(c.dump, "pass"))) << run.out;
      EXPECT_EQ("Note: " + c.dump + " is a dump of a " + c.call + " call, which writes no tables: -e " + csvDir +
                   " gets none (only proposeNonResActions calls write them)\n",
                run.err);
      EXPECT_TRUE(fs::is_empty(csvDir));
   }
}

// Storage dumps: this build has no storage module, so such a dump ends with
// a clear error line and "fail"; a rebalance dump named as a storage call is
// refused by its module kind.
TEST(QorRerun, StorageDumpsEndCleanly)
{
   QorTest::TempDir tmp;
   const std::string dump = WriteResActionsDump(tmp.Path());
   const std::string text = QorTest::ReadWholeFile(dump);

   const std::string misnamed = tmp.Path() + "/1-sioProposeActions.dump";
   WriteFile(misnamed, text);
   ProgramRun run = Rerun({misnamed});
   EXPECT_EQ(255, run.status);
   EXPECT_NE(std::string::npos, run.out.find("does not match its call type")) << run.out;
   EXPECT_NE(std::string::npos, run.out.find(Verdict(misnamed, "fail")));

   for (const char* name : {"/2-sioProposeActions.dump", "/2-sioProposeEvacuations.dump", "/2-sioMapVm.dump",
                            "/2-proposeResActions.dump"}) {
      SCOPED_TRACE(name);
      const std::string storage = tmp.Path() + name;
      WriteFile(storage, QorTest::Replaced(text, "\nQorRebalanceModule\n", "\nQorStorageIOModule\n"));
      run = Rerun({storage});
      EXPECT_EQ(255, run.status);
      // Once the storage module is a complete class, the dump is read as
      // one and its rebalance record refuses it; "fail" either way.
      if (std::is_abstract_v<QorStorageIOModule>) {
         EXPECT_NE(std::string::npos, run.out.find("holds a storage module (class key QorStorageIOModule)"))
            << run.out;
      }
      EXPECT_NE(std::string::npos, run.out.find(Verdict(storage, "fail")));
   }
}

// The comparison gives each replayed recommendation the recorded id; the
// sets of prerequisites and dependents, ordered by id, stay usable after.
TEST(ValidateRecommendations, RecordedIdsKeepTheLinksUsable)
{
   QorTest::TempDir tmp;
   const std::string results = tmp.Path() + "/1-proposeNonResActions.dump";
   // Recorded: A, B, C with C after A and B; their ids run the other way.
   QorRecList recorded;
   for (int i = 0; i < 3; ++i) {
      recorded.push_front(Brakvel::MakeRef<QorRecommendation>(3, hostInDegradation));
   }
   const auto link = [](const QorRecList& recs) {
      auto it = recs.begin();
      QorRecommendation* a = it->GetPtr();
      QorRecommendation* b = (++it)->GetPtr();
      QorRecommendation* c = (++it)->GetPtr();
      ASSERT_TRUE(c->AddPrerequisite(a));
      ASSERT_TRUE(c->AddPrerequisite(b));
   };
   link(recorded);
   ASSERT_TRUE(QorResourceModule::DumpRecommendations(results, QOR_OK, recorded));

   QorRecList replayed;
   for (int i = 0; i < 3; ++i) {
      replayed.push_back(Brakvel::MakeRef<QorRecommendation>(3, hostInDegradation));
   }
   link(replayed);
   int64_t pos = 0;
   EXPECT_TRUE(QorResourceModule::ValidateRecommendations(results, pos, QOR_OK, replayed));
   EXPECT_FALSE(fs::exists(results + "-replay"));

   auto it = replayed.begin();
   auto r = recorded.begin();
   for (; it != replayed.end(); ++it, ++r) {
      EXPECT_EQ((*r)->_id, (*it)->_id);
   }
   QorRecommendation* a = replayed.front().GetPtr();
   QorRecommendation* b = (++replayed.begin())->GetPtr();
   QorRecommendation* c = replayed.back().GetPtr();
   EXPECT_TRUE(c->DependsOn(*a));
   EXPECT_TRUE(c->DependsOn(*b));
   // Each link is found under its new id and can be taken out.
   c->DeletePrerequisite(b);
   EXPECT_EQ(1u, c->GetPrerequisites().size());
   EXPECT_TRUE(b->GetDependents().empty());
   c->DeletePrerequisite(a);
   EXPECT_TRUE(c->GetPrerequisites().empty());
   EXPECT_TRUE(a->GetDependents().empty());

   // A different rating fails and appends the replayed results.
   replayed.back()->_rating = 4;
   pos = 0;
   EXPECT_FALSE(QorResourceModule::ValidateRecommendations(results, pos, QOR_OK, replayed));
   EXPECT_EQ(0u, QorTest::ReadWholeFile(results + "-replay").find("Results\t0\t3\n"));
}

// ------------------------------------------------------------------ viewer

// The small cluster with network reservations: host 1 has free ports on
// "net1" and a pNIC of 10000 Mbps, VM 20 a vNIC reserving 100 Mbps.
std::string WriteResActionsDumpWithNetwork(const std::string& dir)
{
   DumpingModule m(QorTest::MakeSmallCluster(), dir);
   QorHost& host = *m.cluster.Host(1);
   host._availPortsPerDvs["net1"] = 64;
   host._netHost = Brakvel::MakeRef<QorNetHost>("host-1", QorNetHost::PnicCapacityMap{{"pnic0", 10000}},
                                                QorNetHost::VnicToPnicMap());
   QorVm& vm = *m.cluster.config->FindVmWithId(20);
   vm._netVm = Brakvel::MakeRef<QorNetVm>("vm-20");
   vm._netVm->AddVnic(4000, 100, DVS, {"uplink0"}, "dvs1", "net1");
   return ProposeResActionsDump(m, dir);
}

// Hostile values in the records of a dump's statistics, options, network
// reservations, configuration, id lists and results: qorrerun and
// qordumpview both refuse the dump with status 255 (-1), and the message
// names the dump and the line, the field, the value and the range allowed.
TEST(QorRerun, HostileRecordValuesAreRefusedByBothPrograms)
{
   QorTest::TempDir tmp;
   const std::string dump = WriteResActionsDumpWithNetwork(tmp.Path());
   const std::string text = QorTest::ReadWholeFile(dump);
   ASSERT_EQ(0, Rerun({dump}).status);
   // `text` with field `index` (1 for the first after the label) of the
   // first record labelled `label` replaced by `value`.
   const auto withField = [&text](const std::string& label, size_t index, const std::string& value) {
      size_t start = text.find(label + "\t");
      EXPECT_NE(start, std::string::npos) << label;
      for (size_t i = 0; i < index; i++) {
         start = text.find('\t', start) + 1;
      }
      const size_t end = text.find_first_of("\t\n", start);
      return text.substr(0, start) + value + text.substr(end);
   };
   const struct {
      const char* what;
      std::string edited;
      const char* refusal;
   } cases[] = {
      {"sample time 2^63", withField("QorStat", 1, "9223372036854775808"),
       "field QorStat time stamp: value 9223372036854775808 outside 0..9223372036854775807"},
      {"ring of no slots", withField("RecentStatsCache", 1, "0"),
       "field RecentStatsCache size: value 0 outside 1..65536"},
      {"series type out of its enumeration", withField("RecentStatsCache", 6, "7"),
       "field RecentStatsCache type: value 7 outside 0..1"},
      {"statistics time-out negative", withField("QorObjectStats:", 5, "-1"),
       "field QorObjectStats time-out seconds: value -1 outside 0..2147483647"},
      {"statistics history size 0", withField("QorDomainStats", 2, "0"),
       "field QorDomainStats history size: value 0 outside 1..65536"},
      {"migration rate at the int minimum", withField("QorDomainConfig", 1, "-2147483648"),
       "field QorDomainConfig migration rate: value -2147483648 outside 1..5"},
      {"host id of a list empty", withField("QorDomainConfig::_hostsWithStats", 2, ""), "empty field"},
      {"integer option beyond an int", QorTest::Replaced(text, "QorOptions::_intOpts\t84\n0\t100\n",
                                                         "QorOptions::_intOpts\t84\n0\t2147483648\n"),
       "field QorOptions integer option value: value 2147483648 outside -2147483648..2147483647"},
      {"vNIC reservation negative", QorTest::Replaced(text, "QorVnicResource:100\t", "QorVnicResource:-1\t"),
       "field QorVnicResource reservation: value -1 outside 0..2147483647"},
      {"pNIC capacity beyond an int", QorTest::Replaced(text, "pnic0\n10000\n", "pnic0\n2147483648\n"),
       "field QorNetHost pNIC capacity: value 2147483648 outside 0..2147483647"},
      {"free ports at the int minimum",
       QorTest::Replaced(text, "QorHost::_availPortsPerDvs\t1\n64\t", "QorHost::_availPortsPerDvs\t1\n-2147483648\t"),
       "field QorHost::_availPortsPerDvs ports: value -2147483648 outside -2147483647..2147483647"},
      {"recommendation place below -1", withField("GraphNode", 1, "-2"),
       "field GraphNode::_pos: value -2 outside -1..2147483647"},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      ASSERT_NE(c.edited, text);
      WriteFile(dump, c.edited);
      const ProgramRun rerun = Rerun({dump});
      EXPECT_EQ(255, rerun.status) << rerun.out;
      EXPECT_NE(std::string::npos, rerun.out.find(dump + ":")) << rerun.out;
      EXPECT_NE(std::string::npos, rerun.out.find(c.refusal)) << rerun.out;
      const ProgramRun view = DumpView({dump});
      EXPECT_EQ(255, view.status) << view.out;
      EXPECT_NE(std::string::npos, view.out.find(dump + ":")) << view.out;
      EXPECT_NE(std::string::npos, view.out.find(c.refusal)) << view.out;
   }
}

// A recorded status that is no status, or an empty one, does not read: both
// programs refuse the dump with -1, and the reader names the dump and line.
TEST(QorRerun, HostileRecordedStatusIsRefusedByBothPrograms)
{
   const char* const statuses[] = {"2147483647", "-2147483648", "-1", "10", ""};
   for (const char* status : statuses) {
      SCOPED_TRACE(status);
      QorTest::TempDir tmp;
      const std::string dump = WriteResActionsDump(tmp.Path());
      std::string text = QorTest::ReadWholeFile(dump);
      const size_t at = text.rfind("\nResults\t") + std::strlen("\nResults\t");
      text = text.substr(0, at) + status + text.substr(text.find('\t', at));
      WriteFile(dump, text);
      const ProgramRun rerun = Rerun({dump});
      EXPECT_EQ(255, rerun.status) << rerun.out;
      EXPECT_NE(std::string::npos, rerun.out.find("Exception in LoadRecommendations: " + dump + ":")) << rerun.out;
      const ProgramRun view = DumpView({dump});
      EXPECT_EQ(255, view.status) << view.out;
      EXPECT_NE(std::string::npos, view.out.find("Exception in LoadRecommendations: " + dump + ":")) << view.out;
   }
}

TEST(QorDumpView, RewritesAResourceActionsDumpAsItWas)
{
   QorTest::TempDir tmp;
   const std::string dump = WriteResActionsDump(tmp.Path());
   const std::string output = dump + "-PrettyPrint";
   WriteFile(output, "left over from an earlier run\n");
   const ProgramRun run = DumpView({dump});
   EXPECT_EQ(0, run.status) << run.out;
   EXPECT_NE(std::string::npos,
             run.out.find("QorDump Pretty Printer created the verbose dump file : " + output + "\n"))
      << run.out;
   EXPECT_EQ(QorTest::ReadWholeFile(dump), QorTest::ReadWholeFile(output));
}

TEST(QorDumpView, RefusesOtherDumpsAndBadInput)
{
   QorTest::TempDir tmp;
   const std::string dump = WriteNonResActionsDump(tmp.Path());
   ProgramRun run = DumpView({dump});
   EXPECT_EQ(255, run.status);
   EXPECT_NE(std::string::npos, run.out.find("QorDump Pretty Printer\t" + dump + "\tDump file type not supported\n"));
   EXPECT_EQ(std::string::npos, run.out.find("failed to create the verbose dump file")) << run.out;
   EXPECT_FALSE(fs::exists(dump + "-PrettyPrint"));

   // A dump that is missing or does not read leaves no output, not even
   // one left over from an earlier run: another version, a damaged input
   // or results section, a missing file.
   QorTest::TempDir other;
   const std::string res = WriteResActionsDump(other.Path());
   const std::string text = QorTest::ReadWholeFile(res);
   struct Bad {
      const char* what;
      std::string dump;
      std::string text; // written to `dump` unless empty
      const char* message;
   } const bads[] = {
      {"another version", res, QorTest::Replaced(text, "VERSION\t191\n", "VERSION\t190\n"),
       "Load snapshot: expecting version 191, got 190"},
      {"damaged input", res, QorTest::Replaced(text, "\nInputProposeActions\t1\n", "\nInputProposeActions\tx\n"),
       "Exception in LoadInputProposeActions: "},
      {"input flag 2", res, QorTest::Replaced(text, "\nInputProposeActions\t1\n", "\nInputProposeActions\t2\n"),
       "field InputProposeActions: value 2 outside 0..1"},
      {"negative version", res, QorTest::Replaced(text, "VERSION\t191\n", "VERSION\t-5\n"),
       "field VERSION: value -5 outside 0..2147483647"},
      {"damaged results", res, text.substr(0, text.find("\n", text.rfind("QorRecommendation\t")) + 1),
       "Exception in LoadRecommendations: "},
      {"missing", other.Path() + "/9-proposeResActions.dump", "", "cannot be opened"},
   };
   for (const Bad& bad : bads) {
      SCOPED_TRACE(bad.what);
      if (!bad.text.empty()) {
         WriteFile(bad.dump, bad.text);
      }
      WriteFile(bad.dump + "-PrettyPrint", "left over from an earlier run\n");
      run = DumpView({bad.dump});
      EXPECT_EQ(255, run.status);
      EXPECT_NE(std::string::npos, run.out.find(bad.message)) << run.out;
      // The reason is the one line of the refusal: no line blaming the output.
      EXPECT_EQ(std::string::npos, run.out.find("failed to create the verbose dump file")) << run.out;
      EXPECT_FALSE(fs::exists(bad.dump + "-PrettyPrint"));
   }

   for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{res, res}}) {
      run = DumpView(args);
      EXPECT_EQ(255, run.status);
      EXPECT_EQ(std::string("Usage: ") + QOR_DUMPVIEW_PATH + " inputDump-file\n", run.err);
   }
}

} // namespace
