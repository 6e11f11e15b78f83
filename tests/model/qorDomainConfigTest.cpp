// Cluster configuration: contents and lookups, disk-object ids, admission
// checks, the capacity check with its repairs (spare VMs, powering-on VMs),
// overhead fixing, clean-up and cached-snapshot consistency.

#include "clusterBuilder.h"
#include "dumpTestSupport.h"
#include "logCapture.h"

#include "wyx/algo/qorDatastore.h"
#include "wyx/algo/qorFaults.h"

#include <gtest/gtest.h>

#include <climits>
#include <thread>

using QorTest::MakeConfig;
using QorTest::MakeHost;
using QorTest::MakePool;
using QorTest::MakeVm;

namespace {

// Exercises a hand-built cluster configuration: the helpers link each VM and pool to its parent,
// MakeConfig gathers the objects, and the tests then call lookups, checks and repairs on the
// result. Ids come from one space shared by hosts, pools and VMs, so each test numbers its objects
// without overlap unless a clash is the point. Where a refusal or repair has several possible
// causes, a LogCapture created before the call pins down the reason, including the figures used in
// the decision.
TEST(QorDomainConfigTest, AddNewObjectRefusesDuplicatesAndAddNewVmReplaces)
{
   auto root = MakePool(1, "root", nullptr, 0, 0, false);
   auto host = MakeHost(2, "h", 1000, 1000);
   auto vm = MakeVm(3, "vm", root.GetPtr(), QOR_VM_POWERED_ON, 0, 0, 2);
   auto config = MakeConfig({host}, {root}, {vm});

   // Takes the id 3 that "vm" already holds, and names destination host 99, which no object in
   // this cluster has.
   auto other = MakeVm(3, "other", nullptr, QOR_VM_POWERING_ON, 0, 0, QOR_INVALID_ID, 99);
   EXPECT_FALSE(config->AddNewObject(other));
   EXPECT_EQ(vm, config->FindVmWithId(3));

   // Replacement has to reach both the id map and the _vms set. If the old VM stayed in the set,
   // the size below would be 2 and the two views would disagree.
   config->AddNewVm(other);
   EXPECT_EQ(other, config->FindVmWithId(3));
   ASSERT_EQ(1u, config->_vms.size());
   EXPECT_EQ(other, *config->_vms.begin());
   EXPECT_EQ(QOR_INVALID_ID, other->_destHostId); // host 99 is not in the configuration

   EXPECT_FALSE(config->FindHostWithId(3));   // a VM, not a host
   EXPECT_FALSE(config->FindQorObjectWithId(QOR_INVALID_ID));
   EXPECT_EQ("NotFoundObject", config->GetObjectNameWithId(77));
   EXPECT_EQ("h", config->GetObjectNameWithId(2));
}

TEST(QorDomainConfigTest, VmIdsByStateAndHostIdsWithStats)
{
   auto root = MakePool(1, "root", nullptr, 0, 0, false);
   auto h1 = MakeHost(2, "h1", 1000, 1000);
   auto h2 = MakeHost(3, "h2", 1000, 1000);
   auto a = MakeVm(4, "a", root.GetPtr(), QOR_VM_POWERED_ON, 0, 0, 2);
   auto b = MakeVm(5, "b", root.GetPtr(), QOR_VM_POWERED_OFF, 0, 0);
   auto config = MakeConfig({h1, h2}, {root}, {a, b});
   // Host 3 stays in the configuration but loses its statistics, so the answer of GetHostIds below
   // shows that it follows _hostsWithStats.
   config->_hostsWithStats.erase(h2);

   std::set<QorId> ids;
   config->GetVmIds(QOR_VM_POWERED_OFF, ids);
   EXPECT_EQ(std::set<QorId>({5}), ids);
   ids.clear();
   // The count of valid states is no state of its own; passed here it acts as a wildcard and
   // selects VMs in every state, both 4 and 5.
   config->GetVmIds(QOR_NUM_VALID_VM_STATES, ids);
   EXPECT_EQ(std::set<QorId>({4, 5}), ids);
   ids.clear();
   config->GetHostIds(ids);
   EXPECT_EQ(std::set<QorId>({2}), ids);
}

TEST(QorDomainConfigTest, DiskIdsAreStableAndUniqueAcrossThreads)
{
   auto config = MakeConfig({}, {}, {});
   const QorId id = config->GetQorIdForDisk(7, 2000);
   EXPECT_EQ(id, config->GetQorIdForDisk(7, 2000));
   // Bit 31 is set in an id drawn for a disk, which keeps it apart from small object ids such as
   // those used in these tests.
   EXPECT_NE(0u, id & 0x80000000ULL);
   EXPECT_NE(id, config->GetQorIdForDisk(7, 2001));

   std::vector<std::thread> threads;
   // Sized before the threads start, so the outer vector never reallocates and each thread appends
   // only to its own element; the sole contention is inside GetQorIdForDisk.
   std::vector<std::vector<QorId>> seen(8);
   for (int t = 0; t < 8; t++) {
      // The index t is captured by value because the loop changes it while earlier threads are
      // still running.
      threads.emplace_back([&, t] {
         for (int d = 0; d < 50; d++) {
            seen[t].push_back(config->GetQorIdForDisk(100, d));
         }
      });
   }
   for (auto& thread : threads) {
      thread.join();
   }
   for (int t = 1; t < 8; t++) {
      // All threads ask for the same 50 disks in the same order, so equal sequences mean that
      // whichever thread came first for a disk fixed its id for the others.
      EXPECT_EQ(seen[0], seen[t]);
   }
   // Two disks of VM 7 plus 50 of VM 100 make 52. The reverse map must have the same size: two
   // disks sharing an id would leave it smaller.
   EXPECT_EQ(52u, config->_vmDisk2QorIdMap.size());
   EXPECT_EQ(52u, config->_qor2VmDiskIdMap.size());
}

TEST(QorDomainConfigTest, FullyConnectedWhenEveryDatastoreSeesEveryHost)
{
   auto config = MakeConfig({MakeHost(1, "a", 1, 1), MakeHost(2, "b", 1, 1)}, {}, {});
   // Without datastores there is nothing a host could fail to reach, so the answer is true.
   EXPECT_TRUE(config->IsFullyConnected());
   auto ds = Brakvel::MakeRef<QorDatastore>(10, nullptr, "ds");
   ds->_connectedHosts = {1};
   config->AddNewObject(ds);
   EXPECT_FALSE(config->IsFullyConnected());
   // Changed after the datastore was added: the answer must come from the current host set, not
   // from a result kept at AddNewObject.
   ds->_connectedHosts.insert(2);
   EXPECT_TRUE(config->IsFullyConnected());
}

TEST(QorDomainConfigTest, CapacityOfHostsWithoutMemoryIsEmptyDomain)
{
   // CPU is present and only memory is zero, so one resource without capacity is enough for the
   // empty-domain status, which CheckAndFix passes on.
   auto config = MakeConfig({MakeHost(1, "a", 1000, 0)}, {MakePool(5, "root", nullptr, 0, 0, false)}, {});
   int capacity[QOR_RESOURCE_NUM];
   EXPECT_EQ(QOR_EMPTY_DOMAIN, config->CheckCapacity(capacity));
   QorFaults faults;
   EXPECT_EQ(QOR_EMPTY_DOMAIN, config->CheckAndFix(false, true, faults));
}

// Two hosts of 3000000000 MHz: the sum does not wrap and the root's settings
// are clamped to the 32-bit range.
TEST(QorDomainConfigTest, CapacitySumsAreWideAndRootSettingsClamped)
{
   auto root = MakePool(5, "root", nullptr, 0, 0, false);
   // The CPU sum is 6000000000, above INT_MAX and above the unsigned 32-bit range too; wrapped at
   // 32 bits it would read 1705032704 and look plausible.
   auto config = MakeConfig({MakeHost(1, "a", 3000000000u, 1000), MakeHost(2, "b", 3000000000u, 1000)}, {root}, {});
   int capacity[QOR_RESOURCE_NUM];
   EXPECT_EQ(QOR_OK, config->CheckCapacity(capacity));
   EXPECT_EQ(INT_MAX, capacity[QOR_RESOURCE_CPU]);
   EXPECT_EQ(2000, capacity[QOR_RESOURCE_MEM]);
   QorFaults faults;
   EXPECT_EQ(QOR_OK, config->CheckAndFix(false, true, faults));
   // The root pool was made with zero settings; CheckAndFix overwrites its reservation and limit
   // with the cluster capacity, here the clamped value.
   EXPECT_EQ(INT_MAX, *root->_qorAlloc._resAlloc[QOR_RESOURCE_CPU]._reservation);
   EXPECT_EQ(INT_MAX, *root->_qorAlloc._resAlloc[QOR_RESOURCE_CPU]._limit);
   EXPECT_EQ(2000, *root->_qorAlloc._resAlloc[QOR_RESOURCE_MEM]._limit);
   EXPECT_TRUE(root->_reqMin.empty());
}

// The cluster is short by one spare VM's reservation: the first spare VM with
// a positive reservation goes, the one without reservation stays.
TEST(QorDomainConfigTest, CheckCapacityRemovesSpareVms)
{
   QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
   auto root = MakePool(5, "root", nullptr, 0, 0, false);
   auto on = MakeVm(10, "on", root.GetPtr(), QOR_VM_POWERED_ON, 600, 0, 1);
   auto spare0 = MakeVm(11, "spare0", root.GetPtr(), QOR_VM_SPARE, 0, 0);
   auto spare1 = MakeVm(12, "spare1", root.GetPtr(), QOR_VM_SPARE, 300, 0);
   auto spare2 = MakeVm(13, "spare2", root.GetPtr(), QOR_VM_SPARE, 300, 0);
   // Reservations are 600 + 300 + 300 = 1200 against 1000. Dropping spare1 leaves 900, which fits,
   // so spare2 must survive; dropping spare0 would free nothing.
   auto config = MakeConfig({MakeHost(1, "h", 1000, 100000)}, {root}, {on, spare0, spare1, spare2});
   config->_spareVms = {spare0, spare1, spare2};

   QorFaults faults;
   EXPECT_EQ(QOR_OK, config->CheckAndFix(false, true, faults));
   EXPECT_TRUE(log.Contains("CheckCapacity: group min sum exceeds capacity, rsc cpu, reservations 1200, capacity 1000"));
   EXPECT_TRUE(log.Contains("CheckCapacity: removing spare VM spare1"));
   EXPECT_EQ(1u, log.Count("CheckCapacity: removing spare VM"));
   EXPECT_EQ((std::list<Brakvel::Ref<QorVm>>{spare0, spare2}), config->_spareVms);
   EXPECT_FALSE(config->FindVmWithId(12));
   EXPECT_EQ(0u, config->_vms.count(spare1));
   // A removed spare VM has to leave the spare list, the id map, _vms and its pool. Left in the
   // pool, its reservation would still count among the children.
   EXPECT_EQ(nullptr, spare1->_parent);
   EXPECT_EQ(3u, root->_children.size());
}

// Powering-on VMs that do not fit are powered off with faults; powered-on VMs
// beyond the capacity fail the check.
TEST(QorDomainConfigTest, CheckCapacityOutcomes)
{
   struct Case {
      const char* what;
      ZynQorVmState secondState;
      QorStatus expected;
      const char* line;
   };
   // Both cases reserve 600 + 700 on a host of 1000. The powering-on VM can be given up, as only
   // 1000 - 600 = 400 is left for its 700; two running VMs leave nothing to remove.
   const Case cases[] = {
      {"powering on VM removed", QOR_VM_POWERING_ON, QOR_OK,
       "RemovePoweringOnVms: removing second because its cpu min 700 exceeds available resources 400"},
      {"powered on VMs exceed capacity", QOR_VM_POWERED_ON, QOR_FAILURE_INVALID_STATE,
       "CheckCapacity: powered on VMs exceed capacity"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      // Created anew for each case, so a line logged by the previous case cannot satisfy this one.
      QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
      auto root = MakePool(5, "root", nullptr, 0, 0, false);
      auto first = MakeVm(10, "first", root.GetPtr(), QOR_VM_POWERED_ON, 600, 0, 1);
      auto second = MakeVm(11, "second", root.GetPtr(), c.secondState, 700, 0,
                           c.secondState == QOR_VM_POWERED_ON ? 1 : QOR_INVALID_ID);
      auto config = MakeConfig({MakeHost(1, "h", 1000, 100000)}, {root}, {first, second});
      QorFaults faults;
      EXPECT_EQ(c.expected, config->CheckAndFix(false, true, faults));
      EXPECT_TRUE(log.Contains(c.line));
   }
}

TEST(QorDomainConfigTest, AdmissionChecksLogTheirReasons)
{
   QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
   auto root = MakePool(1, "root", nullptr, 1000, 1000, false);
   auto pool = MakePool(2, "P", root.GetPtr(), 500, 500, false);
   // Not handed to MakeConfig, yet its 400 counts below: the admission check sums the children
   // linked to the pool.
   MakeVm(3, "a", pool.GetPtr(), QOR_VM_POWERED_ON, 400, 0, 9);
   auto config = MakeConfig({}, {root, pool}, {});

   auto big = MakeVm(4, "big", nullptr, QOR_VM_POWERED_ON, 200, 0, 9);
   EXPECT_FALSE(config->AllowNewNode(pool, big));
   EXPECT_TRUE(log.Contains("AllowNewNode: group min exceeded, group P rsc cpu, capacity 500 (noexp), children using "
                            "400, available 100, needed 200"));
   // Needs exactly the 100 still available (500 - 400), so the bound is inclusive.
   auto small = MakeVm(5, "small", nullptr, QOR_VM_POWERED_ON, 100, 0, 9);
   EXPECT_TRUE(config->AllowNewNode(pool, small));
   auto invalid = MakeVm(6, "invalid", nullptr, QOR_VM_POWERED_ON, 100, 0, 9);
   // A limit of 50 below the reservation of 100 makes the settings contradictory. The reservation
   // alone would fit, as "small" showed, so the refusal comes from validation.
   invalid->_qorAlloc._resAlloc[QOR_RESOURCE_CPU]._limit = 50;
   EXPECT_FALSE(config->AllowNewNode(pool, invalid));
   EXPECT_TRUE(log.Contains("AllowNewNode: invalid qor allocation for node invalid"));

   QorAlloc grow = pool->_qorAlloc;
   // Growing from 500 to 1200 needs 700 more from the parent, while root has 1000 - 500 = 500
   // left. Growth is therefore checked against the parent.
   grow._resAlloc[QOR_RESOURCE_CPU]._reservation = 1200;
   EXPECT_FALSE(config->AllowAllocChange(pool, grow));
   EXPECT_TRUE(log.Contains("group min exceeded in alloc change check, group root rsc cpu,capacity 1000, children "
                            "using 500, available 500, needed 700"));
   QorAlloc shrink = pool->_qorAlloc;
   // Shrinking is checked against the pool's own children: going from 500 to 300 gives up 200, but
   // only 500 - 400 = 100 is unused.
   shrink._resAlloc[QOR_RESOURCE_CPU]._reservation = 300;
   EXPECT_FALSE(config->AllowAllocChange(pool, shrink));
   EXPECT_TRUE(log.Contains("child min deceeded in alloc change check, group P rsc cpu,capacity 500, children using "
                            "400, available 100, needed 200"));
   // The root has no parent to draw from, so a change to it is refused whatever the figures.
   EXPECT_FALSE(config->AllowAllocChange(root, grow));
   EXPECT_TRUE(log.Contains("attempting to change alloc for node root with root?"));
}

TEST(QorDomainConfigTest, FixVmOverheadUsesRealPredictionsOnly)
{
   struct Case {
      const char* what;
      std::vector<std::pair<std::string, uint64_t>> predictions;
      QorId dest;
      int expected;
   };
   // Bytes are rounded up to whole MB: 3 MB plus one byte gives 4, and a single byte gives 1. The
   // destination's prediction wins even over a smaller one; otherwise the smallest real one is
   // taken. OMM_MAX_OVERHEAD_BYTES counts as no prediction. In the last case, rounding by adding
   // 1048575 first would wrap to a tiny value, whereas INT_MAX is expected.
   const Case cases[] = {
      {"destination prediction", {{"host-1", 3 * 1048576ULL + 1}, {"host-2", 1048576ULL}}, 1, 4},
      {"smallest when destination has none", {{"host-2", 5 * 1048576ULL}, {"host-3", 2 * 1048576ULL}}, 1, 2},
      {"markers only: unchanged", {{"host-1", OMM_MAX_OVERHEAD_BYTES}, {"host-2", OMM_MAX_OVERHEAD_BYTES}}, 1, 77},
      {"marker at destination, real elsewhere", {{"host-1", OMM_MAX_OVERHEAD_BYTES}, {"host-2", 1}}, 1, 1},
      {"prediction near the top of the range", {{"host-1", UINT64_MAX - 1}}, 1, INT_MAX},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      auto root = MakePool(5, "root", nullptr, 0, 0, false);
      auto vm = MakeVm(10, "vm", root.GetPtr(), QOR_VM_POWERING_ON, 0, 0, QOR_INVALID_ID, c.dest);
      // A starting value that none of the predictions yields, so the markers-only case can tell
      // "left alone" from "recomputed".
      vm->_ovhdRsvdMB = 77;
      for (const auto& p : c.predictions) {
         vm->_predictedOverheadMap.SetOverhead(p.first, p.second);
      }
      auto config = MakeConfig({MakeHost(1, "h", 1000, 1000)}, {root}, {vm});
      config->FixVmOverhead();
      EXPECT_EQ(c.expected, vm->_ovhdRsvdMB);
   }

   // A running VM whose applied overhead limit is below its reservation
   // loses the limit.
   auto root = MakePool(5, "root", nullptr, 0, 0, false);
   auto running = MakeVm(11, "run", root.GetPtr(), QOR_VM_POWERED_ON, 0, 0, 1);
   running->_ovhdRsvdMB = 100;
   // The limit of 60 is below the reserved 100. The repair removes the limit rather than raising
   // it, and the reservation needs no prediction for this.
   running->_curAlloc._resAlloc[QOR_RESOURCE_MEM]._overheadLimit = 60;
   auto config = MakeConfig({MakeHost(1, "h", 1000, 1000)}, {root}, {running});
   config->FixVmOverhead();
   EXPECT_FALSE(running->_curAlloc._resAlloc[QOR_RESOURCE_MEM]._overheadLimit.has_value());
}

TEST(QorDomainConfigTest, CleanupDetachesSpareVmsFromTheirPools)
{
   auto root = MakePool(5, "root", nullptr, 0, 0, false);
   auto spare = MakeVm(10, "spare", root.GetPtr(), QOR_VM_SPARE, 100, 0);
   auto kept = MakeVm(11, "kept", root.GetPtr(), QOR_VM_POWERED_ON, 100, 0, 1);
   auto config = MakeConfig({MakeHost(1, "h", 1000, 1000)}, {root}, {spare, kept});
   config->_spareVms.push_back(spare);
   // The test still holds the root pool, so a spare VM that was merely dropped from the lists
   // would remain among its children.
   config->Cleanup();
   EXPECT_TRUE(config->_spareVms.empty());
   EXPECT_TRUE(config->_id2Obj.empty());
   EXPECT_EQ(nullptr, spare->_parent);
   EXPECT_EQ(1u, root->_children.size()); // the pool lives on with its real VM
}

TEST(QorDomainConfigTest, CachedSnapshotConsistency)
{
   QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
   auto root = MakePool(5, "root", nullptr, 0, 0, false);
   auto a = MakeVm(10, "a", root.GetPtr(), QOR_VM_POWERED_ON, 0, 0, 1);
   auto b = MakeVm(11, "b", root.GetPtr(), QOR_VM_POWERED_ON, 0, 0, 1);
   auto config = MakeConfig({MakeHost(1, "h", 1000, 1000)}, {root}, {a, b});
   // Affinity sets leave out their owner: a new VM agrees with a partner when the partner's set
   // plus the partner's own id equals the new VM's set.
   a->AddAffineVm(11);
   a->AddAffineVm(15); // a's set plus a must equal the new VM's set
   b->AddAffineVm(10);

   auto fresh = MakeVm(12, "c", nullptr, QOR_VM_POWERED_ON, 0, 0, 1);
   fresh->AddAffineVm(10);
   fresh->AddAffineVm(11);
   fresh->AddIncompatibleVm(10);
   fresh->AddIncompatibleVm(55);
   fresh->_compatSet.AddHostId(1);
   fresh->_compatSet.AddHostId(2);
   // The new VM 12 has {10, 11}, but a's {11, 15} plus 10 gives {10, 11, 15}, so the sets differ.
   EXPECT_FALSE(config->MakeCachedSnapshotConsistent(fresh));
   EXPECT_TRUE(log.Contains("MakeCachedSnapshotConsistent: inconsistent affinity set: VM 12, affined VM 10"));
   // Host 2 is not in the configuration and is dropped from the compatible hosts even though the
   // call returns false; callers cannot assume a refused VM is unchanged.
   EXPECT_EQ(std::set<QorId>({1}), std::set<QorId>(fresh->_compatSet.begin(), fresh->_compatSet.end()));

   // Now a gives {11} plus 10 and b gives {10} plus 11, both equal to {10, 11}. On success the new
   // id 12 is entered in the sets of both partners.
   a->_affineVMs.erase(15);
   EXPECT_TRUE(config->MakeCachedSnapshotConsistent(fresh));
   EXPECT_EQ(1u, a->_affineVMs.count(12));
   EXPECT_EQ(1u, b->_affineVMs.count(12));
   // VM 55 is unknown here and is dropped, while the known VM 10 stays and receives the matching
   // entry for 12, keeping incompatibility mutual.
   EXPECT_EQ(std::set<QorId>({10}), fresh->_incompatibleVMs);
   EXPECT_EQ(1u, a->_incompatibleVMs.count(12));

   // A powered-off VM must not carry a target host, even one that exists, as host 1 does.
   auto lost = MakeVm(13, "d", nullptr, QOR_VM_POWERED_OFF, 0, 0, QOR_INVALID_ID, 1);
   EXPECT_FALSE(config->MakeCachedSnapshotConsistent(lost));
   EXPECT_TRUE(log.Contains("MakeCachedSnapshotConsistent: VM 13 is in 2 state and has a target host 1"));
   auto lonely = MakeVm(14, "e", nullptr, QOR_VM_POWERED_ON, 0, 0, 1);
   // The only partner, 99, is not in the configuration, so there is no set to compare with and the
   // VM is refused rather than accepted unchecked.
   lonely->AddAffineVm(99);
   EXPECT_FALSE(config->MakeCachedSnapshotConsistent(lonely));
   EXPECT_TRUE(log.Contains("MakeCachedSnapshotConsistent: VM 14 has no affined VM in cache"));
}

} // namespace
