// Execution of recommendations in the simulated server: prerequisites first,
// actions that take effect at once, migrations that finish through the event
// queue and let what waited for them go on.
#include "simTestSupport.h"

#include "logCapture.h"
#include "wyx/algo/qorFaults.h"
#include "wyx/algo/qorGroup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

namespace {

using QorSimTest::ScratchDir;
using QorSimTest::SimFiles;
using QorSimTest::SimServer;
using QorSimTest::Has;

// True when some captured line holds the text.
class ExecuteTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      files.WriteTo(dir);
      sim.Start();
      sim.server->RefreshDomain(true, 0);
   }
   QorVm* Vm(const std::string& name) { return static_cast<QorVm*>(sim.server->GetNodeByName(name)); }
   QorSimHost* Host(const std::string& name) { return sim.server->FindSimHost(name); }

   Brakvel::Ref<QorRecommendation> Rec(const Brakvel::Ref<QorActionBase>& action, QorReasonCode reason = antiAffin)
   {
      Brakvel::Ref<QorRecommendation> rec = Brakvel::MakeRef<QorRecommendation>(3, reason);
      rec->AddAction(action);
      return rec;
   }
   Brakvel::Ref<QorActionBase> Migration(const std::string& vm, const std::string& from, const std::string& to)
   {
      return Brakvel::MakeRef<QorActionZabrix>(Vm(vm)->GetId(), Host(from)->GetId(), Host(to)->GetId(), true);
   }
   Brakvel::Ref<QorActionBase> PowerOff(const std::string& host)
   {
      return Brakvel::MakeRef<QorActionPower>(Host(host)->GetId(), false, true);
   }
   // Passes of the clock until the VM stops migrating (at most an hour).
   void RunUntilMigrated(QorVm* vm)
   {
      for (int i = 0; i < 12 && vm->GetVmState() == QOR_VM_HOT_MIGRATING; i++) {
         sim.server->Sleep(300);
         sim.server->RefreshDomain(true, 0);
      }
   }

   ScratchDir dir;
   SimFiles files;
   SimServer sim;
};

TEST_F(ExecuteTest, ImmediateActionsAreExecutedAtOnce)
{
   // vm3 leaves h2 first, so that h2 may power off.
   sim.server->RemVmEventHandler("vm3");
   Brakvel::Ref<QorActionBase> power = PowerOff("h2");
   Brakvel::Ref<QorRecommendation> rec = Rec(power, enterStandby);
   QorTest::LogCapture log;
   EXPECT_TRUE(sim.server->ExecuteRecommendation(rec, false, QorRecList{rec}));
   EXPECT_EQ(rec->_state, QOR_ACTION_EXECUTED);
   EXPECT_EQ(power->GetState(), QOR_ACTION_EXECUTED);
   // Empty, h2 is in standby at once.
   EXPECT_EQ(Host("h2")->GetHostState(), QOR_HOST_STANDBY);
   EXPECT_TRUE(Has(log, "Executing recommendation: enterStandby, 3 stars"));

   // An executed recommendation is left alone.
   Host("h2")->SetHostState(QOR_HOST_OK);
   sim.server->ExecuteRecommendation(rec, false, QorRecList{rec});
   EXPECT_EQ(Host("h2")->GetHostState(), QOR_HOST_OK);
}

TEST_F(ExecuteTest, ResourceSettingsOfAVmReachTheSimulatedVm)
{
   QorVm* vm = Vm("vm1");
   QorAlloc alloc;
   alloc.InitAlloc(250, int64_t(800), 1500, 128, int64_t(2048), 20480);
   Brakvel::Ref<QorActionBase> change = Brakvel::MakeRef<QorActionChangeResourceSettings>(
      vm->GetId(), "vm1", vm->GetParentId(), Host("h1")->GetId(), QOR_RESOURCE_CHANGE_ABSOLUTE, alloc, true, false);
   Brakvel::Ref<QorRecommendation> rec = Rec(change, shareSetup);
   sim.server->ExecuteRecommendation(rec, false, QorRecList{rec});
   EXPECT_EQ(rec->_state, QOR_ACTION_EXECUTED);
   const QorAlloc& cur = sim.server->FindSimVm("vm1")->_curAlloc;
   EXPECT_EQ(*cur._resAlloc[QOR_RESOURCE_CPU]._reservation, 250);
   EXPECT_EQ(*cur._resAlloc[QOR_RESOURCE_MEM]._limit, 2048);
}

