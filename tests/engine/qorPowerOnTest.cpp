// Host power management, power-on and the minimum powered-on capacity: the
// capacity checks and the exact restore of what they change, the standby
// candidates and their order, waking hosts for the minimum (with packing)
// and for spare VMs, the elimination of similar standby hosts, the mapping
// of hosts entering and leaving standby, and power-on for demand.

#include "logCapture.h"
#include "powerTestSupport.h"

#include "wyx/algo/engine/qorRebalanceAlgorithm.h"
#include "wyx/algo/qorDomainConfig.h"
#include "wyx/algo/qorOptions.h"
#include "wyx/algo/qorVm.h"

#include "kox/faults.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using Brakvel::Ref;
using QorTest::Cpu;
using QorTest::Mem;

// Host 1 (20000 MHz, 65536 MB) runs VM 21; hosts 2 (30000, 65536) and 3
// (40000, 65536) are in standby.
QorTest::Cluster OneUpTwoStandby()
{
   QorTest::ClusterBuilder b;
   b.Host(1, 20000, 65536).Host(2, 30000, 65536).Host(3, 40000, 65536);
   b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
   b.Vm(21, 10, 1, Cpu(), Mem()).Demand(21, 1000, 2048);
   QorTest::Cluster cluster = b.Build();
   cluster.Host(2)->_hostState = QOR_HOST_STANDBY;
   cluster.Host(3)->_hostState = QOR_HOST_STANDBY;
   return cluster;
}

std::vector<QorId> StandbyIds(const QorStandbyHostList& hosts)
{
   std::vector<QorId> ids;
   for (const auto& host : hosts) {
      ids.push_back(host ? host->GetId() : QOR_INVALID_ID);
   }
   return ids;
}

// The power actions of a recommendation: host id and on flag.
std::vector<std::pair<QorId, bool>> PowerActions(const QorRecommendation& rec)
{
   std::vector<std::pair<QorId, bool>> out;
   for (const auto& action : rec._action) {
      if (action->_type == POWER_ACTION_QOR) {
         const auto& power = static_cast<const QorActionPower&>(*action);
         out.emplace_back(power._hostId, power._on);
      }
   }
   return out;
}

// ---------------------------------------------------------------- capacity checks

TEST(PowerOnCapacity, NeededPoweredOnCapacity)
{
   QorTest::PowerCluster p(OneUpTwoStandby());
   Ref<QorRebalanceAlgorithm> algo = p.Algorithm();
   struct Case {
      int minimum[2];
      int needed[2];
   };
   const Case cases[] = {
      {{1, 1}, {0, 0}},
      {{20000, 65536}, {0, 0}},
      {{25000, 1000}, {5000, 0}},
      {{1000, 70000}, {0, 4464}},
   };
   for (const Case& c : cases) {
      int needed[QOR_RESOURCE_NUM] = {-1, -1, -1, -1, -1};
      algo->GetNeededPoweredOnCapacity(c.minimum, needed);
      EXPECT_EQ(needed[QOR_RESOURCE_CPU], c.needed[0]) << c.minimum[0];
      EXPECT_EQ(needed[QOR_RESOURCE_MEM], c.needed[1]) << c.minimum[1];
      EXPECT_EQ(needed[QOR_RESOURCE_SIO], 0);
      const bool met = c.needed[0] == 0 && c.needed[1] == 0;
      EXPECT_EQ(algo->CheckRsvdPoweredOnCapacity(c.minimum), met);
      p.module->SetMinPoweredOnCapacity(c.minimum[0], c.minimum[1], false);
      EXPECT_EQ(algo->CheckMinPoweredOnCapacity(), met);
   }
}

TEST(PowerOnCapacity, HostStateChecksRestoreTheObjectExactly)
{
   QorTest::PowerCluster p(OneUpTwoStandby());
   p.module->SetMinPoweredOnCapacity(55000, 1000, false);
   Ref<QorRebalanceAlgorithm> algo = p.Algorithm();
   const float imbalance = algo->GetOverallImbalance();
   const float minGoodness = algo->_minGoodness;
   EXPECT_FALSE(algo->CheckMinPoweredOnCapacity());
   EXPECT_FALSE(algo->CheckMinPoweredOnCapacityHostState(2, QOR_HOST_OK));
   EXPECT_TRUE(algo->CheckMinPoweredOnCapacityHostState(3, QOR_HOST_OK));
   EXPECT_TRUE(algo->CheckMinPoweredOnCapacityHostState(3, QOR_HOST_EXIT_STANDBY));
   EXPECT_FALSE(algo->CheckMinPoweredOnCapacityHostState(1, QOR_HOST_STANDBY));
   EXPECT_TRUE(algo->PossibleToReachMinPoweredOnCapacity());
   for (QorId id : {2u, 3u}) {
      EXPECT_EQ(algo->FindResourceProvider(id)->_state, QOR_HOST_STANDBY);
   }
   EXPECT_EQ(algo->FindResourceProvider(1)->_state, QOR_HOST_OK);
   EXPECT_EQ(algo->_activeCap[QOR_RESOURCE_CPU], 20000);
   EXPECT_EQ(algo->_activeCap[QOR_RESOURCE_MEM], 65536);
   EXPECT_EQ(algo->GetOverallImbalance(), imbalance);
   EXPECT_EQ(algo->_minGoodness, minGoodness);

   // Reserved capacity: the reservations of the powered-on hosts, less those
   // of agent VMs on the host that would go down.
   algo->FindResourceProvider(1)->_minUsed[QOR_RESOURCE_CPU] = 15000;
   EXPECT_TRUE(algo->CheckRsvdPoweredOnCapacityHostState(2, QOR_HOST_STANDBY));
   EXPECT_FALSE(algo->CheckRsvdPoweredOnCapacityHostState(1, QOR_HOST_STANDBY));
   // Reservations of exactly the capacity that stays up (host 1's 20000 MHz
   // and 65536 MB) are met.
   const auto memUsed = algo->FindResourceProvider(1)->_minUsed[QOR_RESOURCE_MEM];
   algo->FindResourceProvider(1)->_minUsed[QOR_RESOURCE_CPU] = 20000;
   algo->FindResourceProvider(1)->_minUsed[QOR_RESOURCE_MEM] = 65536;
   EXPECT_TRUE(algo->CheckRsvdPoweredOnCapacityHostState(2, QOR_HOST_STANDBY));
   algo->FindResourceProvider(1)->_minUsed[QOR_RESOURCE_MEM] = memUsed;
   algo->FindResourceProvider(1)->_minUsed[QOR_RESOURCE_CPU] = 25000;
   EXPECT_FALSE(algo->CheckRsvdPoweredOnCapacityHostState(3, QOR_HOST_STANDBY));
   EXPECT_TRUE(algo->CheckRsvdPoweredOnCapacityHostState(3, QOR_HOST_OK));
   EXPECT_EQ(algo->FindResourceProvider(3)->_state, QOR_HOST_STANDBY);
   EXPECT_EQ(algo->_activeCap[QOR_RESOURCE_CPU], 20000);
}

