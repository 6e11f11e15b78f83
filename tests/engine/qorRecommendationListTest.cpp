// The algorithm object's recommendation list: creating recommendations from
// moves (with host power-on), replacing and undoing a VM's earlier move,
// bookmarks, packing host quarantine and maintenance proposals, packing all
// actions and applying pending recommendations.

#include "engineChecks.h"
#include "engineTestSupport.h"

#include "wyx/algo/engine/qorRebalanceAlgorithm.h"
#include "wyx/algo/qorDomainConfig.h"
#include "wyx/algo/qorOptions.h"

#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <map>
#include <vector>

namespace {

using QorTest::Cpu;
using QorTest::Mem;

// Three hosts; VMs 20 and 21 run on host 1, VM 22 on host 3.
QorTest::Cluster ThreeListHosts()
{
   QorTest::ClusterBuilder b;
   b.Host(1, 20000, 65536).Host(2, 20000, 65536).Host(3, 20000, 65536);
   b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
   b.Vm(20, 10, 1, Cpu(), Mem()).Demand(20, 1000, 1024);
   b.Vm(21, 10, 1, Cpu(), Mem()).Demand(21, 1000, 1024);
   b.Vm(22, 10, 3, Cpu(), Mem()).Demand(22, 1000, 1024);
   return b.Build();
}

class RecListTest : public ::testing::Test {
protected:
   RecListTest() : e(ThreeListHosts())
   {
      e.MeasureAllHosts();
      algo = e.Algorithm();
   }

   QorRebalVm* Vm(QorId id) const { return algo->FindRebalVm(id); }
   QorResourceProvider* Host(QorId id) const { return algo->FindResourceProvider(id); }
   QorMoveProp Move(QorId vmId, QorId hostId, int rating = 3, QorReasonCode reason = fairnessCpuAvg) const
   {
      return QorMoveProp(Vm(vmId), Host(hostId), reason, 1.0f, rating, 0.0f);
   }
   void Add(QorId vmId, QorId hostId, int rating = 3, QorReasonCode reason = fairnessCpuAvg)
   {
      QorMoveProp prop = Move(vmId, hostId, rating, reason);
      algo->AddRecommendation(prop);
   }
   std::vector<QorRecommendation*> List() const
   {
      std::vector<QorRecommendation*> out;
      for (const auto& rec : algo->_recList) {
         out.push_back(rec.GetPtr());
      }
      return out;
   }

