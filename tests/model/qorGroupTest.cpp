// Resource-pool tree: used and available reservations, the check and repair
// of reservations (scaling, dropping, removal of powering-on VMs), the
// required-minimum bookkeeping, and the pool record.

#include "clusterBuilder.h"
#include "dumpTestSupport.h"
#include "logCapture.h"
#include "smallStack.h"

#include "kox/faults.h"
#include "wyx/algo/base/qorLog.h"
#include "wyx/algo/base/qorShortcutCheck.h"
#include "wyx/algo/qorFaults.h"
#include "wyx/algo/qorGroup.h"
#include "wyx/algo/qorVm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

using QorTest::MakePool;
using QorTest::MakeVm;

namespace {

TEST(QorGroupTest, AvailableMinFollowsReservationLimitAndExpandableChain)
{
   struct Case {
      const char* what;
      int poolRes;
      bool expandable;
      int poolLimit; // -1 unset
      int childUse;
      bool alwaysExpandable;
      int expected;
   };
   const Case cases[] = {
      {"non-expandable with room", 1000, false, -1, 600, false, 400},
      {"non-expandable overcommitted", 1000, false, -1, 1200, false, -200},
      {"expandable capped by its limit", 0, true, 500, 100, false, 400},
      {"expandable, own part negative: parent's only", 0, true, -1, 100, false, 9900},
      {"non-expandable asked as expandable", 200, false, -1, 100, true, 9900},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      auto root = MakePool(1, "root", nullptr, 10000, 10000, false);
      auto pool = MakePool(2, "p", root.GetPtr(), c.poolRes, c.poolRes, c.expandable, c.poolLimit, c.poolLimit);
      MakeVm(3, "vm", pool.GetPtr(), QOR_VM_POWERED_ON, c.childUse, 0);
      EXPECT_EQ(c.expected, pool->GetAvailableMin(QOR_RESOURCE_CPU, c.alwaysExpandable));
   }
}

// The available minimum by its definition, one level at a time: the pool's
// own share of what is not used by its children, plus what its parent has
// available when the pool draws on it.
int64_t AvailableMinByDefinition(const QorGroup& pool, QorResource rsc, bool alwaysExpandable)
{
   const QorResourceAllocInfo& info = pool._qorAlloc._resAlloc[rsc];
   const int64_t childrenUsed = pool.GetChildrenUsedMin(rsc);
   const int64_t limit = info.GetLimitOrUnlimited();
   const int64_t own = std::min<int64_t>(info.GetReservationOr0(), limit) - childrenUsed;
   if (pool._parent == nullptr || (!info.IsExpandable() && !alwaysExpandable)) {
      return QorSaturate<int>(own);
   }
   const int64_t parent = AvailableMinByDefinition(*pool._parent, rsc, alwaysExpandable);
   const int64_t available = own < 0 ? parent : parent + own;
   return QorSaturate<int>(std::min(available, limit - childrenUsed));
}

// Random trees of pools (expandable or not, with and without limits) and
// VMs: every pool's available minimum equals the definition's.
TEST(QorGroupTest, AvailableMinEqualsItsDefinitionOnRandomTrees)
{
   uint32_t state = 12345;
   auto next = [&state](uint32_t n) {
      state = state * 1103515245u + 12345u;
      return (state >> 8) % n;
   };
   for (int tree = 0; tree < 40; tree++) {
      std::vector<Brakvel::Ref<QorGroup>> pools{MakePool(1, "root", nullptr, 20000, 20000, false)};
      std::vector<Brakvel::Ref<QorVm>> vms;
      for (QorId id = 2; id < 40; id++) {
         QorGroup* parent = pools[next(static_cast<uint32_t>(pools.size()))].GetPtr();
         const int res = static_cast<int>(next(3000));
         if (next(3) != 0) {
            const int limit = next(4) == 0 ? static_cast<int>(next(4000)) : -1;
            pools.push_back(MakePool(id, "p" + std::to_string(id), parent, res, res, next(2) == 0, limit, limit));
         } else {
            vms.push_back(MakeVm(id, "v" + std::to_string(id), parent, QOR_VM_POWERED_ON, res, res));
         }
      }
      for (const auto& pool : pools) {
         for (const QorResource rsc : {QOR_RESOURCE_CPU, QOR_RESOURCE_MEM}) {
            for (const bool always : {false, true}) {
               EXPECT_EQ(AvailableMinByDefinition(*pool, rsc, always), pool->GetAvailableMin(rsc, always))
                  << "tree " << tree << " pool " << pool->GetName();
            }
         }
      }
      for (auto it = pools.rbegin(); it != pools.rend(); ++it) {
         (*it)->_children.clear();
      }
   }
}

// A chain of 3000 expandable pools: asking the deepest one walks the chain
// once. A sum of the children per level made this 3000^2 steps per call,
// and admitting each level of such a tree in turn 3000^3 (minutes).
TEST(QorGroupTest, AvailableMinOfADeepChainOfExpandablePools)
{
   std::vector<Brakvel::Ref<QorGroup>> chain{MakePool(1, "root", nullptr, 1000000, 1000000, false)};
   for (QorId id = 2; id <= 3000; id++) {
      chain.push_back(MakePool(id, "p" + std::to_string(id), chain.back().GetPtr(), 10, 10, true));
      // As admission asks it of every new pool's parent: each pool's
      // reservation covers its child's, so the root lends all but 10.
      ASSERT_EQ(999990, chain[chain.size() - 2]->GetAvailableMin(QOR_RESOURCE_CPU, false));
   }
   EXPECT_EQ(1000000, chain.back()->GetAvailableMin(QOR_RESOURCE_CPU, false));
   for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      (*it)->_children.clear();
   }
}

