// Kept sums of a pool tree (QorPoolSumsScope): after any sequence of added,
// removed, moved and re-allocated nodes, every pool's used, children's used
// and available minimums equal those computed from scratch; the work of
// building a deep chain or a wide pool node by node grows with the number of
// nodes only.

#include "clusterBuilder.h"

#include "wyx/algo/qorGroup.h"
#include "wyx/algo/qorVm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

using QorTest::MakePool;
using QorTest::MakeVm;

namespace qorPoolSumsTest {

int64_t UsedFromScratch(const QorNode& node, QorResource rsc);

// The sum of the children's used minimums, without any kept sums.
int64_t ChildrenUsedFromScratch(const QorGroup& pool, QorResource rsc)
{
   int64_t sum = 0;
   for (const auto& child : pool._children) {
      sum += UsedFromScratch(*child, rsc);
   }
   return sum;
}

int64_t UsedFromScratch(const QorNode& node, QorResource rsc)
{
   if (!node.IsGroup()) {
      return node.GetUsedMin(rsc);
   }
   const QorResourceAllocInfo& info = node._qorAlloc._resAlloc[rsc];
   const int reservation = info.GetReservationOr0();
   if (info.IsExpandable()) {
      return std::max(reservation, QorSaturate<int>(ChildrenUsedFromScratch(static_cast<const QorGroup&>(node), rsc)));
   }
   return reservation;
}

// The available minimum one level at a time, from scratch.
int64_t AvailableFromScratch(const QorGroup& pool, QorResource rsc, bool alwaysExpandable)
{
   const QorResourceAllocInfo& info = pool._qorAlloc._resAlloc[rsc];
   const int64_t childrenUsed = QorSaturate<int>(ChildrenUsedFromScratch(pool, rsc));
   const int64_t limit = info.GetLimitOrUnlimited();
   const int64_t own = std::min<int64_t>(info.GetReservationOr0(), limit) - childrenUsed;
   if (pool._parent == nullptr || (!info.IsExpandable() && !alwaysExpandable)) {
      return QorSaturate<int>(own);
   }
   const int64_t parent = AvailableFromScratch(*pool._parent, rsc, alwaysExpandable);
   const int64_t available = own < 0 ? parent : parent + own;
   return QorSaturate<int>(std::min(available, limit - childrenUsed));
}

// The pools of the tree below `root`, root first.
std::vector<QorGroup*> PoolsOf(QorGroup* root)
{
   std::vector<QorGroup*> pools{root};
   for (size_t i = 0; i < pools.size(); i++) {
      for (const auto& child : pools[i]->_children) {
         if (child->IsGroup()) {
            pools.push_back(static_cast<QorGroup*>(child.GetPtr()));
         }
      }
   }
   return pools;
}

// Every node of the tree below `root` but the root.
std::vector<Brakvel::Ref<QorNode>> NodesOf(QorGroup* root)
{
   std::vector<Brakvel::Ref<QorNode>> nodes;
   for (QorGroup* pool : PoolsOf(root)) {
      nodes.insert(nodes.end(), pool->_children.begin(), pool->_children.end());
   }
   return nodes;
}

// Compares every pool's answers with the ones from scratch, asking the pools
// in the order given.
void ExpectSumsFromScratch(const std::vector<QorGroup*>& pools, const std::string& where)
{
   for (QorGroup* pool : pools) {
      for (const QorResource rsc : {QOR_RESOURCE_CPU, QOR_RESOURCE_MEM}) {
         SCOPED_TRACE(where + " pool " + pool->GetName() + " rsc " + std::to_string(rsc));
         ASSERT_EQ(QorSaturate<int>(ChildrenUsedFromScratch(*pool, rsc)), pool->GetChildrenUsedMin(rsc));
         ASSERT_EQ(UsedFromScratch(*pool, rsc), pool->GetUsedMin(rsc));
         ASSERT_EQ(AvailableFromScratch(*pool, rsc, false), pool->GetAvailableMin(rsc, false));
         ASSERT_EQ(AvailableFromScratch(*pool, rsc, true), pool->GetAvailableMin(rsc, true));
      }
   }
}

// A seeded random allocation: reservations (sometimes unset, sometimes near
// the int limit), limits (often unset), expandable flags (unset, false,
// true) per resource.
class SumsRandom {
public:
   explicit SumsRandom(uint32_t seed) : _state(seed) {}

   uint32_t Next(uint32_t n)
   {
      _state = _state * 1103515245u + 12345u;
      return (_state >> 8) % n;
   }