// Reservations with a host going down: those of its agent VMs stop with it,
// those of other VMs must find room on the hosts that stay up. Hosts 1 and 2
// (20000 MHz each) are up; host 1 reserves 16000 MHz, host 2 5000 MHz, all
// of them VM 22's. With host 2 in standby 20000 MHz stay up: 16000 + 5000 do
// not fit, 16000 + 5000 - 5000 of an agent VM do. Only the host that goes
// down loses its agent VMs' reservations: taking host 1 down instead keeps
// the 21000 MHz, which host 2 cannot hold.
TEST(PowerOnCapacity, AgentVmReservationsLeaveWithTheirHost)
{
   struct Case {
      bool agent;
      QorId down;
      bool met;
   };
   const Case cases[] = {
      {false, 2, false},
      {true, 2, true},
      {true, 1, false},
   };
   for (const Case& c : cases) {
      QorTest::ClusterBuilder b;
      b.Host(1, 20000, 65536).Host(2, 20000, 65536);
      b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
      b.Vm(21, 10, 1, Cpu(), Mem()).Demand(21, 1000, 2048);
      b.Vm(22, 10, 2, Cpu().Reserve(5000), Mem()).Demand(22, 1000, 2048);
      QorTest::PowerCluster p(b.Build());
      p.cluster.Vm(22)->_isAgentVm = c.agent;
      Ref<QorRebalanceAlgorithm> algo = p.Algorithm();
      ASSERT_EQ(algo->FindRebalVm(22)->GetNeededMin(QOR_RESOURCE_CPU, algo->FindResourceProvider(2)), 5000);
      algo->FindResourceProvider(1)->_minUsed[QOR_RESOURCE_CPU] = 16000;
      algo->FindResourceProvider(2)->_minUsed[QOR_RESOURCE_CPU] = 5000;
      EXPECT_EQ(algo->CheckRsvdPoweredOnCapacityHostState(c.down, QOR_HOST_STANDBY), c.met)
         << "agent " << c.agent << ", host " << c.down << " down";
      EXPECT_EQ(algo->FindResourceProvider(c.down)->_state, QOR_HOST_OK);
      EXPECT_EQ(algo->_activeCap[QOR_RESOURCE_CPU], 40000);
   }
}

TEST(PowerOnCapacity, MinimumOutOfReach)
{
   QorTest::PowerCluster p(OneUpTwoStandby());
   p.module->SetMinPoweredOnCapacity(100000, 1000, false);
   EXPECT_FALSE(p.Algorithm()->PossibleToReachMinPoweredOnCapacity());
   // Standby hosts without power automation are no candidates.
   p.module->SetMinPoweredOnCapacity(55000, 1000, false);
   p.cluster.Host(3)->_autoLevel = QOR_DISABLED;
   EXPECT_FALSE(p.Algorithm()->PossibleToReachMinPoweredOnCapacity());
}

// ---------------------------------------------------------------- standby candidates

TEST(PowerOnCandidates, StandbyHostsAndTheirOrder)
{
   QorTest::ClusterBuilder b;
   b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
   b.Host(1, 20000, 65536).Host(2, 30000, 65536).Host(3, 40000, 65536).Host(4, 10000, 65536).Host(5, 50000, 65536);
   b.Host(6, 29000, 32768);
   b.Vm(21, 10, 1, Cpu(), Mem()).Demand(21, 1000, 2048);
   QorTest::PowerCluster p(b.Build());
   for (QorId id = 2; id <= 6; ++id) {
      p.cluster.Host(id)->_hostState = QOR_HOST_STANDBY;
   }
   p.cluster.Host(4)->_autoLevel = QOR_DISABLED;
   p.cluster.Host(5)->_autoLevel = QOR_MANUAL;
   Ref<QorRebalanceAlgorithm> algo = p.Algorithm();

   QorHostSet standby;
   QorStandbyHostList list;
   ASSERT_TRUE(algo->GetJovStandbyHosts(standby, list));
   EXPECT_EQ(std::set<QorId>(standby.begin(), standby.end()), (std::set<QorId>{2, 3, 4, 5, 6}));
   EXPECT_EQ(StandbyIds(list), (std::vector<QorId>{2, 3, 5, 6}));

   // Ascending by capacity, the list walked from its end; hosts within 5%
   // are told apart by the other resource; the manual host sorts first.
   algo->SortHostsPowerOn(QOR_RESOURCE_CPU, list);
   EXPECT_EQ(StandbyIds(list), (std::vector<QorId>{5, 6, 2, 3}));
   algo->SortHostsPowerOn(QOR_RESOURCE_MEM, list);
   EXPECT_EQ(StandbyIds(list), (std::vector<QorId>{5, 6, 2, 3}));
}

