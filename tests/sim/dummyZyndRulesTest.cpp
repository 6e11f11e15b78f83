// The rules file: which lines become rules, placements or scripted events,
// which are refused, and what the scripted events do when their pass comes.
#include "simTestSupport.h"

#include "logCapture.h"
#include "wyx/algo/qorGroup.h"
#include "wyx/algo/sim/simInputReport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

using QorSimTest::ScratchDir;
using QorSimTest::SimFiles;
using QorSimTest::SimServer;

class RulesTest : public ::testing::Test {
protected:
   // Writes the inputs with `rules` as the rules file and starts the server.
   void Start(const std::string& rules)
   {
      files.WriteTo(dir);
      dir.Write("rules.txt", rules);
      sim.Start();
   }
   QorVm* Vm(const std::string& name) { return static_cast<QorVm*>(sim.server->GetNodeByName(name)); }
   QorSimHost* Host(const std::string& name) { return sim.server->FindSimHost(name); }
   // Runs the events of that pass, before and after the refresh.
   void RunPass(int pass, bool postRefresh)
   {
      sim.server->_passNum = pass;
      sim.server->ProcessScheduledEvents(postRefresh);
   }

   ScratchDir dir;
   SimFiles files;
   SimServer sim;
};

// The six allocation numbers of vmedit, resPoolEdit and resPoolAdd: whole
// numbers of the int range (a negative one sets nothing, and nothing beyond
// the range wraps into it), and a limit not below the reservation set beside
// it, as in resources.txt. A refused line is told and counted as left out.
TEST_F(RulesTest, AllocationEditsHoldTheirRanges)
{
   const struct {
      const char* line;
      const char* refusal; // "" for a line that becomes an event
   } cases[] = {
      {"vmedit vm1 5 1000 4000 1000 10 0 2048",
       "vmedit: CPU limit 1000 is below its reservation 4000 (a limit is unlimited or from the reservation to "
       "2147483647), skipping"},
      {"resPoolEdit pool1 5 user 1 2 3 4 5 4", "resPoolEdit: memory limit 4 is below its reservation 5"},
      {"resPoolAdd pool9 5 user 1 0 0 1 2048 2047", "resPoolAdd: memory limit 2047 is below its reservation 2048"},
      // A limit equal to its reservation, one beside a reservation left
      // alone, one left alone, and unlimited.
      {"vmedit vm1 5 1 4000 4000 1 0 0", ""},
      {"vmedit vm1 5 1 -1 0 1 -1 0", ""},
      {"resPoolEdit pool1 5 user 1 4000 -1 1 2147483647 unlimited", ""},
      {"vmedit vm1 5 -4294967295 0 0 1 0 0",
       "vmedit: cpuShares '-4294967295' is not a whole number from -2147483648 to 2147483647, skipping"},
      {"resPoolAdd pool8 5 user 1 2147483648 unlimited 1 0 0",
       "resPoolAdd: cpuMin '2147483648' is not a whole number from -2147483648 to 2147483647, skipping"},
      {"vmedit vm1 5 1 0 -2147483649 1 0 0",
       "vmedit: maximum '-2147483649' is not a whole number from -2147483648 to 2147483647, skipping"},
      {"resPoolEdit pool1 5 user 1 0 0 4294967297 0 0", "resPoolEdit: memShares '4294967297' is not a whole number"},
      {"vmedit vm1 5 1 0 0 1 0 lots", "vmedit: maximum 'lots' is not a whole number"},
   };
   std::string rules;
   size_t refused = 0;
   for (const auto& c : cases) {
      rules += std::string(c.line) + "\n";
      refused += c.refusal[0] != '\0' ? 1 : 0;
   }
   QorSimInput::Reset();
   QorTest::LogCapture log;
   Start(rules);

   int lineNum = 0;
   for (const auto& c : cases) {
      lineNum++;
      SCOPED_TRACE(c.line);
      bool hasEvent = false;
      for (const auto& e : sim.server->_eventList) {
         hasEvent = hasEvent || e->_line == lineNum;
      }
      EXPECT_EQ(hasEvent, c.refusal[0] == '\0');
      if (c.refusal[0] != '\0') {
         EXPECT_GE(log.Count("rules.txt line " + std::to_string(lineNum) + ": " + c.refusal), 1u);
      }
   }
   EXPECT_EQ(QorSimInput::DroppedCount(), refused);
}

