// Allocation trees: the VM location tracker, the division of pool shares,
// reservations and limits over one host's local tree, the scaling of
// reservations to the host's capacity, and the resource-settings actions.

#include "clusterBuilder.h"
#include "dumpTestSupport.h"
#include "logCapture.h"

#include "wyx/algo/qorAction.h"
#include "wyx/algo/qorAllocTree.h"
#include "wyx/algo/qorRecommendation.h"

#include <gtest/gtest.h>

using QorTest::MakeConfig;
using QorTest::MakeHost;
using QorTest::MakePool;
using QorTest::MakeVm;

namespace {

// A server with a stub module whose cached entitlements the test sets.
struct Server {
   // The module is constructed with a pointer to the server object, so spi has to exist first. The
   // module and the configuration are then attached to it, before a test calls RefreshAllocTree.
   explicit Server(const Brakvel::Ref<QorDomainConfig>& config)
   {
      spi = Brakvel::MakeRef<QorSpi>();
      module = Brakvel::MakeRef<QorTest::StubModule>(spi.GetPtr());
      spi->_qorModule = module;
      spi->_domainConfig = config;
   }
   // Builds the allocation tree of one host from the present state of the configuration. It
   // refreshes first, because the tree needs the VM location maps, and so a test may change a VM
   // and simply call Tree again to see the effect.
   HostAllocTree Tree(QorId hostId)
   {
      spi->RefreshAllocTree();
      return HostAllocTree(module.GetPtr(), spi->_domainConfig->_resourceRoot, spi->_domainConfig->FindHostWithId(hostId));
   }
   Brakvel::Ref<QorSpi> spi;
   Brakvel::Ref<QorTest::StubModule> module;
};

void SetCpuShares(QorNode* node, int shares)
{
   // The custom level is required, as the number would be ignored under any other level. Memory
   // shares are left alone, so the tests that use this helper look at cpu shares.
   node->_qorAlloc._resAlloc[QOR_RESOURCE_CPU]._sharesLevel = Kox::SharesInfo::custom;
   node->_qorAlloc._resAlloc[QOR_RESOURCE_CPU]._shares = shares;
}

TEST(QorAllocTreeTest, TrackerRecordsMigratingVmOnBothHosts)
{
   auto root = MakePool(5, "root", nullptr, 0, 0, false);
   // The last two arguments are the host the VM runs on and its destination host. This VM has
   // both, the next one only a destination, and "lost" runs on host 77, which is not in the
   // configuration.
   auto mig = MakeVm(10, "mig", root.GetPtr(), QOR_VM_HOT_MIGRATING, 100, 100, 1, 2);
   auto pon = MakeVm(11, "pon", root.GetPtr(), QOR_VM_POWERING_ON, 100, 100, QOR_INVALID_ID, 2);
   auto off = MakeVm(12, "off", root.GetPtr(), QOR_VM_POWERED_OFF, 100, 100);
   auto lost = MakeVm(13, "lost", root.GetPtr(), QOR_VM_POWERED_ON, 100, 100, 77);
   auto config = MakeConfig({MakeHost(1, "a", 10000, 10000), MakeHost(2, "b", 10000, 10000)}, {root},
                            {mig, pon, off, lost});
   Server server(config);
   // The cached entitlement replaces the configured 100 and 100 of this VM. Its cpu value is
   // changed and its memory reservation unset, so the sums below reveal which of the two sources
   // was used.
   QorAlloc cached = mig->_qorAlloc;
   cached._resAlloc[QOR_RESOURCE_CPU]._reservation = 700;
   cached._resAlloc[QOR_RESOURCE_MEM]._reservation.reset();
   server.module->entitlements[10] = cached;
   server.spi->RefreshAllocTree();

   const auto& tracker = *server.spi->_vmTracker;
   ASSERT_TRUE(tracker.GetHostMap(1));
   // A location map exists for hosts of the configuration only. A VM that claims an unknown host
   // does not create one.
   EXPECT_FALSE(tracker.GetHostMap(77));
   // Filled by IsVmOnHost, so it has a meaning only after a call that returned true.
   QorHostMap::State state;
   ASSERT_TRUE(tracker.GetHostMap(1)->IsVmOnHost(10, state));
   EXPECT_EQ(QorHostMap::runningOn, state);
   ASSERT_TRUE(tracker.GetHostMap(2)->IsVmOnHost(10, state));
   EXPECT_EQ(QorHostMap::migratingTo, state);
   ASSERT_TRUE(tracker.GetHostMap(2)->IsVmOnHost(11, state));
   // A VM that is powering on counts as running on its destination, while a migrating one is
   // marked migratingTo there.
   EXPECT_EQ(QorHostMap::runningOn, state);
   EXPECT_FALSE(tracker.GetHostMap(1)->IsVmOnHost(12, state));
   // Host 1 holds the migrating VM alone: 700 cpu, and 0 memory because an unset reservation adds
   // nothing. Host 2 adds the 100 and 100 of the VM powering on: 700 + 100 = 800 cpu and 0 + 100 =
   // 100 memory. The entitlement of a migrating VM is thus charged in full to both hosts.
   EXPECT_EQ(700, tracker.GetHostMap(1)->_hostCurrentAllocation[QOR_RESOURCE_CPU]);
   EXPECT_EQ(0, tracker.GetHostMap(1)->_hostCurrentAllocation[QOR_RESOURCE_MEM]);
   EXPECT_EQ(800, tracker.GetHostMap(2)->_hostCurrentAllocation[QOR_RESOURCE_CPU]);
   EXPECT_EQ(100, tracker.GetHostMap(2)->_hostCurrentAllocation[QOR_RESOURCE_MEM]);

   ASSERT_TRUE(server.spi->_allocTree);
   EXPECT_EQ(root, server.spi->_allocTree->_rootRp);
   // The allocation tree covers all four VMs of the configuration, including the powered-off one
   // and the one on the unknown host, unlike the per-host maps.
   EXPECT_EQ(4u, server.spi->_allocTree->_vms.size());
   EXPECT_EQ(2u, server.spi->_allocTree->_hosts.size());
}

// The pool's own shares are divided by the shares of its children on the
// host; without any child shares, by the number of children on the host.
TEST(QorAllocTreeTest, PoolSharesFollowTheLocalChildren)
{
   struct Case {
      const char* what;
      int shares[4];
      int expectedCpuShares;
   };
   // Only the first child is on the host, but the powered-off children still count in the divisor.
   // That gives 4000 x 3000 / (3000 + 1000) = 3000 by shares, and 4000 x 1 / 4 = 1000 by number
   // when the sum of shares is 0 and cannot be divided by.
   const Case cases[] = {
      {"three quarters of the shares run here", {3000, 1000, 0, 0}, 3000},
      {"all children without shares: a quarter", {0, 0, 0, 0}, 1000},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      auto root = MakePool(5, "root", nullptr, 0, 0, true);
      auto pool = MakePool(6, "P", root.GetPtr(), 0, 0, true); // cpu shares: normal x 4 = 4000
      std::vector<Brakvel::Ref<QorVm>> vms;
      for (int i = 0; i < 4; i++) {
         vms.push_back(MakeVm(10 + i, "vm", pool.GetPtr(), i == 0 ? QOR_VM_POWERED_ON : QOR_VM_POWERED_OFF, 0, 0,
                              i == 0 ? 1 : QOR_INVALID_ID));
         SetCpuShares(vms.back().GetPtr(), c.shares[i]);
      }
      auto config = MakeConfig({MakeHost(1, "h", 10000, 10000)}, {root, pool}, vms);
      Server server(config);
      HostAllocTree tree = server.Tree(1);
      const auto* info = tree.GetNodeInfo(6);
      // GetNodeInfo returns null for a node that is not in the tree of this host, so the pointer
      // is checked before use.
      ASSERT_NE(nullptr, info);
      EXPECT_EQ(c.expectedCpuShares, info->alloc._resAlloc[QOR_RESOURCE_CPU]._shares);
      // The pool was configured with the normal level. Its share on this host is a computed
      // number, which takes effect only under the custom level.
      EXPECT_EQ(Kox::SharesInfo::custom, info->alloc._resAlloc[QOR_RESOURCE_CPU]._sharesLevel);
      EXPECT_FALSE(tree.IsGroupEmpty(6));
      EXPECT_EQ(nullptr, tree.GetNodeInfo(11)); // powered off: not on the host
   }
}

// A VM that the pool holds but the configuration leaves out (a server may
// keep its powered-off VMs out of it) has no part in dividing the pool's
// shares: the two children of the configuration divide them, one of them on
// the host.
TEST(QorAllocTreeTest, PoolVmsLeftOutOfTheConfigurationDoNotDivideTheShares)
{
   struct Case {
      const char* what;
      int shares;       // of each child
      int leftOutShares;
      int expectedCpuShares;
   };
   // The expected 2000 is 4000 x 1000 / 2000 in the first case and 4000 x 1 / 2 in the second.
   // Counting the VM left out would give 4000 x 1000 / 8000 = 500 and 4000 / 3 = 1333, so either
   // mistake shows.
   const Case cases[] = {
      {"by the children's shares", 1000, 6000, 2000},
      {"all children without shares: by their number", 0, 0, 2000},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      auto root = MakePool(5, "root", nullptr, 0, 0, true);
      auto pool = MakePool(6, "P", root.GetPtr(), 0, 0, true); // cpu shares: normal x 4 = 4000
      auto here = MakeVm(10, "here", pool.GetPtr(), QOR_VM_POWERED_ON, 0, 0, 1);
      auto off = MakeVm(11, "off", pool.GetPtr(), QOR_VM_POWERED_OFF, 0, 0);
      // It has the pool as its parent but is not passed to MakeConfig below. The division must
      // therefore go by the VMs of the configuration and not by the children the pool lists.
      auto leftOut = MakeVm(12, "left out", pool.GetPtr(), QOR_VM_POWERED_OFF, 0, 0);
      SetCpuShares(here.GetPtr(), c.shares);
      SetCpuShares(off.GetPtr(), c.shares);
      SetCpuShares(leftOut.GetPtr(), c.leftOutShares);
      auto config = MakeConfig({MakeHost(1, "h", 10000, 10000)}, {root, pool}, {here, off});
      Server server(config);
      HostAllocTree tree = server.Tree(1);
      const auto* info = tree.GetNodeInfo(6);
      ASSERT_NE(nullptr, info);
      EXPECT_EQ(c.expectedCpuShares, info->alloc._resAlloc[QOR_RESOURCE_CPU]._shares);
      EXPECT_EQ(nullptr, tree.GetNodeInfo(12));
   }
}

TEST(QorAllocTreeTest, LocalLimitsAndReservationsAreSummed)
{
   auto root = MakePool(5, "root", nullptr, 0, 0, true);
   auto limited = MakePool(6, "limited", root.GetPtr(), 0, 0, true);
   auto open = MakePool(7, "open", root.GetPtr(), 0, 0, true);
   auto empty = MakePool(8, "empty", root.GetPtr(), 0, 0, false);
   auto a = MakeVm(10, "a", limited.GetPtr(), QOR_VM_POWERED_ON, 100, 0, 1);
   // Not running yet, but its destination is host 1, so its reservation and limit count there.
   auto b = MakeVm(11, "b", limited.GetPtr(), QOR_VM_POWERING_ON, 50, 0, QOR_INVALID_ID, 1);
   auto c = MakeVm(12, "c", open.GetPtr(), QOR_VM_POWERED_ON, 0, 0, 1);
   auto d = MakeVm(13, "d", open.GetPtr(), QOR_VM_POWERED_ON, 0, 0, 1);
   auto elsewhere = MakeVm(14, "e", empty.GetPtr(), QOR_VM_POWERED_ON, 0, 0, 2);
   a->_qorAlloc._resAlloc[QOR_RESOURCE_CPU]._limit = 300;
   b->_qorAlloc._resAlloc[QOR_RESOURCE_CPU]._limit = 200;
   c->_qorAlloc._resAlloc[QOR_RESOURCE_CPU]._limit = 300;
   auto config = MakeConfig({MakeHost(1, "h", 10000, 10000), MakeHost(2, "h2", 10000, 10000)},
                            {root, limited, open, empty}, {a, b, c, d, elsewhere});
   Server server(config);
   HostAllocTree tree = server.Tree(1);

   const auto& lim = tree.GetNodeInfo(6)->alloc._resAlloc[QOR_RESOURCE_CPU];
   // The limit of the pool on this host is the sum of its VMs' limits, 300 + 200 = 500, and the
   // reservation is 100 + 50 = 150. One VM without a limit makes the whole sum unlimited, as pool
   // 7 shows.
   EXPECT_EQ(500, *lim._limit);
   EXPECT_EQ(150, *lim._reservation);
   EXPECT_TRUE(*lim._expandableReservation);
   EXPECT_EQ(150u, tree.GetNodeInfo(6)->vmMin[QOR_RESOURCE_CPU]);
   EXPECT_EQ(QOR_UNLIMITED, *tree.GetNodeInfo(7)->alloc._resAlloc[QOR_RESOURCE_CPU]._limit); // d has none
   // The only VM of this pool runs on host 2. The pool still has a node in the tree of host 1,
   // which is why its info can be read on the next line.
   EXPECT_TRUE(tree.IsGroupEmpty(8));
   EXPECT_FALSE(*tree.GetNodeInfo(8)->alloc._resAlloc[QOR_RESOURCE_CPU]._expandableReservation);
   // The minimum of the VMs adds up through the pools to the root: 150 from pool 6 and 0 from the
   // other two.
   EXPECT_EQ(150u, tree.GetNodeInfo(5)->vmMin[QOR_RESOURCE_CPU]);
   // 150 is far below the 10000 of the host, so the reservations are used as they are.
   EXPECT_FALSE(tree.IsScaled(QOR_RESOURCE_CPU));
}

// Root reservation 6000 on a host of 4000 with 2000 held by the VMs: a pool of
// 3000 with 1000 of VMs is scaled to 1000 + (2000 / 4000) x 2000 = 2000.
TEST(QorAllocTreeTest, ReservationsAreScaledToTheHost)
{
   auto root = MakePool(5, "root", nullptr, 0, 0, true);
   auto pool = MakePool(6, "P", root.GetPtr(), 0, 0, false);
   auto a = MakeVm(10, "a", pool.GetPtr(), QOR_VM_POWERED_ON, 1000, 0, 1);
   auto b = MakeVm(11, "b", root.GetPtr(), QOR_VM_POWERED_ON, 1000, 0, 1);
   auto config = MakeConfig({MakeHost(1, "h", 4000, 10000)}, {root, pool}, {a, b});
   Server server(config);
   // The configured reservation of each VM is 1000, and the cached entitlement is 3000. The first
   // feeds the amount held by the VMs and the second the reservations that are summed up to the
   // root, so the two must differ for the scaling to show.
   for (QorId id : {10, 11}) {
      QorAlloc cached = a->_qorAlloc;
      cached._resAlloc[QOR_RESOURCE_CPU]._reservation = 3000;
      server.module->entitlements[id] = cached;
   }
   HostAllocTree tree = server.Tree(1);
   EXPECT_TRUE(tree.IsScaled(QOR_RESOURCE_CPU));
   EXPECT_FALSE(tree.IsScaled(QOR_RESOURCE_MEM));
   EXPECT_FALSE(tree.IsScaled(QOR_RESOURCE_DISKSPACE)); // only CPU and memory are ever scaled
   EXPECT_EQ(2000, *tree.GetNodeInfo(6)->alloc._resAlloc[QOR_RESOURCE_CPU]._reservation);
   // The pool was created with false. After scaling, its 2000 is less than the 3000 its VM keeps,
   // and the flag is expected to be true.
   EXPECT_TRUE(*tree.GetNodeInfo(6)->alloc._resAlloc[QOR_RESOURCE_CPU]._expandableReservation);
   // The same formula at the root: 2000 + (2000 / 4000) x 4000 = 4000, exactly the capacity of the
   // host.
   EXPECT_EQ(4000, *tree.GetNodeInfo(5)->alloc._resAlloc[QOR_RESOURCE_CPU]._reservation);
   EXPECT_EQ(3000, *tree.GetNodeInfo(10)->alloc._resAlloc[QOR_RESOURCE_CPU]._reservation); // VMs unchanged
}

// A VM migrating to the host it runs on counts twice: the extra allocation
// has no shares and, with fast suspend-resume, reserves its overhead.
TEST(QorAllocTreeTest, SelfMigrationAddsAnExtraAllocation)
{
   auto root = MakePool(5, "root", nullptr, 0, 0, true);
   auto vm = MakeVm(10, "self", root.GetPtr(), QOR_VM_HOT_MIGRATING, 400, 1000, 1, 1);
   SetCpuShares(vm.GetPtr(), 2000);
   auto host = MakeHost(1, "h", 10000, 10000);
   // Turns on the fast suspend-resume case, in which the second allocation reserves memory
   // overhead.
   host->_supportsHyf = true;
   auto config = MakeConfig({host}, {root}, {vm});
   Server server(config);
   QorVmFairness fairness;
   fairness._overheadLimit[QOR_RESOURCE_MEM] = 64;
   // Keyed by the VM id. The 64 set here is the overhead that appears in the memory reservation of
   // the root.
   server.module->_cachedVmFairness[10] = fairness;
   HostAllocTree tree = server.Tree(1);
   const auto& rootAlloc = tree.GetNodeInfo(5)->alloc;
   // The extra allocation adds no cpu reservation, so cpu stays at 400, while memory becomes 1000
   // + 64 = 1064. The minimum of the VMs does count the VM twice: 400 + 400 = 800.
   EXPECT_EQ(400, *rootAlloc._resAlloc[QOR_RESOURCE_CPU]._reservation);
   EXPECT_EQ(1064, *rootAlloc._resAlloc[QOR_RESOURCE_MEM]._reservation);
   EXPECT_EQ(800u, tree.GetNodeInfo(5)->vmMin[QOR_RESOURCE_CPU]);
}

TEST(QorAllocTreeTest, ActionsOnlyForAllocationsThatDiffer)
{
   auto root = MakePool(5, "root", nullptr, 0, 0, true);
   auto pool = MakePool(6, "P", root.GetPtr(), 1000, 0, false);
   auto vm = MakeVm(10, "vm", pool.GetPtr(), QOR_VM_POWERED_ON, 300, 0, 1);
   auto mig = MakeVm(11, "mig", pool.GetPtr(), QOR_VM_HOT_MIGRATING, 0, 0, 1, 2);
   auto config = MakeConfig({MakeHost(1, "h", 10000, 10000), MakeHost(2, "h2", 10000, 10000)}, {root, pool},
                            {vm, mig});
   Server server(config);

   // Builds the allocation the tree computes for this VM: its configured one with unset expandable
   // flags, a memory overhead limit of 0 and the pool as parent. Making it the current allocation
   // leaves nothing to change, so no action may be produced for the VM.
   QorAlloc expected = vm->_qorAlloc;
   for (int r = 0; r < QOR_RESOURCE_HOST_NUM; r++) {
      expected._resAlloc[r]._expandableReservation.reset();
   }
   expected._resAlloc[QOR_RESOURCE_MEM]._overheadLimit = 0;
   expected._curParentId = 6;
   vm->_curAlloc = expected;

   QorActionList actions;
   server.Tree(1).GetAllAllocChanges(actions);
   ASSERT_EQ(1u, actions.size()); // the pool; the VM is in line, the migrating VM skipped
   auto action = Brakvel::Narrow<QorActionChangeResourceSettings>(actions.front());
   // The list holds actions of a general type. The narrowed reference is checked before its fields
   // are read.
   ASSERT_TRUE(action);
   EXPECT_EQ(6u, action->_target);
   EXPECT_EQ(1u, action->_host);
   EXPECT_EQ(5u, action->_parentId);
   EXPECT_FALSE(action->_isVm);
   EXPECT_EQ("P", action->_targetName);
   EXPECT_EQ(QOR_RESOURCE_CHANGE_ABSOLUTE, action->_resSettingsType);

   // One differing value, 1 instead of 300, is enough for an action. The list is cleared first, so
   // the count covers this call alone.
   vm->_curAlloc._resAlloc[QOR_RESOURCE_CPU]._reservation = 1;
   actions.clear();
   server.Tree(1).GetAllAllocChanges(actions);
   ASSERT_EQ(2u, actions.size());
   // The action of the VM is expected after that of its pool, hence the last element.
   auto vmAction = Brakvel::Narrow<QorActionChangeResourceSettings>(actions.back());
   EXPECT_TRUE(vmAction->_isVm);
   // The fallback -7 keeps an unset limit from passing as the expected 0.
   EXPECT_EQ(0, vmAction->_resSettings->memoryAllocation.overheadLimit.value_or(-7));

   // A powering-on VM is given no memory overhead limit.
   vm->_vmState = QOR_VM_POWERING_ON;
   vm->_runningOn = QOR_INVALID_ID;
   vm->_destHostId = 1;
   actions.clear();
   server.Tree(1).GetAllAllocChanges(actions);
   ASSERT_EQ(2u, actions.size());
   vmAction = Brakvel::Narrow<QorActionChangeResourceSettings>(actions.back());
   EXPECT_EQ(10u, vmAction->_target);
   // The current allocation still has a limit of 0, but the new settings leave it unset and do not
   // carry it over.
   EXPECT_FALSE(vmAction->_resSettings->memoryAllocation.overheadLimit.has_value());
}

TEST(QorAllocTreeTest, HostWithoutLocationMapIsEmpty)
{
   // Has to exist before the tree is built, as the message is logged during construction.
   QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
   auto root = MakePool(5, "root", nullptr, 0, 0, true);
   auto vm = MakeVm(10, "vm", root.GetPtr(), QOR_VM_POWERED_ON, 300, 0, 1);
   auto host = MakeHost(1, "h", 10000, 10000);
   auto config = MakeConfig({host}, {root}, {vm});
   Server server(config); // the tracker is never built
   // Calls the constructor directly, because Server::Tree would refresh and build the location
   // maps. Without a map the constructor logs the problem and still gives a usable tree: the pool
   // counts as empty and the VM has no node, although it is running on this host.
   HostAllocTree tree(server.module.GetPtr(), root, host);
   EXPECT_TRUE(tree.IsGroupEmpty(5));
   EXPECT_EQ(nullptr, tree.GetNodeInfo(10));
   EXPECT_TRUE(log.Contains("HostAllocTree: no VM location map for host h"));
}

} // namespace