TEST(PowerOnCandidates, EliminateSimilarStandbyHosts)
{
   QorTest::ClusterBuilder b;
   b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
   b.Host(1, 10000, 65536).Host(2, 20000, 65536).Host(3, 20000, 65536).Host(4, 20000, 65536);
   b.Host(5, 30000, 65536);
   QorTest::PowerCluster p(b.Build());
   Ref<QorRebalanceAlgorithm> algo = p.Algorithm();
   QorStandbyHostList all;
   for (QorId id = 1; id <= 5; ++id) {
      all.push_back(Ref<QorRebalHost>(dynamic_cast<QorRebalHost*>(algo->FindResourceProvider(id))));
   }
   // Host 4 was tried; hosts 1 to 3 can run a subset of its VMs, host 5 a
   // VM it cannot.
   QorHostCompatVmsMap compat;
   compat[1] = {21};
   compat[2] = {21, 22};
   compat[3] = {23};
   compat[4] = {21, 22};
   compat[5] = {21};
   struct Case {
      bool includeSmaller;
      std::vector<QorId> left;
   };
   const Case cases[] = {
      // Host 1 is smaller, host 2 as large: both go with smaller ones; host 3
      // can run a VM host 4 cannot and stays.
      {true, {QOR_INVALID_ID, QOR_INVALID_ID, 3, 4, 5}},
      {false, {1, QOR_INVALID_ID, 3, 4, 5}},
   };
   for (const Case& c : cases) {
      QorStandbyHostList list = all;
      algo->EliminateSimilarStandbyHosts(c.includeSmaller, list, 3, compat);
      EXPECT_EQ(StandbyIds(list), c.left) << c.includeSmaller;
   }
   // A host without compatible VMs runs a subset of anyone's.
   compat.erase(3);
   QorStandbyHostList list = all;
   algo->EliminateSimilarStandbyHosts(true, list, 3, compat);
   EXPECT_EQ(StandbyIds(list), (std::vector<QorId>{QOR_INVALID_ID, QOR_INVALID_ID, QOR_INVALID_ID, 4, 5}));
}

TEST(PowerOnCandidates, CompatibleVmsOfStandbyHosts)
{
   QorTest::PowerCluster p(OneUpTwoStandby());
   p.cluster.Vm(21)->_compatSet = QorHostSet();
   p.cluster.Vm(21)->_compatSet.AddHostId(1);
   p.cluster.Vm(21)->_compatSet.AddHostId(3);
   Ref<QorRebalanceAlgorithm> algo = p.Algorithm();
   QorHostSet standby;
   standby.AddHostId(2);
   standby.AddHostId(3);
   QorHostCompatVmsMap compat;
   algo->GetStandbyHostCompatVms(standby, compat);
   ASSERT_EQ(compat.size(), 1u);
   EXPECT_EQ(compat[3], (std::set<QorId>{21}));
}

// ---------------------------------------------------------------- waking for the minimum

TEST(PowerOnForMin, WithoutStandbyHostsRecordsTheFault)
{
   QorTest::ClusterBuilder b;
   b.Host(1, 20000, 65536);
   b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
   b.Vm(21, 10, 1, Cpu(), Mem()).Demand(21, 1000, 2048);
   QorTest::PowerCluster p(b.Build());
   p.module->SetMinPoweredOnCapacity(30000, 1000, false);
   Ref<QorRebalanceAlgorithm> algo = p.Algorithm();
   bool added = true;
   EXPECT_FALSE(algo->PowerOnForMinCapacity(hostMaint, false, added));
   EXPECT_FALSE(added);
   EXPECT_TRUE(algo->_recList.empty());
   EXPECT_NE(algo->_faults.GetFaultsByReasonVm(hostMaint, QOR_INVALID_ID), nullptr);
   // The demand-driven search has nothing to wake either.
   float high[QOR_RESOURCE_NUM] = {1, 1, 0, 0, 0};
   float low[QOR_RESOURCE_NUM] = {0, 0, 0, 0, 0};
   bool off = false;
   EXPECT_FALSE(algo->GetPowerOnProposals(high, low, QorHostSet(), false, algo.GetPtr(), off));
}

TEST(PowerOnForMin, SmallestHostThatMeetsTheMinimumAlone)
{
   QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
   QorTest::PowerCluster p(OneUpTwoStandby());
   p.module->SetMinPoweredOnCapacity(45000, 1000, false);
   Ref<QorRebalanceAlgorithm> algo = p.Algorithm();
   bool added = false;
   EXPECT_TRUE(algo->PowerOnForMinCapacity(increaseCapacity, false, added));
   EXPECT_TRUE(added);
   ASSERT_EQ(algo->_recList.size(), 1u);
   const QorRecommendation& rec = *algo->_recList.front();
   EXPECT_EQ(rec._rating, 5);
   EXPECT_EQ(rec._reason, increaseCapacity);
   EXPECT_EQ(PowerActions(rec), (std::vector<std::pair<QorId, bool>>{{2, true}}));
   EXPECT_TRUE(rec._action.front()->IsAuto());
   EXPECT_EQ(algo->FindResourceProvider(2)->_state, QOR_HOST_EXIT_STANDBY);
   EXPECT_EQ(algo->FindResourceProvider(3)->_state, QOR_HOST_STANDBY);
   EXPECT_TRUE(algo->CheckMinPoweredOnCapacity());
   EXPECT_TRUE(algo->_faults.IsEmpty());
   EXPECT_TRUE(log.Contains("Power prop: stars 5, host-rec, powerOnHost host-2"));
}

TEST(PowerOnForMin, EqualNeedsOrderTheStandbyHostsByCpu)
{
   // Host 1 (20000 MHz, 65536 MB) is up; host 2 (30000 MHz, 131072 MB) and
   // host 3 (40000 MHz, 65536 MB) are in standby. The minimum of 24464 MHz
   // and 70000 MB leaves 4464 of each to find: with equal needs the hosts
   // are ordered by cpu (2, then 3). The largest, host 3, meets the minimum
   // alone, and so does the first host of that order, host 2, which is the
   // one woken. (Ordered by memory, 3 would come first and be woken.)
   QorTest::ClusterBuilder b;
   b.Host(1, 20000, 65536).Host(2, 30000, 131072).Host(3, 40000, 65536);
   b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
   b.Vm(21, 10, 1, Cpu(), Mem()).Demand(21, 1000, 2048);
   QorTest::Cluster cluster = b.Build();
   cluster.Host(2)->_hostState = QOR_HOST_STANDBY;
   cluster.Host(3)->_hostState = QOR_HOST_STANDBY;
   QorTest::PowerCluster p(std::move(cluster));
   p.module->SetMinPoweredOnCapacity(24464, 70000, false);
   Ref<QorRebalanceAlgorithm> algo = p.Algorithm();
   int needed[QOR_RESOURCE_NUM] = {-1, -1, -1, -1, -1};
   algo->GetNeededPoweredOnCapacityForMin(needed);
   ASSERT_EQ(needed[QOR_RESOURCE_CPU], 4464);
   ASSERT_EQ(needed[QOR_RESOURCE_MEM], 4464);
   bool added = false;
   EXPECT_TRUE(algo->PowerOnForMinCapacity(increaseCapacity, false, added));
   ASSERT_EQ(algo->_recList.size(), 1u);
   EXPECT_EQ(PowerActions(*algo->_recList.front()), (std::vector<std::pair<QorId, bool>>{{2, true}}));
}