   QorTest::EngineCluster e;
   Brakvel::Ref<QorRebalanceAlgorithm> algo;
};

void ExpectMigration(const Brakvel::Ref<QorActionBase>& action, QorId vm, QorId src, QorId dst)
{
   const QorActionZabrix* m = Migration(action);
   ASSERT_NE(m, nullptr);
   EXPECT_EQ(m->GetVmId(), vm);
   EXPECT_EQ(m->GetSrcId(), src);
   EXPECT_EQ(m->GetDstId(), dst);
}

bool HasPrereq(const QorRecommendation& rec, const QorRecommendation* prereq)
{
   for (const auto& p : rec.GetPrerequisites()) {
      if (p.GetPtr() == prereq) {
         return true;
      }
   }
   return false;
}

bool HasActionPrereq(const QorActionBase& action, const QorActionBase* prereq)
{
   for (const auto& p : action.GetPrerequisites()) {
      if (p.GetPtr() == prereq) {
         return true;
      }
   }
   return false;
}

// ------------------------------------------------------------- creation

TEST_F(RecListTest, MoveBecomesOneMigrationAndIsApplied)
{
   Add(20, 2, 4, fairnessMemAvg);
   ASSERT_EQ(algo->_recList.size(), 1u);
   const QorRecommendation& rec = *algo->_recList.front();
   EXPECT_EQ(rec._rating, 4);
   EXPECT_EQ(rec._reason, fairnessMemAvg);
   ASSERT_EQ(rec._action.size(), 1u);
   ExpectMigration(rec._action.front(), 20, 1, 2);

   EXPECT_TRUE(Vm(20)->IsMigrating());
   EXPECT_EQ(Vm(20)->GetHostId(), 2u);
   EXPECT_EQ(Host(2)->_vms.count(20), 1u);
   EXPECT_EQ(Host(1)->_vms.count(20), 0u);
   EXPECT_EQ(algo->_hostMoves._totalMoves, 1);
   EXPECT_EQ(algo->_hostMoves[1]._src, 1);
   EXPECT_EQ(algo->_hostMoves[2]._dst, 1);
}

TEST_F(RecListTest, ConsumerWithNothingToMoveGivesNoRecommendation)
{
   // Already on the destination.
   EXPECT_FALSE(algo->CreateRecommendation(Move(20, 1)));
   // Frozen.
   Vm(21)->Freeze(true);
   EXPECT_FALSE(algo->CreateRecommendation(Move(21, 2)));
   // Powering on.
   Vm(22)->_state = QOR_VM_POWERING_ON;
   EXPECT_FALSE(algo->CreateRecommendation(Move(22, 2)));
   EXPECT_TRUE(algo->_recList.empty());
}

TEST_F(RecListTest, StandbyDestinationIsPoweredOnFirst)
{
   int before[QOR_RESOURCE_NUM];
   algo->GetActiveCapacity(before);
   algo->ChangeHostState(2, QOR_HOST_STANDBY);
   int standby[QOR_RESOURCE_NUM];
   algo->GetActiveCapacity(standby);
   EXPECT_LT(standby[QOR_RESOURCE_CPU], before[QOR_RESOURCE_CPU]);

   Add(20, 2);
   ASSERT_EQ(algo->_recList.size(), 1u);
   const QorRecommendation& rec = *algo->_recList.front();
   ASSERT_EQ(rec._action.size(), 2u);
   const auto& power = rec._action.front();
   ASSERT_EQ(power->_type, POWER_ACTION_QOR);
   EXPECT_TRUE(static_cast<const QorActionPower&>(*power)._on);
   EXPECT_EQ(power->_state, QOR_ACTION_NEW);
   ExpectMigration(rec._action.back(), 20, 1, 2);
   EXPECT_TRUE(HasActionPrereq(*rec._action.back(), power.GetPtr()));
   EXPECT_EQ(Host(2)->_state, QOR_HOST_EXIT_STANDBY);
   int after[QOR_RESOURCE_NUM];
   algo->GetActiveCapacity(after);
   EXPECT_EQ(after[QOR_RESOURCE_CPU], before[QOR_RESOURCE_CPU]);

   // A host already leaving standby gets a redundant power-on.
   Brakvel::Ref<QorRecommendation> second = algo->CreateRecommendation(Move(21, 2));
   ASSERT_TRUE(second);
   ASSERT_EQ(second->_action.size(), 2u);
   EXPECT_EQ(second->_action.front()->_state, QOR_ACTION_REDUNDANT);
   EXPECT_EQ(Host(2)->_state, QOR_HOST_EXIT_STANDBY);
}

// A migration runs without approval only for a fully automatic VM; a host's
// power-on for a partially or fully automatic host power level.
TEST_F(RecListTest, RecommendationListActionsFollowTheAutomationLevels)
{
   struct Case {
      QorAutomationLevel level; // of VM 20 and of host 2's power
      bool migrationAuto, powerAuto;
   } cases[] = {
      {QOR_FULLY_AUTOMATIC, true, true},
      {QOR_PARTIALLY_AUTOMATIC, false, true},
      {QOR_MANUAL, false, false},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.level);
      e.cluster.Vm(20)->_automationLevel = c.level;
      e.cluster.Host(2)->_autoLevel = c.level;
      algo = e.Algorithm();
      algo->ChangeHostState(2, QOR_HOST_STANDBY);
      const Brakvel::Ref<QorRecommendation> rec = algo->CreateRecommendation(Move(20, 2));
      ASSERT_TRUE(rec);
      ASSERT_EQ(rec->_action.size(), 2u);
      ASSERT_EQ(rec->_action.front()->_type, POWER_ACTION_QOR);
      EXPECT_EQ(rec->_action.front()->IsAuto(), c.powerAuto);
      ExpectMigration(rec->_action.back(), 20, 1, 2);
      EXPECT_EQ(rec->_action.back()->IsAuto(), c.migrationAuto);
   }
}

// Two moves onto host 2 in standby: the first recommendation powers it on,
// the second holds a redundant power-on that its migration waits for. That
// migration already waits for a power-on of its destination, so the second
// recommendation does not wait for the first one's; a move onto host 3
// (running) after them waits for neither. The host moves count the two
// migrations only, not the power-ons.
TEST_F(RecListTest, RecommendationListMoveOntoAHostLeavingStandbyWaitsForItsOwnPowerOnOnly)
{
   algo->ChangeHostState(2, QOR_HOST_STANDBY);
   Add(20, 2);
   Add(21, 2);
   Add(22, 1); // off host 3, onto host 1 that 20 and 21 leave
   ASSERT_EQ(algo->_recList.size(), 3u);
   const std::vector<QorRecommendation*> recs = List();
   ASSERT_EQ(recs[1]->_action.size(), 2u);
   EXPECT_EQ(recs[1]->_action.front()->_state, QOR_ACTION_REDUNDANT);
   EXPECT_TRUE(recs[0]->GetPrerequisites().empty());
   EXPECT_TRUE(recs[1]->GetPrerequisites().empty());
   // 22 onto host 1 waits for both moves off it: 2 prerequisites.
   EXPECT_EQ(recs[2]->GetPrerequisites().size(), 2u);
   EXPECT_TRUE(HasPrereq(*recs[2], recs[0]));
   EXPECT_TRUE(HasPrereq(*recs[2], recs[1]));
   // Three migrations (20 and 21 off 1 onto 2, 22 off 3 onto 1); the two
   // power-ons are not moves.
   EXPECT_EQ(algo->_hostMoves._totalMoves, 3);
   EXPECT_EQ(algo->_hostMoves[1]._src, 2);
   EXPECT_EQ(algo->_hostMoves[2]._dst, 2);
   EXPECT_EQ(algo->_hostMoves[3]._src, 1);
   EXPECT_EQ(algo->_hostMoves[1]._dst, 1);
}