TEST_F(RulesTest, EachLineBecomesTheEventItNames)
{
   struct Case {
      const char* line;
      int type; // -1: no event
      int period;
      bool post;
      const char* message; // expected log text, or ""
   };
   const Case cases[] = {
      {"hostdie h1 3", HOST_STATE_CHANGE_EVENT, 3, true, ""},
      {"hostcrash h1 3", HOST_STATE_CHANGE_EVENT, 3, false, ""},
      {"remVm vm1 2", REM_VM_EVENT, 2, false, ""},
      {"clearStorageMoveCosts x 4", MOVE_COST_CLEARED_EVENT, 4, false, ""},
      {"hostStateChange h1 4 5", HOST_STATE_CHANGE_EVENT, 4, false, ""},
      {"hostStateChange h1 4 3", HOST_STATE_CHANGE_EVENT, 4, false, ""},
      {"hostStateChange h1 4 4", HOST_STATE_CHANGE_EVENT, 4, true, ""},
      {"hostStateChange h1 4 9", -1, 0, false,
       "rules.txt line 8: hostStateChange: host state '9' is not a whole number from 1 to 6, skipping"},
      {"setadvoption Power 2 1", SET_ADV_OPTION_EVENT, 2, false, ""},
      {"hostsetChangeSoft vm1 2 allHosts", HOSTSET_CHANGE_EVENT, 2, false, ""},
      {"hostsetChange vm1 2 allHosts", HOSTSET_CHANGE_EVENT, 2, false, ""},
      {"datastoreSetChange h1 2 allDS", DSSET_CHANGE_EVENT, 2, false, ""},
      {"correlation ds1 2 allDS", CORRELATION_EVENT, 2, false, ""},
      {"agentVmTag vm1 2 on", AGENT_VM_TAG_EVENT, 2, false, ""},
      {"affineAllDisks vm1 2 on", AGENT_VM_TAG_EVENT, 2, false, ""},
      {"affineDisk vm1 2 vm2", TULK_AFFIN_EVENT, 2, false, ""},
      {"antiAffineVm vm1 2 vm2", TULK_AFFIN_EVENT, 2, false, ""},
      {"vmStateChange vm1 2 2", VM_STATE_CHANGE_EVENT, 2, false, ""},
      {"vmStateChange vm1 2 3", VM_STATE_CHANGE_EVENT, 2, true, ""},
      {"vmStateChange vm1 2 0", -1, 0, false,
       "rules.txt line 20: vmStateChange: vm state '0' is not a whole number from 1 to 3, skipping"},
      {"hostAutoLevelChange h1 6 1", HOST_AUTO_LEVEL_CHANGE_EVENT, 6, true, ""},
      {"hostAutoLevelChange h1 6 4", -1, 0, false,
       "rules.txt line 22: hostAutoLevelChange: automation level '4' is not a whole number from 0 to 3, skipping"},
      {"storageMoveCostChange setB 3 setA 7", MOVE_COST_CHANGE_EVENT, 3, false, ""},
      {"setDatastoreModel ds1 3 1.5 2.5 x", DATASTORE_MODEL_RECV_EVENT, 3, false, ""},
      {"vmedit vm1 5 100 0 unlimited 10 0 2048", VM_EDIT_EVENT, 5, false, ""},
      {"resPoolEdit pool1 5 user 1 2 3 4 5 6", RESOURCEPOOL_EDIT_EVENT, 5, false, ""},
      {"resPoolAdd pool9 5 user 1 2 3 4 5 6", RESOURCEPOOL_EDIT_EVENT, 5, false, ""},
      {"resPoolAdd a/b 5 user 1 2 3 4 5 6", -1, 0, false, "rules.txt line 28: pool name a/b contains '/', skipping"},
      // A pass that is not a whole number of 0 or more is refused.
      {"hostdie h1 soon", -1, 0, false,
       "rules.txt line 29: hostdie: pass 'soon' is not a whole number from 0 to 2147483647, skipping"},
      // Unknown keywords of a known length are ignored without a word.
      {"hostwobble h1 3 4", -1, 0, false, ""},
      {"frobnicate a 3 b c d e f g h", -1, 0, false, ""},
      // Lengths no rule has.
      {"hostdie", -1, 0, false, "error on line 32: hostdie"},
      {"hostdie h1", -1, 0, false, "error on line 33: hostdie h1"},
      {"vmedit vm1 5 100 0 unlimited 10", -1, 0, false, "error on line 34: vmedit vm1 5 100 0 unlimited 10"},
      {"vmedit vm1 5 1 2 3 4 5", -1, 0, false, "error on line 35: vmedit vm1 5 1 2 3 4 5"},
      {"# hostdie h1 3", -1, 0, false, ""},
      {"", -1, 0, false, ""},
      // A VM state is one the README gives: 1 on, 2 off, 3 suspended (4,
      // migrating, would wait for a migration end that never comes).
      {"vmStateChange vm1 2 4", -1, 0, false,
       "rules.txt line 38: vmStateChange: vm state '4' is not a whole number from 1 to 3, skipping"},
      // The device model's reals lie in the range of simdatastores.txt's
      // (float): no NaN, infinity, word, or value beyond it.
      {"setDatastoreModel ds1 3 nan 5.0 x", -1, 0, false,
       "rules.txt line 39: setDatastoreModel: slope 'nan' is not a finite real number from -3.40282e+38 to "
       "3.40282e+38, skipping"},
      {"setDatastoreModel ds1 3 1.0 inf x", -1, 0, false, "rules.txt line 40: setDatastoreModel: intercept 'inf'"},
      {"setDatastoreModel ds1 3 abc 5.0 x", -1, 0, false, "rules.txt line 41: setDatastoreModel: slope 'abc'"},
      {"setDatastoreModel ds1 3 1e39 5.0 x", -1, 0, false, "rules.txt line 42: setDatastoreModel: slope '1e39'"},
      {"setDatastoreModel ds1 3 1.5x 5.0 x", -1, 0, false, "rules.txt line 43: setDatastoreModel: slope '1.5x'"},
      {"setDatastoreModel ds1 3 -3e38 1e-3 x", DATASTORE_MODEL_RECV_EVENT, 3, false, ""},
      // The simulator's own sets are not redefined.
      {"hostset allHosts h1", -1, 0, false,
       "rules.txt line 45: hostset allHosts: allHosts is the simulator's own set of every host and is not "
       "redefined, skipping"},
      {"datastoreSet allDS h1", -1, 0, false,
       "rules.txt line 46: datastoreSet allDS: allDS is the simulator's own set of every datastore"},
      // The root pool's settings follow the cluster's capacity.
      {"resPoolEdit user 5 user 1 2 3 4 5 6", -1, 0, false,
       "rules.txt line 47: resPoolEdit user: user is the root pool, whose settings are not set by hand, skipping"},
      {"resPoolAdd user 5 user 1 2 3 4 5 6", -1, 0, false, "rules.txt line 48: resPoolAdd user: user is the root"},
      // A second removal of one VM would find nothing: the first counts.
      {"remVm vm1 1", -1, 0, false, "rules.txt line 49: remVm vm1: removed already by line 3, skipping"},
   };
   std::string rules;
   for (const Case& c : cases) {
      rules += std::string(c.line) + "\n";
   }
   rules += "hostdie " + std::string(120, 'h') + " 3\n";
   QorTest::LogCapture log;
   Start(rules);

   std::vector<Brakvel::Ref<DummyQorEvent>> events(sim.server->_eventList.begin(), sim.server->_eventList.end());
   size_t next = 0;
   int lineNum = 0;
   for (const Case& c : cases) {
      lineNum++;
      if (c.message[0] != '\0') {
         EXPECT_GE(log.Count(c.message), 1u) << c.line;
      }
      if (c.type < 0) {
         EXPECT_TRUE(next >= events.size() || events[next]->_line != lineNum) << c.line;
         continue;
      }
      ASSERT_LT(next, events.size()) << c.line;
      const DummyQorEvent& e = *events[next++];
      EXPECT_EQ(e._line, lineNum) << c.line;
      EXPECT_EQ(e._eventType, c.type) << c.line;
      EXPECT_EQ(e._period, c.period) << c.line;
      EXPECT_EQ(e._postRefreshDomain, c.post) << c.line;
   }
   EXPECT_EQ(next, events.size()) << "no event beyond the table";
   const int longLine = static_cast<int>(sizeof cases / sizeof cases[0]) + 1;
   EXPECT_TRUE(log.Contains("rules.txt line " + std::to_string(longLine) +
                            ": a word is longer than 99 characters, skipping"));

   // The fields the lines carry.
   auto find = [&](int line) -> DummyQorEvent* {
      for (const auto& e : events) {
         if (e->_line == line) {
            return e.GetPtr();
         }
      }
      return nullptr;
   };
   auto* moveCost = static_cast<DummyQorStorageMoveCostChangeEvent*>(find(23));
   ASSERT_NE(moveCost, nullptr);
   EXPECT_EQ(moveCost->moveCostSet[0], "setA");
   EXPECT_EQ(moveCost->moveCostSet[1], "setB");
   EXPECT_EQ(moveCost->moveCost, 7);
   auto* edit = static_cast<DummyQorEditVmEvent*>(find(25));
   ASSERT_NE(edit, nullptr);
   EXPECT_FALSE(edit->cpuMaxOpt);
   EXPECT_EQ(*edit->memMaxOpt, 2048);
   EXPECT_EQ(edit->cpuShares, 100);
   auto* add = static_cast<DummyQorResPoolEditEvent*>(find(27));
   ASSERT_NE(add, nullptr);
   EXPECT_TRUE(add->create);
   EXPECT_EQ(add->location, "user");
   EXPECT_FALSE(static_cast<DummyQorResPoolEditEvent*>(find(26))->create);
   EXPECT_TRUE(static_cast<DummyQorHostsetChangeEvent*>(find(11))->mandatory);
   EXPECT_FALSE(static_cast<DummyQorHostsetChangeEvent*>(find(10))->mandatory);
   // The reals as written, as doubles.
   auto* model = static_cast<DummyQorDatastoreModelEvent*>(find(24));
   ASSERT_NE(model, nullptr);
   EXPECT_EQ(model->computedSlope, 1.5);
   EXPECT_EQ(model->computedIntercept, 2.5);
   model = static_cast<DummyQorDatastoreModelEvent*>(find(44));
   ASSERT_NE(model, nullptr);
   EXPECT_EQ(model->computedSlope, -3e38);
   EXPECT_EQ(model->computedIntercept, 1e-3);
}