TEST(PowerOnForMin, LargestFirstWhenNoneIsEnoughAlone)
{
   QorTest::PowerCluster p(OneUpTwoStandby());
   p.module->SetMinPoweredOnCapacity(85000, 1000, false);
   Ref<QorRebalanceAlgorithm> algo = p.Algorithm();
   bool added = false;
   EXPECT_TRUE(algo->PowerOnForMinCapacity(increaseCapacity, false, added));
   ASSERT_EQ(algo->_recList.size(), 2u);
   EXPECT_EQ(PowerActions(*algo->_recList.front()), (std::vector<std::pair<QorId, bool>>{{3, true}}));
   EXPECT_EQ(PowerActions(*algo->_recList.back()), (std::vector<std::pair<QorId, bool>>{{2, true}}));
}

TEST(PowerOnForMin, HostsAreOrderedAgainWhenTheScarceResourceChanges)
{
   // Host 1 (10000 MHz, 10000 MB) is up; in standby are host 2 (50000 MHz,
   // 10000 MB), host 3 (20000 MHz, 60000 MB) and host 4 (30000 MHz, 20000
   // MB). The minimum of 55000 MHz and 50000 MB leaves 45000 MHz and 40000
   // MB to find: cpu first, so the hosts go by cpu (3, 4, 2) and the
   // largest, host 2, none of them enough alone, is woken. That leaves
   // 30000 MB of memory: the hosts left go by memory now (4, 3) and host 3,
   // the largest, meets the minimum. (Kept in cpu order, host 4 would be
   // woken next, then host 3 as well.)
   QorTest::ClusterBuilder b;
   b.Host(1, 10000, 10000).Host(2, 50000, 10000).Host(3, 20000, 60000).Host(4, 30000, 20000);
   b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
   b.Vm(21, 10, 1, Cpu(), Mem()).Demand(21, 1000, 2048);
   QorTest::Cluster cluster = b.Build();
   for (const QorId id : {2u, 3u, 4u}) {
      cluster.Host(id)->_hostState = QOR_HOST_STANDBY;
   }
   QorTest::PowerCluster p(std::move(cluster));
   p.module->SetMinPoweredOnCapacity(55000, 50000, false);
   Ref<QorRebalanceAlgorithm> algo = p.Algorithm();
   bool added = false;
   EXPECT_TRUE(algo->PowerOnForMinCapacity(increaseCapacity, false, added));
   ASSERT_EQ(algo->_recList.size(), 2u);
   EXPECT_EQ(PowerActions(*algo->_recList.front()), (std::vector<std::pair<QorId, bool>>{{2, true}}));
   EXPECT_EQ(PowerActions(*algo->_recList.back()), (std::vector<std::pair<QorId, bool>>{{3, true}}));
   EXPECT_EQ(algo->FindResourceProvider(4)->_state, QOR_HOST_STANDBY);
}

TEST(PowerOnForMin, PackedPowerOnsCountTowardTheMinimum)
{
   QorTest::PowerCluster p(OneUpTwoStandby());
   p.module->SetMinPoweredOnCapacity(85000, 1000, false);
   Ref<QorRebalanceAlgorithm> algo = p.Algorithm();
   bool added = false;
   EXPECT_TRUE(algo->PowerOnForMinCapacity(hostMaint, true, added));
   EXPECT_TRUE(added);
   ASSERT_EQ(algo->_recList.size(), 1u);
   EXPECT_EQ(PowerActions(*algo->_recList.front()), (std::vector<std::pair<QorId, bool>>{{3, true}, {2, true}}));
   EXPECT_EQ(algo->FindResourceProvider(3)->_state, QOR_HOST_EXIT_STANDBY);
   EXPECT_EQ(algo->FindResourceProvider(2)->_state, QOR_HOST_STANDBY);
   EXPECT_TRUE(algo->_faults.IsEmpty());
}

// A power-on packed into the first recommendation is automatic when the
// host's power automation is partial or full, not when it is manual. Host 3
// is woken first and host 2 packed with it, as above.
TEST(PowerOnForMin, PackedPowerOnFollowsTheHostsAutomationLevel)
{
   struct Case {
      QorAutomationLevel level;
      bool isAuto;
   };
   const Case cases[] = {
      {QOR_FULLY_AUTOMATIC, true},
      {QOR_PARTIALLY_AUTOMATIC, true},
      {QOR_MANUAL, false},
   };
   for (const Case& c : cases) {
      QorTest::PowerCluster p(OneUpTwoStandby());
      p.cluster.Host(2)->_autoLevel = c.level;
      p.module->SetMinPoweredOnCapacity(85000, 1000, false);
      Ref<QorRebalanceAlgorithm> algo = p.Algorithm();
      bool added = false;
      EXPECT_TRUE(algo->PowerOnForMinCapacity(hostMaint, true, added)) << c.level;
      ASSERT_EQ(algo->_recList.size(), 1u) << c.level;
      const QorRecommendation& rec = *algo->_recList.front();
      ASSERT_EQ(PowerActions(rec), (std::vector<std::pair<QorId, bool>>{{3, true}, {2, true}})) << c.level;
      EXPECT_EQ(rec._action.back()->IsAuto(), c.isAuto) << c.level;
   }
}