TEST_F(RecListTest, LaterMoveOntoAVacatedHostDependsOnTheEarlierOne)
{
   Add(20, 2); // off host 1
   Add(22, 1); // onto host 1
   ASSERT_EQ(algo->_recList.size(), 2u);
   EXPECT_TRUE(HasPrereq(*algo->_recList.back(), algo->_recList.front().GetPtr()));
   EXPECT_TRUE(algo->_recList.front()->GetPrerequisites().empty());
}

// ------------------------------------------------------------- repeated moves

TEST_F(RecListTest, MovingBackRemovesTheEarlierMigration)
{
   Add(20, 2);
   Add(20, 1);
   EXPECT_TRUE(algo->_recList.empty());
   EXPECT_FALSE(Vm(20)->IsMigrating());
   EXPECT_EQ(Vm(20)->GetHostId(), 1u);
   EXPECT_EQ(Host(1)->_vms.count(20), 1u);
   EXPECT_EQ(Host(2)->_vms.count(20), 0u);
   EXPECT_EQ(algo->_hostMoves._totalMoves, 0);
}

TEST_F(RecListTest, SecondMoveReplacesInPlaceAndInheritsDependents)
{
   Add(20, 2, 2, fairnessMemAvg);
   QorRecommendation* first = algo->_recList.front().GetPtr();
   Add(22, 1); // depends on the move off host 1
   QorRecommendation* dependent = algo->_recList.back().GetPtr();
   ASSERT_TRUE(HasPrereq(*dependent, first));

   Add(20, 3, 5, fairnessCpuAvg);
   ASSERT_EQ(algo->_recList.size(), 2u);
   const QorRecommendation& replaced = *algo->_recList.front();
   EXPECT_NE(&replaced, first);
   EXPECT_EQ(algo->_recList.back().GetPtr(), dependent);
   EXPECT_EQ(replaced._rating, 2);
   EXPECT_EQ(replaced._reason, fairnessMemAvg);
   ASSERT_EQ(replaced._action.size(), 1u);
   ExpectMigration(replaced._action.front(), 20, 1, 3);
   EXPECT_TRUE(HasPrereq(*dependent, &replaced));
   EXPECT_EQ(dependent->GetPrerequisites().size(), 1u);
   EXPECT_EQ(Vm(20)->GetHostId(), 3u);
   EXPECT_EQ(algo->_hostMoves._totalMoves, 2);
}

// A packed recommendation that moves the VM and another one is edited in
// place: moving back drops the VM's migration, moving elsewhere redirects it.
TEST_F(RecListTest, PackedRecommendationIsEditedInPlace)
{
   struct Case {
      QorId newDst;
      size_t actions;
   };
   for (const Case c : {Case{1, 1}, Case{3, 2}}) {
      SCOPED_TRACE(c.newDst);
      algo = e.Algorithm(); // a fresh object over the same cluster
      Add(20, 2);
      Add(21, 2);
      algo->PackAllActions(3, fairnessCpuAvg);
      ASSERT_EQ(algo->_recList.size(), 1u);
      QorRecommendation* packed = algo->_recList.front().GetPtr();

      Add(20, c.newDst);
      ASSERT_EQ(algo->_recList.size(), 1u);
      EXPECT_EQ(algo->_recList.front().GetPtr(), packed);
      ASSERT_EQ(packed->_action.size(), c.actions);
      if (c.actions == 1) {
         ExpectMigration(packed->_action.front(), 21, 1, 2);
      } else {
         ExpectMigration(packed->_action.front(), 20, 1, c.newDst);
         ExpectMigration(packed->_action.back(), 21, 1, 2);
      }
      EXPECT_EQ(Vm(20)->GetHostId(), c.newDst);
      EXPECT_TRUE(packed->GetPrerequisites().empty());
   }
}

// Moving 20 of the packed recommendation onto host 3 in standby: the power-on
// of host 3 goes into the packed recommendation right before 20's migration,
// which then waits for it; 21's migration stays as it was.
TEST_F(RecListTest, PackedRecommendationTakesThePowerOnOfTheNewDestination)
{
   Add(20, 2);
   Add(21, 2);
   algo->PackAllActions(3, fairnessCpuAvg);
   ASSERT_EQ(algo->_recList.size(), 1u);
   QorRecommendation* packed = algo->_recList.front().GetPtr();
   algo->ChangeHostState(3, QOR_HOST_STANDBY);

   Add(20, 3);
   ASSERT_EQ(algo->_recList.size(), 1u);
   EXPECT_EQ(algo->_recList.front().GetPtr(), packed);
   ASSERT_EQ(packed->_action.size(), 3u);
   auto it = packed->_action.begin();
   const QorActionBase* power = it->GetPtr();
   ASSERT_EQ(power->_type, POWER_ACTION_QOR);
   EXPECT_EQ(static_cast<const QorActionPower*>(power)->_hostId, 3u);
   ExpectMigration(*++it, 20, 1, 3);
   EXPECT_TRUE(HasActionPrereq(**it, power));
   ExpectMigration(*++it, 21, 1, 2);
   EXPECT_TRUE((*it)->GetPrerequisites().empty());
   EXPECT_EQ(Host(3)->_state, QOR_HOST_EXIT_STANDBY);
}