TEST_F(RulesTest, MissingRulesFileStopsTheRun)
{
   files.WriteTo(dir);
   std::remove("rules.txt");
   testing::internal::CaptureStderr();
   EXPECT_THROW(sim.Start(), QorSimInputError);
   EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: could not load rules file rules.txt\n");
}

TEST_F(RulesTest, PlacementLines)
{
   // Placements are of VMs that start powered off.
   for (const char* on : {" h1 allHosts", " h2 allHosts"}) {
      for (size_t at = files.simvms.find(on); at != std::string::npos; at = files.simvms.find(on)) {
         files.simvms.replace(at, std::strlen(on), " delayplace allHosts");
      }
   }
   testing::internal::CaptureStderr();
   QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
   Start("place vm1 010 h2\n"
         "place vm2 3\n"
         "place vm1 4\n"
         "place vm3 -1\n"
         "place vm3 abc\n"
         "place vm3\n"
         "place vm3 0x10 h1 extra\n");
   std::string err = testing::internal::GetCapturedStderr();
   EXPECT_NE(err.find("invalid line 6, only 2 fields (need at least 3)\n"), std::string::npos);
   const std::list<DummyQorInitPlaceRequest>& todo = sim.server->_placementsTodo;
   ASSERT_EQ(todo.size(), 3u);
   auto it = todo.begin();
   EXPECT_EQ(it->vmName, "vm1");
   EXPECT_EQ(it->period, 8) << "a leading 0 reads as octal";
   EXPECT_EQ(it->hostName, "h2");
   ++it;
   EXPECT_EQ(it->vmName, "vm2");
   EXPECT_EQ(it->period, 3);
   EXPECT_EQ(it->hostName, "");
   ++it;
   EXPECT_EQ(it->period, 16);
   EXPECT_EQ(it->hostName, "h1");
   EXPECT_TRUE(log.Contains("placement request for vm1 already added, skipping"));
   EXPECT_TRUE(log.Contains("placement round number invalid: -1"));
   EXPECT_TRUE(log.Contains("placement round number abc not a valid integer"));

   // A request for a later pass takes the VM off its host until then.
   QorVm* vm = Vm("vm3");
   sim.server->_passNum = 2;
   sim.server->_placementsTodo.clear();
   EXPECT_TRUE(sim.server->PlacementRequest("vm3", "5", ""));
   EXPECT_EQ(vm->GetVmState(), QOR_VM_POWERED_OFF);
   EXPECT_EQ(vm->_runningOn, QOR_INVALID_ID);
}

TEST_F(RulesTest, AffinityIsTransitiveAndExcludesAntiAffinity)
{
   QorTest::LogCapture log;
   Start("affin vm1 vm2\n"
         "affin vm2 vm3\n"
         "antiaffin vm1 vm3\n"
         "affin vm1 vm1\n"
         "antiaffin vm1 nosuch\n");
   QorVm* a = Vm("vm1");
   QorVm* b = Vm("vm2");
   QorVm* c = Vm("vm3");
   EXPECT_EQ(a->_affineVMs, (std::set<QorId>{b->GetId(), c->GetId()}));
   EXPECT_EQ(b->_affineVMs, (std::set<QorId>{a->GetId(), c->GetId()}));
   EXPECT_EQ(c->_affineVMs, (std::set<QorId>{a->GetId(), b->GetId()}));
   EXPECT_TRUE(a->_incompatibleVMs.empty());
   EXPECT_TRUE(log.Contains("vm vm1 can't be affine and anti-affine to vm3"));
   EXPECT_TRUE(log.Contains("can't make affin vm1 to self"));
   EXPECT_TRUE(log.Contains("can't find vm nosuch for antiaffin"));

   // A pool is no VM.
   EXPECT_FALSE(sim.server->SetupAntiAffin("vm1", "pool1"));
}

TEST_F(RulesTest, AntiAffinityBlocksALaterAffinity)
{
   QorTest::LogCapture log;
   Start("antiaffin vm1 vm2\naffin vm2 vm1\n");
   EXPECT_EQ(Vm("vm1")->_incompatibleVMs, (std::set<QorId>{Vm("vm2")->GetId()}));
   EXPECT_EQ(Vm("vm2")->_incompatibleVMs, (std::set<QorId>{Vm("vm1")->GetId()}));
   EXPECT_TRUE(Vm("vm1")->_affineVMs.empty());
   EXPECT_TRUE(log.Contains("vm vm2 can't be affine and anti-affine to vm1"));
}

