// The dump files of entry calls: which calls write a file under which
// options, the file's name, its head, input and results records, the
// pruning of the dump directory, and file failures that never change a
// call's result. The calls are made by a test entry that puts the shared
// entry frame around a given piece of work.
#include "clusterBuilder.h"
#include "dumpTestSupport.h"
#include "logCapture.h"
#include "moduleTestSupport.h"

#include "wyx/algo/engine/qorDumpFiles.h"
#include "wyx/algo/engine/qorRebalanceModule.h"
#include "wyx/algo/qorAction.h"
#include "wyx/algo/qorDomainConfig.h"
#include "wyx/algo/qorDomainStats.h"
#include "wyx/algo/qorFaults.h"
#include "wyx/algo/qorOptions.h"
#include "wyx/algo/qorPlacementGroup.h"
#include "wyx/algo/qorRecommendation.h"
#include "wyx/algo/qorSpi.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A server whose clock reads `now`.
class ClockSpi : public QorSpi {
public:
   QorTime GetCurrentTime() override { return now; }
   QorTime now = 0;
};

// The input record an entry of the test writes.
enum class Input { kNone, kProposeActions, kMapVmVms, kMapVmGroups, kSioMapVm };

// The test's work: the status and recommendations of the call, and
// whatever the test injects while the call runs.
using Work = std::function<QorStatus(QorRecList& recs, QorFaults& faults)>;

// Reads a whole file; `exists` tells whether there was one.
std::string ReadDump(const std::string& path, bool* exists = nullptr)
{
   std::ifstream in(path, std::ios::binary);
   if (exists != nullptr) {
      *exists = static_cast<bool>(in);
   }
   std::ostringstream text;
   text << in.rdbuf();
   return text.str();
}

// Neither a file nor a link by that name.
bool Gone(const std::string& path)
{
   struct stat st;
   return lstat(path.c_str(), &st) != 0;
}

std::set<std::string> FileNames(const std::string& dir)
{
   std::set<std::string> names;
   for (const auto& entry : fs::directory_iterator(dir)) {
      names.insert(entry.path().filename().string());
   }
   return names;
}

bool HaveDevFull()
{
   return fs::exists("/dev/full");
}

class DumpFiles : public ::testing::Test {
protected:
   DumpFiles()
   {
      QorTest::RegisterKeyedTestModule();
      spi->_pollIntervalSec = 300;
      spi->_domainConfig = cluster.config;
      spi->_domainStats = cluster.stats;
      spi->now = 777000000;
      dumpDir = tmp.Path() + "/cluster";
      fs::create_directory(dumpDir);
      module->GetOptions()->SetQorDumpDir(dumpDir);
   }

   void SetOption(const char* key, const std::string& value)
   {
      ASSERT_EQ(module->GetOptions()->SetOption(key, value), QOR_OK) << key;
   }

   std::string PathOf(const char* callText) const
   {
      // The small cluster's configuration is stamped 1000000 us.
      return PathAt(1000, callText);
   }

   // The dump path of the first call of a kind at a stamp in milliseconds.
   std::string PathAt(unsigned long ms, const char* callText) const
   {
      char stamp[32];
      snprintf(stamp, sizeof stamp, "%010lu", ms);
      return dumpDir + "/" + stamp + "-" + callText + ".dump";
   }

   // Two recommendations, the second depending on the first.
   static QorRecList MakeRecs()
   {
      auto first = Brakvel::MakeRef<QorRecommendation>(3, fairnessCpuAvg);
      first->AddAction(Brakvel::MakeRef<QorActionZabrix>(20, 1, 2, true));
      auto second = Brakvel::MakeRef<QorRecommendation>(2, fairnessMemAvg);
      second->AddAction(Brakvel::MakeRef<QorActionZabrix>(21, 1, 3, true));
      second->AddPrerequisite(first.GetPtr());
      return {first, second};
   }

   // Two placement groups, the second depending on the first.
   QorInitPlaceGroupList MakeGroups() const
   {
      auto first = Brakvel::MakeRef<QorInitPlaceGroup>();
      first->AddVm(Brakvel::MakeRef<QorInitPlaceVm>(cluster.Vm(20)));
      first->AddVm(Brakvel::MakeRef<QorInitPlaceVm>(cluster.Vm(21)));
      auto second = Brakvel::MakeRef<QorInitPlaceGroup>();
      second->AddVm(Brakvel::MakeRef<QorInitPlaceVm>(cluster.Vm(22)));
      second->AddPrerequisite(first.GetPtr());
      return {first, second};
   }