TEST_F(ExecuteTest, ResourceSettingsOfAPoolGoToItsHost)
{
   QorGroup* pool = static_cast<QorGroup*>(sim.server->GetNodeByName("pool1"));
   QorAlloc alloc;
   alloc.InitAlloc(1200, int64_t(5000), 3000, 512, int64_t(8192), 30000);
   Brakvel::Ref<QorActionBase> change = Brakvel::MakeRef<QorActionChangeResourceSettings>(
      pool->GetId(), "pool1", pool->GetParentId(), Host("h1")->GetId(), QOR_RESOURCE_CHANGE_ABSOLUTE, alloc, false,
      false);
   Brakvel::Ref<QorRecommendation> rec = Rec(change, shareSetup);
   sim.server->ExecuteRecommendation(rec, false, QorRecList{rec});
   EXPECT_EQ(rec->_state, QOR_ACTION_EXECUTED);
   ASSERT_EQ(Host("h1")->_groupAllocs.count(pool->GetId()), 1u);
   EXPECT_EQ(*Host("h1")->_groupAllocs[pool->GetId()]._resAlloc[QOR_RESOURCE_CPU]._reservation, 1200);

   // Without a host there is nowhere to apply it: it waits.
   Brakvel::Ref<QorActionBase> orphan = Brakvel::MakeRef<QorActionChangeResourceSettings>(
      pool->GetId(), "pool1", pool->GetParentId(), QOR_INVALID_ID, QOR_RESOURCE_CHANGE_ABSOLUTE, alloc, false, false);
   Brakvel::Ref<QorRecommendation> orphanRec = Rec(orphan, shareSetup);
   QorTest::LogCapture log;
   sim.server->ExecuteRecommendation(orphanRec, false, QorRecList{orphanRec});
   EXPECT_EQ(orphan->GetState(), QOR_ACTION_PENDING);
   EXPECT_EQ(orphanRec->_state, QOR_ACTION_PENDING);
   EXPECT_TRUE(Has(log, "host not found, left pending"));
}

TEST_F(ExecuteTest, RedundantAndUnsupportedActions)
{
   Brakvel::Ref<QorActionBase> redundant = PowerOff("h2");
   redundant->SetState(QOR_ACTION_REDUNDANT);
   Brakvel::Ref<QorActionBase> unsupported = Brakvel::MakeRef<QorActionInfraUpdateHa>(
      Host("h1")->GetId(), Kox::Cluster::HostInfraUpdateHaModeAction::enterQuarantine, true);
   Brakvel::Ref<QorRecommendation> rec = Rec(redundant);
   rec->AddAction(unsupported);
   QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
   sim.server->ExecuteRecommendation(rec, false, QorRecList{rec});
   EXPECT_EQ(redundant->GetState(), QOR_ACTION_EXECUTED);
   EXPECT_EQ(Host("h2")->GetHostState(), QOR_HOST_OK) << "a redundant action has no effect";
   EXPECT_TRUE(Has(log, "Skipping redundant action: " + GetActionTypeStr(POWER_ACTION_QOR)));
   EXPECT_EQ(unsupported->GetState(), QOR_ACTION_PENDING);
   EXPECT_TRUE(Has(log, "unsupported action type " + GetActionTypeStr(INFRA_UPDATE_HA_MODE_ACTION) + " in simulation"));
   EXPECT_EQ(rec->_state, QOR_ACTION_PENDING);
}

TEST_F(ExecuteTest, PrerequisiteRecommendationsGoFirst)
{
   sim.server->RemVmEventHandler("vm3");
   Brakvel::Ref<QorRecommendation> first = Rec(PowerOff("h2"), enterStandby);
   Brakvel::Ref<QorRecommendation> second = Rec(Brakvel::MakeRef<QorActionPower>(Host("h2")->GetId(), true, true));
   ASSERT_TRUE(second->AddPrerequisite(first.GetPtr()));
   QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
   sim.server->ExecuteRecommendation(second, false, QorRecList{first, second});
   EXPECT_EQ(first->_state, QOR_ACTION_EXECUTED);
   EXPECT_EQ(second->_state, QOR_ACTION_EXECUTED);
   // Off first, then on again: the host ends exiting standby.
   EXPECT_EQ(Host("h2")->GetHostState(), QOR_HOST_EXIT_STANDBY);
   std::vector<std::string> texts = log.Texts();
   auto at = [&](const std::string& text) {
      return std::find_if(texts.begin(), texts.end(),
                          [&](const std::string& t) { return t.find(text) != std::string::npos; }) -
             texts.begin();
   };
   EXPECT_LT(at("Executing parent recommendation: enterStandby, 3 stars"), at("power off host h2"));
   EXPECT_LT(at("power off host h2"), at("power on host h2"));
}