TEST_F(RulesTest, PinsAutomationAndHostSets)
{
   QorTest::LogCapture log;
   Start("automation vm1 x\n"
         "automation nosuch x\n"
         "hostset both h1,h2\n"
         "hostset broken h1,h9\n"
         "hostsetChange vm2 1 both\n"
         "hostsetChangeSoft vm3 1 broken\n");
   EXPECT_EQ(Vm("vm1")->_automationLevel, QOR_PARTIALLY_AUTOMATIC);
   EXPECT_TRUE(log.Contains("can't find vm nosuch to set to manual mode"));
   EXPECT_EQ(sim.server->_hostsetMap["both"], (std::set<QorId>{Host("h1")->GetId(), Host("h2")->GetId()}));
   EXPECT_EQ(sim.server->_hostsetMap.count("broken"), 0u) << "a set with an unknown member is not stored";
   EXPECT_TRUE(log.Contains("rules.txt line 4: set broken (h1,h9) names something that is not a host or datastore, "
                            "the set is not defined"));

   RunPass(1, false);
   EXPECT_EQ(std::set<QorId>(Vm("vm2")->_compatSet.begin(), Vm("vm2")->_compatSet.end()), sim.server->_hostsetMap["both"]);
   EXPECT_EQ(std::set<QorId>(Vm("vm2")->_preferredSet.begin(), Vm("vm2")->_preferredSet.end()), sim.server->_hostsetMap["both"]);
   EXPECT_TRUE(Vm("vm3")->_preferredSet.IsEmpty());
   EXPECT_FALSE(Vm("vm3")->_compatSet.IsEmpty()) << "a soft change keeps the compatible set";

   EXPECT_TRUE(sim.server->BindToHost("vm3", "h1"));
   EXPECT_TRUE(Vm("vm3")->_compatSet.HasHostId(Host("h1")->GetId()));
   EXPECT_EQ(Vm("vm3")->_automationLevel, QOR_DISABLED);
   EXPECT_FALSE(sim.server->BindToHost("vm3", "h9"));
   EXPECT_FALSE(sim.server->BindToHost("vm9", "h1"));
   EXPECT_TRUE(log.Contains("can't find host h9 for pinning"));
   EXPECT_TRUE(log.Contains("can't find vm vm9 to pin"));
}

// A pin takes the VM out of automatic balancing; it neither moves the VM
// to the host nor keeps the host among those the VM may run on, which its
// line of simvms.txt, read after the rules, sets to its host set.
TEST_F(RulesTest, APinOfTheRulesFileDisablesTheVmsAutomation)
{
   files.simvms = "vm1 1 1024" + std::string(QorSimTest::kVmTail) + " h1 pinSet\n" + files.simvms;
   Start("hostset pinSet h1\n"
         "hostaffin vm1 h2\n");
   EXPECT_EQ(Vm("vm1")->_automationLevel, QOR_DISABLED);
   EXPECT_EQ(Vm("vm1")->_runningOn, Host("h1")->GetId());
   EXPECT_EQ(Vm("vm1")->_compatSet.Size(), 1u);
   EXPECT_TRUE(Vm("vm1")->_compatSet.HasHostId(Host("h1")->GetId()));
}

TEST_F(RulesTest, EventsRunInTheirPassOnTheirSideOfTheRefresh)
{
   QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
   Start("hostdie h1 2\n"
         "hostcrash h2 2\n"
         "hostAutoLevelChange h1 3 1\n");
   RunPass(1, false);
   RunPass(1, true);
   EXPECT_EQ(Host("h1")->GetHostState(), QOR_HOST_OK);
   EXPECT_EQ(Host("h2")->GetHostState(), QOR_HOST_OK);
   RunPass(2, false);
   EXPECT_EQ(Host("h1")->GetHostState(), QOR_HOST_OK) << "hostdie waits for the refresh";
   EXPECT_EQ(Host("h2")->GetHostState(), QOR_HOST_NOT_CONNECTED) << "hostcrash comes before it";
   RunPass(2, true);
   EXPECT_EQ(Host("h1")->GetHostState(), QOR_HOST_GOING_DOWN);
   EXPECT_TRUE(log.Contains("EVENT: StateChangeEvent: host h1, old state: 1, new state: 2"));
   RunPass(3, true);
   EXPECT_EQ(Host("h1")->_autoLevel, QOR_MANUAL);
}

TEST_F(RulesTest, EditsOfVmsAndPools)
{
   Start("vmedit vm1 1 500 -1 unlimited -1 256 1024\n"
         "resPoolEdit pool1 1 user -1 700 -1 9000 -1 unlimited\n"
         "resPoolAdd child 1 pool1 2000 10 100 20 30 unlimited\n"
         "resPoolAdd orphan 1 nosuch 1 1 1 1 1 1\n");
   QorVm* vm = Vm("vm1");
   vm->_qorAlloc.InitAlloc(300, int64_t(900), 2000, 100, int64_t(4000), 10240);
   QorGroup* pool = static_cast<QorGroup*>(sim.server->GetNodeByName("pool1"));
   QorAlloc poolBefore = pool->_qorAlloc;
   QorTest::LogCapture log;
   RunPass(1, false);

   // The VM edit starts from the default allocation: a negative value resets.
   const QorAlloc defaults;
   const QorResourceAllocInfo& cpu = vm->_qorAlloc._resAlloc[QOR_RESOURCE_CPU];
   const QorResourceAllocInfo& mem = vm->_qorAlloc._resAlloc[QOR_RESOURCE_MEM];
   EXPECT_EQ(cpu._shares, 500);
   EXPECT_EQ(cpu._sharesLevel, Kox::SharesInfo::custom);
   EXPECT_EQ(cpu._reservation, defaults._resAlloc[QOR_RESOURCE_CPU]._reservation);
   EXPECT_FALSE(cpu._limit);
   EXPECT_EQ(mem._sharesLevel, defaults._resAlloc[QOR_RESOURCE_MEM]._sharesLevel);
   EXPECT_EQ(*mem._reservation, 256);
   EXPECT_EQ(*mem._limit, 1024);

   // The pool edit starts from the pool's own: a negative value keeps.
   const QorResourceAllocInfo& pcpu = pool->_qorAlloc._resAlloc[QOR_RESOURCE_CPU];
   EXPECT_EQ(pcpu._shares, poolBefore._resAlloc[QOR_RESOURCE_CPU]._shares);
   EXPECT_EQ(*pcpu._reservation, 700);
   EXPECT_EQ(pcpu._limit, poolBefore._resAlloc[QOR_RESOURCE_CPU]._limit);
   EXPECT_EQ(pool->_qorAlloc._resAlloc[QOR_RESOURCE_MEM]._shares, 9000);
   EXPECT_FALSE(pool->_qorAlloc._resAlloc[QOR_RESOURCE_MEM]._limit);

   QorNode* child = sim.server->GetNodeByName("child");
   ASSERT_NE(child, nullptr);
   EXPECT_TRUE(child->IsGroup());
   EXPECT_EQ(child->GetParent(), pool);
   EXPECT_EQ(*child->_qorAlloc._resAlloc[QOR_RESOURCE_CPU]._limit, 100);
   EXPECT_EQ(sim.server->GetNodeByName("orphan"), nullptr);
   EXPECT_TRUE(log.Contains("rules.txt line 4: EVENT: resPoolAdd: parent pool nosuch not found, skipping"));
}