   // The test entry: head, input record, check, the work, results and
   // pruning, as every entry frames its work.
   QorStatus RunEntry(QorCallType callType, Input input, const Work& work, QorRecList& recs, QorFaults& faults,
                      const std::function<void()>& afterHead = nullptr)
   {
      QorEntryFrame frame(*module, callType, "TestEntry", cluster.config.GetPtr(), cluster.stats.GetPtr());
      lastPath = frame.GetDumpPath();
      if (afterHead) {
         afterHead();
      }
      switch (input) {
      case Input::kNone:
         break;
      case Input::kProposeActions:
         frame.DumpInputProposeActions(true);
         break;
      case Input::kMapVmVms:
         frame.DumpInputMapVm(std::vector<QorVm*>{cluster.Vm(20).GetPtr(), cluster.Vm(21).GetPtr()}, 2);
         break;
      case Input::kMapVmGroups:
         frame.DumpInputMapVm(groups, 3);
         break;
      case Input::kSioMapVm:
         frame.DumpInputMapVm(std::vector<QorVm*>{cluster.Vm(20).GetPtr()}, 1);
         break;
      }
      QorStatus status = frame.CheckDomain(true, faults);
      if (status != QOR_OK) {
         return frame.EndAfterFailedCheck(status);
      }
      status = work(recs, faults);
      return frame.End(status, recs);
   }

   // Work that answers QOR_SUCCESS_AT_LEAST_ONE with the two
   // recommendations, running `inject` first.
   Work Answer(const std::function<void()>& inject = nullptr)
   {
      return [this, inject](QorRecList& recs, QorFaults&) {
         if (inject) {
            inject();
         }
         recs = answer;
         return QOR_SUCCESS_AT_LEAST_ONE;
      };
   }

   // The head that the call writes now: the model's own records in the
   // order of the dump.
   std::string ExpectedHead(bool minimal) const
   {
      const QorTime saved = spi->_dumpTimeStamp;
      spi->_dumpTimeStamp = spi->now;
      std::string head = "VERSION\t191\nKeyedTestModule\n";
      head += QorTest::WriteText([&](FILE* f) { module->Dump(f); });
      head += QorTest::WriteText([&](FILE* f) { spi->Dump(f); });
      head += QorTest::WriteText([&](FILE* f) { cluster.config->Dump(f, minimal); });
      if (!minimal) {
         head += QorTest::WriteText([&](FILE* f) { cluster.stats->Dump(f); });
      }
      spi->_dumpTimeStamp = saved;
      return head;
   }

   // The results record of a list already numbered by the call.
   static std::string ResultsText(QorStatus status, const QorRecList& recs)
   {
      std::string text = "Results\t" + std::to_string(status) + "\t" + std::to_string(recs.size()) + "\n";
      for (const auto& rec : recs) {
         text += QorTest::WriteText([&](FILE* f) { rec->Dump(f); });
      }
      return text;
   }

   std::string InputText(Input input) const
   {
      switch (input) {
      case Input::kNone:
         return "";
      case Input::kProposeActions:
         return "InputProposeActions\t1\n";
      case Input::kMapVmVms:
         return "InputMapVm\t0\t2\t2\n20\t21\t\n";
      case Input::kMapVmGroups: {
         std::string text = "InputMapVm\t1\t3\t2\n";
         for (const auto& group : groups) {
            text += QorTest::WriteText([&](FILE* f) { group->Dump(f); });
         }
         return text;
      }
      case Input::kSioMapVm:
         return "InputMapVm\t0\t1\t1\n20\t\n";
      }
      return "";
   }

   QorTest::TempDir tmp;
   std::string dumpDir;
   QorTest::Cluster cluster = QorTest::MakeSmallCluster();
   Brakvel::Ref<ClockSpi> spi = Brakvel::MakeRef<ClockSpi>();
   Brakvel::Ref<QorTest::KeyedTestModule> module = Brakvel::MakeRef<QorTest::KeyedTestModule>(spi.GetPtr());
   QorRecList answer = MakeRecs();
   QorInitPlaceGroupList groups = MakeGroups();
   std::string lastPath;
};

// --------------------------------------------------------- which calls

struct CallKind {
   QorCallType type;
   const char* text;
   Input input;
   // The option that must be on as well, when there is one.
   const char* gate;
};

// The call kinds with their input records and the options that gate them.
const CallKind kCallKinds[] = {
   {PROPOSE_RES_ACTIONS, "proposeResActions", Input::kProposeActions, "QordumpResActions"},
   {PROPOSE_NON_RES_ACTIONS, "proposeNonResActions", Input::kProposeActions, nullptr},
   {MAP_VM, "mapVm", Input::kMapVmVms, "QordumpMapVm"},
   {MAP_VM, "mapVm", Input::kMapVmGroups, "QordumpMapVm"},
   {SIO_PROPOSE_ACTIONS, "sioProposeActions", Input::kNone, nullptr},
   {SIO_PROPOSE_EVACUATIONS, "sioProposeEvacuations", Input::kNone, nullptr},
   {SIO_MAP_VM, "sioMapVm", Input::kSioMapVm, nullptr},
};