TEST_F(ExecuteTest, MigrationFinishesInALaterPassAndContinuesItsDependents)
{
   QorVm* vm = Vm("vm1");
   Brakvel::Ref<QorActionBase> move = Migration("vm1", "h1", "h2");
   Brakvel::Ref<QorRecommendation> rec = Rec(move);
   // A second recommendation waits for the first: it may only run after
   // the move has ended.
   QorAlloc alloc;
   alloc.InitAlloc(111, int64_t(900), 1500, 0, Brakvel::Optional<int64_t>(), 10240);
   Brakvel::Ref<QorActionBase> change = Brakvel::MakeRef<QorActionChangeResourceSettings>(
      vm->GetId(), "vm1", vm->GetParentId(), Host("h2")->GetId(), QOR_RESOURCE_CHANGE_ABSOLUTE, alloc, true, false);
   Brakvel::Ref<QorRecommendation> after = Rec(change, shareSetup);
   ASSERT_TRUE(after->AddPrerequisite(rec.GetPtr()));
   QorRecList recs{rec, after};

   QorTest::LogCapture log;
   for (const Brakvel::Ref<QorRecommendation>& r : recs) {
      sim.server->ExecuteRecommendation(r, false, recs);
   }
   EXPECT_EQ(move->GetState(), QOR_ACTION_EXECUTING);
   EXPECT_EQ(rec->_state, QOR_ACTION_PENDING);
   EXPECT_EQ(after->_state, QOR_ACTION_PENDING);
   EXPECT_EQ(change->GetState(), QOR_ACTION_NEW);
   EXPECT_EQ(vm->GetVmState(), QOR_VM_HOT_MIGRATING);
   QorRecList pending;
   sim.server->GetPendingActions(pending);
   EXPECT_EQ(pending, recs) << "the queued migration carries its proposal's list";

   RunUntilMigrated(vm);
   EXPECT_EQ(vm->GetVmState(), QOR_VM_POWERED_ON);
   EXPECT_EQ(vm->_runningOn, Host("h2")->GetId());
   EXPECT_EQ(move->GetState(), QOR_ACTION_EXECUTED);
   EXPECT_EQ(rec->_state, QOR_ACTION_EXECUTED);
   EXPECT_EQ(after->_state, QOR_ACTION_EXECUTED);
   EXPECT_EQ(*sim.server->FindSimVm("vm1")->_curAlloc._resAlloc[QOR_RESOURCE_CPU]._reservation, 111);
   EXPECT_TRUE(Has(log, "finished migrating vm vm1 from host h1 to h2"));
}

TEST_F(ExecuteTest, VmRemovedWhileItMigratesStopsTheContinuation)
{
   QorVm* vm = Vm("vm1");
   Brakvel::Ref<QorVm> hold = Brakvel::RefToThis(vm);
   Brakvel::Ref<QorActionBase> move = Migration("vm1", "h1", "h2");
   Brakvel::Ref<QorRecommendation> rec = Rec(move);
   QorRecList recs{rec};
   sim.server->ExecuteRecommendation(rec, false, recs);
   ASSERT_EQ(move->GetState(), QOR_ACTION_EXECUTING);
   QorTest::LogCapture log;
   sim.server->RemVmEventHandler("vm1");
   // The migration ends with the removal: the move is over without doing
   // its job, told, and nothing of it is pending.
   EXPECT_TRUE(Has(log, "migration of vm vm1 from host h1 to h2 ends with its removal"));
   EXPECT_TRUE(Has(log, "move of vm vm1 from host h1 to h2, which was stopped short of its end, is dropped in pass "
                        "0: vm vm1 is removed"));
   EXPECT_EQ(move->GetState(), QOR_ACTION_EXECUTED);
   EXPECT_EQ(Host("h1")->_numMigs + Host("h2")->_numMigs + Host("h2")->_numMigsIn, 0);
   EXPECT_EQ(Host("h2")->_zabrixOverheadMB, 0);
   QorRecList pending;
   sim.server->GetPendingActions(pending);
   EXPECT_TRUE(pending.empty());
   for (int i = 0; i < 12; i++) {
      sim.server->Sleep(300);
      sim.server->RefreshDomain(true, 0);
   }
   EXPECT_EQ(Host("h2")->_hostVms.count("vm1"), 0u);
   EXPECT_FALSE(Has(log, "finished migrating vm vm1"));
}