// A chain of 100000 pools held only by its root, each pool holding the next,
// is freed on a thread whose 64 KB stack holds far fewer frames than that;
// a child that another holder keeps survives its pool without a link back.
TEST(QorGroupTest, DeepChainIsFreedWithoutRecursion)
{
   Brakvel::Ref<QorGroup> root = MakePool(1, "root", nullptr, 0, 0, false);
   Brakvel::Ref<QorGroup> kept;
   {
      Brakvel::Ref<QorGroup> last = root;
      for (QorId id = 2; id <= 100000; id++) {
         last = MakePool(id, "p" + std::to_string(id), last.GetPtr(), 0, 0, true);
         if (id == 50000) {
            kept = last;
         }
      }
   }
   ASSERT_EQ(kept->GetParentId(), 49999u);
   QorTest::RunOnSmallStack(64 * 1024, [&root] { root = Brakvel::Ref<QorGroup>(); });
   EXPECT_EQ(kept->GetParent(), nullptr);
   ASSERT_EQ(kept->_children.size(), 1u);
   EXPECT_EQ((*kept->_children.begin())->GetParent(), kept.GetPtr());
   QorTest::RunOnSmallStack(64 * 1024, [&kept] { kept = Brakvel::Ref<QorGroup>(); });
}

TEST(QorGroupTest, UsedMinOfExpandablePoolCoversChildren)
{
   auto root = MakePool(1, "root", nullptr, 0, 0, false);
   auto exp = MakePool(2, "exp", root.GetPtr(), 100, 100, true);
   auto fixed = MakePool(3, "fixed", root.GetPtr(), 100, 100, false);
   MakeVm(4, "a", exp.GetPtr(), QOR_VM_POWERED_ON, 700, 0);
   MakeVm(5, "b", fixed.GetPtr(), QOR_VM_POWERED_ON, 700, 0);
   MakeVm(6, "off", exp.GetPtr(), QOR_VM_POWERED_OFF, 5000, 0);
   EXPECT_EQ(700, exp->GetUsedMin(QOR_RESOURCE_CPU));
   EXPECT_EQ(100, fixed->GetUsedMin(QOR_RESOURCE_CPU));
   EXPECT_EQ(800, root->GetChildrenUsedMin(QOR_RESOURCE_CPU));
}

// The used minimum by its definition, one level at a time: an expandable
// pool's covers the sum of its children's.
int64_t UsedMinByDefinition(const QorNode& node, QorResource rsc)
{
   if (!node.IsGroup()) {
      return node.GetUsedMin(rsc);
   }
   const QorResourceAllocInfo& info = node._qorAlloc._resAlloc[rsc];
   if (!info.IsExpandable()) {
      return info.GetReservationOr0();
   }
   int64_t sum = 0;
   for (const auto& child : static_cast<const QorGroup&>(node)._children) {
      sum += UsedMinByDefinition(*child, rsc);
   }
   return std::max<int64_t>(info.GetReservationOr0(), QorSaturate<int>(sum));
}

// Random trees a few dozen pools deep (each new node goes below one of the
// last pools made), pools expandable or not per resource, reservations
// unset, small or near the int limit, VMs on and off: every pool's used and
// children's used minimums equal the definition's, with no kept sums and
// with a scope keeping the sums of one subtree in the middle.
TEST(QorGroupTest, UsedMinEqualsItsDefinitionOnDeepRandomTrees)
{
   uint32_t state = 777;
   auto next = [&state](uint32_t n) {
      state = state * 1103515245u + 12345u;
      return (state >> 8) % n;
   };
   const auto reservation = [&next] {
      const uint32_t kind = next(8);
      return kind == 0 ? -1 : kind == 1 ? 2147483000 : static_cast<int>(next(3000));
   };
   for (int tree = 0; tree < 30; tree++) {
      std::vector<Brakvel::Ref<QorGroup>> pools{MakePool(1, "root", nullptr, 20000, 20000, false)};
      std::vector<Brakvel::Ref<QorVm>> vms;
      for (QorId id = 2; id < 120; id++) {
         const uint32_t recent = std::min<uint32_t>(3, static_cast<uint32_t>(pools.size()));
         QorGroup* parent = pools[pools.size() - 1 - next(recent)].GetPtr();
         if (next(3) != 0) {
            auto pool = MakePool(id, "p" + std::to_string(id), parent, 0, 0, false);
            for (QorResourceAllocInfo& info : pool->_qorAlloc._resAlloc) {
               const int res = reservation();
               if (res >= 0) {
                  info._reservation = res;
               } else {
                  info._reservation.reset();
               }
               info._expandableReservation = next(4) != 0;
            }
            pools.push_back(pool);
         } else {
            vms.push_back(MakeVm(id, "v" + std::to_string(id), parent,
                                 next(4) == 0 ? QOR_VM_POWERED_OFF : QOR_VM_POWERED_ON,
                                 std::max(0, reservation()), std::max(0, reservation())));
         }
      }
      const auto expectDefinition = [&](const char* sums) {
         for (const auto& pool : pools) {
            for (const QorResource rsc : {QOR_RESOURCE_CPU, QOR_RESOURCE_MEM}) {
               int64_t children = 0;
               for (const auto& child : pool->_children) {
                  children += UsedMinByDefinition(*child, rsc);
               }
               EXPECT_EQ(QorSaturate<int>(children), pool->GetChildrenUsedMin(rsc))
                  << sums << " tree " << tree << " pool " << pool->GetName() << " rsc " << rsc;
               EXPECT_EQ(UsedMinByDefinition(*pool, rsc), pool->GetUsedMin(rsc))
                  << sums << " tree " << tree << " pool " << pool->GetName() << " rsc " << rsc;
            }
         }
      };
      expectDefinition("no kept sums");
      {
         QorPoolSumsScope scope(pools[pools.size() / 2].GetPtr());
         expectDefinition("sums kept below the middle pool");
      }
      for (auto it = pools.rbegin(); it != pools.rend(); ++it) {
         (*it)->_children.clear();
      }
   }
}