// A VM marked migrating whose move is in no recommendation of the list (its
// recommendation went with an earlier list): its next move is a
// recommendation of its own, counted once at each end.
TEST_F(RecListTest, MoveOfAVmMarkedMigratingWithoutARecommendationIsCountedOnce)
{
   Vm(20)->SetMigrating(2);
   Add(20, 3);
   ASSERT_EQ(algo->_recList.size(), 1u);
   ASSERT_EQ(algo->_recList.front()->_action.size(), 1u);
   ExpectMigration(algo->_recList.front()->_action.front(), 20, 1, 3);
   EXPECT_EQ(algo->_hostMoves._totalMoves, 1);
   EXPECT_EQ(algo->_hostMoves[1]._src, 1);
   EXPECT_EQ(algo->_hostMoves[3]._dst, 1);
   EXPECT_EQ(Vm(20)->GetHostId(), 3u);
}

// ------------------------------------------------------------- positions and bookmarks

TEST_F(RecListTest, NthRecommendationOutOfRangeIsNoPosition)
{
   Add(20, 2);
   Add(21, 3);
   EXPECT_EQ(algo->GetNthRecommendation(1), algo->_recList.begin());
   EXPECT_EQ(algo->GetNthRecommendation(2), std::prev(algo->_recList.end()));
   for (int n : {0, -1, 3, 1000}) {
      EXPECT_EQ(algo->GetNthRecommendation(n), algo->_recList.end()) << n;
   }
   EXPECT_EQ(QorRebalanceAlgorithm::RemoveRecommendation(algo->_recList, algo->_recList.end()),
             algo->_recList.end());
   EXPECT_EQ(algo->_recList.size(), 2u);
}

TEST_F(RecListTest, RecommendationsAfterBookmarkArePackedIntoTheNewOne)
{
   Add(21, 3); // before the bookmark: stays
   QorRecommendation* before = algo->_recList.front().GetPtr();
   Brakvel::Ref<QorRecommendation> bookmark = algo->AddBookmark();
   EXPECT_EQ(bookmark->_reason, bookmarkReason);
   EXPECT_EQ(bookmark->_rating, 0);
   Add(20, 2);
   QorMoveProp prop = Move(22, 1);
   algo->AddRecWithPrereq(prop, bookmark);
   ASSERT_EQ(algo->_recList.size(), 3u);
   EXPECT_EQ(algo->_recList.front().GetPtr(), before);
   EXPECT_EQ(*std::next(algo->_recList.begin()), bookmark);
   const QorRecommendation& packed = *algo->_recList.back();
   ASSERT_EQ(packed._action.size(), 2u);
   ExpectMigration(packed._action.front(), 20, 1, 2);
   ExpectMigration(packed._action.back(), 22, 3, 1);
   // Moving onto host 1 waits for the move off it before the bookmark.
   EXPECT_TRUE(HasPrereq(packed, before));
   EXPECT_EQ(Vm(22)->GetHostId(), 1u);

   // Only that very bookmark is removed, not an equal copy.
   Brakvel::Ref<QorRecommendation> copy = Brakvel::MakeRef<QorRecommendation>(*bookmark);
   algo->RemoveBookmark(copy);
   EXPECT_EQ(algo->_recList.size(), 3u);
   algo->RemoveBookmark(bookmark);
   EXPECT_EQ(algo->_recList.size(), 2u);
   for (const auto& rec : algo->_recList) {
      EXPECT_NE(rec, bookmark);
   }
}

// ------------------------------------------------------------- host modes

TEST_F(RecListTest, QuarantinePackingPutsTheEvacuationIntoOneProposal)
{
   Add(20, 2, 3, hostInDegradation);
   Add(21, 3, 3, hostInDegradation);
   Add(22, 2); // another reason: stays
   QorHostSet hosts;
   hosts.AddHostId(1);
   algo->PackEnterQuarantineModeProposals(hosts);
   ASSERT_EQ(algo->_recList.size(), 2u);
   EXPECT_EQ(algo->_recList.front()->_reason, fairnessCpuAvg);
   const QorRecommendation& n = *algo->_recList.back();
   EXPECT_EQ(n._rating, 4);
   EXPECT_EQ(n._reason, hostInDegradation);
   ASSERT_EQ(n._action.size(), 3u);
   const auto& mode = n._action.front();
   ASSERT_EQ(mode->_type, INFRA_UPDATE_HA_MODE_ACTION);
   const auto& infra = static_cast<const QorActionInfraUpdateHa&>(*mode);
   EXPECT_EQ(infra._hostId, 1u);
   EXPECT_EQ(infra._operationType, Kox::Cluster::HostInfraUpdateHaModeAction::enterQuarantine);
   ExpectMigration(*std::next(n._action.begin()), 20, 1, 2);
   ExpectMigration(n._action.back(), 21, 1, 3);
   // Nothing the packed moves waited for: the proposal waits for nothing.
   EXPECT_TRUE(n.GetPrerequisites().empty());
}