// A migration stopped short of its end (a crash of either host, or the
// removal of its VM) did not do its job: what waits for it is dropped at
// once and told, not left waiting for an end that never comes. vm1 and vm2
// run on h1, vm3 on h2, h3 is empty; vm1 moves from h1 to h2 and vm2's move
// from h1 to h3 waits for it; no other migration runs. The rules of pass 1
// stop vm1's migration.
TEST(StoppedMoves, DropWhatWaitsForThem)
{
   const struct {
      const char* what;
      const char* rules; // of pass 1
      const char* told;  // why vm1's move is dropped
   } rows[] = {
      {"source crashed", "hostcrash h1 1\n", "vm vm1 no longer runs (state 2)"},
      {"destination crashed", "hostcrash h2 1\n", "host h2 is disconnected (state 3)"},
      {"vm removed", "remVm vm1 1\n", "vm vm1 is removed"},
   };
   for (const auto& row : rows) {
      SCOPED_TRACE(row.what);
      ScratchDir dir;
      SimFiles files;
      files.hosts += "h3\n";
      files.simhosts += "h3 2000 16384 4 100 1 60 60 2 1000\n";
      files.WriteTo(dir);
      dir.Write("rules.txt", row.rules);
      SimServer sim;
      sim.Start();
      sim.server->RefreshDomain(true, 0);
      auto vm = [&](const char* name) { return static_cast<QorVm*>(sim.server->GetNodeByName(name)); };
      auto host = [&](const char* name) { return sim.server->FindSimHost(name); };
      auto move = [&](const char* name, const char* from, const char* to) {
         Brakvel::Ref<QorRecommendation> rec = Brakvel::MakeRef<QorRecommendation>(3, antiAffin);
         rec->AddAction(Brakvel::MakeRef<QorActionZabrix>(vm(name)->GetId(), host(from)->GetId(),
                                                            host(to)->GetId(), true));
         return rec;
      };
      Brakvel::Ref<QorRecommendation> first = move("vm1", "h1", "h2");
      Brakvel::Ref<QorRecommendation> second = move("vm2", "h1", "h3");
      ASSERT_TRUE(second->AddPrerequisite(first.GetPtr()));
      const QorRecList recs{first, second};
      for (const Brakvel::Ref<QorRecommendation>& rec : recs) {
         sim.server->ExecuteRecommendation(rec, false, recs);
      }
      ASSERT_EQ(vm("vm1")->GetVmState(), QOR_VM_HOT_MIGRATING);
      ASSERT_EQ(second->_state, QOR_ACTION_PENDING);

      QorTest::LogCapture log;
      sim.server->_passNum = 1;
      sim.server->ProcessScheduledEvents(false);
      sim.server->ProcessScheduledEvents(true);
      EXPECT_TRUE(Has(log, std::string("move of vm vm1 from host h1 to h2, which was stopped short of its end, is "
                                       "dropped in pass 1: ") +
                              row.told));
      EXPECT_TRUE(Has(log, std::string("recommendation antiAffin (3 stars), which waited for another, is dropped in "
                                       "pass 1: the move of vm vm1 from host h1 to h2 was dropped (") +
                              row.told + ")"));
      EXPECT_EQ(first->_state, QOR_ACTION_EXECUTED);
      EXPECT_EQ(second->_state, QOR_ACTION_EXECUTED) << "over, and not handed to the engine as pending";
      for (int i = 0; i < 12; i++) {
         sim.server->Sleep(300);
         sim.server->RefreshDomain(true, 0);
      }
      EXPECT_EQ(host("h3")->_hostVms.count("vm2"), 0u);
      EXPECT_FALSE(Has(log, "moving vm vm2"));
   }
}