TEST_F(RulesTest, EventsNamingMissingObjectsAreSkippedWithFileAndLine)
{
   Start("hostdie h9 1\n"
         "vmStateChange vm9 1 3\n"
         "vmedit vm9 1 1 1 1 1 1 1\n"
         "resPoolEdit pool9 1 user 1 1 1 1 1 1\n"
         "hostsetChange vm9 1 both\n"
         "agentVmTag vm9 1 on\n"
         "hostAutoLevelChange h9 1 0\n"
         "correlation ds1 1 allDS\n"
         "remVm vm9 1\n");
   QorTest::LogCapture log;
   RunPass(1, false);
   RunPass(1, true);
   EXPECT_TRUE(log.Contains("rules.txt line 1: EVENT: hostdie: host h9 not found, skipping"));
   EXPECT_TRUE(log.Contains("rules.txt line 2: EVENT: vmStateChange: vm vm9 not found, skipping"));
   EXPECT_TRUE(log.Contains("rules.txt line 3: EVENT: vmedit: vm vm9 not found, skipping"));
   EXPECT_TRUE(log.Contains("rules.txt line 4: EVENT: resPoolEdit: resource pool pool9 not found, skipping"));
   EXPECT_TRUE(log.Contains("rules.txt line 5: EVENT: hostsetChange: vm vm9 not found, skipping"));
   EXPECT_TRUE(log.Contains("rules.txt line 6: EVENT: agentVmTag: vm vm9 not found, skipping"));
   EXPECT_TRUE(log.Contains("rules.txt line 7: EVENT: hostAutoLevelChange: host h9 not found, skipping"));
   EXPECT_TRUE(log.Contains("rules.txt line 8: EVENT: correlation needs storage simulation, skipping"));
   EXPECT_TRUE(log.Contains("Couldn't find VM: vm9 to power down"));
}

// Rules that would act on nothing are told on standard error with the file
// and line, and counted among what the run left out: when the file is read
// (a placement that cannot happen) or when the event runs (nothing to
// remove). A change to a set no line defines, and a pool edit whose parent
// word is not the pool's parent, are told too, but they are applied as
// written (the set is empty, the edit's settings are made), so they do not
// count as left out.
TEST_F(RulesTest, RulesThatActOnNothingAreToldAndCounted)
{
   files.resources += "vm late user 1000 0 unlimited 10240 0 unlimited [ - ]\n"
                      "vm late2 user 1000 0 unlimited 10240 0 unlimited [ - ]\n";
   files.simvms += std::string("late 1 1024") + QorSimTest::kVmTail + " delayplace allHosts\n" + "late2 1 1024" +
                   QorSimTest::kVmTail + " delayplace allHosts\n";
   struct Case {
      const char* line;
      const char* told; // on standard error after "rules.txt line <n>: ", "" for nothing
      bool counted = true;
   };
   const Case cases[] = {
      {"hostsetChange vm1 2 nosuch",
       "hostsetChange: host set nosuch of vm vm1 is not defined, it is taken as empty (the vm fits on no host)",
       false},
      {"hostsetChangeSoft vm2 2 nosuch",
       "hostsetChangeSoft: host set nosuch of vm vm2 is not defined, it is taken as empty (the vm prefers no host)",
       false},
      // A set defined further down the file is defined.
      {"hostsetChange vm3 2 later", ""},
      {"hostset later h1", ""},
      {"hostsetChange vm3 2 allHosts", ""},
      // Placements are of VMs that start powered off, in a pass from 1, on
      // a host that is there.
      {"place vm1 2", "place vm1 2: vm1 starts on host h1 in simvms.txt, not delayplace, skipping"},
      {"place late 0", "place late 0: pass 0 runs no placement (passes are counted from 1), skipping"},
      {"place late 2 h9", "place late 2: host h9 is not a host of the cluster, skipping"},
      {"place late2 2", ""},
      // Told when their pass runs.
      {"remVm vm9 1", "EVENT: remVm: vm vm9 on a host not found, skipping"},
      // The edit changes the settings as written: told, not left out.
      {"resPoolEdit pool1 1 nosuch 1 1 1 1 1 1",
       "EVENT: resPoolEdit: the parent word nosuch is not used, pool pool1 stays under user", false},
      {"resPoolEdit pool1 1 user 1 1 1 1 1 1", ""},
   };
   std::string rules;
   for (const Case& c : cases) {
      rules += std::string(c.line) + "\n";
   }
   const size_t before = QorSimInput::DroppedCount();
   testing::internal::CaptureStderr();
   Start(rules);
   RunPass(1, false);
   RunPass(1, true);
   const std::string err = testing::internal::GetCapturedStderr();
   size_t told = 0;
   int lineNum = 0;
   for (const Case& c : cases) {
      lineNum++;
      if (c.told[0] == '\0') {
         EXPECT_EQ(err.find("rules.txt line " + std::to_string(lineNum) + ":"), std::string::npos) << c.line;
         continue;
      }
      told += c.counted ? 1 : 0;
      EXPECT_NE(err.find("rules.txt line " + std::to_string(lineNum) + ": " + c.told + "\n"), std::string::npos)
         << c.line << "\nin:\n" << err;
   }
   EXPECT_EQ(QorSimInput::DroppedCount() - before, told) << err;
   // What was told is also left undone: the placements that cannot happen
   // are dropped, the one of late2 stays.
   ASSERT_EQ(sim.server->_placementsTodo.size(), 1u);
   EXPECT_EQ(sim.server->_placementsTodo.front().vmName, "late2");
   EXPECT_EQ(sim.server->_placementsTodo.front().line, 9);
   RunPass(2, false);
   EXPECT_TRUE(Vm("vm1")->_compatSet.IsEmpty()) << "an undefined set is taken as empty";
   EXPECT_TRUE(Vm("vm2")->_preferredSet.IsEmpty());
   EXPECT_FALSE(Vm("vm2")->_compatSet.IsEmpty()) << "a soft change keeps the compatible set";
}