// The used minimum of a chain of 100000 expandable pools with a VM at the
// bottom, asked at the top on a 64 KB stack: the sum goes down the chain
// with a stack of its own.
TEST(QorGroupTest, UsedMinOfADeepChainIsSummedWithoutRecursion)
{
   Brakvel::Ref<QorGroup> root = MakePool(1, "root", nullptr, 0, 0, false);
   QorGroup* last = root.GetPtr();
   for (QorId id = 2; id <= 100000; id++) {
      last = MakePool(id, "p" + std::to_string(id), last, 10, 10, true).GetPtr();
   }
   MakeVm(100001, "vm", last, QOR_VM_POWERED_ON, 700, 0);
   int used = 0;
   int childrenUsed = 0;
   QorTest::RunOnSmallStack(64 * 1024, [&] {
      used = (*root->_children.begin())->GetUsedMin(QOR_RESOURCE_CPU);
      childrenUsed = root->GetChildrenUsedMin(QOR_RESOURCE_CPU);
   });
   EXPECT_EQ(700, used);
   EXPECT_EQ(700, childrenUsed);
   EXPECT_EQ(700, last->GetUsedMin(QOR_RESOURCE_CPU));
   EXPECT_EQ(10, last->GetParent()->GetUsedMin(QOR_RESOURCE_MEM)) << "no VM memory reserved: the pools' own 10";
}

TEST(QorGroupTest, AddAndRemoveChildKeepIdOrderAndParentLinks)
{
   auto root = MakePool(1, "root", nullptr, 0, 0, false);
   auto second = MakeVm(0x80000001, "b", nullptr, QOR_VM_POWERED_ON, 0, 0);
   auto first = MakeVm(5, "a", nullptr, QOR_VM_POWERED_ON, 0, 0);
   root->AddChild(second);
   root->AddChild(first);
   auto duplicate = MakeVm(5, "dup", nullptr, QOR_VM_POWERED_ON, 0, 0);
   root->AddChild(duplicate);
   ASSERT_EQ(2u, root->_children.size());
   EXPECT_EQ(first.GetPtr(), root->_children.begin()->GetPtr());
   EXPECT_EQ(root.GetPtr(), duplicate->_parent); // parent set even when not inserted
   EXPECT_TRUE(root->RemoveChild(first));
   EXPECT_EQ(nullptr, first->_parent);
   EXPECT_EQ(QOR_INVALID_ID, first->_parentId);
   EXPECT_FALSE(root->RemoveChild(QorId(5)));
}

// Used 1300 against a capacity of 800 with 300 required: the child pools are
// scaled by 0.5 above their required minimums.
TEST(QorGroupTest, RepairRedGroupScalesChildPools)
{
   QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
   auto root = MakePool(1, "root", nullptr, 100000, 100000, false);
   auto pool = MakePool(2, "P", root.GetPtr(), 2000, 0, false);
   auto c1 = MakePool(3, "C1", pool.GetPtr(), 800, 0, false);
   auto c2 = MakePool(4, "C2", pool.GetPtr(), 500, 0, false);
   MakeVm(5, "v1", c1.GetPtr(), QOR_VM_POWERED_ON, 200, 0);
   MakeVm(6, "v2", c2.GetPtr(), QOR_VM_POWERED_ON, 100, 0);
   pool->SetNodeReqMin(3, 200, 0);
   pool->SetNodeReqMin(4, 100, 0);

   QorSanityContext context;
   context.usedMin[QOR_RESOURCE_CPU] = 1300;
   context.requiredMin[QOR_RESOURCE_CPU] = 300;
   EXPECT_TRUE(pool->RepairRedGroup(QOR_RESOURCE_CPU, 800, context));
   EXPECT_EQ(800, context.usedMin[QOR_RESOURCE_CPU]);
   EXPECT_EQ(500, *c1->_qorAlloc._resAlloc[QOR_RESOURCE_CPU]._reservation);
   EXPECT_EQ(300, *c2->_qorAlloc._resAlloc[QOR_RESOURCE_CPU]._reservation);
   EXPECT_TRUE(*c1->_qorAlloc._resAlloc[QOR_RESOURCE_CPU]._expandableReservation);
   EXPECT_TRUE(log.Contains("ScaleChildrenReservations: group C1, rsc cpu, scaling reservations by 0.5"));
   EXPECT_TRUE(log.Contains("RepairRedGroup: group P, rsc cpu, scaling reservations by 0.5"));
}

// The VMs alone need 900 of a capacity of 800: every child pool drops to its
// required minimum and the pool raises its own reservation and limit.
TEST(QorGroupTest, RepairRedGroupDropsReservationsAndRaisesPool)
{
   QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
   auto root = MakePool(1, "root", nullptr, 100000, 100000, false);
   auto pool = MakePool(2, "P", root.GetPtr(), 500, 0, false, 850);
   auto c1 = MakePool(3, "C1", pool.GetPtr(), 1000, 0, false);
   MakeVm(5, "v1", c1.GetPtr(), QOR_VM_POWERED_ON, 600, 0);
   MakeVm(6, "v2", pool.GetPtr(), QOR_VM_POWERED_ON, 300, 0);
   pool->SetNodeReqMin(3, 600, 0);

   QorSanityContext context;
   context.usedMin[QOR_RESOURCE_CPU] = 1300;
   context.requiredMin[QOR_RESOURCE_CPU] = 900;
   EXPECT_TRUE(pool->RepairRedGroup(QOR_RESOURCE_CPU, 800, context));
   EXPECT_EQ(900, context.usedMin[QOR_RESOURCE_CPU]);
   EXPECT_EQ(600, *c1->_qorAlloc._resAlloc[QOR_RESOURCE_CPU]._reservation);
   EXPECT_EQ(900, *pool->_qorAlloc._resAlloc[QOR_RESOURCE_CPU]._reservation);
   EXPECT_EQ(900, *pool->_qorAlloc._resAlloc[QOR_RESOURCE_CPU]._limit);
   EXPECT_TRUE(log.Contains("RepairRedGroup: group P, rsc cpu, dropping all reservations"));
   EXPECT_TRUE(log.Contains("RepairRedGroup: increase group min, group P, rsc cpu, old min 500, new min 900"));
   EXPECT_TRUE(log.Contains("RepairRedGroup: increase group max, group P, rsc cpu, old max 850, new max 900"));

   // The root cannot raise itself.
   QorSanityContext rootContext;
   rootContext.usedMin[QOR_RESOURCE_CPU] = 1300;
   rootContext.requiredMin[QOR_RESOURCE_CPU] = 900;
   root->_qorAlloc._resAlloc[QOR_RESOURCE_CPU]._reservation = 500;
   EXPECT_FALSE(root->RepairRedGroup(QOR_RESOURCE_CPU, 800, rootContext));
}