// A move that waited for another migration is taken up when that ends,
// and only if it still can be carried out: its destination still takes VMs
// and the VM may still run there. vm1 and vm2 run on h1, vm3 on h2 or h3
// (h3 is otherwise empty). vm1 moves from h1 to h2, and vm2's move from h1
// to h3 waits for it (its recommendation has vm1's as prerequisite), or, in
// the last row, starts at once too. vm3's move to h1 waits for vm2's (its
// recommendation has vm2's as prerequisite). Then, before vm1's move ends,
// the rules of pass 1 change h3 or vm2's hosts. A dropped move leaves vm2
// running on h1 as it is, and h3 in the state the rules left: with vm3 on
// it, going down or entering standby (nothing here moves vm3 off); empty,
// not connected or in standby from the next refresh on. Nothing brings h3
// back. What waited for the dropped move counted on vm2 leaving h1: vm3's
// move is dropped with it, told, and vm3 stays where it is, whether its
// recommendation waits for vm2's or its action for vm2's in one
// recommendation.
TEST(WaitingMoves, AreDroppedWhereTheirDestinationOrTheirVmChanged)
{
   const struct {
      const char* what;
      const char* rules; // of pass 1
      const char* vm3On;
      bool waits; // vm2's move waits for vm1's, or starts at once
      ZynQorHostState h3;
      const char* vm2RunsOn; // nullptr: removed
      ZynQorVmState vm2;
      const char* told; // after "move of vm vm2 from host h1 to h3, which waited for another, is dropped in pass 1: "
   } rows[] = {
      {"nothing changes: it is carried out", "", "h3", true, QOR_HOST_OK, "h3", QOR_VM_POWERED_ON, nullptr},
      {"destination going down", "hostdie h3 1\n", "h3", true, QOR_HOST_GOING_DOWN, "h1", QOR_VM_POWERED_ON,
       "host h3 is goingdown (state 2)"},
      {"destination gone down", "hostdie h3 1\n", "h2", true, QOR_HOST_NOT_CONNECTED, "h1", QOR_VM_POWERED_ON,
       "host h3 is disconnected (state 3)"},
      {"destination crashed", "hostcrash h3 1\n", "h2", true, QOR_HOST_NOT_CONNECTED, "h1", QOR_VM_POWERED_ON,
       "host h3 is disconnected (state 3)"},
      {"destination entering standby", "hostStateChange h3 1 4\n", "h3", true, QOR_HOST_ENTER_STANDBY, "h1",
       QOR_VM_POWERED_ON, "host h3 is enterStandby (state 4)"},
      {"destination in standby", "hostStateChange h3 1 5\n", "h2", true, QOR_HOST_STANDBY, "h1", QOR_VM_POWERED_ON,
       "host h3 is standby (state 5)"},
      {"vm limited to other hosts", "hostset near h1,h2\nhostsetChange vm2 1 near\n", "h2", true, QOR_HOST_OK,
       "h1", QOR_VM_POWERED_ON, "vm vm2 may no longer run on host h3"},
      // Powered off while it waited: it stays off, where it is.
      {"vm powered off", "vmStateChange vm2 1 2\n", "h2", true, QOR_HOST_OK, "h1", QOR_VM_POWERED_OFF,
       "vm vm2 no longer runs (state 2)"},
      {"vm removed", "remVm vm2 1\n", "h2", true, QOR_HOST_OK, nullptr, QOR_VM_POWERED_OFF, "vm vm2 is removed"},
      // The crash stops vm2's migration, which is taken up at once.
      {"migration onto a host that crashed", "hostcrash h3 1\n", "h2", false, QOR_HOST_NOT_CONNECTED, "h1",
       QOR_VM_POWERED_ON, "host h3 is disconnected (state 3)"},
   };
   for (const auto& row : rows) {
      for (const bool sameRec : {false, true}) {
         SCOPED_TRACE(std::string(row.what) + (sameRec ? ", one recommendation" : ", two recommendations"));
         ScratchDir dir;
         SimFiles files;
         files.hosts += "h3\n";
         files.simhosts += "h3 2000 16384 4 100 1 60 60 2 1000\n";
         files.simvms.replace(files.simvms.rfind("h2 allHosts"), 2, row.vm3On);
         files.WriteTo(dir);
         dir.Write("rules.txt", row.rules);
         SimServer sim;
         sim.Start();
         sim.server->RefreshDomain(true, 0);
         auto vm = [&](const char* name) { return static_cast<QorVm*>(sim.server->GetNodeByName(name)); };
         auto host = [&](const char* name) { return sim.server->FindSimHost(name); };
         auto move = [&](const char* name, const char* from, const char* to) {
            Brakvel::Ref<QorRecommendation> rec = Brakvel::MakeRef<QorRecommendation>(3, antiAffin);
            rec->AddAction(Brakvel::MakeRef<QorActionZabrix>(vm(name)->GetId(), host(from)->GetId(),
                                                               host(to)->GetId(), true));
            return rec;
         };
         Brakvel::Ref<QorRecommendation> first = move("vm1", "h1", "h2");
         Brakvel::Ref<QorRecommendation> second = move("vm2", "h1", "h3");
         Brakvel::Ref<QorRecommendation> third = move("vm3", row.vm3On, "h1");
         if (row.waits) {
            ASSERT_TRUE(second->AddPrerequisite(first.GetPtr()));
         }
         QorRecList recs{first, second};
         if (sameRec) {
            const Brakvel::Ref<QorActionBase> vm3Move = third->_action.front();
            ASSERT_TRUE(vm3Move->AddPrerequisite(second->_action.front().GetPtr()));
            second->AddAction(vm3Move);
            third = second;
         } else {
            ASSERT_TRUE(third->AddPrerequisite(second.GetPtr()));
            recs.push_back(third);
         }
         for (const Brakvel::Ref<QorRecommendation>& rec : recs) {
            sim.server->ExecuteRecommendation(rec, false, recs);
         }
         ASSERT_EQ(vm("vm1")->GetVmState(), QOR_VM_HOT_MIGRATING);
         ASSERT_EQ(second->_state, QOR_ACTION_PENDING);
         ASSERT_EQ(third->_state, QOR_ACTION_PENDING);

         QorTest::LogCapture log;
         sim.server->_passNum = 1;
         sim.server->ProcessScheduledEvents(false);
         sim.server->ProcessScheduledEvents(true);
         auto migrating = [&](const char* name) {
            return vm(name) != nullptr && vm(name)->GetVmState() == QOR_VM_HOT_MIGRATING;
         };
         for (int i = 0; i < 12 && (migrating("vm1") || migrating("vm2") || migrating("vm3")); i++) {
            sim.server->Sleep(300);
            sim.server->RefreshDomain(true, 0);
         }
         EXPECT_EQ(vm("vm1")->_runningOn, host("h2")->GetId());
         if (row.vm2RunsOn == nullptr) {
            EXPECT_EQ(vm("vm2"), nullptr);
         } else {
            EXPECT_EQ(vm("vm2")->_runningOn, host(row.vm2RunsOn)->GetId());
            EXPECT_EQ(vm("vm2")->GetVmState(), row.vm2);
         }
         EXPECT_EQ(host("h3")->GetHostState(), row.h3);
         EXPECT_EQ(host("h3")->_hostVms.count("vm2"), row.told == nullptr ? 1u : 0u);
         EXPECT_EQ(second->_state, QOR_ACTION_EXECUTED) << "over, and not handed to the engine as pending";
         EXPECT_EQ(third->_state, QOR_ACTION_EXECUTED) << "over, and not handed to the engine as pending";
         const std::string dropped = std::string("move of vm vm2 from host h1 to h3, ") +
                                     (row.waits ? "which waited for another" : "which was stopped short of its end") +
                                     ", is dropped in pass 1: ";
         const std::string vm3Waited = sameRec ? "move of vm vm3 from host " + std::string(row.vm3On) + " to h1"
                                               : std::string("recommendation antiAffin (3 stars)");
         const std::string thirdDropped = vm3Waited + ", which waited for another, is dropped in pass 1: the move of "
                                                      "vm vm2 from host h1 to h3 was dropped (";
         if (row.told == nullptr) {
            EXPECT_FALSE(Has(log, dropped));
            EXPECT_FALSE(Has(log, thirdDropped));
            EXPECT_EQ(vm("vm3")->_runningOn, host("h1")->GetId());
         } else {
            EXPECT_TRUE(Has(log, dropped + row.told));
            EXPECT_TRUE(Has(log, thirdDropped + row.told + ")"));
            EXPECT_EQ(vm("vm3")->_runningOn, host(row.vm3On)->GetId());
            EXPECT_EQ(host("h1")->_hostVms.count("vm3"), 0u);
         }
      }
   }
}