// Events that would set up a state that cannot happen are told with their
// line when their pass runs, counted as left out, and change nothing: a host
// put in standby with VMs running on it, a pool edit whose reservation and
// limit cross those the pool keeps, a state change of a VM that waits for
// its placement (it would run on no host), of a VM that migrates, or that
// starts a VM on a host in standby, a host that is not connected sent down.
// vm2 migrates from h1 to h3 meanwhile: removed, it migrates no more, and
// h3 is empty.
TEST_F(RulesTest, EventsThatWouldSetUpAnImpossibleStateAreToldAndLeftOut)
{
   files.resources += "group capped user 1000 1000 3000 1000 1024 4096 [ - ]\n"
                      "vm late user 1000 0 unlimited 10240 0 unlimited [ - ]\n";
   files.simvms += std::string("late 1 1024") + QorSimTest::kVmTail + " delayplace allHosts\n";
   files.hosts += "h3\nh4\n";
   files.simhosts += "h3 2000 16384 4 100 1 60 60 2 1000\n"
                     "h4 2000 16384 4 100 1 60 60 2 1000\n";
   struct Case {
      const char* line;
      const char* told; // after "rules.txt line <n>: ", "" for an event that runs
   };
   const Case cases[] = {
      {"hostStateChange h1 1 5",
       "EVENT: hostStateChange: host h1 runs 2 vm(s) and is not put in standby (state 4, entering standby, moves them "
       "off first), skipping"},
      // Once its one VM is off, h2 may go.
      {"vmStateChange vm3 1 2", ""},
      {"hostStateChange h2 1 5", ""},
      {"vmStateChange vm2 1 2", "EVENT: vmStateChange: vm vm2 is migrating and keeps its state, skipping"},
      {"remVm vm2 1", ""},
      {"hostStateChange h3 1 5", ""},
      {"hostcrash h4 1", ""},
      {"hostdie h4 1", "EVENT: hostdie: host h4 is not connected (state 3) and does not go down, skipping"},
      // A host not connected is off: it does not enter standby.
      {"hostStateChange h4 1 4",
       "EVENT: hostStateChange: host h4 is disconnected (state 3) and cannot go to enterStandby (state 4): only a "
       "host that is on (ok, going down or entering standby) enters it, skipping"},
      // h1 is on and runs vm1: it does not leave a standby it is not in.
      {"hostStateChange h1 1 6",
       "EVENT: hostStateChange: host h1 is ok (state 1) and cannot go to exitStandby (state 6): only a host in "
       "standby (state 5) leaves it, skipping"},
      {"vmStateChange vm3 1 1",
       "EVENT: vmStateChange: vm vm3 stays as it is: its host h2 is standby (state 5) and runs no vm, skipping"},
      {"resPoolEdit capped 1 user -1 5000 -1 -1 -1 -1",
       "EVENT: resPoolEdit: pool capped: the new CPU reservation 5000 is above the limit 3000 it keeps, skipping"},
      {"resPoolEdit capped 1 user -1 -1 500 -1 -1 -1",
       "EVENT: resPoolEdit: pool capped: the new CPU limit 500 is below the reservation 1000 it keeps, skipping"},
      {"resPoolAdd capped 1 user -1 -1 -1 -1 -1 1000",
       "EVENT: resPoolAdd: pool capped: the new memory limit 1000 is below the reservation 1024 it keeps, skipping"},
      {"resPoolEdit capped 1 user -1 3000 -1 -1 2048 -1", ""},
      {"vmStateChange late 1 1",
       "EVENT: vmStateChange: vm late has no host yet (it waits for its placement), skipping"},
      {"vmStateChange late 1 2",
       "EVENT: vmStateChange: vm late has no host yet (it waits for its placement), skipping"},
      {"place late 2", ""},
   };
   std::string rules;
   size_t told = 0;
   for (const Case& c : cases) {
      rules += std::string(c.line) + "\n";
      told += c.told[0] != '\0' ? 1 : 0;
   }
   Start(rules);
   QorSimTest::QueueMigration(*sim.server, "vm2", Host("h1"), Host("h3"), 1024, 300, MIGRATION_END);
   const size_t before = QorSimInput::DroppedCount();
   testing::internal::CaptureStderr();
   RunPass(1, false);
   RunPass(1, true);
   const std::string err = testing::internal::GetCapturedStderr();
   int lineNum = 0;
   for (const Case& c : cases) {
      lineNum++;
      const std::string at = "rules.txt line " + std::to_string(lineNum) + ": ";
      if (c.told[0] == '\0') {
         EXPECT_EQ(err.find(at), std::string::npos) << c.line;
      } else {
         EXPECT_NE(err.find(at + c.told + "\n"), std::string::npos) << c.line << "\nin:\n" << err;
      }
   }
   EXPECT_EQ(QorSimInput::DroppedCount() - before, told) << err;

   EXPECT_EQ(Host("h1")->GetHostState(), QOR_HOST_OK);
   EXPECT_EQ(Host("h2")->GetHostState(), QOR_HOST_STANDBY);
   EXPECT_EQ(Host("h3")->GetHostState(), QOR_HOST_STANDBY);
   EXPECT_EQ(Host("h4")->GetHostState(), QOR_HOST_NOT_CONNECTED);
   EXPECT_EQ(Vm("vm3")->GetVmState(), QOR_VM_POWERED_OFF);
   EXPECT_EQ(sim.server->GetNodeByName("vm2"), nullptr);
   EXPECT_EQ(Host("h3")->_zabrixOverheadMB, 0);
   EXPECT_EQ(Host("h1")->_numMigs, 0);
   EXPECT_TRUE(eventQueue.Storage().end() ==
               std::find_if(eventQueue.Storage().begin(), eventQueue.Storage().end(),
                            [](const Brakvel::Ref<EventQueueObject>& e) { return e->_type != LOAD_CHANGE; }))
      << "vm2's migration ended with its removal";
   const QorAlloc& capped = sim.server->GetNodeByName("capped")->_qorAlloc;
   EXPECT_EQ(*capped._resAlloc[QOR_RESOURCE_CPU]._reservation, 3000);
   EXPECT_EQ(*capped._resAlloc[QOR_RESOURCE_CPU]._limit, 3000);
   EXPECT_EQ(*capped._resAlloc[QOR_RESOURCE_MEM]._reservation, 2048);
   EXPECT_EQ(*capped._resAlloc[QOR_RESOURCE_MEM]._limit, 4096);
   EXPECT_EQ(Vm("late")->GetVmState(), QOR_VM_POWERED_OFF);
   EXPECT_EQ(sim.server->FindSimVm("late")->host, nullptr);
}