// A non-expandable pool over its reservation: the powering-on VM whose
// removal helps is powered off with a fault; the reservations that remain
// are repaired.
TEST(QorGroupTest, CheckAndFixPowersOffVmThatOverloadsPool)
{
   QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
   auto root = MakePool(1, "root", nullptr, 100000, 100000, false);
   auto pool = MakePool(2, "P", root.GetPtr(), 1000, 1000, false);
   auto running = MakeVm(3, "run", pool.GetPtr(), QOR_VM_POWERED_ON, 600, 0, 1);
   auto noCpu = MakeVm(4, "nocpu", pool.GetPtr(), QOR_VM_POWERING_ON, 0, 50);
   auto big = MakeVm(5, "big", pool.GetPtr(), QOR_VM_POWERING_ON, 700, 0);

   QorSanityContext context;
   QorFaults faults;
   EXPECT_TRUE(root->CheckAndFix(context, faults));
   EXPECT_EQ(QOR_VM_POWERING_ON, noCpu->_vmState); // 0 MHz: never powered off
   EXPECT_EQ(QOR_VM_POWERED_OFF, big->_vmState);
   EXPECT_EQ(1000, context.usedMin[QOR_RESOURCE_CPU]);
   EXPECT_EQ(600u, root->GetNodeReqMin(2, QOR_RESOURCE_CPU));
   EXPECT_TRUE(log.Contains("CheckAndFix: group min exceeded, group P rsc cpu, capacity 1000 (nonexp), children using 1300"));
   EXPECT_TRUE(log.Contains("RemovePoweringOnVms: removing big because its cpu min 700 exceeds available resources 400"));

   SingleFault fault;
   ASSERT_TRUE(faults.GetFaultByReasonVmHost(powerOnVm, 5, QOR_INVALID_ID, fault));
   auto cpuFault = Brakvel::Narrow<Kox::Fault::InsufficientCpuResourcesFault>(fault._fault);
   ASSERT_TRUE(cpuFault);
   EXPECT_EQ(400, cpuFault->unreserved);
   EXPECT_EQ(700, cpuFault->requested);
}

// Every reservation fits an int, their sum need not: two VMs reserving
// INT_MAX each add up to INT_MAX in an expandable pool and its parent, not
// to a wrapped negative sum.
TEST(QorGroupTest, SumsOfReservationsSaturate)
{
   constexpr int kMax = std::numeric_limits<int>::max();
   auto root = MakePool(1, "root", nullptr, 0, 0, true);
   auto pool = MakePool(2, "P", root.GetPtr(), 0, 0, true);
   MakeVm(3, "a", pool.GetPtr(), QOR_VM_POWERED_ON, kMax, kMax, 1);
   MakeVm(4, "b", pool.GetPtr(), QOR_VM_POWERED_ON, kMax, kMax, 1);

   QorSanityContext context;
   QorFaults faults;
   root->CheckAndFix(context, faults);
   EXPECT_EQ(kMax, context.usedMin[QOR_RESOURCE_CPU]);
   EXPECT_EQ(kMax, context.usedMin[QOR_RESOURCE_MEM]);
   EXPECT_EQ(kMax, context.requiredMin[QOR_RESOURCE_CPU]);
}

// Powering off a VM inside a fixed-reservation child pool does not lower the
// parent's usage: the VM is restored and the reservations are repaired.
TEST(QorGroupTest, VmWhoseRemovalDoesNotHelpIsRestored)
{
   QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
   auto root = MakePool(1, "root", nullptr, 100000, 100000, false);
   auto pool = MakePool(2, "P", root.GetPtr(), 1000, 0, false);
   MakeVm(3, "run", pool.GetPtr(), QOR_VM_POWERED_ON, 900, 0, 1);
   auto q = MakePool(4, "Q", pool.GetPtr(), 500, 0, false);
   auto pon = MakeVm(5, "pon", q.GetPtr(), QOR_VM_POWERING_ON, 300, 0);

   QorSanityContext context;
   QorFaults faults;
   EXPECT_TRUE(root->CheckAndFix(context, faults));
   EXPECT_EQ(QOR_VM_POWERING_ON, pon->_vmState);
   EXPECT_EQ(0u, log.Count("RemovePoweringOnVms: removing"));
   // Required 1200 exceeds the pool's 1000: Q drops to 300, P rises to 1200.
   EXPECT_EQ(300, *q->_qorAlloc._resAlloc[QOR_RESOURCE_CPU]._reservation);
   EXPECT_EQ(1200, *pool->_qorAlloc._resAlloc[QOR_RESOURCE_CPU]._reservation);
   EXPECT_EQ(1200, context.usedMin[QOR_RESOURCE_CPU]);
   EXPECT_EQ(1200, context.requiredMin[QOR_RESOURCE_CPU]);
   EXPECT_EQ(1u, context.newVms.size());
   EXPECT_EQ(nullptr, faults.GetFaultsByReasonVm(powerOnVm, 5));
}

// A pool whose limit is below what its children use is repaired up to the
// required minimum, and logged.
TEST(QorGroupTest, CheckAndFixLimitBelowChildren)
{
   QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
   auto root = MakePool(1, "root", nullptr, 100000, 100000, false);
   auto pool = MakePool(2, "P", root.GetPtr(), 0, 0, true, 500);
   MakeVm(3, "run", pool.GetPtr(), QOR_VM_POWERED_ON, 800, 0, 1);
   QorSanityContext context;
   QorFaults faults;
   EXPECT_TRUE(root->CheckAndFix(context, faults));
   EXPECT_TRUE(log.Contains("CheckAndFix: group children min exceeds max, group P rsc cpu, max 500, using 800"));
   EXPECT_EQ(800, *pool->_qorAlloc._resAlloc[QOR_RESOURCE_CPU]._limit);
   EXPECT_EQ(800, context.usedMin[QOR_RESOURCE_CPU]);
}