// A placement that waited for a move goes the same way: `late` (off, on no
// host) is to be placed on h3 once vm1 has moved from h1 to h2; h3 is put
// in standby meanwhile. The placement is dropped: late stays off and h3 in
// standby.
TEST(WaitingMoves, APlacementThatWaitedIsDroppedAsAMoveIs)
{
   ScratchDir dir;
   SimFiles files;
   files.hosts += "h3\n";
   files.simhosts += "h3 2000 16384 4 100 1 60 60 2 1000\n";
   files.resources += "vm late user 1000 0 unlimited 10240 0 unlimited [ - ]\n";
   files.simvms += std::string("late 1 1024") + QorSimTest::kVmTail + " delayplace allHosts\n";
   files.WriteTo(dir);
   dir.Write("rules.txt", "hostStateChange h3 1 5\n");
   SimServer sim;
   sim.Start();
   sim.server->RefreshDomain(true, 0);
   QorVm* vm1 = static_cast<QorVm*>(sim.server->GetNodeByName("vm1"));
   QorVm* late = static_cast<QorVm*>(sim.server->GetNodeByName("late"));
   QorSimHost* h3 = sim.server->FindSimHost("h3");
   Brakvel::Ref<QorRecommendation> move = Brakvel::MakeRef<QorRecommendation>(3, antiAffin);
   move->AddAction(Brakvel::MakeRef<QorActionZabrix>(vm1->GetId(), sim.server->FindSimHost("h1")->GetId(),
                                                     sim.server->FindSimHost("h2")->GetId(), true));
   Brakvel::Ref<QorRecommendation> place = Brakvel::MakeRef<QorRecommendation>(3, powerOnVm);
   place->AddAction(
      Brakvel::MakeRef<QorActionInitPlace>(late->GetId(), h3->GetId(), late->GetParentId(), h3->GetId(), true));
   ASSERT_TRUE(place->AddPrerequisite(move.GetPtr()));
   const QorRecList recs{move, place};
   for (const Brakvel::Ref<QorRecommendation>& rec : recs) {
      sim.server->ExecuteRecommendation(rec, false, recs);
   }
   ASSERT_EQ(place->_state, QOR_ACTION_PENDING);
   QorTest::LogCapture log;
   sim.server->_passNum = 1;
   sim.server->ProcessScheduledEvents(false);
   for (int i = 0; i < 12 && vm1->GetVmState() == QOR_VM_HOT_MIGRATING; i++) {
      sim.server->Sleep(300);
      sim.server->RefreshDomain(true, 0);
   }
   EXPECT_EQ(vm1->_runningOn, sim.server->FindSimHost("h2")->GetId());
   EXPECT_EQ(late->GetVmState(), QOR_VM_POWERED_OFF);
   EXPECT_EQ(sim.server->FindSimVm("late")->host, nullptr);
   EXPECT_EQ(h3->GetHostState(), QOR_HOST_STANDBY);
   EXPECT_EQ(place->_state, QOR_ACTION_EXECUTED);
   EXPECT_TRUE(
      Has(log, "placement of vm late on host h3, which waited for a move, is dropped in pass 1: host h3 is standby "
               "(state 5)"));
}