TEST_F(DumpFiles, OptionsDecideWhichCallsWriteWhat)
{
   unsigned long stampMs = 0;
   for (const char* dumpSpace : {"0", "-1", "20"}) {
      for (const bool resActions : {false, true}) {
         for (const bool mapVm : {false, true}) {
            for (const bool minimalDumping : {false, true}) {
               SetOption("DumpSpace", dumpSpace);
               SetOption("QordumpResActions", resActions ? "1" : "0");
               SetOption("QordumpMapVm", mapVm ? "1" : "0");
               SetOption("EnableMinimalDumping", minimalDumping ? "1" : "0");
               for (const auto& entry : fs::directory_iterator(dumpDir)) {
                  fs::remove(entry.path());
               }
               // Each call at a stamp of its own, so that each is the first
               // of its kind there and has the plain name.
               std::set<std::string> expected;
               for (const CallKind& kind : kCallKinds) {
                  cluster.config->_timeStamp = ++stampMs * 1000;
                  SCOPED_TRACE(std::string("DumpSpace ") + dumpSpace + ", QordumpResActions " +
                               std::to_string(resActions) + ", QordumpMapVm " + std::to_string(mapVm) +
                               ", EnableMinimalDumping " + std::to_string(minimalDumping) + ", " + kind.text +
                               " input " + std::to_string(static_cast<int>(kind.input)));
                  const std::string path = PathAt(stampMs, kind.text);
                  const bool gateOn = kind.gate == nullptr ||
                                      (std::string(kind.gate) == "QordumpResActions" ? resActions : mapVm);
                  const bool written = std::string(dumpSpace) != "0" && gateOn;
                  if (written) {
                     expected.insert(fs::path(path).filename().string());
                  }
                  const bool minimal = kind.type == MAP_VM && minimalDumping;
                  const std::string head = written ? ExpectedHead(minimal) : "";

                  QorRecList recs;
                  QorFaults faults;
                  EXPECT_EQ(RunEntry(kind.type, kind.input, Answer(), recs, faults), QOR_SUCCESS_AT_LEAST_ONE);
                  EXPECT_EQ(recs, answer);

                  bool exists = false;
                  const std::string text = ReadDump(path, &exists);
                  EXPECT_EQ(exists, written);
                  EXPECT_EQ(lastPath, written ? path : "");
                  if (written) {
                     EXPECT_EQ(text, head + InputText(kind.input) + ResultsText(QOR_SUCCESS_AT_LEAST_ONE, answer));
                  }
               }
               // Nothing but the dumps of the calls that were written.
               EXPECT_EQ(FileNames(dumpDir), expected);
            }
         }
      }
   }
}

TEST_F(DumpFiles, DefaultOptionsDumpNonResourceAndStorageCallsOnly)
{
   std::set<std::string> written;
   for (const CallKind& kind : kCallKinds) {
      QorRecList recs;
      QorFaults faults;
      RunEntry(kind.type, kind.input, Answer(), recs, faults);
      if (!lastPath.empty()) {
         written.insert(kind.text);
      }
   }
   EXPECT_EQ(written, (std::set<std::string>{"proposeNonResActions", "sioProposeActions", "sioProposeEvacuations",
                                             "sioMapVm"}));
}

// --------------------------------------------------------------- the head