TEST(PowerOnForMin, NotEnoughEvenWithEveryStandbyHost)
{
   QorTest::PowerCluster p(OneUpTwoStandby());
   p.module->SetMinPoweredOnCapacity(100000, 1000, false);
   Ref<QorRebalanceAlgorithm> algo = p.Algorithm();
   bool added = false;
   EXPECT_FALSE(algo->PowerOnForMinCapacity(increaseCapacity, false, added));
   EXPECT_TRUE(added);
   EXPECT_EQ(algo->_recList.size(), 2u);
   EXPECT_NE(algo->_faults.GetFaultsByReasonVm(increaseCapacity, QOR_INVALID_ID), nullptr);
}

TEST(PowerOnForMin, FaultAfterPackingNamesWhatIsStillMissing)
{
   QorTest::PowerCluster p(OneUpTwoStandby());
   p.module->SetMinPoweredOnCapacity(100000, 1000, false);
   Ref<QorRebalanceAlgorithm> algo = p.Algorithm();
   bool added = false;
   EXPECT_FALSE(algo->PowerOnForMinCapacity(hostMaint, true, added));
   ASSERT_EQ(algo->_recList.size(), 1u);
   EXPECT_EQ(PowerActions(*algo->_recList.front()), (std::vector<std::pair<QorId, bool>>{{3, true}, {2, true}}));
   // 20000 + 40000 up and 30000 packed: 10000 MHz short of 100000.
   SingleFault fault;
   ASSERT_TRUE(algo->_faults.GetFaultByReasonVmHost(hostMaint, QOR_INVALID_ID, QOR_INVALID_ID, fault));
   const auto* cpu = dynamic_cast<const Kox::Fault::InsufficientStandbyCpuResource*>(fault._fault.GetPtr());
   ASSERT_NE(cpu, nullptr);
   EXPECT_EQ(cpu->available, 90000);
   EXPECT_EQ(cpu->requested, 10000);
   // The check left the packed host in standby and the capacity as it was.
   EXPECT_EQ(algo->FindResourceProvider(2)->_state, QOR_HOST_STANDBY);
   EXPECT_EQ(algo->_activeCap[QOR_RESOURCE_CPU], 60000);
}

TEST(PowerOnForMin, SpareVmsWakeTheirStandbyHostOnce)
{
   QorTest::ClusterBuilder b;
   b.Host(1, 20000, 65536).Host(2, 20000, 65536);
   b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
   b.Vm(21, 10, 1, Cpu(), Mem()).Demand(21, 1000, 2048);
   b.Vm(22, 10, 2, Cpu(), Mem()).Demand(22, 0, 0);
   b.Vm(23, 10, 2, Cpu(), Mem()).Demand(23, 0, 0);
   QorTest::PowerCluster p(b.Build());
   p.cluster.Host(2)->_hostState = QOR_HOST_STANDBY;
   p.cluster.Vm(22)->_vmState = QOR_VM_SPARE;
   p.cluster.Vm(23)->_vmState = QOR_VM_SPARE;
   Ref<QorRebalanceAlgorithm> algo = p.Algorithm();
   ASSERT_NE(algo->FindRebalVm(22), nullptr);
   algo->PowerOnHostsForSpareVms();
   ASSERT_EQ(algo->_recList.size(), 1u);
   EXPECT_EQ(algo->_recList.front()->_rating, 5);
   EXPECT_EQ(algo->_recList.front()->_reason, increaseCapacity);
   EXPECT_EQ(PowerActions(*algo->_recList.front()), (std::vector<std::pair<QorId, bool>>{{2, true}}));
   EXPECT_EQ(algo->FindResourceProvider(2)->_state, QOR_HOST_EXIT_STANDBY);
}

TEST(PowerOnForMin, SpareAdmissionThenTheMinimum)
{
   struct Case {
      const char* name;
      int minimumCpu;
      bool requireSpareAdmission;
      bool result;
      size_t recs;
      bool failoverFault;
      bool minimumFault;
   };
   const Case cases[] = {
      {"minimum already met", 10000, false, true, 0, false, false},
      {"minimum reached by waking a host", 45000, true, true, 1, false, false},
      {"minimum out of reach, strict", 100000, true, false, 0, true, false},
      {"minimum out of reach", 100000, false, false, 0, false, true},
   };
   for (const Case& c : cases) {
      QorTest::PowerCluster p(OneUpTwoStandby());
      p.module->SetMinPoweredOnCapacity(c.minimumCpu, 1000, c.requireSpareAdmission);
      Ref<QorRebalanceAlgorithm> algo = p.Algorithm();
      EXPECT_EQ(algo->PowerOnForSpareOrMin(c.requireSpareAdmission, powerOnVm), c.result) << c.name;
      EXPECT_EQ(algo->_recList.size(), c.recs) << c.name;
      SingleFault fault;
      EXPECT_EQ(algo->_faults.GetFaultByReasonVmHost(powerOnVm, QOR_INVALID_ID, QOR_INVALID_ID, fault),
                c.failoverFault || c.minimumFault)
         << c.name;
   }
}

// ---------------------------------------------------------------- state mapping

TEST(PowerOnMapping, EnterStandbyAndExitStandby)
{
   QorTest::ClusterBuilder b;
   b.Host(1, 20000, 65536).Host(2, 20000, 65536).Host(3, 20000, 65536).Host(4, 20000, 65536);
   b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
   b.Vm(21, 10, 1, Cpu(), Mem()).Demand(21, 1000, 2048);
   b.Vm(22, 10, 3, Cpu(), Mem()).Demand(22, 1000, 2048);
   QorTest::PowerCluster p(b.Build());
   p.cluster.Host(2)->_hostState = QOR_HOST_ENTER_STANDBY; // empty
   p.cluster.Host(3)->_hostState = QOR_HOST_ENTER_STANDBY; // still runs VM 22
   p.cluster.Host(4)->_hostState = QOR_HOST_EXIT_STANDBY;
   Ref<QorRebalanceAlgorithm> algo = p.Algorithm();
   EXPECT_FALSE(algo->HostContainsRealNonmigratingVms(algo->FindResourceProvider(2)));
   EXPECT_TRUE(algo->HostContainsRealNonmigratingVms(algo->FindResourceProvider(3)));

   QorHostSet toStandby;
   algo->MapEnterStandbyToStandby(&toStandby);
   EXPECT_EQ(std::set<QorId>(toStandby.begin(), toStandby.end()), (std::set<QorId>{2}));
   EXPECT_EQ(algo->FindResourceProvider(2)->_state, QOR_HOST_STANDBY);
   EXPECT_EQ(algo->FindResourceProvider(3)->_state, QOR_HOST_ENTER_STANDBY);

   QorHostSet toOk;
   algo->MapExitStandbyToOk(toOk);
   EXPECT_EQ(std::set<QorId>(toOk.begin(), toOk.end()), (std::set<QorId>{4}));
   EXPECT_EQ(algo->FindResourceProvider(4)->_state, QOR_HOST_OK);
   EXPECT_EQ(algo->_activeCap[QOR_RESOURCE_CPU], 40000);
}