// The VM's required minimum is subtracted from its ancestors' entries without
// wrapping below 0.
TEST(QorGroupTest, RequiredMinimumBookkeepingSaturatesAtZero)
{
   QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
   auto root = MakePool(1, "root", nullptr, 100000, 100000, false);
   auto pool = MakePool(2, "P", root.GetPtr(), 1000, 0, false);
   MakeVm(3, "run", pool.GetPtr(), QOR_VM_POWERED_ON, 600, 0, 1);
   auto pon = MakeVm(4, "pon", pool.GetPtr(), QOR_VM_POWERING_ON, 900, 0);
   pool->SetNodeReqMin(4, 900, 0);
   pool->SetNodeReqMin(2, 100, 0); // smaller than the VM's entry

   QorSanityContext context;
   context.usedMin[QOR_RESOURCE_CPU] = 1500;
   context.requiredMin[QOR_RESOURCE_CPU] = 1500;
   context.newVms.push_back(pon);
   const int limits[QOR_RESOURCE_NUM] = {1000, QOR_UNLIMITED, 0, 0, 0};
   QorFaults faults;
   EXPECT_TRUE(pool->RemovePoweringOnVms(limits, context, faults));
   EXPECT_EQ(0u, pool->GetNodeReqMin(4, QOR_RESOURCE_CPU));
   EXPECT_EQ(0u, pool->GetNodeReqMin(2, QOR_RESOURCE_CPU));
   EXPECT_EQ(600, context.usedMin[QOR_RESOURCE_CPU]);
}

// The check of a chain of pools: the pool it started at holds the required
// minimum of every node below, each pool below those of itself and its child
// (ScaleChildrenReservations reads them), and a second check gives the same.
// Together the pools hold a few entries per node: copying each pool's
// entries into its parent held n^2 / 2 of them for a chain of n pools, with
// as many insertions.
TEST(QorGroupTest, RequiredMinimumsOfDeepChainTakeLinearSpace)
{
   constexpr int kDepth = 3000;
   constexpr QorId kVm = 100000;
   std::vector<Brakvel::Ref<QorGroup>> pools;
   pools.push_back(MakePool(1, "root", nullptr, 0, 0, true));
   for (int i = 1; i < kDepth; i++) {
      pools.push_back(MakePool(1 + i, "p" + std::to_string(i), pools.back().GetPtr(), 0, 0, true));
   }
   MakeVm(kVm, "vm", pools.back().GetPtr(), QOR_VM_POWERED_ON, 300, 200, 1);

   for (int check = 0; check < 2; check++) {
      SCOPED_TRACE("check " + std::to_string(check + 1));
      QorSanityContext context;
      QorFaults faults;
      EXPECT_TRUE(pools.front()->CheckAndFix(context, faults));
      size_t held = 0;
      for (const auto& pool : pools) {
         held += pool->_reqMin.size();
      }
      EXPECT_LE(held, 3u * kDepth);
      EXPECT_EQ(300u, pools.front()->GetNodeReqMin(kVm, QOR_RESOURCE_CPU));
      EXPECT_EQ(200u, pools.front()->GetNodeReqMin(kDepth / 2, QOR_RESOURCE_MEM));
      for (int i = 0; i + 1 < kDepth; i++) {
         ASSERT_EQ(300u, pools[i]->GetNodeReqMin(pools[i + 1]->GetId(), QOR_RESOURCE_CPU)) << "pool " << i;
      }
      EXPECT_EQ(200u, pools.back()->GetNodeReqMin(kVm, QOR_RESOURCE_MEM));
   }
}

// P needs 900 for its VM and 300 below Q and S, whose reservations (500 and
// 400) make 1400 of P's 1000: every pool below P drops to its required
// minimum, Q as P's entry for it and S as Q's entry for it give it, two
// levels below the pool that repairs.
TEST(QorGroupTest, DroppedReservationsTakeEachPoolsEntryForItsChild)
{
   auto root = MakePool(1, "root", nullptr, 100000, 100000, false);
   auto pool = MakePool(2, "P", root.GetPtr(), 1000, 0, false);
   MakeVm(3, "run", pool.GetPtr(), QOR_VM_POWERED_ON, 900, 0, 1);
   auto q = MakePool(4, "Q", pool.GetPtr(), 500, 0, false);
   auto s = MakePool(5, "S", q.GetPtr(), 400, 0, false);
   MakeVm(6, "low", s.GetPtr(), QOR_VM_POWERED_ON, 300, 0, 1);

   QorSanityContext context;
   QorFaults faults;
   EXPECT_TRUE(root->CheckAndFix(context, faults));
   EXPECT_EQ(300, *q->_qorAlloc._resAlloc[QOR_RESOURCE_CPU]._reservation);
   EXPECT_EQ(300, *s->_qorAlloc._resAlloc[QOR_RESOURCE_CPU]._reservation);
   EXPECT_EQ(1200, *pool->_qorAlloc._resAlloc[QOR_RESOURCE_CPU]._reservation);
   EXPECT_EQ(300u, root->GetNodeReqMin(5, QOR_RESOURCE_CPU));
   EXPECT_EQ(1200u, root->GetNodeReqMin(2, QOR_RESOURCE_CPU));
}

// One node of a tree for the scaling table: its parent, what it is, its
// reservation of the resource scaled (-1 unset), the entry its parent holds
// for it (pools) and its reservation after the scaling (pools below the
// top).
struct ScaleNode {
   QorId id;
   QorId parent;
   char kind; // 'E' expandable pool, 'F' fixed pool, 'V' VM powered on, 'O' VM powered off
   int res;
   uint32_t entry;
   int expected;
};