TEST_F(RecListTest, MaintenancePackingWaitsForTheEvacuation)
{
   ASSERT_EQ(e.module->GetOptions()->SetOption("InfraUpdateHaMaintenanceModeQuabDecommissionMode",
                                                      "EVACUATE_ALL_DATA"),
             QOR_OK);
   Add(20, 2, 3, hostMaint);
   Add(21, 3, 3, hostMaint);
   Add(22, 1); // onto the host: depends on the evacuation, then on the proposal
   QorRecommendation* later = algo->_recList.back().GetPtr();
   QorHostSet hosts;
   hosts.AddHostId(1);
   algo->PackEnterMaintenanceModeProposals(hosts);
   ASSERT_EQ(algo->_recList.size(), 2u);
   EXPECT_EQ(algo->_recList.front().GetPtr(), later);
   const Brakvel::Ref<QorRecommendation> n = algo->_recList.back();
   EXPECT_EQ(n->_rating, 5);
   EXPECT_EQ(n->_reason, hostInDegradation);
   ASSERT_EQ(n->_action.size(), 3u);
   const auto& infra = static_cast<const QorActionInfraUpdateHa&>(*n->_action.front());
   EXPECT_EQ(infra._operationType, Kox::Cluster::HostInfraUpdateHaModeAction::enterMaintenance);
   EXPECT_EQ(infra._maintenanceModeOptions._decommissionMode, Kox::Quab::Host::DecommissionMode::evacuateAllData);
   for (auto it = std::next(n->_action.begin()); it != n->_action.end(); ++it) {
      EXPECT_TRUE(HasActionPrereq(*n->_action.front(), it->GetPtr()));
   }
   EXPECT_TRUE(HasPrereq(*later, n.GetPtr()));
}

// Two evacuation moves off host 1, the second waiting for the first, and the
// first waiting for a move of another reason (22 leaves host 3, where 20
// goes). Packed for quarantine (the first move packed first, as nothing
// pending precedes it) or maintenance (the second first, as nothing pending
// waits for it), the proposal waits for that other move, and 21's migration
// for 20's, as the recommendations did. The proposal never waits for
// itself.
TEST_F(RecListTest, PackedProposalKeepsTheRecommendationListLinks)
{
   struct Mode {
      const char* name;
      QorReasonCode reason;
      void (QorRebalanceAlgorithm::*pack)(const QorHostSet&);
   };
   const std::vector<Mode> modes = {
      {"quarantine", hostInDegradation, &QorRebalanceAlgorithm::PackEnterQuarantineModeProposals},
      {"maintenance", hostMaint, &QorRebalanceAlgorithm::PackEnterMaintenanceModeProposals},
   };
   for (const Mode& mode : modes) {
      SCOPED_TRACE(mode.name);
      algo = e.Algorithm();
      Add(22, 2);
      const Brakvel::Ref<QorRecommendation> other = algo->_recList.back();
      Add(20, 3, 3, mode.reason);
      const Brakvel::Ref<QorRecommendation> first = algo->_recList.back();
      ASSERT_TRUE(HasPrereq(*first, other.GetPtr()));
      Add(21, 2, 3, mode.reason);
      const Brakvel::Ref<QorRecommendation> second = algo->_recList.back();
      ASSERT_TRUE(second->GetPrerequisites().empty());
      second->AddPrerequisite(first.GetPtr());

      QorHostSet hosts;
      hosts.AddHostId(1);
      (algo.GetPtr()->*mode.pack)(hosts);
      ASSERT_EQ(algo->_recList.size(), 2u);
      EXPECT_EQ(algo->_recList.front(), other);
      const Brakvel::Ref<QorRecommendation> n = algo->_recList.back();
      ASSERT_EQ(n->_action.size(), 3u);
      std::map<QorId, const QorActionBase*> byVm;
      for (const auto& action : n->_action) {
         if (const QorActionZabrix* m = Migration(action)) {
            byVm[m->GetVmId()] = action.GetPtr();
         }
      }
      ASSERT_EQ(byVm.size(), 2u);
      EXPECT_TRUE(HasActionPrereq(*byVm.at(21), byVm.at(20)));
      EXPECT_FALSE(HasActionPrereq(*byVm.at(20), byVm.at(21)));
      ASSERT_EQ(n->GetPrerequisites().size(), 1u);
      EXPECT_TRUE(HasPrereq(*n, other.GetPtr()));
   }
}