TEST(PowerOnMapping, PendingActionsKeepAHostUp)
{
   QorTest::ClusterBuilder b;
   b.Host(1, 20000, 65536).Host(2, 20000, 65536).Host(3, 20000, 65536);
   b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
   b.Vm(21, 10, 1, Cpu(), Mem()).Demand(21, 1000, 2048);
   b.Vm(22, 10, 3, Cpu(), Mem()).Demand(22, 1000, 2048);
   QorTest::PowerCluster p(b.Build());
   // A pending move onto host 2, and a pending move of VM 22 off host 3.
   Ref<QorRecommendation> onto = Brakvel::MakeRef<QorRecommendation>(3, fairnessCpuAvg);
   onto->AddAction(Brakvel::MakeRef<QorActionZabrix>(21, 1, 2, true));
   Ref<QorRecommendation> off = Brakvel::MakeRef<QorRecommendation>(3, fairnessCpuAvg);
   off->AddAction(Brakvel::MakeRef<QorActionZabrix>(22, 3, 1, true));
   p.cluster.config->_pendingActions = {onto, off};
   Ref<QorRebalanceAlgorithm> algo = p.Algorithm();
   EXPECT_TRUE(algo->HostContainsRealNonmigratingVms(algo->FindResourceProvider(2)));
   EXPECT_FALSE(algo->HostContainsRealNonmigratingVms(algo->FindResourceProvider(3)));
   // A pending power-on of the host lets the move onto it wait.
   Ref<QorRecommendation> wake = Brakvel::MakeRef<QorRecommendation>(5, increaseCapacity);
   wake->AddAction(Brakvel::MakeRef<QorActionPower>(2, true, true));
   p.cluster.config->_pendingActions.push_back(wake);
   EXPECT_FALSE(algo->HostContainsRealNonmigratingVms(algo->FindResourceProvider(2)));
}

TEST(PowerOnMapping, MeasuredWithHostsLeavingStandbyUp)
{
   QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
   QorTest::PowerCluster p(OneUpTwoStandby());
   p.cluster.Host(3)->_hostState = QOR_HOST_EXIT_STANDBY;
   Ref<QorRebalanceAlgorithm> algo = p.Algorithm();
   Ref<QorRebalanceAlgorithm> clone;
   QorHostSet exiting;
   float high[QOR_RESOURCE_NUM];
   float low[QOR_RESOURCE_NUM];
   bool on = true;
   bool off = true;
   algo->GetLoadBalDemandCapacityStatus(clone, exiting, false, high, low, on, off);
   ASSERT_TRUE(clone);
   EXPECT_EQ(std::set<QorId>(exiting.begin(), exiting.end()), (std::set<QorId>{3}));
   EXPECT_EQ(clone->FindResourceProvider(3)->_state, QOR_HOST_OK);
   EXPECT_EQ(algo->FindResourceProvider(3)->_state, QOR_HOST_EXIT_STANDBY);

   // Balancing was cut short and the option says to skip: without standby
   // hosts under power automation nothing is measured.
   ASSERT_EQ(p.module->GetOptions()->SetOption("SkipJOVUponTruncatedLB", "1"), QOR_OK);
   p.cluster.Host(2)->_autoLevel = QOR_DISABLED;
   algo = p.Algorithm();
   clone = nullptr;
   algo->GetLoadBalDemandCapacityStatus(clone, exiting, true, high, low, on, off);
   EXPECT_FALSE(clone);
   EXPECT_FALSE(on);
   EXPECT_FALSE(off);
   EXPECT_TRUE(log.Contains("JOV is skipped since load balancing algorithm is truncated"));
   // With a standby host that may be woken it is measured all the same.
   p.cluster.Host(2)->_autoLevel = QOR_FULLY_AUTOMATIC;
   algo = p.Algorithm();
   algo->GetLoadBalDemandCapacityStatus(clone, exiting, true, high, low, on, off);
   EXPECT_TRUE(clone);
}

// ---------------------------------------------------------------- power-on for demand

class PowerOnDemandTest : public ::testing::Test {
protected:
   // Hosts 1 and 2 run two VMs of 9000 MHz each (0.9 of their cpu); host 3
   // is in standby.
   PowerOnDemandTest() : p(Build()) {}
   static QorTest::Cluster Build()
   {
      QorTest::ClusterBuilder b;
      b.Host(1, 20000, 65536).Host(2, 20000, 65536).Host(3, 20000, 65536);
      b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
      b.Vm(21, 10, 1, Cpu(), Mem(), 8, 8192).Demand(21, 9000, 8192);
      b.Vm(22, 10, 1, Cpu(), Mem(), 8, 8192).Demand(22, 9000, 8192);
      b.Vm(23, 10, 2, Cpu(), Mem(), 8, 8192).Demand(23, 9000, 8192);
      b.Vm(24, 10, 2, Cpu(), Mem(), 8, 8192).Demand(24, 9000, 8192);
      QorTest::Cluster cluster = b.Build();
      cluster.Host(3)->_hostState = QOR_HOST_STANDBY;
      return cluster;
   }
   Ref<QorRebalanceAlgorithm> Algo()
   {
      Ref<QorRebalanceAlgorithm> algo = p.Algorithm();
      for (QorId id = 21; id <= 24; ++id) {
         QorTest::SetVmDemand(*algo, id, 9000, 8192);
      }
      return algo;
   }