TEST_F(DumpFiles, FileNameIsTheTimeStampInMilliseconds)
{
   struct Case {
      QorTime stampUs;
      const char* name;
   } cases[] = {
      {1234567890123456ULL, "1234567890123-proposeNonResActions.dump"},
      {5000000, "0000005000-proposeNonResActions.dump"},
      {999, "0000000000-proposeNonResActions.dump"},
      {12345, "0000000012-proposeNonResActions.dump"},
      // 1001999 us and 1002000 us fall in two milliseconds (1001 and 1002):
      // the later is the first call of its millisecond, with the plain name.
      {1001999, "0000001001-proposeNonResActions.dump"},
      {1002000, "0000001002-proposeNonResActions.dump"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      cluster.config->_timeStamp = c.stampUs;
      EXPECT_EQ(module->DumpDomain(PROPOSE_NON_RES_ACTIONS, cluster.config.GetPtr(), cluster.stats.GetPtr()),
                dumpDir + "/" + c.name);
      EXPECT_TRUE(fs::exists(dumpDir + "/" + c.name));
   }
}

TEST_F(DumpFiles, HeadCarriesTheServerClockAndIsLogged)
{
   QorTest::LogCapture log;
   spi->_dumpTimeStamp = 5;
   spi->now = 987654321;
   const std::string path =
      module->DumpDomain(PROPOSE_NON_RES_ACTIONS, cluster.config.GetPtr(), cluster.stats.GetPtr());
   ASSERT_EQ(path, PathOf("proposeNonResActions"));
   EXPECT_EQ(spi->_dumpTimeStamp, 987654321u);
   const std::string text = ReadDump(path);
   EXPECT_EQ(text.substr(0, text.find("QorRebalanceModule\t")), "VERSION\t191\nKeyedTestModule\n");
   EXPECT_NE(text.find("QorModule\t1\nQorSpi\t300\t987654321\t0\t0\t0\n"), std::string::npos);
   EXPECT_EQ(text, ExpectedHead(false));
   EXPECT_TRUE(log.Contains("Qordump written: " + path));
}

TEST_F(DumpFiles, UnregisteredModuleClassIsAnEmptyKey)
{
   auto unkeyed = Brakvel::MakeRef<QorTest::TestRebalanceModule>(spi.GetPtr());
   unkeyed->GetOptions()->SetQorDumpDir(dumpDir);
   const std::string path =
      unkeyed->DumpDomain(PROPOSE_NON_RES_ACTIONS, cluster.config.GetPtr(), cluster.stats.GetPtr());
   EXPECT_EQ(ReadDump(path).substr(0, 32), "VERSION\t191\nEMPTY_STRING\nQorReba");
}

// A call without a configuration, a server or (for a full dump) statistics
// writes no dump and says which of them was missing.
TEST_F(DumpFiles, MissingInputNamedAndNoDump)
{
   auto serverless = Brakvel::MakeRef<QorTest::KeyedTestModule>(nullptr);
   serverless->GetOptions()->SetQorDumpDir(dumpDir);
   const struct {
      QorTest::KeyedTestModule* caller;
      bool config;
      bool stats;
      const char* missing;
   } cases[] = {
      {module.GetPtr(), false, true, "configuration"},
      {module.GetPtr(), false, false, "configuration"},
      {module.GetPtr(), true, false, "statistics"},
      {serverless.GetPtr(), true, true, "server"},
      {serverless.GetPtr(), true, false, "server"},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.missing);
      QorTest::LogCapture log;
      EXPECT_EQ(c.caller->DumpDomain(PROPOSE_NON_RES_ACTIONS, c.config ? cluster.config.GetPtr() : nullptr,
                                     c.stats ? cluster.stats.GetPtr() : nullptr),
                "");
      EXPECT_TRUE(log.Contains("Exception in dump: no " + std::string(c.missing) + " to dump"));
      EXPECT_EQ(log.Count("Exception in dump: "), 1u);
      EXPECT_EQ(FileNames(dumpDir), std::set<std::string>());
   }
}

// A call type outside the known kinds names no dump file: nothing is written
// and the log says why.
TEST_F(DumpFiles, UnknownCallTypeWritesNothing)
{
   QorTest::LogCapture log;
   const auto unknown = static_cast<QorCallType>(QOR_CALL_TYPE_COUNT);
   EXPECT_EQ(module->DumpDomain(unknown, cluster.config.GetPtr(), cluster.stats.GetPtr()), "");
   EXPECT_TRUE(log.Contains("Exception in dump: unknown call type 6"));
   EXPECT_EQ(log.Count("Qordump written"), 0u);
   EXPECT_EQ(FileNames(dumpDir), std::set<std::string>());
}

TEST_F(DumpFiles, MinimalPlacementDumpHasNoStatistics)
{
   SetOption("QordumpMapVm", "1");
   SetOption("EnableMinimalDumping", "1");
   const std::string minimal = ReadDump(module->DumpDomain(MAP_VM, cluster.config.GetPtr(), cluster.stats.GetPtr()));
   EXPECT_EQ(minimal, ExpectedHead(true));
   EXPECT_EQ(minimal.find("QorDomainStats"), std::string::npos);
   const std::string full =
      ReadDump(module->DumpDomain(PROPOSE_NON_RES_ACTIONS, cluster.config.GetPtr(), cluster.stats.GetPtr()));
   EXPECT_NE(full.find("QorDomainStats"), std::string::npos);
}