TEST_F(RecListTest, ExitQuarantineProposalsInHostOrder)
{
   QorHostSet hosts;
   hosts.AddHostId(3);
   hosts.AddHostId(1);
   algo->AddExitQuarantineModeProposals(hosts);
   ASSERT_EQ(algo->_recList.size(), 2u);
   QorId expected = 1;
   for (const auto& rec : algo->_recList) {
      EXPECT_EQ(rec->_reason, hostExitDegradation);
      EXPECT_EQ(rec->_rating, 4);
      const auto& infra = static_cast<const QorActionInfraUpdateHa&>(*rec->_action.front());
      EXPECT_EQ(infra._hostId, expected);
      EXPECT_EQ(infra._operationType, Kox::Cluster::HostInfraUpdateHaModeAction::exitQuarantine);
      expected = 3;
   }
}

// ------------------------------------------------------------- packing all, pending

TEST_F(RecListTest, PackAllActionsMergesEqualActions)
{
   Add(20, 2);
   QorRecommendation* only = algo->_recList.front().GetPtr();
   algo->PackAllActions(1, powerOnVm);
   ASSERT_EQ(algo->_recList.size(), 1u);
   EXPECT_EQ(algo->_recList.front().GetPtr(), only);

   Brakvel::Ref<QorRecommendation> dup = Brakvel::MakeRef<QorRecommendation>(3, fairnessCpuAvg);
   dup->AddAction(only->_action.front()->Clone());
   algo->_recList.push_back(dup);
   Add(21, 3);
   algo->PackAllActions(1, powerOnVm);
   ASSERT_EQ(algo->_recList.size(), 1u);
   const QorRecommendation& all = *algo->_recList.front();
   EXPECT_EQ(all._rating, 1);
   EXPECT_EQ(all._reason, powerOnVm);
   ASSERT_EQ(all._action.size(), 2u);
   ExpectMigration(all._action.front(), 20, 1, 2);
   ExpectMigration(all._action.back(), 21, 1, 3);
}

// A power-on that one recommendation holds as redundant and a later one as
// new is new once they are packed: it still has to run.
TEST_F(RecListTest, RecommendationListPackingKeepsAnActionNewWhenAnyCopyIsNew)
{
   Brakvel::Ref<QorActionBase> redundantPowerOn = Brakvel::MakeRef<QorActionPower>(2, true, true);
   redundantPowerOn->SetState(QOR_ACTION_REDUNDANT);
   Brakvel::Ref<QorRecommendation> first = Brakvel::MakeRef<QorRecommendation>(3, fairnessCpuAvg);
   first->AddAction(redundantPowerOn);
   Brakvel::Ref<QorRecommendation> later = Brakvel::MakeRef<QorRecommendation>(3, fairnessCpuAvg);
   later->AddAction(Brakvel::MakeRef<QorActionPower>(2, true, true));
   algo->_recList.push_back(first);
   algo->_recList.push_back(later);
   algo->PackAllActions(1, powerOnVm);
   ASSERT_EQ(algo->_recList.size(), 1u);
   const QorRecommendation& all = *algo->_recList.front();
   ASSERT_EQ(all._action.size(), 1u);
   EXPECT_EQ(all._action.front()->_state, QOR_ACTION_NEW);
}

// The goodness metrics count the hosts in state ok only: a host that
// leaves that state, or comes back to it, changes the hosts they count
// (three hosts, all ok at first); changes between the other states leave
// them as they are.
TEST_F(RecListTest, RecommendationListHostStateChangesRecountTheGoodnessHosts)
{
   struct Step {
      ZynQorHostState state; // of host 3
      int counted;           // hosts in state ok
   } steps[] = {
      {QOR_HOST_ENTER_STANDBY, 2},
      {QOR_HOST_STANDBY, 2},
      {QOR_HOST_EXIT_STANDBY, 2},
      {QOR_HOST_OK, 3},
   };
   ASSERT_EQ(algo->_goodnessMetric[QOR_RESOURCE_CPU]->_num, 3);
   for (const Step& step : steps) {
      SCOPED_TRACE(step.state);
      algo->ChangeHostState(3, step.state);
      for (const QorResource r : algo->_rscVec) {
         EXPECT_EQ(algo->_goodnessMetric[r]->_num, step.counted);
      }
   }
}

TEST_F(RecListTest, PendingPowerOnAndPlacementStayPending)
{
   Brakvel::Ref<QorRecommendation> powerOn = Brakvel::MakeRef<QorRecommendation>(3, powerOnVm);
   powerOn->AddAction(Brakvel::MakeRef<QorActionZabrix>(21, 1, 3, true));
   Brakvel::Ref<QorRecommendation> placement = Brakvel::MakeRef<QorRecommendation>(3, storagePlacement);
   Brakvel::Ref<QorRecommendation> move = Brakvel::MakeRef<QorRecommendation>(3, fairnessCpuAvg);
   move->AddAction(Brakvel::MakeRef<QorActionZabrix>(20, 1, 2, true));
   e.cluster.config->_pendingActions = {powerOn, move, placement};

   EXPECT_TRUE(algo->ApplyPendingActions());
   ASSERT_EQ(e.cluster.config->_pendingActions.size(), 2u);
   EXPECT_EQ(e.cluster.config->_pendingActions.front(), powerOn);
   EXPECT_EQ(e.cluster.config->_pendingActions.back(), placement);
   EXPECT_EQ(Vm(20)->_state, QOR_VM_HOT_MIGRATING);
   EXPECT_FALSE(Vm(20)->_migrating);
   EXPECT_EQ(Vm(20)->GetHostId(), 2u);
   EXPECT_EQ(Host(2)->_vms.count(20), 1u);
   EXPECT_EQ(Vm(21)->_state, QOR_VM_POWERED_ON); // not applied
}