   QorAlloc Alloc()
   {
      QorAlloc alloc;
      for (int r = 0; r < QOR_RESOURCE_HOST_NUM; r++) {
         QorResourceAllocInfo& info = alloc._resAlloc[r];
         const uint32_t kind = Next(10);
         if (kind == 0) {
            info._reservation.reset();
         } else {
            info._reservation = kind == 1 ? 2147483000 : static_cast<int>(Next(3000));
         }
         if (Next(4) == 0) {
            info._limit = static_cast<int>(Next(5000));
         }
         const uint32_t expandable = Next(3);
         if (expandable == 0) {
            info._expandableReservation.reset();
         } else {
            info._expandableReservation = expandable == 1;
         }
      }
      return alloc;
   }

private:
   uint32_t _state;
};

// Random edits of a tree under a scope, as the simulator's input makes them
// (new pools and VMs after an admission question to their parent, new
// allocations of existing nodes) and beyond (removals, moves of whole
// subtrees, duplicate ids): after each, every pool answers as from scratch,
// also when its answers were asked (and kept) before the edit. A nested
// scope changes nothing; after the scope, the tree answers the same.
TEST(QorPoolSumsTest, RandomEditsKeepTheSumsOfEveryPool)
{
   for (uint32_t seed = 1; seed <= 12; seed++) {
      SumsRandom rnd(seed);
      Brakvel::Ref<QorGroup> root = MakePool(1, "root", nullptr, 50000, 50000, false);
      std::vector<Brakvel::Ref<QorNode>> detached;
      QorId nextId = 2;
      // A tree to start from, built before the scope.
      for (int i = 0; i < 12; i++) {
         std::vector<QorGroup*> pools = PoolsOf(root.GetPtr());
         QorGroup* parent = pools[rnd.Next(static_cast<uint32_t>(pools.size()))];
         auto pool = MakePool(nextId, "p" + std::to_string(nextId), parent, 0, 0, false);
         nextId++;
         pool->_qorAlloc = rnd.Alloc();
      }
      QorPoolSumsScope scope(root.GetPtr());
      for (int step = 0; step < 150; step++) {
         const std::string where = "seed " + std::to_string(seed) + " step " + std::to_string(step);
         std::vector<QorGroup*> pools = PoolsOf(root.GetPtr());
         std::vector<Brakvel::Ref<QorNode>> nodes = NodesOf(root.GetPtr());
         QorGroup* pool = pools[rnd.Next(static_cast<uint32_t>(pools.size()))];
         const uint32_t edit = rnd.Next(8);
         if (edit <= 2) {
            // A new pool or VM, admitted as the simulator asks it.
            pool->GetAvailableMin(QOR_RESOURCE_CPU, false);
            pool->GetAvailableMin(QOR_RESOURCE_MEM, false);
            const QorId id = nextId++;
            if (edit == 0) {
               auto vm = MakeVm(id, "v" + std::to_string(id), nullptr,
                                rnd.Next(2) == 0 ? QOR_VM_POWERED_ON : QOR_VM_POWERED_OFF, 0, 0);
               vm->_qorAlloc = rnd.Alloc();
               pool->AddChild(vm);
            } else {
               auto child = MakePool(id, "p" + std::to_string(id), nullptr, 0, 0, false);
               child->_qorAlloc = rnd.Alloc();
               pool->AddChild(child);
            }
         } else if (edit <= 4 && !nodes.empty()) {
            QorPoolSumsScope::SetAlloc(*nodes[rnd.Next(static_cast<uint32_t>(nodes.size()))], rnd.Alloc());
         } else if (edit == 5 && !nodes.empty()) {
            // A removal; the removed subtree may come back later.
            const Brakvel::Ref<QorNode> node = nodes[rnd.Next(static_cast<uint32_t>(nodes.size()))];
            ASSERT_TRUE(node->_parent->RemoveChild(node));
            detached.push_back(node);
         } else if (edit == 6 && !detached.empty()) {
            // A subtree put back, under a pool outside it.
            const size_t which = rnd.Next(static_cast<uint32_t>(detached.size()));
            pool->AddChild(detached[which]);
            detached.erase(detached.begin() + static_cast<std::ptrdiff_t>(which));
         } else if (edit == 7 && !nodes.empty()) {
            // A node of an id already there is not inserted; then the root
            // takes another allocation.
            const Brakvel::Ref<QorNode> node = nodes[rnd.Next(static_cast<uint32_t>(nodes.size()))];
            auto twin = MakeVm(node->GetId(), "twin", nullptr, QOR_VM_POWERED_ON, 999, 999);
            node->_parent->AddChild(twin);
            QorPoolSumsScope::SetAlloc(*root, rnd.Alloc());
         }
         // Ask the pools in a random order: kept answers must have been
         // forgotten where the edit changed them.
         std::vector<QorGroup*> order = PoolsOf(root.GetPtr());
         for (size_t i = order.size(); i > 1; i--) {
            std::swap(order[i - 1], order[rnd.Next(static_cast<uint32_t>(i))]);
         }
         if (rnd.Next(3) == 0) {
            QorPoolSumsScope nested(root.GetPtr());
            EXPECT_EQ(scope.Work(), nested.Work());
         }
         ExpectSumsFromScratch(order, where);
         if (testing::Test::HasFatalFailure()) {
            return;
         }
      }
      // Detached subtrees moved back while the scope still covers them.
      for (const auto& node : detached) {
         root->AddChild(node);
      }
      ExpectSumsFromScratch(PoolsOf(root.GetPtr()), "seed " + std::to_string(seed) + " end");
      for (QorGroup* pool : PoolsOf(root.GetPtr())) {
         pool->_children.clear();
      }
   }
}

// Once the scope is gone, the pools no longer keep sums: a change made
// directly shows at once.
TEST(QorPoolSumsTest, PoolsComputeFromScratchAfterTheScope)
{
   Brakvel::Ref<QorGroup> root = MakePool(1, "root", nullptr, 1000, 1000, false);
   Brakvel::Ref<QorGroup> pool = MakePool(2, "p", root.GetPtr(), 0, 0, true);
   Brakvel::Ref<QorVm> vm = MakeVm(3, "v", pool.GetPtr(), QOR_VM_POWERED_ON, 100, 100);
   {
      QorPoolSumsScope scope(root.GetPtr());
      EXPECT_EQ(900, pool->GetAvailableMin(QOR_RESOURCE_CPU, false));
   }
   vm->_qorAlloc._resAlloc[QOR_RESOURCE_CPU]._reservation = 300;
   EXPECT_EQ(300, pool->GetUsedMin(QOR_RESOURCE_CPU));
   EXPECT_EQ(700, pool->GetAvailableMin(QOR_RESOURCE_CPU, false));
   pool->_children.clear();
   root->_children.clear();
}

// Building a tree node by node, each new node's parent asked for its
// available minimums first (as admission does): the pools whose sums or
// available minimums are computed stay within a few per node, for a chain
// of expandable pools (each reservation covering the one below, so that the
// answers come from the root) as for one pool of many VMs or many pools.
TEST(QorPoolSumsTest, WorkPerAddedNodeStaysTheSameAtAnyDepthOrWidth)
{
   struct Case {
      const char* shape;
      int nodes;
   };
   const Case cases[] = {{"chain", 2000}, {"chain", 8000}, {"vms", 5000}, {"vms", 20000}, {"pools", 20000}};
   for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.shape) + " " + std::to_string(c.nodes));
      Brakvel::Ref<QorGroup> root = MakePool(1, "root", nullptr, 100000000, 100000000, false);
      Brakvel::Ref<QorGroup> top = MakePool(2, "top", root.GetPtr(), 0, 0, true);
      std::vector<Brakvel::Ref<QorGroup>> chain{top};
      QorPoolSumsScope scope(root.GetPtr());
      const int64_t before = scope.Work();
      for (int i = 0; i < c.nodes; i++) {
         QorGroup* parent = chain.back().GetPtr();
         ASSERT_GT(parent->GetAvailableMin(QOR_RESOURCE_CPU, false), 0);
         ASSERT_GT(parent->GetAvailableMin(QOR_RESOURCE_MEM, false), 0);
         const QorId id = 3 + static_cast<QorId>(i);
         if (c.shape == std::string("vms")) {
            MakeVm(id, "v", parent, QOR_VM_POWERED_ON, 10, 10);
         } else {
            auto pool = MakePool(id, "p", parent, 10, 10, true);
            if (c.shape == std::string("chain")) {
               chain.push_back(pool);
            }
         }
      }
      EXPECT_LE(scope.Work() - before, 8 * static_cast<int64_t>(c.nodes));
      const int64_t expectedTop = c.shape == std::string("chain") ? 10 : 10 * static_cast<int64_t>(c.nodes);
      EXPECT_EQ(expectedTop, top->GetUsedMin(QOR_RESOURCE_CPU));
      for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
         (*it)->_children.clear();
      }
      root->_children.clear();
   }
}

} // namespace qorPoolSumsTest
