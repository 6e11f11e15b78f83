// Simulated hosts: capacities, the divvy of CPU and memory over the pool
// tree (reservations, shares in chunks, limits, pools, migrations), pool
// allocation changes and the usage counters.
#include "simTestSupport.h"

#include "logCapture.h"
#include "smallStack.h"
#include "wyx/algo/qorGroup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <queue>
#include <random>
#include <string>
#include <vector>

namespace {

using QorSimTest::SimServer;
using QorSimTest::Constant;

// One host of 4 CPUs at 2000 MHz with 16384 MB on a server without input
// files; VMs and pools are added to the server's tree directly.
class DivvyTest : public ::testing::Test {
protected:
   DivvyTest() { UseServer(sim.server.GetPtr()); }

   // Works on `s` from now on, with a new host on it: "h1" of 4 CPUs at
   // 2000 MHz unless named and sized otherwise, with 16384 MB.
   void UseServer(QorSimZynd* s, const std::string& name = "h1", int mhz = 2000, int cpus = 4)
   {
      server = s;
      host = Brakvel::MakeRef<QorSimHost>(name, server->GetHostQORId(name, true), 0x60000, mhz, cpus, 16384, 100, 2,
                                          60, 60);
      host->SetServer(server);
      server->_simHosts[name] = host;
      server->_hostSet.insert(host);
   }

   QorGroup* Pool(const std::string& name, QorGroup* parent, int cpuRes = 0, bool expandable = false)
   {
      QorAlloc alloc;
      alloc.InitAlloc(cpuRes, Brakvel::Optional<int64_t>(), 4000, 0, Brakvel::Optional<int64_t>(), 163840);
      alloc._resAlloc[QOR_RESOURCE_CPU]._expandableReservation = expandable;
      server->AddNewNode(name, parent, alloc, false);
      return static_cast<QorGroup*>(server->GetNodeByName(name));
   }

   // A VM of `vcpus` at `loadMhz` each and `memMB` with half of it active.
   QorSimVm* Vm(const std::string& name, QorGroup* parent, int vcpus, int loadMhz, int memMB = 1024, int cpuRes = 0,
                Brakvel::Optional<int64_t> cpuLimit = Brakvel::Optional<int64_t>(), int activeMB = -1)
   {
      QorAlloc alloc;
      server->AddNewNode(name, parent, alloc, true);
      QorVm* qorVm = static_cast<QorVm*>(server->GetNodeByName(name));
      std::unique_ptr<QorSimVm> vm(new QorSimVm(name, vcpus, memMB, Constant(loadMhz), Constant(100000),
                                                Constant(activeMB >= 0 ? activeMB : memMB / 2), Constant(100000), 0, nullptr, nullptr));
      vm->SetMemUsage(0, 0);
      vm->_curAlloc = qorVm->_qorAlloc;
      vm->_curAlloc._resAlloc[QOR_RESOURCE_CPU]._reservation = cpuRes;
      vm->_curAlloc.SetLimit(QOR_RESOURCE_CPU, cpuLimit);
      vm->grpId = qorVm->GetId();
      qorVm->SetVmState(QOR_VM_POWERED_ON);
      qorVm->_runningOn = host->GetId();
      QorSimVm* raw = vm.get();
      server->_simVms[name] = std::move(vm);
      host->AddSimVm(raw);
      raw->ResetStats(host->_cpuMhz, 0);
      return raw;
   }

   int Cpu(const QorSimVm* vm) const { return vm->_usedResource[QOR_RESOURCE_CPU]; }

   static void CpuShares(QorSimVm* vm, int shares)
   {
      vm->_curAlloc._resAlloc[QOR_RESOURCE_CPU]._sharesLevel = Kox::SharesInfo::custom;
      vm->_curAlloc._resAlloc[QOR_RESOURCE_CPU]._shares = shares;
   }