   QorTest::PowerCluster p;
};

TEST_F(PowerOnDemandTest, StandbyHostWokenForDemand)
{
   QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
   Ref<QorRebalanceAlgorithm> algo = Algo();
   // Measured on a clone; the step's own object is the reference, so only
   // the power-on is kept, not the trial's migrations.
   const QorTest::PowerOnSearch search = QorTest::SearchPowerOn(algo);
   ASSERT_TRUE(search.status.on);
   ASSERT_TRUE(search.proposed);
   const Ref<QorRebalanceAlgorithm>& power = search.power;
   ASSERT_EQ(power->_recList.size(), 1u);
   const QorRecommendation& rec = *power->_recList.front();
   // Hosts 0.27 above the target on cpu, below it on memory: (0.27 + 0) *
   // 0.5 does not pass the power-on threshold 0.185, so 3 stars.
   EXPECT_EQ(rec._rating, 3);
   EXPECT_EQ(rec._reason, increaseCapacity);
   EXPECT_EQ(PowerActions(rec), (std::vector<std::pair<QorId, bool>>{{3, true}}));
   EXPECT_EQ(rec._action.size(), 1u);
   EXPECT_EQ(power->FindResourceProvider(3)->_state, QOR_HOST_EXIT_STANDBY);
   EXPECT_TRUE(power->FindResourceProvider(3)->_vms.empty());
   EXPECT_TRUE(log.Contains("Power prop: stars 3, host-rec, powerOnHost host-3"));
   // The reference itself is untouched.
   EXPECT_TRUE(algo->_recList.empty());
   EXPECT_EQ(algo->FindResourceProvider(3)->_state, QOR_HOST_STANDBY);
}

TEST_F(PowerOnDemandTest, RecordedMigrationsStayWithTheWokenHost)
{
   Ref<QorRebalanceAlgorithm> algo = Algo();
   QorTest::DemandStatus status = QorTest::FullDemandStatus(*algo);
   ASSERT_TRUE(algo->GetPowerOnProposals(status.high, status.low, QorHostSet(), true, nullptr, status.off));
   EXPECT_EQ(algo->FindResourceProvider(3)->_state, QOR_HOST_EXIT_STANDBY);
   EXPECT_FALSE(algo->FindResourceProvider(3)->_vms.empty());
   ASSERT_FALSE(algo->_recList.empty());
   EXPECT_EQ(PowerActions(*algo->_recList.front()), (std::vector<std::pair<QorId, bool>>{{3, true}}));
   // The trial's own power-on, rated 5 like every host woken in a trial.
   EXPECT_EQ(algo->_recList.front()->_rating, 5);
}

TEST(PowerOnDemand, MinimumNotMetKeepsWakingHostsAtFiveStars)
{
   // Hosts 1 and 2 (20000 MHz) run two VMs of 18000 MHz each; hosts 3 to 5
   // are in standby. The minimum of 100000 MHz is not met before or after
   // a host wakes, which rates every power-on 5 stars, at the power action
   // rate of 5: a woken host that leaves the hosts above their target
   // (72000 MHz on three hosts) is followed by another; with four hosts each
   // VM has a host of its own and a fifth would get none. (Of alike hosts
   // the last of the sorted list, host 5, is tried first, then host 4.)
   QorTest::ClusterBuilder b;
   b.Host(1, 20000, 65536).Host(2, 20000, 65536).Host(3, 20000, 65536).Host(4, 20000, 65536);
   b.Host(5, 20000, 65536);
   b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
   for (QorId id = 21; id <= 24; ++id) {
      b.Vm(id, 10, id <= 22 ? 1 : 2, Cpu(), Mem(), 8, 8192).Demand(id, 18000, 2048);
   }
   QorTest::Cluster cluster = b.Build();
   for (const QorId id : {3u, 4u, 5u}) {
      cluster.Host(id)->_hostState = QOR_HOST_STANDBY;
   }
   cluster.config->_hostPowerActionRate = 5;
   QorTest::PowerCluster p(std::move(cluster));
   p.module->SetMinPoweredOnCapacity(100000, 1000, false);
   Ref<QorRebalanceAlgorithm> algo = p.Algorithm();
   for (QorId id = 21; id <= 24; ++id) {
      QorTest::SetVmDemand(*algo, id, 18000, 2048);
   }
   const QorTest::PowerOnSearch search = QorTest::SearchPowerOn(algo);
   ASSERT_TRUE(search.status.on);
   ASSERT_TRUE(search.proposed);
   std::vector<std::pair<QorId, int>> woken;
   for (const auto& rec : search.power->_recList) {
      for (const auto& action : PowerActions(*rec)) {
         woken.emplace_back(action.first, rec->_rating);
      }
   }
   EXPECT_EQ(woken, (std::vector<std::pair<QorId, int>>{{4, 5}, {5, 5}}));
}