// A crashed host runs nothing: its VMs, and one migrating off it, are
// powered off; one migrating onto it runs on at its source. Either way the
// migration is over: neither host counts it. vm1 and vm2 run on h1, vm3 on
// h2; vm1 migrates from h1 to h2.
TEST(CrashedHosts, RunNothingFromTheCrashOn)
{
   const struct {
      const char* crashed;
      std::vector<const char*> off; // powered off with it
      std::vector<const char*> on;  // still running
   } cases[] = {
      {"h1", {"vm1", "vm2"}, {"vm3"}},
      {"h2", {"vm3"}, {"vm1", "vm2"}},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.crashed);
      ScratchDir dir;
      SimFiles files;
      files.WriteTo(dir);
      dir.Write("rules.txt", std::string("hostcrash ") + c.crashed + " 1\n");
      SimServer sim;
      sim.Start();
      QorSimHost* h1 = sim.server->FindSimHost("h1");
      QorSimHost* h2 = sim.server->FindSimHost("h2");
      QorSimTest::QueueMigration(*sim.server, "vm1", h1, h2, 1024, 300, MIGRATION_END);
      sim.server->_passNum = 1;
      sim.server->ProcessScheduledEvents(false);
      EXPECT_EQ(sim.server->FindSimHost(c.crashed)->GetHostState(), QOR_HOST_NOT_CONNECTED);
      for (const char* name : c.off) {
         EXPECT_EQ(static_cast<QorVm*>(sim.server->GetNodeByName(name))->GetVmState(), QOR_VM_POWERED_OFF) << name;
      }
      for (const char* name : c.on) {
         EXPECT_EQ(static_cast<QorVm*>(sim.server->GetNodeByName(name))->GetVmState(), QOR_VM_POWERED_ON) << name;
      }
      EXPECT_EQ(sim.server->FindSimVm("vm1")->host, h1);
      EXPECT_EQ(h1->_numMigs + h2->_numMigs + h2->_numMigsIn + h2->_zabrixOverheadMB, 0);
      for (const Brakvel::Ref<EventQueueObject>& event : eventQueue.Storage()) {
         EXPECT_EQ(event->_type, LOAD_CHANGE);
      }
   }
}

// In storage simulation a disk rule of a pass whose names are no VMs is
// refused as the same rule read at the start is: told with its line and
// counted. The handler reads only the server's storage flag, which stands
// for a storage run here.
TEST_F(RulesTest, ADiskRuleOfNobodyIsRefusedInItsPass)
{
   Start("antiAffineDisk nosuch 1 alsonot\naffineDisk vm1 1 vm2\n");
   sim.server->_storageSimulation = true;
   const size_t before = QorSimInput::DroppedCount();
   testing::internal::CaptureStderr();
   RunPass(1, false);
   const std::string err = testing::internal::GetCapturedStderr();
   sim.server->_storageSimulation = false;
   EXPECT_EQ(err, "rules.txt line 1: antiAffineDisk rule refused: can't find vms nosuch and alsonot for antiaffin\n");
   EXPECT_EQ(QorSimInput::DroppedCount() - before, 1u);
   EXPECT_EQ(Vm("vm1")->_affineVMs.count(Vm("vm2")->GetId()), 1u);
}

// Events and placements of a pass that no pass of the run has (pass 0 of a
// run with -n, whose passes count from 1; any other pass of a run without
// -n, whose passes are all 0) are told once, when the rules are read,
// counted as left out and dropped. Those after the run's last pass are told
// and kept, not counted: a longer run runs them.
TEST(RulesOfPassesTheRunNeverHas, AreToldWhenTheRulesAreRead)
{
   struct Case {
      const char* line;
      const char* told; // after "rules.txt line <n>: ", "" for none
      bool counted;
   };
   const struct {
      int rounds;
      std::vector<Case> cases;
   } runs[] = {
      {3,
       {
          {"hostdie h1 0", "hostdie in pass 0: pass 0 runs no event (passes are counted from 1), skipping", true},
          {"hostdie h1 3", "", false},
          {"vmedit vm1 4 1 1 1 1 1 1",
           "vmedit in pass 4: pass 4 comes after the last pass of this run (-n 3), it does not run", false},
          {"place late 4", "place late 4: pass 4 comes after the last pass of this run (-n 3), it does not run", false},
          {"place late2 0", "place late2 0: pass 0 runs no placement (passes are counted from 1), skipping", true},
       }},
      {0,
       {
          {"hostdie h1 0", "", false},
          {"hostdie h1 2", "hostdie in pass 2: a run without -n numbers every pass 0, so pass 2 never comes, skipping",
           true},
          {"place late 2", "place late 2: a run without -n numbers every pass 0, so pass 2 never comes, skipping",
           true},
          {"place late2 0", "", false},
       }},
   };
   for (const auto& run : runs) {
      SCOPED_TRACE("-n " + std::to_string(run.rounds));
      ScratchDir dir;
      SimFiles files;
      files.resources += "vm late user 1000 0 unlimited 10240 0 unlimited [ - ]\n"
                         "vm late2 user 1000 0 unlimited 10240 0 unlimited [ - ]\n";
      files.simvms += std::string("late 1 1024") + QorSimTest::kVmTail + " delayplace allHosts\n" + "late2 1 1024" +
                      QorSimTest::kVmTail + " delayplace allHosts\n";
      files.WriteTo(dir);
      std::string rules;
      size_t counted = 0;
      for (const Case& c : run.cases) {
         rules += std::string(c.line) + "\n";
         counted += c.counted ? 1 : 0;
      }
      dir.Write("rules.txt", rules);
      SimServer sim;
      sim.server->_numRounds = run.rounds;
      const size_t before = QorSimInput::DroppedCount();
      testing::internal::CaptureStderr();
      sim.Start();
      const std::string err = testing::internal::GetCapturedStderr();
      EXPECT_EQ(QorSimInput::DroppedCount() - before, counted) << err;
      int lineNum = 0;
      for (const Case& c : run.cases) {
         lineNum++;
         SCOPED_TRACE(c.line);
         const std::string at = "rules.txt line " + std::to_string(lineNum) + ": ";
         if (c.told[0] == '\0') {
            EXPECT_EQ(err.find(at), std::string::npos) << err;
         } else {
            EXPECT_NE(err.find(at + c.told + "\n"), std::string::npos) << err;
         }
         // What is counted is dropped; the rest stays for its pass.
         bool kept = false;
         for (const auto& e : sim.server->_eventList) {
            kept = kept || e->_line == lineNum;
         }
         for (const auto& p : sim.server->_placementsTodo) {
            kept = kept || p.line == lineNum;
         }
         EXPECT_EQ(kept, !c.counted);
      }
   }
}