// Later calls of one kind at one time stamp keep dumps of their own, named
// with their sequence number before the call type; the first keeps the plain
// name, another kind counts on its own, and a new stamp starts again.
TEST_F(DumpFiles, SameStampKeepsEveryCall)
{
   QorRecList recs;
   QorFaults faults;
   RunEntry(PROPOSE_NON_RES_ACTIONS, Input::kProposeActions, Answer(), recs, faults);
   // The first call's own records end its dump (its head is the model as
   // the call found it, before the check repaired it).
   const std::string first = ReadDump(PathOf("proposeNonResActions"));
   const std::string firstTail = "InputProposeActions\t1\n" + ResultsText(QOR_SUCCESS_AT_LEAST_ONE, recs);
   ASSERT_GT(first.size(), firstTail.size());
   EXPECT_EQ(first.substr(first.size() - firstTail.size()), firstTail);
   const Work nothing = [](QorRecList&, QorFaults&) { return QOR_OK; };
   for (const char* later : {"/0000001000-2-proposeNonResActions.dump", "/0000001000-3-proposeNonResActions.dump"}) {
      QorRecList none;
      RunEntry(PROPOSE_NON_RES_ACTIONS, Input::kProposeActions, nothing, none, faults);
      EXPECT_EQ(lastPath, dumpDir + later);
      EXPECT_EQ(ReadDump(dumpDir + later), ExpectedHead(false) + "InputProposeActions\t1\nResults\t0\t0\n");
   }
   EXPECT_EQ(ReadDump(PathOf("proposeNonResActions")), first);
   SetOption("QordumpResActions", "1");
   QorRecList none;
   RunEntry(PROPOSE_RES_ACTIONS, Input::kProposeActions, nothing, none, faults);
   EXPECT_EQ(lastPath, PathOf("proposeResActions"));
   EXPECT_EQ(FileNames(dumpDir),
             (std::set<std::string>{"0000001000-proposeNonResActions.dump", "0000001000-2-proposeNonResActions.dump",
                                    "0000001000-3-proposeNonResActions.dump", "0000001000-proposeResActions.dump"}));

   cluster.config->_timeStamp = 2000000;
   RunEntry(PROPOSE_NON_RES_ACTIONS, Input::kProposeActions, nothing, none, faults);
   EXPECT_EQ(lastPath, dumpDir + "/0000002000-proposeNonResActions.dump");
   cluster.config->_timeStamp = 1000000;
   RunEntry(PROPOSE_NON_RES_ACTIONS, Input::kProposeActions, nothing, none, faults);
   EXPECT_EQ(lastPath, PathOf("proposeNonResActions"));
}

// Pruning counts the numbered dumps with the others and deletes the oldest
// first: the dump just written stays, even within one clock tick.
TEST_F(DumpFiles, PruningCountsTheNumberedDumps)
{
   SetOption("DumpSpace", "1");
   tmp.MakeFile("cluster/0000000500-proposeNonResActions.dump", 1100000, 1000);
   const Work nothing = [](QorRecList&, QorFaults&) { return QOR_OK; };
   QorRecList none;
   QorFaults faults;
   RunEntry(PROPOSE_NON_RES_ACTIONS, Input::kProposeActions, nothing, none, faults);
   // The first dump at the stamp made the directory larger than the limit:
   // the older file went.
   EXPECT_EQ(FileNames(dumpDir), std::set<std::string>{"0000001000-proposeNonResActions.dump"});
   const std::string big(1100000, 'x');
   {
      std::ofstream pad(PathOf("proposeNonResActions"), std::ios::app);
      pad << big;
   }
   RunEntry(PROPOSE_NON_RES_ACTIONS, Input::kProposeActions, nothing, none, faults);
   RunEntry(PROPOSE_NON_RES_ACTIONS, Input::kProposeActions, nothing, none, faults);
   // The padded first dump is the oldest at the stamp and went; the
   // numbered ones are the newer and stay.
   EXPECT_EQ(FileNames(dumpDir), (std::set<std::string>{"0000001000-2-proposeNonResActions.dump",
                                                        "0000001000-3-proposeNonResActions.dump"}));
}
// ------------------------------------------------ input and results records