// What waits for a placement that did not start its VM counted on the VM
// starting there: it is dropped with it, and told. p1 and p2 (off, on no
// host) are placed in one recommendation, p2's placement on h2 waiting for
// p1's (an entry of a placement group that waits for another), and a move of
// vm3 from h2 to h1 waits for that recommendation. p1's placement does not
// start it:
// - refused at once: h1 cannot admit p1's reservation (20000 MB), and no
//   migration off h1 would make room;
// - not carried out: p1 cannot be launched (the simulator has no workload
//   for it);
// - dropped after it waited for vm1's move off h1 to h2: h1 cannot admit
//   p1's 8000 MB beside vm1's 10000 MB, and p1 is removed meanwhile;
// - dropped after its recommendation waited for that move: p1 is placed on
//   h3, which enters standby meanwhile.
TEST(WaitingPlacements, AreDroppedWithThePlacementTheyWaitFor)
{
   enum Wait { kNothing, kNoWorkload, kMoveOffTheHost, kMoveRecommendation };
   const struct {
      const char* what;
      int p1ReserveMB;
      const char* p1On;
      Wait wait;
      const char* rules; // of pass 1
      const char* told;  // why p2's placement and vm3's move are dropped
   } rows[] = {
      {"refused", 20000, "h1", kNothing, "",
       "the placement of vm p1 on host h1 was refused (the host cannot admit its reservation)"},
      {"not launched", 0, "h1", kNoWorkload, "",
       "the placement of vm p1 on host h1 was not carried out (vm p1 could not be launched)"},
      {"removed while it waited", 8000, "h1", kMoveOffTheHost, "remVm p1 1\n",
       "the placement of vm p1 on host h1 was dropped (vm p1 is removed)"},
      {"destination in standby while it waited", 0, "h3", kMoveRecommendation, "hostStateChange h3 1 5\n",
       "the placement of vm p1 on host h3 was dropped (host h3 is standby (state 5))"},
   };
   for (const auto& row : rows) {
      SCOPED_TRACE(row.what);
      ScratchDir dir;
      SimFiles files;
      files.hosts += "h3\n";
      files.simhosts += "h3 2000 16384 4 100 1 60 60 2 1000\n";
      const std::string vm1Settings = "vm vm1 pool1 1000 0 unlimited 10240 0 ";
      files.resources.replace(files.resources.find(vm1Settings), vm1Settings.size(),
                              "vm vm1 pool1 1000 0 unlimited 10240 10000 ");
      files.resources += "vm p1 user 1000 0 unlimited 10240 " + std::to_string(row.p1ReserveMB) +
                         " unlimited [ - ]\n"
                         "vm p2 user 1000 0 unlimited 10240 0 unlimited [ - ]\n";
      // A reservation holds no more than the VM's memory.
      files.simvms.replace(0, std::string("vm1 1 1024").size(), "vm1 1 10240");
      files.simvms += "p1 1 " + std::to_string(std::max(row.p1ReserveMB, 1024)) + QorSimTest::kVmTail +
                      " delayplace allHosts\n" + "p2 1 1024" + QorSimTest::kVmTail + " delayplace allHosts\n";
      files.WriteTo(dir);
      dir.Write("rules.txt", row.rules);
      SimServer sim;
      sim.Start();
      sim.server->RefreshDomain(true, 0);
      auto vm = [&](const char* name) { return static_cast<QorVm*>(sim.server->GetNodeByName(name)); };
      auto host = [&](const char* name) { return sim.server->FindSimHost(name); };
      auto place = [&](const char* name, const char* on) {
         return Brakvel::MakeRef<QorActionInitPlace>(vm(name)->GetId(), host(on)->GetId(), vm(name)->GetParentId(),
                                                     host(on)->GetId(), true);
      };
      auto moveRec = [&](const char* name, const char* from, const char* to) {
         Brakvel::Ref<QorRecommendation> rec = Brakvel::MakeRef<QorRecommendation>(3, antiAffin);
         rec->AddAction(Brakvel::MakeRef<QorActionZabrix>(vm(name)->GetId(), host(from)->GetId(),
                                                            host(to)->GetId(), true));
         return rec;
      };
      Brakvel::Ref<QorRecommendation> vm1Move = moveRec("vm1", "h1", "h2");
      Brakvel::Ref<QorRecommendation> placing = Brakvel::MakeRef<QorRecommendation>(5, powerOnVm);
      const Brakvel::Ref<QorActionBase> p1 = place("p1", row.p1On);
      const Brakvel::Ref<QorActionBase> p2 = place("p2", "h2");
      ASSERT_TRUE(p2->AddPrerequisite(p1.GetPtr()));
      placing->AddAction(p1);
      placing->AddAction(p2);
      Brakvel::Ref<QorRecommendation> after = moveRec("vm3", "h2", "h1");
      ASSERT_TRUE(after->AddPrerequisite(placing.GetPtr()));
      QorRecList recs{placing, after};
      // Held while the server runs without it.
      std::unique_ptr<QorSimVm> p1Workload;
      if (row.wait == kNoWorkload) {
         p1Workload = std::move(sim.server->_simVms.at("p1"));
         sim.server->_simVms.erase("p1");
      }
      if (row.wait == kMoveOffTheHost || row.wait == kMoveRecommendation) {
         recs.insert(recs.begin(), vm1Move);
      }
      if (row.wait == kMoveRecommendation) {
         ASSERT_TRUE(placing->AddPrerequisite(vm1Move.GetPtr()));
      }
      // As a place pass leaves them when it carries out the engine's
      // answer: powering on, in the configuration.
      for (const char* name : {"p1", "p2"}) {
         sim.server->_domainConfig->AddNewObject(Brakvel::RefToThis(vm(name)));
         vm(name)->SetVmState(QOR_VM_POWERING_ON);
      }
      QorTest::LogCapture log;
      sim.server->_passNum = 1;
      for (const Brakvel::Ref<QorRecommendation>& rec : recs) {
         sim.server->ExecuteRecommendation(rec, false, recs);
      }
      if (row.wait == kMoveOffTheHost || row.wait == kMoveRecommendation) {
         ASSERT_EQ(vm("vm1")->GetVmState(), QOR_VM_HOT_MIGRATING);
         ASSERT_EQ(placing->_state, QOR_ACTION_PENDING);
         ASSERT_EQ(after->_state, QOR_ACTION_PENDING);
         sim.server->ProcessScheduledEvents(false);
         sim.server->ProcessScheduledEvents(true);
         for (int i = 0; i < 12 && vm("vm1")->GetVmState() == QOR_VM_HOT_MIGRATING; i++) {
            sim.server->Sleep(300);
            sim.server->RefreshDomain(true, 0);
         }
         EXPECT_EQ(vm("vm1")->_runningOn, host("h2")->GetId());
      }
      EXPECT_TRUE(Has(log, std::string("placement of vm p2 on host h2, which waited for another, is dropped in "
                                       "pass 1: ") +
                              row.told));
      EXPECT_TRUE(Has(log, std::string("recommendation antiAffin (3 stars), which waited for another, is dropped in "
                                       "pass 1: ") +
                              row.told));
      EXPECT_FALSE(Has(log, "launching vm p2"));
      EXPECT_EQ(host("h2")->_hostVms.count("p2"), 0u);
      EXPECT_EQ(vm("p2")->GetVmState(), QOR_VM_POWERED_OFF);
      EXPECT_FALSE(sim.server->_domainConfig->FindVmWithId(vm("p2")->GetId())) << "p2 is out of the configuration";
      EXPECT_EQ(placing->_state, QOR_ACTION_EXECUTED);
      EXPECT_EQ(after->_state, QOR_ACTION_EXECUTED) << "over, and not handed to the engine as pending";
      EXPECT_EQ(vm("vm3")->_runningOn, host("h2")->GetId());
      EXPECT_EQ(host("h1")->_hostVms.count("vm3"), 0u);
      if (row.wait != kMoveOffTheHost) {
         EXPECT_EQ(vm("p1")->GetVmState(), QOR_VM_POWERED_OFF);
         EXPECT_FALSE(sim.server->_domainConfig->FindVmWithId(vm("p1")->GetId()));
      }
   }
}