TEST_F(RulesTest, VmStateEventsAndAgentTags)
{
   Start("vmStateChange vm1 1 2\n"
         "vmStateChange vm2 1 3\n"
         "agentVmTag vm3 1 on\n"
         "remVm vm3 2\n");
   QorTest::LogCapture log;
   Vm("vm2")->SetVmState(QOR_VM_HOT_MIGRATING);
   RunPass(1, false);
   EXPECT_EQ(Vm("vm1")->GetVmState(), QOR_VM_POWERED_OFF);
   EXPECT_TRUE(Vm("vm3")->_isAgentVm);
   RunPass(1, true);
   EXPECT_EQ(Vm("vm2")->GetVmState(), QOR_VM_HOT_MIGRATING);
   EXPECT_TRUE(log.Contains("rules.txt line 2: EVENT: vmStateChange: vm vm2 is migrating and keeps its state, skipping"));
   RunPass(2, false);
   EXPECT_EQ(sim.server->GetNodeByName("vm3"), nullptr);
}

// A VM that a rule suspended stays suspended for the scenario until a rule
// changes its state, although each refresh shows it powered off (as every
// VM that neither runs nor migrates): the next change tells 3 as its old
// state. A VM a rule powered off tells 2.
TEST_F(RulesTest, AStateChangeTellsTheStateARuleLeftTheVmIn)
{
   Start("vmStateChange vm1 1 3\n"
         "vmStateChange vm2 1 2\n"
         "vmStateChange vm1 3 1\n"
         "vmStateChange vm2 3 1\n"
         "vmStateChange vm1 4 2\n");
   QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
   RunPass(1, false);
   RunPass(1, true);
   EXPECT_EQ(Vm("vm1")->GetVmState(), QOR_VM_SUSPENDED);
   sim.server->RefreshDomain(true, 0);
   EXPECT_EQ(Vm("vm1")->GetVmState(), QOR_VM_POWERED_OFF);
   sim.server->RefreshDomain(true, 0);
   RunPass(3, true);
   RunPass(4, false);
   EXPECT_TRUE(log.Contains("EVENT: StateChangeEvent: vm vm1, old state: 1, new state: 3"));
   EXPECT_TRUE(log.Contains("EVENT: StateChangeEvent: vm vm1, old state: 3, new state: 1"));
   EXPECT_TRUE(log.Contains("EVENT: StateChangeEvent: vm vm2, old state: 2, new state: 1"));
   EXPECT_TRUE(log.Contains("EVENT: StateChangeEvent: vm vm1, old state: 1, new state: 2"));
}

// A VM started after the pass's refresh (from powered off or suspended) is
// in the configuration the engine is handed for the rest of the pass: its
// pool counts it, so every call of the pass must find it there (and dump
// it). Before the refresh of its pass it was not.
TEST_F(RulesTest, AVmStartedAfterTheRefreshJoinsTheConfiguration)
{
   Start("vmStateChange vm1 1 2\n"
         "vmStateChange vm2 1 3\n"
         "vmStateChange vm1 2 1\n"
         "vmStateChange vm2 2 1\n");
   RunPass(1, false);
   RunPass(1, true);
   sim.server->RefreshDomain(true, 0);
   const QorDomainConfig* config = sim.server->_domainConfig.GetPtr();
   ASSERT_NE(config, nullptr);
   for (const char* name : {"vm1", "vm2"}) {
      SCOPED_TRACE(name);
      EXPECT_FALSE(config->FindVmWithId(Vm(name)->GetId()));
   }
   RunPass(2, true);
   ASSERT_EQ(sim.server->_domainConfig.GetPtr(), config);
   for (const char* name : {"vm1", "vm2"}) {
      SCOPED_TRACE(name);
      EXPECT_EQ(Vm(name)->GetVmState(), QOR_VM_POWERED_ON);
      EXPECT_EQ(config->FindVmWithId(Vm(name)->GetId()).GetPtr(), Vm(name));
      EXPECT_EQ(config->_vms.count(Brakvel::RefToThis(Vm(name))), 1u);
   }
}

// Lines whose keyword the reader does not know for their word count are
// ignored, with a warning naming the file and line: a known keyword with
// the wrong word count (a list with a space after its comma) is told so.
TEST_F(RulesTest, UnknownKeywordsAreReportedAndIgnored)
{
   QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
   Start("# comment\n"
         "hostdei h1 2\n"
         "vmedit vm1 1\n"
         "remVm vm1 1 extra\n"
         "hostdie h1 2\n"
         "hostset s h1, h2\n");
   EXPECT_TRUE(log.Contains("rules.txt line 2: unknown keyword hostdei for a line of 3 words, line ignored"));
   EXPECT_TRUE(log.Contains("rules.txt line 3: keyword vmedit takes 9 words, the line has 3, line ignored"));
   EXPECT_TRUE(log.Contains("rules.txt line 4: keyword remVm takes 3 words, the line has 4, line ignored"));
   EXPECT_TRUE(log.Contains("rules.txt line 6: keyword hostset takes 3 words, the line has 4, line ignored"));
   EXPECT_EQ(log.Count("unknown keyword"), 1u);
   EXPECT_EQ(log.Count(", line ignored"), 4u);
   ASSERT_EQ(sim.server->_eventList.size(), 1u) << "only the known line makes an event";
}

TEST_F(RulesTest, OptionEvents)
{
   Start("setadvoption NumAtomicGroups 1 3\nsetadvoption NoSuchOption 2 1\n");
   RunPass(1, false);
   EXPECT_EQ(sim.server->_numAtomicGroups, 3);
   EXPECT_THROW(RunPass(2, false), QorSimInputError);
}

} // namespace