TEST_F(DumpFiles, InputAndResultsRecords)
{
   const std::string path = dumpDir + "/records.dump";
   std::vector<QorVm*> noVms;
   EXPECT_TRUE(QorResourceModule::DumpInputMapVm(path, noVms, 3));
   EXPECT_TRUE(QorResourceModule::DumpRecommendations(path, QOR_OK, QorRecList()));
   EXPECT_EQ(ReadDump(path), "InputMapVm\t0\t3\t0\n\nResults\t0\t0\n");
   fs::remove(path);

   EXPECT_TRUE(QorResourceModule::DumpInputProposeActions(path, false));
   EXPECT_TRUE(QorResourceModule::DumpInputMapVm(path, groups, 2));
   EXPECT_TRUE(QorResourceModule::DumpRecommendations(path, QOR_FAILURE_SHOULD_RETRY, answer));
   const std::string text = ReadDump(path);
   // Groups and recommendations are numbered in list order; the second of
   // each carries the position of the first as its prerequisite.
   EXPECT_EQ(text.substr(0, text.find("Results")),
             "InputProposeActions\t0\n"
             "InputMapVm\t1\t2\t2\n"
             "QorInitPlaceGroup\t2\n"
             "QorInitPlaceVm\t20\nGraphNode\t0\t0\nGraphNode::_prereqPos\t\n"
             "QorInitPlaceVm\t21\nGraphNode\t1\t0\nGraphNode::_prereqPos\t\n"
             "GraphNode\t0\t0\nGraphNode::_prereqPos\t\n"
             "QorInitPlaceGroup\t1\n"
             "QorInitPlaceVm\t22\nGraphNode\t0\t0\nGraphNode::_prereqPos\t\n"
             "GraphNode\t1\t1\nGraphNode::_prereqPos\t0\t\n");
   const std::string results = text.substr(text.find("Results"));
   EXPECT_EQ(results.substr(0, results.find('\n') + 1), "Results\t8\t2\n");
   EXPECT_EQ(results, ResultsText(QOR_FAILURE_SHOULD_RETRY, answer));
   EXPECT_NE(results.find("GraphNode\t1\t1\nGraphNode::_prereqPos\t0\t\n"), std::string::npos);

   // An empty path writes nothing.
   EXPECT_FALSE(QorResourceModule::DumpInputProposeActions("", true));
   EXPECT_FALSE(QorResourceModule::DumpRecommendations("", QOR_OK, answer));
}

TEST_F(DumpFiles, FailedCheckStillRecordsAndPrunes)
{
   QorTest::LogCapture log;
   SetOption("DumpSpace", "1");
   tmp.MakeFile("cluster/0000000001-proposeNonResActions.dump", 2 * 1048576, 1000);
   cluster.config->_hostsWithStats.clear(); // an empty domain
   const std::string head = ExpectedHead(false);

   QorFaults faults;
   QorEntryFrame frame(*module, PROPOSE_NON_RES_ACTIONS, "ProposeNonResActions", cluster.config.GetPtr(),
                       cluster.stats.GetPtr());
   frame.DumpInputProposeActions(true);
   QorStatus status = frame.CheckDomain(true, faults);
   ASSERT_EQ(status, QOR_EMPTY_DOMAIN);
   EXPECT_EQ(frame.EndAfterFailedCheck(status), QOR_EMPTY_DOMAIN);

   EXPECT_EQ(ReadDump(PathOf("proposeNonResActions")), head + "InputProposeActions\t1\nResults\t7\t0\n");
   EXPECT_EQ(log.Texts(Brakvel::Service::Logger::error),
             std::vector<std::string>{"CheckDomain failed, ProposeNonResActions not run\n"});
   // Pruned: the old dump went, the new one stays.
   EXPECT_EQ(FileNames(dumpDir), std::set<std::string>{"0000001000-proposeNonResActions.dump"});
}

TEST_F(DumpFiles, AFrameEndsOnce)
{
   QorEntryFrame frame(*module, PROPOSE_NON_RES_ACTIONS, "TestEntry", cluster.config.GetPtr(),
                       cluster.stats.GetPtr());
   EXPECT_EQ(frame.End(QOR_OK, answer), QOR_OK);
   EXPECT_EQ(frame.End(QOR_FAILURE, answer), QOR_FAILURE);
   EXPECT_EQ(ReadDump(frame.GetDumpPath()), ExpectedHead(false) + ResultsText(QOR_OK, answer));
}

TEST_F(DumpFiles, ProposeEntriesCloseTheirDumpWithResultsAndPruning)
{
   SetOption("DumpSpace", "1");
   tmp.MakeFile("cluster/0000000001-proposeNonResActions.dump", 2 * 1048576, 1000);
   const std::string path =
      module->DumpDomain(PROPOSE_NON_RES_ACTIONS, cluster.config.GetPtr(), cluster.stats.GetPtr());
   module->DumpResults(QOR_OK, path, answer);
   EXPECT_EQ(ReadDump(path), ExpectedHead(false) + ResultsText(QOR_OK, answer));
   EXPECT_EQ(FileNames(dumpDir), std::set<std::string>{"0000001000-proposeNonResActions.dump"});
   // Without a dump nothing is written or pruned.
   tmp.MakeFile("cluster/0000000002-proposeNonResActions.dump", 2 * 1048576, 1000);
   module->DumpResults(QOR_OK, "", answer);
   EXPECT_EQ(FileNames(dumpDir).size(), 2u);
}

// ---------------------------------------------------------------- pruning