TEST(PowerOnDemand, SmallerHostOfTheSameLevelInsteadOfOneThatLeavesHostsUnderUsed)
{
   // Hosts 1 and 2 (20000 MHz) run two VMs of 9000 MHz each, 0.9 of their
   // cpu, above 0.81; memory is used little everywhere. Host 4 (60000 MHz)
   // and host 3 (smaller) are in standby, host 4 tried first. Woken, host 4
   // takes two VMs and runs at 0.3, below 0.45 on cpu as on memory: the
   // cluster would be under-used where it was not, so host 3 is tried
   // instead.
   // - Host 3 of 40000 MHz takes two VMs and runs at 0.45 like hosts 1 and 2:
   //   nothing is above 0.81 and no cpu below 0.45, so host 3 is woken.
   // - Host 3 of 45000 MHz would run at 0.4, below 0.45 on both resources and
   //   leaving cpu under-used too: host 4 is woken after all.
   // - Host 3 with manual power automation is not of host 4's level: host 4.
   struct Case {
      const char* name;
      uint32_t host3Mhz;
      QorAutomationLevel host3Level;
      QorId woken;
   };
   const Case cases[] = {
      {"smaller host within the range", 40000, QOR_FULLY_AUTOMATIC, 3},
      {"smaller host also under-used", 45000, QOR_FULLY_AUTOMATIC, 4},
      {"smaller host of another level", 40000, QOR_MANUAL, 4},
   };
   for (const Case& c : cases) {
      QorTest::ClusterBuilder b;
      b.Host(1, 20000, 65536).Host(2, 20000, 65536).Host(3, c.host3Mhz, 65536).Host(4, 60000, 65536);
      b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
      for (QorId id = 21; id <= 24; ++id) {
         b.Vm(id, 10, id <= 22 ? 1 : 2, Cpu(), Mem(), 8, 8192).Demand(id, 9000, 2048);
      }
      QorTest::Cluster cluster = b.Build();
      cluster.Host(3)->_hostState = QOR_HOST_STANDBY;
      cluster.Host(4)->_hostState = QOR_HOST_STANDBY;
      cluster.Host(3)->_autoLevel = c.host3Level;
      QorTest::PowerCluster p(std::move(cluster));
      Ref<QorRebalanceAlgorithm> algo = p.Algorithm();
      for (QorId id = 21; id <= 24; ++id) {
         QorTest::SetVmDemand(*algo, id, 9000, 2048);
      }
      const QorTest::PowerOnSearch search = QorTest::SearchPowerOn(algo);
      ASSERT_TRUE(search.status.on) << c.name;
      ASSERT_TRUE(search.proposed) << c.name;
      const Ref<QorRebalanceAlgorithm>& power = search.power;
      ASSERT_EQ(power->_recList.size(), 1u) << c.name;
      EXPECT_EQ(PowerActions(*power->_recList.front()), (std::vector<std::pair<QorId, bool>>{{c.woken, true}}))
         << c.name;
      EXPECT_EQ(power->FindResourceProvider(c.woken)->_state, QOR_HOST_EXIT_STANDBY) << c.name;
   }
}

TEST(PowerOnDemand, StandbyHostsGoByTheResourceFurtherAboveItsTarget)
{
   // Hosts 1 and 2 (20000 MHz, 20000 MB) are up; hosts 3 (40000 MHz, 20000
   // MB), 4 (20000 MHz, 40000 MB) and 5 (30000 MHz, 30000 MB) are in
   // standby. The standby hosts are sorted by the resource whose score is
   // the higher, cpu when they are equal, and the largest is tried first.
   // - Two VMs of 8000 MHz and 9000 MB on each host: memory is the further
   //   above, host 4 is woken and is enough.
   // - The same with the scores made equal: by cpu, host 3.
   // - Five VMs of 6000 MHz and 7000 MB on each host: memory first, host 4;
   //   with it up cpu is the further above, so the hosts left are sorted
   //   again, by cpu (5, 3), and host 3 is woken as well (in memory order it
   //   would be host 5).
   struct Case {
      const char* name;
      QorId vmsPerHost;
      int cpuMhz;
      int memMB;
      bool equalScores;
      std::vector<QorId> woken;
   };
   const Case cases[] = {
      {"memory further above", 2, 8000, 9000, false, {4}},
      {"equal scores", 2, 8000, 9000, true, {3}},
      {"cpu further above after the first", 5, 6000, 7000, false, {3, 4}},
   };
   for (const Case& c : cases) {
      QorTest::ClusterBuilder b;
      b.Host(1, 20000, 20000).Host(2, 20000, 20000).Host(3, 40000, 20000).Host(4, 20000, 40000);
      b.Host(5, 30000, 30000);
      b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
      const QorId last = 20 + 2 * c.vmsPerHost;
      for (QorId id = 21; id <= last; ++id) {
         b.Vm(id, 10, id <= 20 + c.vmsPerHost ? 1 : 2, Cpu(), Mem(), 8, 16384).Demand(id, c.cpuMhz, c.memMB);
      }
      QorTest::Cluster cluster = b.Build();
      for (const QorId id : {3u, 4u, 5u}) {
         cluster.Host(id)->_hostState = QOR_HOST_STANDBY;
      }
      QorTest::PowerCluster p(std::move(cluster));
      Ref<QorRebalanceAlgorithm> algo = p.Algorithm();
      for (QorId id = 21; id <= last; ++id) {
         QorTest::SetVmDemand(*algo, id, c.cpuMhz, c.memMB);
      }
      QorTest::DemandStatus status = QorTest::FullDemandStatus(*algo);
      ASSERT_TRUE(status.on) << c.name;
      ASSERT_GT(status.high[QOR_RESOURCE_MEM], status.high[QOR_RESOURCE_CPU]) << c.name;
      if (c.equalScores) {
         status.high[QOR_RESOURCE_CPU] = status.high[QOR_RESOURCE_MEM];
      }
      const QorTest::PowerOnSearch search = QorTest::SearchPowerOnOnClone(algo, status);
      ASSERT_TRUE(search.proposed) << c.name;
      std::vector<QorId> woken;
      for (const auto& rec : search.power->_recList) {
         for (const auto& action : PowerActions(*rec)) {
            woken.push_back(action.first);
         }
      }
      EXPECT_EQ(woken, c.woken) << c.name;
   }
}

TEST(PowerOnTrial, FailsWhenTheWokenHostGetsNoVms)
{
   // Light demand: balancing leaves a woken host empty.
   QorTest::ClusterBuilder b;
   b.Host(1, 20000, 65536).Host(2, 20000, 65536).Host(3, 20000, 65536);
   b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
   b.Vm(21, 10, 1, Cpu(), Mem()).Demand(21, 100, 100);
   b.Vm(22, 10, 2, Cpu(), Mem()).Demand(22, 100, 100);
   QorTest::PowerCluster p(b.Build());
   p.cluster.Host(3)->_hostState = QOR_HOST_STANDBY;
   Ref<QorRebalanceAlgorithm> algo = p.Algorithm();
   Ref<QorRebalanceAlgorithm> clone;
   EXPECT_FALSE(algo->TryHostOn(3, QorHostSet(), clone));
   EXPECT_FALSE(clone);
   EXPECT_EQ(algo->FindResourceProvider(3)->_state, QOR_HOST_STANDBY);
   EXPECT_TRUE(algo->_recList.empty());
}

} // namespace