// ScaleChildrenReservations on small trees, from the top pool (id 1): each
// pool below takes its parent's entry for it plus the truncation of
// (its used minimum before the scaling - that entry) x factor. A pool's used
// minimum is its reservation (unset 0), at least its children's sum when
// expandable; VMs powered off count 0. Every node also reserves 5000 of the
// other resource, which the scaling must neither read nor change.
TEST(QorGroupTest, ScalingTakesEachPoolsUsedMinimumFromBeforeTheScaling)
{
   struct Case {
      const char* what;
      QorResource rsc;
      double factor;
      std::vector<ScaleNode> nodes;
   };
   const Case cases[] = {
      // F: used 800, its own reservation: 200 + 600 x 0.5 = 500.
      {"a fixed pool uses its reservation, not its children's 200", QOR_RESOURCE_CPU, 0.5,
       {{2, 1, 'F', 800, 200, 500}, {3, 2, 'V', 200, 0, 0}}},
      // E: used max(1000, 300) = 1000: 300 + 700 x 0.25 = 475.
      {"an expandable pool's own reservation above its children's", QOR_RESOURCE_MEM, 0.25,
       {{2, 1, 'E', 1000, 300, 475}, {3, 2, 'V', 300, 0, 0}}},
      // E: used max(100, 900 + 50) = 950 before F is scaled: 150 + 800 x 0.5
      // = 550 (950 - 400 after F's scaling would give 350). F: 100 + 800 x
      // 0.5 = 500.
      {"an expandable pool's children as they were before the scaling", QOR_RESOURCE_CPU, 0.5,
       {{2, 1, 'E', 100, 150, 550}, {3, 2, 'F', 900, 100, 500}, {4, 3, 'V', 100, 0, 0}, {5, 2, 'V', 50, 0, 0}}},
      // In id order E2, E3 (below E2), E4: E2 uses 100 + 60 = 160 -> 80,
      // E3 60 -> 30, E4 400 -> 200; no pool's sum takes a sibling's.
      {"each pool sums its own subtree only", QOR_RESOURCE_MEM, 0.5,
       {{2, 1, 'E', 0, 0, 80},
        {3, 2, 'E', 0, 0, 30},
        {4, 1, 'E', 0, 0, 200},
        {5, 4, 'V', 400, 0, 0},
        {6, 2, 'V', 100, 0, 0},
        {7, 3, 'V', 60, 0, 0}}},
      // E: unset reservation, used 300 (the VM powered off counts 0):
      // 100 + 200 x 0.5 = 200.
      {"an unset reservation and a VM powered off count 0", QOR_RESOURCE_CPU, 0.5,
       {{2, 1, 'E', -1, 100, 200}, {3, 2, 'V', 300, 0, 0}, {4, 2, 'O', 5000, 0, 0}}},
      // F2: 250 + trunc(-149 x 0.5 = -74.5) = 176; F3: trunc(101 x 0.5 =
      // 50.5) = 50.
      {"the scaled part is truncated toward 0", QOR_RESOURCE_CPU, 0.5,
       {{2, 1, 'F', 101, 250, 176}, {3, 1, 'F', 101, 0, 50}}},
      // Two levels of fixed pools above a VM: every pool drops to its
      // parent's entry for it, whatever it reserved.
      {"factor 0 drops every pool below to its entry", QOR_RESOURCE_MEM, 0.0,
       {{2, 1, 'F', 500, 300, 300}, {3, 2, 'F', 400, 280, 280}, {4, 3, 'V', 280, 0, 0}}},
      // A chain of expandable pools, each used minimum the VM's 400 at the
      // bottom or the pool's own 500: E2 max(500, 400) = 500 -> 100 + 400 x
      // 0.5 = 300; E3 400 -> 100 + 150 = 250; E4 400 -> 100 + 150 = 250.
      {"a chain of expandable pools", QOR_RESOURCE_CPU, 0.5,
       {{2, 1, 'E', 500, 100, 300}, {3, 2, 'E', 0, 100, 250}, {4, 3, 'E', 0, 100, 250}, {5, 4, 'V', 400, 0, 0}}},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      const QorResource other = c.rsc == QOR_RESOURCE_CPU ? QOR_RESOURCE_MEM : QOR_RESOURCE_CPU;
      std::map<QorId, Brakvel::Ref<QorGroup>> pools{{1, MakePool(1, "top", nullptr, 0, 0, false)}};
      std::vector<Brakvel::Ref<QorVm>> vms;
      for (const ScaleNode& n : c.nodes) {
         QorGroup* parent = pools.at(n.parent).GetPtr();
         const int res = std::max(n.res, 0);
         const int cpu = c.rsc == QOR_RESOURCE_CPU ? res : 5000;
         const int mem = c.rsc == QOR_RESOURCE_MEM ? res : 5000;
         if (n.kind == 'V' || n.kind == 'O') {
            vms.push_back(MakeVm(n.id, "v" + std::to_string(n.id), parent,
                                 n.kind == 'V' ? QOR_VM_POWERED_ON : QOR_VM_POWERED_OFF, cpu, mem, 1));
            continue;
         }
         auto pool = MakePool(n.id, "p" + std::to_string(n.id), parent, cpu, mem, n.kind == 'E');
         if (n.res < 0) {
            pool->_qorAlloc._resAlloc[c.rsc]._reservation.reset();
         }
         parent->SetNodeReqMin(n.id, n.entry, n.entry);
         pools.emplace(n.id, pool);
      }
      pools.at(1)->ScaleChildrenReservations(c.rsc, c.factor);
      for (const ScaleNode& n : c.nodes) {
         if (n.kind == 'V' || n.kind == 'O') {
            continue;
         }
         const QorGroup& pool = *pools.at(n.id);
         EXPECT_EQ(n.expected, pool._qorAlloc._resAlloc[c.rsc]._reservation.value_or(-1)) << "pool " << n.id;
         EXPECT_TRUE(pool._qorAlloc._resAlloc[c.rsc].IsExpandable()) << "pool " << n.id;
         EXPECT_EQ(5000, pool._qorAlloc._resAlloc[other].GetReservationOr0()) << "pool " << n.id;
         EXPECT_EQ(n.kind == 'E', pool._qorAlloc._resAlloc[other].IsExpandable()) << "pool " << n.id;
      }
   }
}