TEST_F(DumpFiles, PruningKeepsTheDirectoryWithinTheLimit)
{
   struct Case {
      const char* dumpSpace;
      std::set<std::string> left;
   } cases[] = {
      // 1 MB: the oldest dumps go until the rest fits; other files stay.
      {"1", {"b.dump-replay", "c.dump", "notes.txt"}},
      // A negative limit keeps every dump.
      {"-1", {"a.dump", "b.dump-replay", "c.dump", "notes.txt"}},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.dumpSpace);
      SetOption("DumpSpace", c.dumpSpace);
      tmp.MakeFile("cluster/a.dump", 600000, 1000);
      tmp.MakeFile("cluster/b.dump-replay", 600000, 2000);
      tmp.MakeFile("cluster/c.dump", 10, 3000);
      tmp.MakeFile("cluster/notes.txt", 5000000, 500);
      module->FinishQorDump(dumpDir + "/c.dump");
      EXPECT_EQ(FileNames(dumpDir), c.left);
      for (const std::string& name : c.left) {
         fs::remove(dumpDir + "/" + name);
      }
   }
}

// DumpSpace counts mebibytes: the dumps may fill exactly DumpSpace x 1048576
// bytes, and one byte more sends the oldest away.
TEST_F(DumpFiles, PruningLimitIsDumpSpaceInMebibytes)
{
   struct Case {
      const char* dumpSpace;
      long long oldSize; // the older dump's size; the newer has 10 bytes
      bool oldStays;
   } cases[] = {
      {"1", 1048566, true},  // 1048576 bytes in all
      {"1", 1048567, false}, // 1048577
      {"2", 2097142, true},  // 2097152
      {"2", 2097143, false}, // 2097153
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.dumpSpace) + " MB, " + std::to_string(c.oldSize + 10) + " bytes");
      SetOption("DumpSpace", c.dumpSpace);
      tmp.MakeFile("cluster/a.dump", c.oldSize, 1000);
      tmp.MakeFile("cluster/b.dump", 10, 2000);
      module->FinishQorDump(dumpDir + "/b.dump");
      EXPECT_EQ(fs::exists(dumpDir + "/a.dump"), c.oldStays);
      EXPECT_TRUE(fs::exists(dumpDir + "/b.dump"));
   }
}

TEST_F(DumpFiles, PathsThatAreNeverPruned)
{
   QorTest::LogCapture log;
   SetOption("DumpSpace", "1");
   tmp.MakeFile("cluster/a.dump", 2000000, 1000);
   for (const char* path : {"", "/0000001000-proposeNonResActions.dump", "0000001000-proposeNonResActions.dump"}) {
      module->FinishQorDump(path);
   }
   EXPECT_TRUE(fs::exists(dumpDir + "/a.dump"));
   EXPECT_EQ(log.Count("Exception"), 0u);
}

// ----------------------------------------------- failures keep the result

TEST_F(DumpFiles, MissingDirectoryWritesNothing)
{
   QorTest::LogCapture log;
   module->GetOptions()->SetQorDumpDir(dumpDir + "/missing");
   QorRecList recs;
   QorFaults faults;
   EXPECT_EQ(RunEntry(PROPOSE_NON_RES_ACTIONS, Input::kProposeActions, Answer(), recs, faults),
             QOR_SUCCESS_AT_LEAST_ONE);
   EXPECT_EQ(recs, answer);
   EXPECT_EQ(lastPath, "");
   EXPECT_FALSE(fs::exists(dumpDir + "/missing"));
   EXPECT_TRUE(log.Contains("Exception in dump: cannot open the dump " + dumpDir +
                            "/missing/0000001000-proposeNonResActions.dump: No such file or directory"));
   EXPECT_EQ(log.Count("Qordump written"), 0u);
}

TEST_F(DumpFiles, HeadThatDoesNotCloseLeavesNoFile)
{
   if (!HaveDevFull()) {
      GTEST_SKIP() << "no /dev/full";
   }
   QorTest::LogCapture log;
   SetOption("QordumpMapVm", "1");
   SetOption("EnableMinimalDumping", "1");
   // A head small enough to stay in the stream's buffer fails only at the
   // close.
   ASSERT_LT(ExpectedHead(true).size(), 4096u);
   const std::string path = PathOf("mapVm");
   fs::create_symlink("/dev/full", path);
   QorRecList recs;
   QorFaults faults;
   EXPECT_EQ(RunEntry(MAP_VM, Input::kMapVmVms, Answer(), recs, faults), QOR_SUCCESS_AT_LEAST_ONE);
   EXPECT_EQ(recs, answer);
   EXPECT_EQ(lastPath, "");
   EXPECT_TRUE(Gone(path));
   EXPECT_TRUE(log.Contains("Closing the dump failed for " + path +
                            " with error No space left on device. Deleting the file"));
   EXPECT_EQ(log.Count("Qordump written"), 0u);
   // No records started a file without a head.
   EXPECT_EQ(FileNames(dumpDir), std::set<std::string>());
}