TEST_F(ExecuteTest, MigrationThatCannotStartStaysPending)
{
   Brakvel::Ref<QorActionBase> move =
      Brakvel::MakeRef<QorActionZabrix>(Vm("vm1")->GetId(), Host("h1")->GetId(), 987654321, true);
   Brakvel::Ref<QorRecommendation> rec = Rec(move);
   QorTest::LogCapture log;
   sim.server->ExecuteRecommendation(rec, false, QorRecList{rec});
   EXPECT_EQ(move->GetState(), QOR_ACTION_PENDING);
   EXPECT_EQ(rec->_state, QOR_ACTION_PENDING);
   EXPECT_EQ(Vm("vm1")->GetVmState(), QOR_VM_POWERED_ON);
   EXPECT_TRUE(eventQueue.Storage().end() ==
               std::find_if(eventQueue.Storage().begin(), eventQueue.Storage().end(),
                            [](const Brakvel::Ref<EventQueueObject>& e) { return e->_type != LOAD_CHANGE; }));
}

TEST_F(ExecuteTest, InitialPlacementLaunchesTheVm)
{
   // vm3 off and on no host, as a deferred placement leaves it.
   sim.server->RemVmEventHandler("vm3");
   QorVm* vm = Vm("vm2");
   QorSimHost* h1 = Host("h1");
   QorSimHost* h2 = Host("h2");
   h1->RemoveSimVm(sim.server->FindSimVm("vm2"));
   vm->SetVmState(QOR_VM_POWERED_OFF);
   vm->_runningOn = QOR_INVALID_ID;
   Brakvel::Ref<QorActionBase> place =
      Brakvel::MakeRef<QorActionInitPlace>(vm->GetId(), h2->GetId(), vm->GetParentId(), h2->GetId(), true);
   Brakvel::Ref<QorRecommendation> rec = Rec(place);
   QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
   sim.server->ExecuteRecommendation(rec, false, QorRecList{rec});
   EXPECT_EQ(place->GetState(), QOR_ACTION_EXECUTED);
   EXPECT_EQ(rec->_state, QOR_ACTION_EXECUTED);
   EXPECT_EQ(vm->_runningOn, h2->GetId());
   EXPECT_EQ(h2->_hostVms.count("vm2"), 1u);
   ASSERT_NE(vm->_predictedOverheadMap.FindOverhead(h1->_moRef->GetId()), nullptr);
   EXPECT_EQ(*vm->_predictedOverheadMap.FindOverhead(h1->_moRef->GetId()), 78643200u);
   ASSERT_NE(vm->_predictedOverheadMap.FindOverhead(h2->_moRef->GetId()), nullptr);
   EXPECT_EQ(*vm->_predictedOverheadMap.FindOverhead(h2->_moRef->GetId()), 78643200u);
   EXPECT_TRUE(Has(log, "Initial placement: vm vm2, host h2"));

   // A placement naming a VM that is not there stays pending.
   Brakvel::Ref<QorActionBase> ghost =
      Brakvel::MakeRef<QorActionInitPlace>(123456789, h2->GetId(), vm->GetParentId(), h2->GetId(), true);
   Brakvel::Ref<QorRecommendation> ghostRec = Rec(ghost);
   sim.server->ExecuteRecommendation(ghostRec, false, QorRecList{ghostRec});
   EXPECT_EQ(ghost->GetState(), QOR_ACTION_PENDING);
   EXPECT_TRUE(Has(log, "initial placement of vm 123456789 on host"));
}

} // namespace