// Scaling by its definition: the pools below `top` in id order, each before
// its children, each scaled from its used minimum by definition at its turn.
void ScaleByDefinition(QorGroup& top, QorResource rsc, double factor)
{
   for (const auto& child : top._children) {
      if (!child->IsGroup()) {
         continue;
      }
      QorGroup& pool = static_cast<QorGroup&>(*child);
      const int64_t current = UsedMinByDefinition(pool, rsc);
      const int64_t required = top.GetNodeReqMin(pool.GetId(), rsc);
      QorResourceAllocInfo& info = pool._qorAlloc._resAlloc[rsc];
      info._reservation = QorSaturate<int32_t>(
         required + static_cast<int64_t>(std::trunc(static_cast<double>(current - required) * factor)));
      info._expandableReservation = true;
      ScaleByDefinition(pool, rsc, factor);
   }
}

// Random trees of the same shape scaled by ScaleChildrenReservations and by
// the definition, for factors 0, between 0 and 1, and above 1 (which no
// repair asks for but the scaling takes): the same reservations everywhere.
TEST(QorGroupTest, ScalingEqualsItsDefinitionOnRandomTrees)
{
   uint32_t state = 4242;
   auto next = [&state](uint32_t n) {
      state = state * 1103515245u + 12345u;
      return (state >> 8) % n;
   };
   for (int tree = 0; tree < 40; tree++) {
      const double factor = tree % 4 == 0 ? 0.0 : tree % 4 == 3 ? 1.75 : 0.01 * next(100);
      const QorResource rsc = tree % 2 == 0 ? QOR_RESOURCE_CPU : QOR_RESOURCE_MEM;
      // The same tree twice: [0] scaled by the engine, [1] by the definition.
      std::vector<Brakvel::Ref<QorGroup>> pools[2];
      std::vector<Brakvel::Ref<QorVm>> vms;
      for (auto& copy : pools) {
         copy.push_back(MakePool(1, "top", nullptr, 0, 0, false));
      }
      for (QorId id = 2; id < 80; id++) {
         const uint32_t recent = std::min<uint32_t>(4, static_cast<uint32_t>(pools[0].size()));
         const size_t parentAt = pools[0].size() - 1 - next(recent);
         const uint32_t kind = next(6);
         const int res = kind == 0 ? -1 : kind == 1 ? 2147483000 : static_cast<int>(next(3000));
         const bool isPool = next(3) != 0;
         const bool expandable = next(3) != 0;
         const bool on = next(4) != 0;
         const uint32_t entry = next(2000);
         for (auto& copy : pools) {
            QorGroup* parent = copy[parentAt].GetPtr();
            if (isPool) {
               copy.push_back(MakePool(id, "p" + std::to_string(id), parent, res, res, expandable));
               if (res < 0) {
                  for (QorResourceAllocInfo& info : copy.back()->_qorAlloc._resAlloc) {
                     info._reservation.reset();
                  }
               }
               parent->SetNodeReqMin(id, entry, entry);
            } else {
               vms.push_back(MakeVm(id, "v" + std::to_string(id), parent,
                                    on ? QOR_VM_POWERED_ON : QOR_VM_POWERED_OFF, std::max(res, 0),
                                    std::max(res, 0), 1));
            }
         }
      }
      pools[0].front()->ScaleChildrenReservations(rsc, factor);
      ScaleByDefinition(*pools[1].front(), rsc, factor);
      for (size_t i = 1; i < pools[0].size(); i++) {
         for (const QorResource r : {QOR_RESOURCE_CPU, QOR_RESOURCE_MEM}) {
            const QorResourceAllocInfo& scaled = pools[0][i]->_qorAlloc._resAlloc[r];
            const QorResourceAllocInfo& defined = pools[1][i]->_qorAlloc._resAlloc[r];
            EXPECT_EQ(defined.GetReservationOr0(), scaled.GetReservationOr0())
               << "tree " << tree << " pool " << pools[0][i]->GetName() << " rsc " << r;
            EXPECT_EQ(defined.IsExpandable(), scaled.IsExpandable())
               << "tree " << tree << " pool " << pools[0][i]->GetName() << " rsc " << r;
         }
      }
      for (auto& copy : pools) {
         for (auto it = copy.rbegin(); it != copy.rend(); ++it) {
            (*it)->_children.clear();
         }
      }
   }
}

// A chain of pools without reservation (not expandable) with a VM at the
// bottom reserving only its 75 MB of memory overhead: each pool, from the bottom up, exceeds its reservation
// of 0, drops the reservations of all the pools below it to their required
// 75 (which makes them expandable) and takes 75 itself. The top pool keeps
// its 75 not expandable; each repair rescales (and logs) every pool below,
// 3 + 2 + 1 lines for 4 pools.
TEST(QorGroupTest, ChainWithoutReservationsIsRepairedLevelByLevel)
{
   QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
   auto root = MakePool(1, "root", nullptr, 100000, 100000, false);
   std::vector<Brakvel::Ref<QorGroup>> chain;
   for (QorId id = 2; id <= 5; id++) {
      chain.push_back(MakePool(id, "p" + std::to_string(id), id == 2 ? root.GetPtr() : chain.back().GetPtr(), 0,
                               0, false));
   }
   MakeVm(6, "vm", chain.back().GetPtr(), QOR_VM_POWERED_ON, 0, 0, 1)->_ovhdRsvdMB = 75;

   QorSanityContext context;
   QorFaults faults;
   EXPECT_TRUE(root->CheckAndFix(context, faults));
   EXPECT_EQ(75, context.usedMin[QOR_RESOURCE_MEM]);
   for (size_t i = 0; i < chain.size(); i++) {
      const QorResourceAllocInfo& mem = chain[i]->_qorAlloc._resAlloc[QOR_RESOURCE_MEM];
      EXPECT_EQ(75, mem.GetReservationOr0()) << chain[i]->GetName();
      EXPECT_EQ(i != 0, mem.IsExpandable()) << chain[i]->GetName();
      EXPECT_EQ(0, chain[i]->_qorAlloc._resAlloc[QOR_RESOURCE_CPU].GetReservationOr0()) << chain[i]->GetName();
   }
   EXPECT_EQ(4u, log.Count("dropping all reservations"));
   EXPECT_EQ(6u, log.Count("ScaleChildrenReservations: group p"));
   EXPECT_EQ(3u, log.Count("ScaleChildrenReservations: group p5, rsc mem, scaling reservations by 0"));
}