TEST_F(RecListTest, ApplyingMissingObjectsIsReported)
{
   struct Case {
      const char* name;
      Brakvel::Ref<QorActionBase> action;
   };
   const std::vector<Case> cases = {
      {"missing VM", Brakvel::MakeRef<QorActionZabrix>(999, 1, 2, true)},
      {"missing host", Brakvel::MakeRef<QorActionZabrix>(20, 1, 999, true)},
      {"missing power host", Brakvel::MakeRef<QorActionPower>(999, true, true)},
   };
   for (const Case& c : cases) {
      QorRecommendation rec(3, fairnessCpuAvg);
      rec.AddAction(c.action);
      EXPECT_FALSE(algo->ApplyRecommendation(rec)) << c.name;
   }
   Vm(22)->_state = QOR_VM_POWERED_OFF;
   QorRecommendation off(3, fairnessCpuAvg);
   off.AddAction(Brakvel::MakeRef<QorActionZabrix>(22, 3, 2, true));
   EXPECT_FALSE(algo->ApplyRecommendation(off));

   QorRecommendation powerOff(3, powerSaving);
   powerOff.AddAction(Brakvel::MakeRef<QorActionPower>(2, false, true));
   EXPECT_TRUE(algo->ApplyRecommendation(powerOff));
   EXPECT_EQ(Host(2)->_state, QOR_HOST_ENTER_STANDBY);
}

// ------------------------------------------------------------- cyclic dependencies

// The cycle test as a plain walk of the list: every parent of the
// destination gathered first, then the consumer's migrations.
bool WalkedCyclicDependency(const QorRebalanceAlgorithm& algo, const QorMoveProp& prop)
{
   if (!prop.IsValid() || !prop._target->IsMigrating()) {
      return false;
   }
   const QorRecList& list = algo._recList.List();
   QorRecommendation::PrereqSet parents;
   algo.FindParentRecommendations(list, list.end(), prop._dest->GetId(), true, parents);
   if (parents.empty()) {
      return false;
   }
   std::vector<QorRecList::const_iterator> found;
   const int status = algo.FindRecommendations(list, prop, found);
   if (found.empty()) {
      return false;
   }
   if (status == 3 || (status == 2 && found.size() >= 2)) {
      return true;
   }
   for (const auto& parent : parents) {
      for (const auto& it : found) {
         if (parent->DependsOn(**it)) {
            return true;
         }
      }
   }
   for (auto it = std::next(found.front()); it != list.end(); ++it) {
      if (parents.count(*it) != 0) {
         return true;
      }
   }
   return false;
}

// A recommendation put into the list by hand, without links to the others.
void PushCycleTestRec(QorRebalanceAlgorithm& algo, std::vector<Brakvel::Ref<QorActionBase>> actions)
{
   Brakvel::Ref<QorRecommendation> rec = Brakvel::MakeRef<QorRecommendation>(3, fairnessCpuAvg);
   for (const auto& action : actions) {
      rec->AddAction(action);
   }
   algo._recList.push_back(rec);
}

Brakvel::Ref<QorActionBase> CycleTestMove(QorId vm, QorId src, QorId dst)
{
   return Brakvel::MakeRef<QorActionZabrix>(vm, src, dst, true);
}

