// Resource-setting proposals around a live migration, the rules of one
// pool's step on the migrating VM's path: the shares the VM carries into
// the pool (its part of the pool's shares), the expandable flags, whether
// the pool is left empty, and the change type at the source and at the
// destination.

#include "clusterBuilder.h"

#include "wyx/algo/engine/qorRebalanceModule.h"
#include "wyx/algo/qorAction.h"
#include "wyx/algo/qorAlloc.h"
#include "wyx/algo/qorGroup.h"
#include "wyx/algo/qorSpi.h"

#include <gtest/gtest.h>

#include <list>
#include <string>

namespace {

using QorTest::Cpu;
using QorTest::Mem;

// Pool 11 (custom shares: cpu 3000, memory 6000; memory reservation
// expandable) under the root, holding VMs 20 and 21 on host 1 with custom
// shares cpu 1000 and 3000, memory 500 and 1500. VM 20 migrates: its own
// allocation is what it carries up the path.
struct ResourceSettingRulesCluster {
   ResourceSettingRulesCluster()
   {
      QorTest::ClusterBuilder b;
      b.Host(1, 20000, 65536).Host(2, 20000, 65536);
      b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
      b.Pool(11, 10, Cpu().Shares(3000), Mem().Shares(6000).Expandable());
      b.Vm(20, 11, 1, Cpu().Shares(1000), Mem().Shares(500)).Demand(20, 1000, 1024);
      b.Vm(21, 11, 1, Cpu().Shares(3000), Mem().Shares(1500)).Demand(21, 1000, 1024);
      cluster = b.Build();
      module = Brakvel::MakeRef<QorRebalanceModule>(cluster.spi.GetPtr());
      cluster.spi->_qorModule = module;
   }
   ~ResourceSettingRulesCluster() { cluster.spi->_qorModule = Brakvel::Ref<QorModule>(); }

   QorTest::Cluster cluster;
   Brakvel::Ref<QorRebalanceModule> module;
};

TEST(ResourceSettingPathStep, SharesFlagsAndEmptiness)
{
   struct Case {
      const char* name;
      void (*change)(QorTest::Cluster&);
      bool scaledCpu;
      bool isDst;
      int cpuShares, memShares;
      bool cpuExpandable;
      bool empty;
   };
   const Case cases[] = {
      // 3000 x 1000 / (1000 + 3000) = 750; 6000 x 500 / 2000 = 1500. The
      // pool's own flags: cpu not expandable, memory expandable.
      {"leaving the pool", [](QorTest::Cluster&) {}, false, false, 750, 1500, false, false},
      {"arriving in the pool", [](QorTest::Cluster&) {}, false, true, 750, 1500, false, false},
      // A host whose cpu tree was scaled makes the reservation expandable.
      {"scaled cpu", [](QorTest::Cluster&) {}, true, false, 750, 1500, true, false},
      // VM 21 with twice the shares: 3000 x 1000 / 7000 = 428.57 -> 428.
      {"larger sibling",
       [](QorTest::Cluster& c) {
          QorTest::Cpu().Shares(6000).ApplyTo(*c.Vm(21), QOR_RESOURCE_CPU);
       },
       false, false, 428, 1500, false, false},
      // vm-20 at level normal counts 1000 per vCPU among the pool's children
      // (2000 with its 2 vCPUs) but carries its shares at scale 1 (1000):
      // 3000 x 1000 / (2000 + 3000) = 600.
      {"child at a shares level",
       [](QorTest::Cluster& c) {
          QorTest::Cpu().Level(Kox::SharesInfo::normal).ApplyTo(*c.Vm(20), QOR_RESOURCE_CPU);
       },
       false, false, 600, 1500, false, false},
      // Siblings without shares: the pool's shares over its two children.
      {"children without shares",
       [](QorTest::Cluster& c) {
          for (QorId id : {20, 21}) {
             QorTest::Cpu().Shares(0).ApplyTo(*c.Vm(id), QOR_RESOURCE_CPU);
          }
       },
       false, false, 1500, 1500, false, false},
      // An only child without shares takes all the pool's shares, divided in
      // single precision: 16777217 (2^24 + 1) comes out as 16777216; memory
      // 6000 x 500 / 500.
      {"only child without shares",
       [](QorTest::Cluster& c) {
          c.Pool(11)->RemoveChild(21);
          QorTest::Cpu().Shares(16777217).ApplyTo(*c.Pool(11), QOR_RESOURCE_CPU);
          QorTest::Cpu().Shares(0).ApplyTo(*c.Vm(20), QOR_RESOURCE_CPU);
       },
       false, false, 16777216, 6000, false, false},
      // A pool without children keeps its own shares (cpu 3000, memory 6000)
      // and is left empty at the source.
      {"pool without children", [](QorTest::Cluster& c) { c.Pool(11)->_children.clear(); }, false, false, 3000,
       6000, false, true},
      // No VM of the pool runs any more: the source's pool is left empty...
      {"last running VM leaves",
       [](QorTest::Cluster& c) {
          for (QorId id : {20, 21}) {
             c.Vm(id)->SetVmState(QOR_VM_POWERED_OFF);
          }
       },
       false, false, 750, 1500, false, true},
      // ...while a destination's pool never is.
      {"arriving where nothing runs",
       [](QorTest::Cluster& c) {
          for (QorId id : {20, 21}) {
             c.Vm(id)->SetVmState(QOR_VM_POWERED_OFF);
          }
       },
       false, true, 750, 1500, false, false},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      ResourceSettingRulesCluster r;
      c.change(r.cluster);
      QorAlloc child = r.cluster.Vm(20)->_qorAlloc;
      const bool scaled[QOR_RESOURCE_HOST_NUM] = {c.scaledCpu, false};
      std::list<Brakvel::Ref<QorActionBase>> actions;
      QorGroup* pool = r.cluster.Pool(11).GetPtr();
      r.module->GetMigGroupAlloc(r.cluster.Host(2).GetPtr(), scaled, pool, c.isDst, child, actions);

      ASSERT_EQ(actions.size(), 1u);
      const auto& action = dynamic_cast<const QorActionChangeResourceSettings&>(*actions.front());
      EXPECT_EQ(action._target, 11u);
      EXPECT_EQ(action._parentId, 10u);
      EXPECT_EQ(action._host, 2u);
      EXPECT_FALSE(action._isVm);
      EXPECT_EQ(action._resSettingsType, c.isDst ? QOR_RESOURCE_CHANGE_ADD : QOR_RESOURCE_CHANGE_SUBTRACT);
      EXPECT_EQ(action._empty, c.empty);
      // The pool's model allocation is marked empty with the action.
      EXPECT_EQ(pool->_qorAlloc._empty, c.empty);
      // The child allocation carries on up the path with what the step gave it.
      EXPECT_EQ(child._resAlloc[QOR_RESOURCE_CPU]._shares, c.cpuShares);
      EXPECT_EQ(child._resAlloc[QOR_RESOURCE_MEM]._shares, c.memShares);
      EXPECT_EQ(child._resAlloc[QOR_RESOURCE_CPU]._sharesLevel, Kox::SharesInfo::custom);
      EXPECT_EQ(child._resAlloc[QOR_RESOURCE_CPU].IsExpandable(), c.cpuExpandable);
      EXPECT_TRUE(child._resAlloc[QOR_RESOURCE_MEM].IsExpandable());
   }
}

} // namespace