   SimServer sim;
   QorSimZynd* server;
   Brakvel::Ref<QorSimHost> host;
};

TEST_F(DivvyTest, CapacityKeepsTheHypervisorsShareOutOfTheRawFigures)
{
   EXPECT_EQ(host->_rawCap[QOR_RESOURCE_CPU], 8400);
   EXPECT_EQ(host->_rawCap[QOR_RESOURCE_MEM], 16584);
   EXPECT_EQ(host->_capacity._total[QOR_RESOURCE_CPU], 8000u);
   EXPECT_EQ(host->_capacity._total[QOR_RESOURCE_MEM], 16384u);
   EXPECT_EQ(host->_numCpuCores, 4);
   EXPECT_EQ(host->_ozkVersion, 0x60000);
}

TEST_F(DivvyTest, TimeZeroIsDividedAndChargesNothing)
{
   QorSimVm* vm = Vm("a", server->GetRootGroup(), 2, 1000);
   EXPECT_EQ(host->ComputeHostVmLoads(0), 0);
   EXPECT_EQ(Cpu(vm), 2000);
   EXPECT_EQ(vm->_usedResource[QOR_RESOURCE_MEM], vm->_resourceDemand[QOR_RESOURCE_MEM]);
   EXPECT_EQ(vm->_lastUpdateTime, 0);
   EXPECT_EQ(host->_idleMegaCycles, 0);
   EXPECT_EQ(vm->_usedMegaCycles, 0);
}

TEST_F(DivvyTest, DemandBelowCapacityIsMetInFull)
{
   QorSimVm* a = Vm("a", server->GetRootGroup(), 2, 1000);
   QorSimVm* b = Vm("b", server->GetRootGroup(), 1, 1500);
   EXPECT_EQ(host->ComputeHostVmLoads(60), 60);
   EXPECT_EQ(Cpu(a), 2000);
   EXPECT_EQ(Cpu(b), 1500);
   EXPECT_EQ(host->_idleMhz, 8000 - 3500);
   EXPECT_EQ(a->_usedResource[QOR_RESOURCE_MEM], a->_resourceDemand[QOR_RESOURCE_MEM]);
   EXPECT_EQ(host->_idleMegaCycles, 60 * 4500);
}

TEST_F(DivvyTest, EqualSharesOverCapacityEndWithinOneChunk)
{
   QorSimVm* a = Vm("a", server->GetRootGroup(), 4, 1500);
   QorSimVm* b = Vm("b", server->GetRootGroup(), 4, 1500);
   host->ComputeHostVmLoads(60);
   EXPECT_EQ(Cpu(a) + Cpu(b), 8000);
   EXPECT_LE(std::abs(Cpu(a) - Cpu(b)), 5);
   EXPECT_EQ(host->_idleMhz, 0);
}

// Two VMs demand 1,200,000,000 MHz each (600 vCPUs at 2,000,000 MHz) of a
// host of 2,000,000,000 MHz (1000 CPUs), with custom shares of 3 x 2^28 and
// 2^28. By shares the first would get three quarters, 1,500,000,000 MHz,
// more than it wants: it gets its demand, and the second, left alone in the
// queue, the other 800,000,000 MHz. The first reaches its demand while the
// second holds about 400,000,000 MHz: some 320,000,000 steps of 5 MHz in
// which each waits beside one other, taken many chunks at a time. (Disabled
// here, run by the test sim_largeDivvy under a time limit.)
TEST_F(DivvyTest, DISABLED_TwoLargeDemandsDivideALargeHostByShares)
{
   UseServer(server, "large", 2000000, 1000);
   ASSERT_EQ(host->_capacity._total[QOR_RESOURCE_CPU], 2000000000u);
   QorSimVm* a = Vm("a", server->GetRootGroup(), 600, 2000000);
   QorSimVm* b = Vm("b", server->GetRootGroup(), 600, 2000000);
   for (QorSimVm* vm : {a, b}) {
      vm->_curAlloc._resAlloc[QOR_RESOURCE_CPU]._sharesLevel = Kox::SharesInfo::custom;
   }
   a->_curAlloc._resAlloc[QOR_RESOURCE_CPU]._shares = 3 << 28;
   b->_curAlloc._resAlloc[QOR_RESOURCE_CPU]._shares = 1 << 28;
   host->ComputeHostVmLoads(60);
   EXPECT_EQ(a->_resourceDemand[QOR_RESOURCE_CPU], 1200000000);
   EXPECT_EQ(Cpu(a), 1200000000);
   EXPECT_EQ(Cpu(b), 800000000);
   EXPECT_EQ(host->_idleMhz, 0);
}

// Three VMs on a host of 2,000,000,000 MHz with custom shares of 2^30, 2^28
// and 2^28: "a" wants 1,200,000,000 MHz, "b" 1,000,000,000 within a limit
// of 250,000,000, "c" 1,000,000,000. By shares a would get two thirds and b
// and c one sixth each, 333,333,333 MHz: b reaches its limit first, a its
// demand while c holds about 300,000,000 (ratios of 2^30 / 1,200,000,000),
// and c, alone then, takes the other 550,000,000. Some 300,000,000 steps of
// 5 MHz with three waiting. (Disabled here, run by the test sim_largeDivvy
// under a time limit.)
TEST_F(DivvyTest, DISABLED_ThreeLargeDemandsDivideALargeHostByShares)
{
   UseServer(server, "large", 2000000, 1000);
   QorSimVm* a = Vm("a", server->GetRootGroup(), 600, 2000000);
   QorSimVm* b = Vm("b", server->GetRootGroup(), 500, 2000000, 1024, 0, int64_t(250000000));
   QorSimVm* c = Vm("c", server->GetRootGroup(), 500, 2000000);
   CpuShares(a, 1 << 30);
   CpuShares(b, 1 << 28);
   CpuShares(c, 1 << 28);
   host->ComputeHostVmLoads(60);
   EXPECT_EQ(Cpu(a), 1200000000);
   EXPECT_EQ(Cpu(b), 250000000);
   EXPECT_EQ(Cpu(c), 550000000);
   EXPECT_EQ(host->_idleMhz, 0);
}

// Four VMs of s shares want 600,000,000 MHz each of a host of
// 2,000,000,000. Holding more than s / 0.0001 MHz, a VM's share ratio is
// below the queue's margin of 0.0001, and ratios within the margin of each
// other go by id, the higher first. A lower id is then served only when its
// ratio exceeds a higher one's by more than the margin: it holds little
// more than s / 0.0001 (100,000 MHz of 10 shares, 10,000,000 of 1000)
// until the higher ids have their demand. So the three highest ids get
// 600,000,000 MHz each and the lowest the other 200,000,000, as the queue
// one chunk at a time gives them. (Disabled here, run by the test
// sim_largeDivvy under a time limit.)
TEST_F(DivvyTest, DISABLED_LargeDemandsOfFewSharesGoByIdOnALargeHost)
{
   for (int shares : {10, 1000}) {
      SCOPED_TRACE(shares);
      SimServer caseSim;
      UseServer(caseSim.server.GetPtr(), "large", 2000000, 1000);
      std::vector<QorSimVm*> vms;
      for (const char* name : {"a", "b", "c", "d"}) {
         vms.push_back(Vm(name, server->GetRootGroup(), 300, 2000000));
         CpuShares(vms.back(), shares);
      }
      std::sort(vms.begin(), vms.end(), [](const QorSimVm* x, const QorSimVm* y) { return x->grpId < y->grpId; });
      host->ComputeHostVmLoads(60);
      EXPECT_EQ(Cpu(vms[0]), 200000000);
      for (size_t i = 1; i < vms.size(); ++i) {
         EXPECT_EQ(Cpu(vms[i]), 600000000) << i;
      }
      host = nullptr;
   }
}

// Two VMs of custom shares 3 x 2^28 and 2^28 want 20,000 MHz each of a
// host of 10,000. Both hold nothing, with the ratio of 100000, and the
// higher id, of the larger shares, is served first while its ratio of
// 805,306,368 / held stays above 100000 - 0.0001: up to 8055 MHz (1611
// chunks; its ratio is then 99975). The other, of ratio 268,435,456 / 5 at
// its first chunk, then takes the rest, 1945 MHz, before its ratio comes
// down to that. The walk in turn must see the first go on to 8055 at the
// start though it would stop at 3 chunks beside a second of one chunk.
TEST_F(DivvyTest, TwoVmsOfManySharesStartFromNothingAsTheQueueDoes)
{
   UseServer(server, "h1", 1000, 10);
   std::vector<QorSimVm*> vms{Vm("a", server->GetRootGroup(), 10, 2000), Vm("b", server->GetRootGroup(), 10, 2000)};
   std::sort(vms.begin(), vms.end(), [](const QorSimVm* x, const QorSimVm* y) { return x->grpId < y->grpId; });
   CpuShares(vms[0], 1 << 28);
   CpuShares(vms[1], 3 << 28);
   host->ComputeHostVmLoads(60);
   EXPECT_EQ(Cpu(vms[1]), 8055);
   EXPECT_EQ(Cpu(vms[0]), 1945);
}

// Divvies of two to six VMs against the queue's own walk, one chunk of
// 5 MHz per step (QorSimVmComparator), with VMs of 1 to 10 shares, of
// their default shares (1000 per vCPU) or of 2^19 to 2^28. On a host of
// 300,000 MHz, 60,000 chunks, the divvy comes out the same: the same
// amounts, two VMs taken in turn by halving included (a VM that holds
// nothing yet has the ratio of 100000, below the first chunk's ratio of
// 2^19 shares). A host of 700,000 MHz, more than 131,072 chunks, divides
// three or more in chunks of 320 MHz (5 MHz doubled until 4096 of them
// hold the host): the same total, each VM within its demand and limit and,
// but for few shares, within one such chunk of the long way. VMs of few
// shares come to ratios within the margin of each other, where the long
// way's amounts hinge on the arrangement of the queue's heap.
TEST_F(DivvyTest, ManyStepsDivideAsTheQueueDoesChunkByChunk)
{
   // What the long way gives each VM, the VMs' demands and limits as the
   // divvy left them.
   const auto longWay = [](const std::vector<QorSimVm*>& vms, int capacity) {
      const auto takeable = [](const QorSimEntitled* e) {
         const int want = e->_resourceDemand[QOR_RESOURCE_CPU] - e->_usedResource[QOR_RESOURCE_CPU];
         const int max = e->_max[QOR_RESOURCE_CPU];
         return max == -1 ? want : std::min(want, max - e->_usedResource[QOR_RESOURCE_CPU]);
      };
      std::vector<int> kept;
      std::priority_queue<QorSimEntitled*, std::vector<QorSimEntitled*>, QorSimVmComparator> queue(
         QorSimVmComparator{QOR_RESOURCE_CPU});
      for (QorSimVm* vm : vms) {
         kept.push_back(vm->_usedResource[QOR_RESOURCE_CPU]);
         vm->_usedResource[QOR_RESOURCE_CPU] = 0;
         if (takeable(vm) >= 1) {
            queue.push(vm);
         }
      }
      int remain = capacity;
      while (remain > 0 && !queue.empty()) {
         QorSimEntitled* top = queue.top();
         queue.pop();
         const int give = queue.empty() ? std::min(takeable(top), remain) : std::min({takeable(top), 5, remain});
         top->_usedResource[QOR_RESOURCE_CPU] += give;
         remain -= give;
         if (takeable(top) >= 1) {
            queue.push(top);
         }
      }
      std::vector<int> walked;
      for (size_t i = 0; i < vms.size(); ++i) {
         walked.push_back(vms[i]->_usedResource[QOR_RESOURCE_CPU]);
         vms[i]->_usedResource[QOR_RESOURCE_CPU] = kept[i];
      }
      return walked;
   };
   std::mt19937 random(7);
   const auto draw = [&random](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
   for (int round = 0; round < 12; ++round) {
      enum { few, byVcpus, many } const shares = static_cast<decltype(few)>(round % 3);
      const bool large = round % 6 >= 3;
      const int capacity = large ? 700000 : 300000;
      SimServer caseSim;
      UseServer(caseSim.server.GetPtr(), "h1", 1000, capacity / 1000);
      std::vector<QorSimVm*> vms;
      const int count = round % 4 == 2 ? 2 : draw(3, 6);
      std::string names;
      for (int i = 0; i < count; ++i) {
         const std::string name = "vm" + std::to_string(i + 1);
         Brakvel::Optional<int64_t> limit;
         if (draw(0, 3) == 0) {
            limit = int64_t{draw(100000, 400000)};
         }
         vms.push_back(Vm(name, server->GetRootGroup(), draw(50, 200), 2000, 1024, 0, limit));
         if (shares == few) {
            CpuShares(vms.back(), draw(1, 10));
         } else if (shares == many) {
            CpuShares(vms.back(), draw(1 << 19, 1 << 28));
         }
         names += name + " " + std::to_string(vms.back()->_resourceDemand[QOR_RESOURCE_CPU]) + " " +
                  std::to_string(limit.has_value() ? limit.value() : -1) + " " +
                  std::to_string(vms.back()->SharesOf(QOR_RESOURCE_CPU)) + "; ";
      }
      SCOPED_TRACE(names);
      host->ComputeHostVmLoads(60);
      const std::vector<int> walked = longWay(vms, capacity);
      int total = 0;
      int walkedTotal = 0;
      for (size_t i = 0; i < vms.size(); ++i) {
         total += Cpu(vms[i]);
         walkedTotal += walked[i];
         if (!large) {
            EXPECT_EQ(Cpu(vms[i]), walked[i]) << i;
         } else {
            EXPECT_LE(Cpu(vms[i]), vms[i]->_resourceDemand[QOR_RESOURCE_CPU]) << i;
            EXPECT_TRUE(vms[i]->_max[QOR_RESOURCE_CPU] == -1 || Cpu(vms[i]) <= vms[i]->_max[QOR_RESOURCE_CPU]) << i;
            if (shares != few) {
               EXPECT_LE(std::abs(Cpu(vms[i]) - walked[i]), 320) << i;
            }
         }
      }
      EXPECT_EQ(total, walkedTotal);
      EXPECT_EQ(host->_idleMhz, capacity - total);
      host = nullptr;
   }
}

TEST_F(DivvyTest, ReservationsComeFirstButNeverBeyondDemand)
{
   QorSimVm* reserved = Vm("r", server->GetRootGroup(), 4, 1500, 1024, 5000);
   QorSimVm* other = Vm("o", server->GetRootGroup(), 4, 1500);
   host->ComputeHostVmLoads(60);
   EXPECT_EQ(Cpu(reserved), 5000);
   EXPECT_EQ(Cpu(other), 3000);

   QorSimVm* small = Vm("s", server->GetRootGroup(), 1, 1000, 1024, 5000);
   host->ComputeHostVmLoads(120);
   EXPECT_EQ(Cpu(small), 1000) << "a reservation above demand gives only the demand";
}

TEST_F(DivvyTest, LimitCapsTheVm)
{
   QorSimVm* limited = Vm("l", server->GetRootGroup(), 4, 1500, 1024, 0, int64_t(1000));
   QorSimVm* other = Vm("o", server->GetRootGroup(), 4, 1500);
   host->ComputeHostVmLoads(60);
   EXPECT_EQ(Cpu(limited), 1000);
   EXPECT_EQ(Cpu(other), 6000);
}

TEST_F(DivvyTest, PoolLeftoverGoesUpNotToSiblings)
{
   // The pool wins half the host by shares, but its only VM may use 1000:
   // the rest returns to the root undistributed.
   QorGroup* pool = Pool("pool", server->GetRootGroup());
   QorSimVm* inPool = Vm("p", pool, 4, 1500, 1024, 0, int64_t(1000));
   QorSimVm* sibling = Vm("s", server->GetRootGroup(), 4, 1500);
   host->ComputeHostVmLoads(60);
   EXPECT_EQ(Cpu(inPool), 1000);
   EXPECT_LE(std::abs(Cpu(sibling) - 4000), 5);
   EXPECT_EQ(host->_idleMhz, 8000 - Cpu(inPool) - Cpu(sibling));
   EXPECT_EQ(host->_groupAllocs.count(pool->GetId()), 0u) << "the pool divided without a set allocation";
}

TEST_F(DivvyTest, NestedPoolReservationReachesItsVm)
{
   QorGroup* outer = Pool("outer", server->GetRootGroup());
   QorGroup* inner = Pool("inner", outer);
   QorSimVm* deep = Vm("d", inner, 4, 1500, 1024, 3000);
   QorSimVm* top = Vm("t", server->GetRootGroup(), 4, 1500);
   host->ComputeHostVmLoads(60);
   EXPECT_GE(Cpu(deep), 3000);
   EXPECT_EQ(Cpu(deep) + Cpu(top), 8000);
}

// A chain of pools, each the parent of the next, 2500 deep, is indexed,
// set up, divided and searched on a 64 KB stack: the walks keep stacks of
// their own. Pools of default settings pass down what they get, so the
// divvy comes out as under a chain of two.
TEST_F(DivvyTest, DeepPoolChainIsWalkedWithoutRecursion)
{
   struct Outcome {
      int cpuDeep, cpuTop, memDeep, memTop, idleMhz;
      bool foundByName, foundById;
      size_t nodes;
   };
   // The chain's pools are named c0, c1, ...; the VM "d" (reserving 1000)
   // sits in the last, the VM "t" beside the chain at the root.
   const auto run = [&](int depth, bool smallStack) {
      SimServer chainSim;
      UseServer(chainSim.server.GetPtr());
      QorGroup* parent = server->GetRootGroup();
      for (int i = 0; i < depth; ++i) {
         parent = Pool("c" + std::to_string(i), parent);
      }
      QorSimVm* deep = Vm("d", parent, 4, 1500, 4096, 1000);
      QorSimVm* top = Vm("t", server->GetRootGroup(), 4, 1500, 8192);
      Outcome out{};
      const auto work = [&] {
         for (int second : {60, 120}) {
            host->ComputeHostVmLoads(second);
         }
         out.cpuDeep = Cpu(deep);
         out.cpuTop = Cpu(top);
         out.memDeep = deep->_usedResource[QOR_RESOURCE_MEM];
         out.memTop = top->_usedResource[QOR_RESOURCE_MEM];
         out.idleMhz = host->_idleMhz;
         const QorNode* byName = QorFindObjectDFS(server->GetRootGroup(), "d");
         out.foundByName = byName != nullptr && byName->GetName() == "d";
         const QorNode* byId = QorFindObjectDFS(server->GetRootGroup(), server->GetNodeByName("d")->GetId());
         out.foundById = byId == byName;
         struct Count : QORNodeFunction {
            size_t nodes = 0;
            void operator()(QorNode*) override { nodes++; }
         } count;
         QORForAllNodesDo(server->GetRootGroup(), count);
         out.nodes = count.nodes;
      };
      if (smallStack) {
         QorTest::RunOnSmallStack(64 * 1024, work);
      } else {
         work();
      }
      out.nodes -= static_cast<size_t>(depth);
      // The chain goes with the server: a pool frees the pools below it from
      // a stack of its own.
      host = nullptr;
      return out;
   };
   const Outcome shallow = run(2, false);
   const Outcome deep = run(2500, true);
   EXPECT_EQ(deep.cpuDeep, shallow.cpuDeep);
   EXPECT_EQ(deep.cpuTop, shallow.cpuTop);
   EXPECT_EQ(deep.memDeep, shallow.memDeep);
   EXPECT_EQ(deep.memTop, shallow.memTop);
   EXPECT_EQ(deep.idleMhz, shallow.idleMhz);
   EXPECT_EQ(deep.nodes, shallow.nodes);
   EXPECT_TRUE(deep.foundByName);
   EXPECT_TRUE(deep.foundById);
   EXPECT_EQ(shallow.nodes, 3u) << "the root and the two VMs";
   EXPECT_GE(shallow.cpuDeep, 1000) << "the reservation reaches the bottom of the chain";
   EXPECT_EQ(shallow.cpuDeep + shallow.cpuTop, 8000);
}

// The effective minimums on the host: a VM running there, or powering on or
// migrating to it, counts its reservations (memory with its reserved
// overhead), any other VM 0; a pool the larger of its own reservation on the
// host and its children's sum. A chain of 3000 pools is summed on a 64 KB
// stack.
TEST_F(DivvyTest, EffectiveMinimumsOfPoolsAndVmsOnTheHost)
{
   QorGroup* root = server->GetRootGroup();
   const auto vm = [&](const std::string& name, QorGroup* parent, ZynQorVmState state, QorId runningOn,
                       QorId dest, int cpuRes, int memRes) {
      QorAlloc alloc;
      alloc.InitAlloc(cpuRes, Brakvel::Optional<int64_t>(), 1000, memRes, Brakvel::Optional<int64_t>(), 1000);
      server->AddNewNode(name, parent, alloc, true);
      QorVm* node = static_cast<QorVm*>(server->GetNodeByName(name));
      node->SetVmState(state);
      node->_runningOn = runningOn;
      node->_destHostId = dest;
      node->_ovhdRsvdMB = 100;
      return node;
   };
   const QorId here = host->GetId();
   const QorId elsewhere = here + 1000;
   QorGroup* capped = Pool("capped", root);
   QorAlloc onHost;
   onHost.InitAlloc(3000, Brakvel::Optional<int64_t>(), 1000, 100, Brakvel::Optional<int64_t>(), 1000);
   capped->SetCurAllocOnHost(here, onHost);
   const QorVm* running = vm("running", capped, QOR_VM_POWERED_ON, here, QOR_INVALID_ID, 1000, 2048);
   const QorVm* away = vm("away", capped, QOR_VM_POWERED_ON, elsewhere, QOR_INVALID_ID, 500, 500);
   const QorVm* coming = vm("coming", root, QOR_VM_POWERING_ON, QOR_INVALID_ID, here, 700, 512);
   const QorVm* leaving = vm("leaving", root, QOR_VM_HOT_MIGRATING, here, elsewhere, 50, 50);
   QorGroup* parent = root;
   std::vector<QorGroup*> chain;
   const QorVm* deep = nullptr;
   {
      // Names looked up from an index while the chain is built.
      QorZYNDummyImpl::NameIndexScope names(*server);
      for (int i = 0; i < 3000; ++i) {
         parent = Pool("c" + std::to_string(i), parent);
         chain.push_back(parent);
      }
      deep = vm("deep", parent, QOR_VM_POWERED_ON, here, QOR_INVALID_ID, 400, 1000);
   }

   std::map<QorId, int> mem;
   std::map<QorId, int> cpu;
   QorTest::RunOnSmallStack(64 * 1024, [&] { host->CalculateEMin(root, mem, cpu); });
   struct Case {
      const QorNode* node;
      int cpu, mem;
   };
   const Case cases[] = {
      {running, 1000, 2148}, {away, 0, 0},      {coming, 700, 612}, {leaving, 50, 150},
      {capped, 3000, 2148},  {deep, 400, 1100}, {chain.front(), 400, 1100},
      {root, 3000 + 700 + 50 + 400, 2148 + 612 + 150 + 1100},
   };
   for (const Case& c : cases) {
      EXPECT_EQ(cpu[c.node->GetId()], c.cpu) << c.node->GetName();
      EXPECT_EQ(mem[c.node->GetId()], c.mem) << c.node->GetName();
   }
   EXPECT_EQ(cpu.size(), 3000u + 7u) << "every pool and VM of the tree";
}

TEST_F(DivvyTest, MigrationsChargeThirtyPercentOfACpuEach)
{
   QorSimVm* a = Vm("a", server->GetRootGroup(), 4, 1500);
   QorSimVm* b = Vm("b", server->GetRootGroup(), 4, 1500);
   host->_numMigs = 2;
   host->ComputeHostVmLoads(60);
   EXPECT_EQ(Cpu(a) + Cpu(b), 8000 - 1200);
   EXPECT_EQ(host->_costMegaCycles, 60 * 1200);

   host->_numMigs = 20;
   QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
   host->ComputeHostVmLoads(120);
   EXPECT_EQ(Cpu(a) + Cpu(b), 0);
   EXPECT_EQ(log.Count("Not enough capacity for zabrix: host h1, required 12000,available 8000"), 1u);
   EXPECT_EQ(host->_costMegaCycles, 60 * 1200 + 60 * 8000);
}

// 30 % of 2147483647 MHz is 644245094 MHz a migration; four of them are
// beyond the int range. The host is charged what it has (8000 MHz) for the
// interval, and its VMs get nothing, rather than the cost wrapping negative.
TEST_F(DivvyTest, MigrationCostOfAFastHostIsChargedInSixtyFourBits)
{
   QorSimVm* a = Vm("a", server->GetRootGroup(), 4, 1500);
   host->_cpuMhz = INT32_MAX;
   host->_numMigs = 4;
   QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
   host->ComputeHostVmLoads(60);
   EXPECT_EQ(Cpu(a), 0);
   EXPECT_EQ(host->_costMegaCycles, 60 * 8000);
   EXPECT_EQ(log.Count("Not enough capacity for zabrix: host h1, required 2576980376,available 8000"), 1u);
}

// A VM of 2147483647 MB, none of it shared, reserving all of it: its
// effective minimum and its demand are the 75 MB overhead more, held at the
// int range.
TEST_F(DivvyTest, MemoryAtTheEdgeOfTheIntRangeSaturates)
{
   QorSimVm* a = Vm("a", server->GetRootGroup(), 1, 100, INT32_MAX);
   a->_curAlloc._resAlloc[QOR_RESOURCE_MEM]._reservation = INT32_MAX;
   host->ComputeHostVmLoads(60);
   EXPECT_EQ(a->_eMin[QOR_RESOURCE_MEM], INT32_MAX);
   EXPECT_EQ(a->_resourceDemand[QOR_RESOURCE_MEM], INT32_MAX);
}

TEST_F(DivvyTest, MigrationMemoryIsHeldOnTheDestination)
{
   QorSimVm* a = Vm("a", server->GetRootGroup(), 1, 100, 16000);
   host->_zabrixOverheadMB = 2000;
   host->ComputeHostVmLoads(60);
   EXPECT_EQ(a->_usedResource[QOR_RESOURCE_MEM], 16384 - 2000);
   EXPECT_EQ(host->_costMBSecs, 60 * 2000);
}

TEST_F(DivvyTest, ScarceMemoryFavoursTheVmThatTouchesIt)
{
   QorSimVm* idle = Vm("idle", server->GetRootGroup(), 1, 100, 12000, 0, Brakvel::Optional<int64_t>(), 1000);
   QorSimVm* busy = Vm("busy", server->GetRootGroup(), 1, 100, 12000, 0, Brakvel::Optional<int64_t>(), 11000);
   host->ComputeHostVmLoads(60);
   int idleMB = idle->_usedResource[QOR_RESOURCE_MEM];
   int busyMB = busy->_usedResource[QOR_RESOURCE_MEM];
   EXPECT_EQ(idleMB + busyMB, 16384);
   EXPECT_EQ(host->_unusedMB, 0);
   EXPECT_GT(busyMB, 11000) << "the touched memory is held";
   EXPECT_GE(idleMB, 1000 + 75);
   EXPECT_EQ(idle->_grantedMB, idleMB - 75) << "no zero or shared pages";
}

TEST_F(DivvyTest, UsageCountersAndPowerAreReadOnce)
{
   QorSimVm* a = Vm("a", server->GetRootGroup(), 2, 1000);
   host->ComputeHostVmLoads(60);
   int64_t v[7];
   // Read at 300 s: base power for the 300 s since 0 s.
   host->GetResourceUsage(300ull * 1000000, v[0], v[1], v[2], v[3], v[4], v[5], v[6]);
   EXPECT_EQ(v[0], 60 * Cpu(a));
   EXPECT_EQ(v[2], 60 * 6000);
   EXPECT_EQ(v[6], 300 * 100 + 2 * (60 * 2000) / 2000);
   host->GetResourceUsage(300ull * 1000000, v[0], v[1], v[2], v[3], v[4], v[5], v[6]);
   EXPECT_EQ(v[0] + v[1] + v[2] + v[6], 0);
}

// The energy of a pass is base power × the seconds since the last reading +
// CPU power × cycles / MHz per CPU, each factor in its range. The host of
// 100 W base runs 300 s between readings (30000 J). A day of cycles of a host of 2147483647 MHz is 185542587100800
// MHz·s; at 2147483647 W per CPU and 2147483647 MHz per CPU that is
// 185542587100800 J exactly, though the product on the way is beyond 64
// bits. At 2000 MHz per CPU it is 1.99e20 J, beyond 64 bits: saturated, and
// so is the run's total, however many passes add to it.
TEST_F(DivvyTest, PowerOfExtremeHostsIsExactOrSaturated)
{
   struct Case {
      int mhz;
      int64_t power;
   };
   const int64_t dayOfCycles = int64_t{INT32_MAX} * 86400;
   const Case cases[] = {
      {INT32_MAX, 30000 + dayOfCycles},
      {2000, INT64_MAX},
   };
   QorTime now = 0;
   for (const Case& c : cases) {
      host->_cpuMhz = c.mhz;
      host->_cpuPower = INT32_MAX;
      host->_costMegaCycles = dayOfCycles;
      int64_t v[7];
      now += 300ull * 1000000;
      host->GetResourceUsage(now, v[0], v[1], v[2], v[3], v[4], v[5], v[6]);
      EXPECT_EQ(v[6], c.power) << c.mhz;
   }
   for (int pass = 0; pass < 2; pass++) {
      host->_costMegaCycles = dayOfCycles;
      server->SnapshotResourceUsage();
   }
   EXPECT_EQ(server->_totalPowerCost, INT64_MAX);
}

TEST_F(DivvyTest, DivvyingAgainAtTheSameSecondSeesEveryChange)
{
   // Two VMs that want 6000 MHz each on 8000 divide it evenly; then one
   // thing changes and the host divides again at the same second.
   struct Case {
      const char* change;
      std::function<void(QorSimHost&, QorSimVm& a, QorSimVm& b)> apply;
      int cpuA;
      int cpuB;
   };
   const Case cases[] = {
      {"demand falls", [](QorSimHost&, QorSimVm& a, QorSimVm&) { a._resourceDemand[QOR_RESOURCE_CPU] = 2000; },
       2000, 6000},
      {"limit set", [](QorSimHost&, QorSimVm& a, QorSimVm&) { a._curAlloc.SetLimit(QOR_RESOURCE_CPU, int64_t(1000)); },
       1000, 6000},
      {"shares raised",
       [](QorSimHost&, QorSimVm&, QorSimVm& b) {
          b._curAlloc._resAlloc[QOR_RESOURCE_CPU]._shares = 3 * b._curAlloc.GetShares(QOR_RESOURCE_CPU, b._numVcpus);
          b._curAlloc._resAlloc[QOR_RESOURCE_CPU]._sharesLevel = Kox::SharesInfo::custom;
       },
       2000, 6000},
      {"migration started", [](QorSimHost& h, QorSimVm&, QorSimVm&) { h._numMigs = 1; }, 3700, 3700},
      {"vm left", [](QorSimHost& h, QorSimVm&, QorSimVm& b) { h.RemoveSimVm(&b); }, 6000, -1},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.change);
      // A fresh server and host of the fixture's kind for each case.
      SimServer caseSim;
      UseServer(caseSim.server.GetPtr());
      QorSimVm* a = Vm("a", server->GetRootGroup(), 4, 1500);
      QorSimVm* b = Vm("b", server->GetRootGroup(), 4, 1500);
      host->ComputeHostVmLoads(60);
      ASSERT_EQ(Cpu(a), 4000);
      ASSERT_EQ(Cpu(b), 4000);
      c.apply(*host, *a, *b);
      EXPECT_EQ(host->ComputeHostVmLoads(60), 0);
      EXPECT_LE(std::abs(Cpu(a) - c.cpuA), 5);
      if (c.cpuB >= 0) {
         EXPECT_LE(std::abs(Cpu(b) - c.cpuB), 5);
      }
      host = nullptr;
   }
}

// An index opened after another over the same tree takes over what that one
// built (its serial, so the host's plan stays); any change of the tree in
// between, anywhere, makes the next index walk the tree again.
TEST_F(DivvyTest, TreeIndexIsKeptOnlyWhileNoTreeChanges)
{
   QorGroup* root = server->GetRootGroup();
   QorGroup* pool = Pool("p1", root);
   Vm("a", root, 1, 500);
   Vm("b", pool, 1, 500);
   // Where a node sits now: its parent pool's name and its place there.
   const auto where = [&](const std::string& name) {
      QorSimTreeIndex index(server);
      const QorSimTreeIndex::NodeInfo* info = index.Lookup(name);
      if (info == nullptr) {
         return std::string("none");
      }
      const QorGroup* parent = info->parent >= 0 ? index.Pools()[static_cast<size_t>(info->parent)].pool : nullptr;
      return (parent != nullptr ? parent->GetName() : std::string("-")) + "/" + std::to_string(info->place);
   };
   const auto serial = [&] {
      QorSimTreeIndex index(server);
      index.Pools();
      return index.Serial();
   };
   const auto move = [&](const std::string& name, QorGroup* to) {
      Brakvel::Ref<QorNode> node = Brakvel::RefToThis(server->GetNodeByName(name));
      node->GetParent()->RemoveChild(node->GetId());
      to->AddChild(node);
   };
   struct Step {
      const char* what;
      std::function<void()> change;
      bool sameSerial;
      const char* a;
      const char* b;
   };
   const Step steps[] = {
      {"nothing", [] {}, true, "user/1", "p1/0"},
      {"a moved into p1", [&] { move("a", pool); }, false, "p1/0", "p1/1"},
      {"nothing again", [] {}, true, "p1/0", "p1/1"},
      {"b removed", [&] { pool->RemoveChild(server->GetNodeByName("b")->GetId()); }, false, "p1/0", "none"},
      {"a tree of another server changed",
       [&] {
          SimServer other;
          other.server->AddNewNode("x", other.server->GetRootGroup(), QorAlloc(), true);
       },
       false, "p1/0", "none"},
   };
   uint64_t last = serial();
   for (const Step& step : steps) {
      SCOPED_TRACE(step.what);
      step.change();
      const uint64_t now = serial();
      EXPECT_EQ(now == last, step.sameSerial);
      EXPECT_EQ(where("a"), step.a);
      EXPECT_EQ(where("b"), step.b);
      // The host's plan, built under the index, has the VMs the tree has.
      {
         QorSimTreeIndex index(server);
         host->ComputeHostVmLoads(60);
         EXPECT_EQ(Cpu(server->_simVms["a"].get()), 500);
      }
      last = serial();
   }
}

TEST_F(DivvyTest, PoolAllocationChanges)
{
   QorGroup* pool = Pool("pool", server->GetRootGroup());
   QorAlloc base;
   base.InitAlloc(500, int64_t(4000), 1000, 100, int64_t(2000), 500);
   host->DoAllocChange(pool, base, QOR_RESOURCE_CHANGE_ABSOLUTE);
   ASSERT_EQ(host->_groupAllocs.count(pool->GetId()), 1u);

   QorAlloc delta;
   delta.InitAlloc(800, int64_t(1000), 300, 50, int64_t(100000000), 100);
   host->DoAllocChange(pool, delta, QOR_RESOURCE_CHANGE_SUBTRACT);
   const QorAlloc& sub = host->_groupAllocs[pool->GetId()];
   EXPECT_EQ(*sub._resAlloc[QOR_RESOURCE_CPU]._reservation, 0) << "more than held leaves 0";
   EXPECT_TRUE(sub._resAlloc[QOR_RESOURCE_CPU].IsExpandable()) << "and turns expandable on";
   EXPECT_EQ(*sub._resAlloc[QOR_RESOURCE_CPU]._limit, 3000);
   EXPECT_EQ(sub._resAlloc[QOR_RESOURCE_CPU]._shares, 700);
   EXPECT_EQ(*sub._resAlloc[QOR_RESOURCE_MEM]._reservation, 50);
   EXPECT_EQ(*sub._resAlloc[QOR_RESOURCE_MEM]._limit, 0) << "an unlimited subtraction leaves 0";
   EXPECT_EQ(sub._curParentId, server->GetRootGroup()->GetId());

   host->DoAllocChange(pool, delta, QOR_RESOURCE_CHANGE_ADD);
   const QorAlloc& add = host->_groupAllocs[pool->GetId()];
   EXPECT_EQ(*add._resAlloc[QOR_RESOURCE_CPU]._reservation, 800);
   EXPECT_EQ(*add._resAlloc[QOR_RESOURCE_CPU]._limit, 4000);
   EXPECT_EQ(*add._resAlloc[QOR_RESOURCE_MEM]._limit, QOR_UNLIMITED) << "adding an unlimited change";
   EXPECT_EQ(add._resAlloc[QOR_RESOURCE_CPU]._sharesLevel, Kox::SharesInfo::custom);
   ASSERT_TRUE(pool->GetCurAllocOnHost(host->GetId()).has_value());
}

} // namespace