// Every consumer moved to every host: the indexed answer is the walk's, on
// shapes that reach each way of answering (no migration of the consumer, a
// parent waiting for it, a parent after it, a recommendation moving more
// than the consumer once or twice, a group with members left behind, host
// power-ons), and each shape finds the number of cycles its comment derives.
TEST_F(RecListTest, CyclicDependencyAnswersAsAWalkOverDependencyShapes)
{
   struct Shape {
      const char* name;
      bool group; // VMs 20 and 21 are affine and move as one consumer
      int cycles;
      std::function<void()> build;
   };
   const std::vector<Shape> shapes = {
      {"empty list", false, 0, [] {}},
      // 20 moves off 1; moving it again has only its own move as parent.
      {"one move", false, 0, [this] { Add(20, 2); }},
      // 22 moves onto 1 after 20 left it: 20 onto 3 (22's source) closes a
      // cycle.
      {"parent waits", false, 1, [this] { Add(20, 2); Add(22, 1); }},
      // A move off 3 placed after 20's move without a link: 20 onto 3.
      {"parent after", false, 1,
       [this] {
          Add(20, 2);
          PushCycleTestRec(*algo, {CycleTestMove(22, 3, 2)});
       }},
      // 20 and 21 packed into one recommendation: moving either alone leaves
      // the other in it (status 2, found once), cyclic only when a parent
      // waits: 22 onto 1 makes 20 or 21 onto 3 cyclic.
      {"packed", false, 0,
       [this] {
          Add(20, 2);
          Add(21, 2);
          algo->PackAllActions(3, fairnessCpuAvg);
       }},
      {"packed with waiting parent", false, 2,
       [this] {
          Add(20, 2);
          Add(21, 2);
          algo->PackAllActions(3, fairnessCpuAvg);
          Add(22, 1);
       }},
      // 20 in two recommendations that move 21 too: any destination with a
      // parent (1, the source of both; 3, where 22 leaves) is cyclic.
      {"moved twice", false, 2,
       [this] {
          Add(20, 2);
          PushCycleTestRec(*algo, {CycleTestMove(20, 1, 2), CycleTestMove(21, 1, 2)});
          PushCycleTestRec(*algo, {CycleTestMove(22, 3, 2)});
       }},
      // The group 20+21 with only 20's move in the list (status 1): 22
      // waiting on it makes the group onto 3 cyclic, asked for each member.
      {"group member moved", true, 2,
       [this] {
          algo->FindRebalVm(20)->SetMigrating(2);
          PushCycleTestRec(*algo, {CycleTestMove(20, 1, 2)});
          Add(22, 1);
       }},
      // The group's member moved together with 22 (status 3): every
      // destination with a parent is cyclic, here 1 and 3, for both members.
      {"group member packed with another", true, 4,
       [this] {
          algo->FindRebalVm(20)->SetMigrating(2);
          PushCycleTestRec(*algo, {CycleTestMove(20, 1, 2), CycleTestMove(22, 3, 2)});
       }},
      // As "moved twice", with the move off 3 first, waiting for neither
      // (status 2, found twice, for 20 and for 21): every destination with
      // a parent is cyclic, here 1 (both recommendations leave it) and 3,
      // for each of the two VMs: 4; 2 has no parent.
      {"moved twice after a parent", false, 4,
       [this] {
          algo->FindRebalVm(20)->SetMigrating(2);
          algo->FindRebalVm(21)->SetMigrating(2);
          PushCycleTestRec(*algo, {CycleTestMove(22, 3, 2)});
          PushCycleTestRec(*algo, {CycleTestMove(20, 1, 2), CycleTestMove(21, 1, 2)});
          PushCycleTestRec(*algo, {CycleTestMove(20, 1, 2), CycleTestMove(21, 1, 2)});
       }},
      // The group's members each in a recommendation of its own (status 0,
      // found twice), after a move off 3 that waits for neither: onto 1 the
      // second member's move is a parent after the first's (cyclic, asked
      // for both members: 2); onto 3 the only parent comes before both
      // and does not wait for them (not cyclic); 2 has no parent.
      {"group members moved apart", true, 2,
       [this] {
          algo->FindRebalVm(20)->SetMigrating(2);
          algo->FindRebalVm(21)->SetMigrating(2);
          PushCycleTestRec(*algo, {CycleTestMove(22, 3, 2)});
          PushCycleTestRec(*algo, {CycleTestMove(20, 1, 2)});
          PushCycleTestRec(*algo, {CycleTestMove(21, 1, 2)});
       }},
      // A power-on of host 3 after 20's move counts as a parent of 3.
      {"power-on after", false, 1,
       [this] {
          Add(20, 2);
          PushCycleTestRec(*algo, {Brakvel::MakeRef<QorActionPower>(3, true, true)});
       }},
   };
   for (const Shape& shape : shapes) {
      SCOPED_TRACE(shape.name);
      QorTest::EngineCluster grouped(ThreeListHosts());
      if (shape.group) {
         grouped.cluster.Vm(20)->AddAffineVm(21);
         grouped.cluster.Vm(21)->AddAffineVm(20);
         grouped.MeasureAllHosts();
         algo = grouped.Algorithm();
         ASSERT_FALSE(Vm(20)->_affinGroupInfo.IsNull());
      } else {
         algo = e.Algorithm();
      }
      shape.build();
      int cycles = 0;
      for (const QorId vmId : {20, 21, 22}) {
         QorRebalVm* vm = Vm(vmId);
         QorResourceConsumerInfo* consumer =
            vm->_affinGroupInfo.IsNull() ? static_cast<QorResourceConsumerInfo*>(vm) : vm->_affinGroupInfo.GetPtr();
         for (const QorId hostId : {1, 2, 3}) {
            const QorMoveProp prop(consumer, Host(hostId), fairnessCpuAvg, 1.0f, 3, 0.0f);
            const bool walked = WalkedCyclicDependency(*algo, prop);
            EXPECT_EQ(algo->HasCyclicDependency(prop), walked) << "vm " << vmId << " onto " << hostId;
            cycles += walked ? 1 : 0;
         }
      }
      EXPECT_EQ(cycles, shape.cycles);
   }
}

} // namespace