TEST_F(DumpFiles, HeadThatFailsWhileWrittenLeavesNoFile)
{
   if (!HaveDevFull()) {
      GTEST_SKIP() << "no /dev/full";
   }
   QorTest::LogCapture log;
   ASSERT_GT(ExpectedHead(false).size(), 16384u);
   const std::string path = PathOf("proposeNonResActions");
   fs::create_symlink("/dev/full", path);
   QorRecList recs;
   QorFaults faults;
   EXPECT_EQ(RunEntry(PROPOSE_NON_RES_ACTIONS, Input::kProposeActions, Answer(), recs, faults),
             QOR_SUCCESS_AT_LEAST_ONE);
   EXPECT_EQ(recs, answer);
   EXPECT_EQ(lastPath, "");
   EXPECT_TRUE(Gone(path));
   EXPECT_EQ(log.Count("Exception in dump: "), 1u);
   EXPECT_EQ(log.Count("write failed: No space left on device"), 1u);
   EXPECT_EQ(FileNames(dumpDir), std::set<std::string>());
}

TEST_F(DumpFiles, InputRecordThatFailsEndsTheDump)
{
   if (!HaveDevFull()) {
      GTEST_SKIP() << "no /dev/full";
   }
   QorTest::LogCapture log;
   const std::string path = PathOf("proposeNonResActions");
   QorRecList recs;
   QorFaults faults;
   EXPECT_EQ(RunEntry(PROPOSE_NON_RES_ACTIONS, Input::kProposeActions, Answer(), recs, faults,
                      [&] {
                         fs::remove(path);
                         fs::create_symlink("/dev/full", path);
                      }),
             QOR_SUCCESS_AT_LEAST_ONE);
   EXPECT_EQ(recs, answer);
   EXPECT_TRUE(log.Contains("Closing the dump failed for " + path +
                            " with error No space left on device. Deleting the file"));
   // The results did not start a new file without a head.
   EXPECT_TRUE(Gone(path));
   EXPECT_EQ(log.Count("Exception"), 0u);
}

TEST_F(DumpFiles, ResultsThatDoNotCloseDeleteTheDump)
{
   if (!HaveDevFull()) {
      GTEST_SKIP() << "no /dev/full";
   }
   QorTest::LogCapture log;
   const std::string path = PathOf("proposeNonResActions");
   QorRecList recs;
   QorFaults faults;
   EXPECT_EQ(RunEntry(PROPOSE_NON_RES_ACTIONS, Input::kProposeActions, Answer([&] {
                         fs::remove(path);
                         fs::create_symlink("/dev/full", path);
                      }),
                      recs, faults),
             QOR_SUCCESS_AT_LEAST_ONE);
   EXPECT_EQ(recs, answer);
   EXPECT_TRUE(Gone(path));
   EXPECT_TRUE(log.Contains("Closing the dump failed for " + path +
                            " with error No space left on device. Deleting the file"));
}

TEST_F(DumpFiles, DirectoryGoneDuringTheCall)
{
   QorTest::LogCapture log;
   QorRecList recs;
   QorFaults faults;
   QorStatus status = QOR_FAILURE;
   // The results cannot be written and the pruning cannot list the
   // directory: neither escapes the entry nor changes its answer.
   EXPECT_NO_THROW(status = RunEntry(PROPOSE_NON_RES_ACTIONS, Input::kProposeActions,
                                     Answer([&] { fs::remove_all(dumpDir); }), recs, faults));
   EXPECT_EQ(status, QOR_SUCCESS_AT_LEAST_ONE);
   EXPECT_EQ(recs, answer);
   EXPECT_TRUE(log.Contains("Exception in DumpRecommendations: cannot open the dump " +
                            PathOf("proposeNonResActions") + ": No such file or directory"));
   EXPECT_TRUE(log.Contains("Exception in dump: Cannot list directory '" + dumpDir +
                            "': No such file or directory"));
   EXPECT_FALSE(fs::exists(dumpDir));
}

TEST_F(DumpFiles, WritersNeverThrow)
{
   QorTest::LogCapture log;
   const std::string missing = dumpDir + "/missing/x.dump";
   EXPECT_FALSE(QorResourceModule::DumpInputProposeActions(missing, true));
   EXPECT_FALSE(QorResourceModule::DumpInputMapVm(missing, std::vector<QorVm*>(), 1));
   EXPECT_FALSE(QorResourceModule::DumpInputMapVm(missing, groups, 1));
   EXPECT_FALSE(QorResourceModule::DumpRecommendations(missing, QOR_OK, answer));
   for (const char* label : {"Exception in DumpInputProposeActions: ", "Exception in DumpInputMapVm: ",
                             "Exception in DumpRecommendations: "}) {
      EXPECT_GE(log.Count(label + std::string("cannot open the dump ") + missing), 1u) << label;
   }
   EXPECT_FALSE(fs::exists(dumpDir + "/missing"));
}

} // namespace