// The same chain thousands of pools deep: repairing it level by level
// rescales the pools below each level, n^2 / 2 in all, each from its used
// minimum. Summing each pool's subtree for that made it n^3 / 6 steps
// (hours at 20000 pools). Registered apart with a time limit
// (tests/model/CMakeLists.txt): a return to that fails it. The checking
// build also sums a sample of the subtrees the long way, about 16 per
// scaling: a shorter chain there, as long to repair.
TEST(QorGroupTest, DISABLED_DeepChainWithoutReservationsIsRepaired)
{
   constexpr QorId kDepth = QOR_CHECKING_BUILD ? 5000 : 20000;
   // The errors only, one per level: the warnings, one per pool rescaled,
   // would be n^2 / 2 lines.
   WyxCreateLoggers();
   qorLogVar->SetLevel(Brakvel::Service::Logger::error);
   QorTest::LogCapture log;
   auto root = MakePool(1, "root", nullptr, 100000, 100000, false);
   QorGroup* last = root.GetPtr();
   for (QorId id = 2; id <= kDepth + 1; id++) {
      last = MakePool(id, "p" + std::to_string(id), last, 0, 0, false).GetPtr();
   }
   MakeVm(kDepth + 2, "vm", last, QOR_VM_POWERED_ON, 0, 0, 1)->_ovhdRsvdMB = 75;

   QorSanityContext context;
   QorFaults faults;
   EXPECT_TRUE(root->CheckAndFix(context, faults));
   qorLogVar->ClearLevel();
   EXPECT_EQ(75, context.usedMin[QOR_RESOURCE_MEM]);
   EXPECT_EQ(kDepth, log.Count("CheckAndFix: group min exceeded, group p"));
   for (QorGroup* pool = last; pool != root.GetPtr(); pool = pool->GetParent()) {
      const QorResourceAllocInfo& mem = pool->_qorAlloc._resAlloc[QOR_RESOURCE_MEM];
      ASSERT_EQ(75, mem.GetReservationOr0()) << pool->GetName();
      ASSERT_EQ(pool->GetParent() != root.GetPtr(), mem.IsExpandable()) << pool->GetName();
   }
}

// A powering-on VM two pools below the pool that powers it off: that pool's
// entries for the VM and the pools on its way (and its own) drop by the VM's
// minimum, and go up to the root.
TEST(QorGroupTest, PoweredOffVmLeavesEntriesOnItsWayUp)
{
   auto root = MakePool(1, "root", nullptr, 100000, 100000, false);
   auto pool = MakePool(2, "P", root.GetPtr(), 1000, 1000, false);
   auto q = MakePool(3, "Q", pool.GetPtr(), 0, 0, true);
   auto r = MakePool(4, "R", q.GetPtr(), 0, 0, true);
   auto pon = MakeVm(5, "pon", r.GetPtr(), QOR_VM_POWERING_ON, 700, 0);
   MakeVm(6, "run", pool.GetPtr(), QOR_VM_POWERED_ON, 600, 0, 1);

   QorSanityContext context;
   QorFaults faults;
   EXPECT_TRUE(root->CheckAndFix(context, faults));
   EXPECT_EQ(QOR_VM_POWERED_OFF, pon->_vmState);
   struct Entry {
      QorId id;
      uint32_t cpu;
   };
   for (const Entry& e : {Entry{5, 0}, Entry{4, 0}, Entry{3, 0}, Entry{2, 600}, Entry{6, 600}, Entry{1, 600}}) {
      EXPECT_EQ(e.cpu, root->GetNodeReqMin(e.id, QOR_RESOURCE_CPU)) << "node " << e.id;
   }
   EXPECT_EQ(0u, q->GetNodeReqMin(4, QOR_RESOURCE_CPU));
   EXPECT_EQ(0u, r->GetNodeReqMin(5, QOR_RESOURCE_CPU));
}

TEST(QorGroupTest, RecordWithTwoHostAllocationsRoundTrips)
{
   auto parent = MakePool(3, "parent", nullptr, 0, 0, false);
   auto pool = MakePool(7, "pool 7", parent.GetPtr(), 300, 400, false, 900);
   QorAlloc a;
   a._resAlloc[QOR_RESOURCE_CPU]._reservation = 111;
   QorAlloc b;
   b._resAlloc[QOR_RESOURCE_MEM]._limit = 2222;
   b._empty = true;
   pool->SetCurAllocOnHost(20, b);
   pool->SetCurAllocOnHost(10, a);
   const std::string text = QorTest::WriteText([&](FILE* f) { pool->Dump(f); });
   EXPECT_EQ(0u, text.find("QorGroup::_curAllocOnHost\t2\n10\tQorAlloc\n"));

   FILE* file = QorTest::FileWithText(text);
   auto loaded = Brakvel::MakeRef<QorGroup>(nullptr, "", QOR_INVALID_ID);
   loaded->Load(file);
   fclose(file);
   ASSERT_EQ(2u, loaded->_curAllocOnHost.size());
   EXPECT_TRUE(loaded->GetCurAllocOnHost(10).value() == a);
   EXPECT_TRUE(loaded->GetCurAllocOnHost(20).value() == b);
   EXPECT_FALSE(loaded->GetCurAllocOnHost(30).has_value());
   EXPECT_EQ(7u, loaded->GetId());
   EXPECT_EQ(3u, loaded->_parentId);
   EXPECT_EQ(nullptr, loaded->_parent); // linked when the whole configuration is read
   parent->AddChild(loaded);
   EXPECT_EQ(text, QorTest::WriteText([&](FILE* f) { loaded->Dump(f); }));
}

TEST(QorGroupTest, DamagedRecordRaises)
{
   FILE* file = QorTest::FileWithText("QorGroup::_curAllocOnHost\t2\n10\tQorAllocX\n");
   QorGroup loaded(nullptr, "", QOR_INVALID_ID);
   EXPECT_THROW(loaded.Load(file), QorException);
   fclose(file);
}

} // namespace
