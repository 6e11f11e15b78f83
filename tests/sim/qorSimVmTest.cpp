// Simulated VMs: the memory model, workload phases and load streams, the CPU
// limit measure, the usage history and the divvy priority.
#include "simTestSupport.h"

#include "logCapture.h"

#include <gtest/gtest.h>

#include <limits>

using QorSimTest::Constant;

namespace {

std::unique_ptr<QorSimVm> MakeVm(int vcpus, int memMB, int cpuLoad, int cpuPeriod, int memLoad, int memPeriod,
                                 int phase)
{
   // The two null arguments stand where the down-time test passes a network load and its period,
   // so VMs made here send no traffic.
   return std::unique_ptr<QorSimVm>(new QorSimVm("vm", vcpus, memMB, Constant(cpuLoad), Constant(cpuPeriod),
                                                 Constant(memLoad), Constant(memPeriod), phase, nullptr, nullptr));
}

class QorSimVmTest : public ::testing::Test {
protected:
   // The event queue is shared by all the tests, and a queued event holds a bare pointer to its
   // VM. The VM dies with the test body, so the queue is emptied on both sides of a test.
   void SetUp() override { eventQueue.Clear(); }
   void TearDown() override { eventQueue.Clear(); }
};

TEST_F(QorSimVmTest, MemoryModelOfZeroAndSharedPages)
{
   // Before any sharing is set, the memory demand is the configured 4096 MB plus 75 MB of
   // overhead.
   std::unique_ptr<QorSimVm> vm = MakeVm(1, 4096, 100, 300, 1000, 300, 0);
   EXPECT_EQ(vm->_resourceDemand[QOR_RESOURCE_MEM], 4096 + 75);
   // Ten percent of 4096 MB are zero pages, 409 after truncation. The remaining 3687 MB times the
   // sharing factor 0.9 give 3318 MB at most consumed, and the 75 MB of overhead bring the demand
   // to 3393.
   vm->SetMemUsage(10, 20);
   EXPECT_EQ(vm->_zeroSharedMB, 409);
   EXPECT_FLOAT_EQ(vm->SharingFactor(), 0.9f);
   EXPECT_EQ(vm->_maxConsumed, 3318);
   EXPECT_EQ(vm->_resourceDemand[QOR_RESOURCE_MEM], 3393);

   // The same factor works in both directions: 1000 MB active take 900 MB of machine memory, and
   // 900 MB used beyond the overhead stand for 1000 MB of the VM's memory. The 409 MB of zero
   // pages count as granted on top, and what is left of the 4096 MB is swapped.
   vm->_activeMB = 1000;
   vm->UpdateActiveMpn();
   EXPECT_FLOAT_EQ(vm->_activeMpn, 900.0f);
   vm->_usedResource[QOR_RESOURCE_MEM] = 75 + 900;
   vm->UpdateMemGranted();
   EXPECT_EQ(vm->_grantedMB, 1000 + 409);
   EXPECT_EQ(vm->_swappedMB, 4096 - 1409);
}

TEST_F(QorSimVmTest, LoadsDrawAtTheirChangeTimesCappedAtThePhaseChange)
{
   // Each load overruns a bound on purpose: the CPU period of 1000 s passes the phase change at
   // 300 s, and the memory load of 8000 MB passes the configured 4096.
   std::unique_ptr<QorSimVm> vm = MakeVm(2, 4096, 700, 1000, 8000, 50, 300);
   vm->ResetStats(2000, 0);
   EXPECT_EQ(vm->_curLoadMhz, 700);
   EXPECT_EQ(vm->_resourceDemand[QOR_RESOURCE_CPU], 1400);
   EXPECT_EQ(vm->_activeMB, 4096) << "memory load capped at the configured memory";
   EXPECT_EQ(vm->_loadChangeTime, 300) << "capped at the phase change";
   EXPECT_EQ(vm->_loadChangeTimeMem, 50);
   ASSERT_EQ(eventQueue.size(), 2u);
   // Event times are in microseconds, and the earliest event is on top: here the memory stream's
   // change at 50 s, ahead of the CPU stream's at 300 s.
   EXPECT_EQ(eventQueue.top()->_time, 50000000u);
   EXPECT_EQ(eventQueue.top()->_type, LOAD_CHANGE);
   EXPECT_EQ(eventQueue.top()->_vm, vm.get());

   // Between change times nothing is drawn or queued.
   vm->ResetStats(2000, 10);
   EXPECT_EQ(eventQueue.size(), 2u);
}

TEST_F(QorSimVmTest, PhasesAlternateAtTheirLengths)
{
   // The load periods of 10000 s are longer than either phase, so the phase lengths alone set the
   // times of change.
   std::unique_ptr<QorSimVm> vm = MakeVm(1, 1024, 100, 10000, 100, 10000, 300);
   vm->AddWorkload(Constant(900), Constant(10000), Constant(200), Constant(10000), 600, nullptr, nullptr);
   ASSERT_EQ(vm->NumPhases(), 2u);
   EXPECT_EQ(vm->_curWorkloadChange, 300);
   // Phases of 300 s and 600 s take turns: 0 + 300 = 300, + 600 = 900, + 300 = 1200, and so on.
   const int changes[] = {300, 900, 1200, 1800, 2100};
   int expectedPhase = 0;
   for (int t : changes) {
      vm->ResetStats(2000, t);
      expectedPhase = 1 - expectedPhase;
      EXPECT_EQ(vm->_curWorkload, expectedPhase) << t;
   }
   // The change at 2100 s enters the second phase, so the next one is due 600 s later, at 2700.
   EXPECT_EQ(vm->_curWorkloadChange, 2100 + 600);

   // A phase length of 0 means that the VM has one workload for good; -1 marks that no change is
   // due.
   std::unique_ptr<QorSimVm> single = MakeVm(1, 1024, 100, 10, 100, 10, 0);
   EXPECT_EQ(single->_curWorkloadChange, -1);
   single->ResetStats(2000, 0);
   EXPECT_EQ(single->_curWorkload, 0);
}

TEST_F(QorSimVmTest, PeriodsBelowOneSecondCountAsOne)
{
   // The capture starts before the VM exists, so that warnings from its construction would be
   // counted too.
   QorTest::LogCapture log;
   std::unique_ptr<QorSimVm> vm = MakeVm(1, 1024, 100, 0, 100, -5, 0);
   vm->ResetStats(2000, 0);
   EXPECT_EQ(vm->_loadChangeTime, 1);
   EXPECT_EQ(vm->_loadChangeTimeMem, 1);
   vm->ResetStats(2000, 1);
   EXPECT_EQ(vm->_loadChangeTime, 2);
   // Both streams draw a bad period twice, at 0 s and at 1 s, yet each warns on its first draw
   // only.
   EXPECT_EQ(log.Count("period of VM vm drew"), 2u) << "one warning per stream";
}

// Loads drawn during a migration's down time: the stunned VM uses no CPU,
// keeps the memory it had active and sends nothing; once the migration
// ends, what it drew is its load.
TEST_F(QorSimVmTest, LoadsDrawnDuringTheDownTimeHoldFromTheMigrationsEnd)
{
   std::unique_ptr<QorSimVm> vm(new QorSimVm("vm", 2, 4096, Constant(700), Constant(100), Constant(1000),
                                             Constant(100), 0, Constant(50), Constant(100)));
   ASSERT_TRUE(vm->_hasNetworkLoad);
   vm->ResetStats(2000, 0);
   EXPECT_EQ(vm->_netTxMbps, 50u);
   // Marks the VM as stunned by hand, without running a migration.
   vm->_downTimeStatus = 1;
   // A uniform distribution whose bounds are equal draws that one value. The new values differ
   // from the first ones, so the checks can tell a held load from a newly drawn one. All periods
   // are 100 s, so the call at 100 s draws from all three.
   vm->_load[0].reset(new QorSimDistUniform(900, 900));
   vm->_loadMem[0].reset(new QorSimDistUniform(3000, 3000));
   vm->_loadNet[0].reset(new QorSimDistUniform(80, 80));
   vm->ResetStats(2000, 100);
   EXPECT_EQ(vm->_curLoadMhz, 0);
   EXPECT_EQ(vm->_resourceDemand[QOR_RESOURCE_CPU], 0);
   EXPECT_EQ(vm->_activeMB, 1000);
   EXPECT_EQ(vm->_netTxMbps, 0u);
   vm->EndDownTime(2000);
   EXPECT_EQ(vm->_downTimeStatus, 0);
   EXPECT_EQ(vm->_curLoadMhz, 900);
   EXPECT_EQ(vm->_resourceDemand[QOR_RESOURCE_CPU], 2 * 900);
   EXPECT_EQ(vm->_activeMB, 3000);
   EXPECT_EQ(vm->_netTxMbps, 80u);
   EXPECT_EQ(vm->_netRxMbps, 80u);
   // A later stun without draws leaves the loads as they are.
   vm->_downTimeStatus = 1;
   vm->EndDownTime(2000);
   EXPECT_EQ(vm->_curLoadMhz, 900);
   EXPECT_EQ(vm->_activeMB, 3000);
   EXPECT_EQ(vm->_netTxMbps, 80u);
}

TEST_F(QorSimVmTest, MaxLimitedPercentOfOneHostCpu)
{
   struct Case {
      int vcpus;
      int load;
      int limit; // -1: none
      int expected;
   };
   // The measure is the demand above the limit, in percent of one 2000 MHz CPU. Two vCPUs of 1500
   // MHz want 3000, which is 1000 above the limit: 50. In the last row the single vCPU wants 5000
   // MHz but counts with the 2000 that one CPU has, so it is again 1000 above.
   const Case cases[] = {{2, 1500, 2000, 50}, {2, 900, 2000, 0}, {2, 1500, -1, 0}, {1, 5000, 1000, 50}};
   for (const Case& c : cases) {
      std::unique_ptr<QorSimVm> vm = MakeVm(c.vcpus, 1024, c.load, 100, 100, 100, 0);
      if (c.limit >= 0) {
         vm->_curAlloc._resAlloc[QOR_RESOURCE_CPU]._limit = c.limit;
      }
      vm->ResetStats(2000, 0);
      EXPECT_EQ(vm->_maxLimitedPct, c.expected) << c.vcpus << " x " << c.load << " limit " << c.limit;
   }
}

TEST_F(QorSimVmTest, HistoryLeavesOutTheFirstRecord)
{
   std::unique_ptr<QorSimVm> vm = MakeVm(1, 1024, 100, 100, 100, 100, 0);
   int run = -1;
   int ready = -1;
   // With nothing recorded yet the call returns false and still sets both outputs to 0,
   // overwriting the -1 they start with.
   EXPECT_FALSE(vm->GetCurCpuLoad(2000, run, ready));
   EXPECT_EQ(run, 0);
   EXPECT_EQ(ready, 0);
   int mn = -1;
   int mx = -1;
   int avg = -1;
   vm->GetHistoricalUsage(mn, mx, avg);
   EXPECT_EQ(mn + mx + avg, 0);

   // The first value, 100, must not show in the history: 200 and 300 remain, with an average of
   // 250. Had it counted, the minimum would be 100 and the average 200.
   const int used[] = {100, 300, 200};
   for (int u : used) {
      vm->_usedResource[QOR_RESOURCE_CPU] = u;
      vm->ChargeUsage(60, 60 * vm->_dynamicOverheadMB);
      vm->RecordCurUsage(60);
   }
   vm->GetHistoricalUsage(mn, mx, avg);
   EXPECT_EQ(mn, 200);
   EXPECT_EQ(mx, 300);
   EXPECT_EQ(avg, 250);

   // The run value is the last recorded use, 200. The unmet demand is 4800, but one vCPU at 2000
   // MHz leaves room for 1800.
   vm->_resourceDemand[QOR_RESOURCE_CPU] = 5000;
   EXPECT_TRUE(vm->GetCurCpuLoad(2000, run, ready));
   EXPECT_EQ(run, 200);
   EXPECT_EQ(ready, 1800) << "ready is capped by the VM's vCPUs";

   int64_t cpu = 0;
   int64_t mem = 0;
   int64_t idle = 0;
   // The payload is use times seconds over all three passes, (100 + 300 + 200) x 60; unlike the
   // history, it counts the first pass.
   vm->GetPayload(cpu, mem, idle);
   EXPECT_EQ(cpu, 60 * 600);
   EXPECT_EQ(vm->_totalCpuPayload, 60 * 600);
   vm->GetPayload(cpu, mem, idle);
   EXPECT_EQ(cpu, 0) << "read and cleared";
}

// A VM near the int range every pass: its use over the passes is summed
// past 32 bits and the average is that of the passes; the run's payload over
// days of such passes stops at the largest value instead of wrapping.
TEST_F(QorSimVmTest, UseOverThePassesIsSummedPast32Bits)
{
   std::unique_ptr<QorSimVm> vm = MakeVm(1, 1024, 100, 100, 100, 100, 0);
   // This is 400 below INT_MAX. The three passes that count in the history sum to 6442449741, more
   // than even an unsigned 32-bit integer holds.
   const int used = 2147483247;
   for (int pass = 0; pass < 4; pass++) {
      vm->_usedResource[QOR_RESOURCE_CPU] = used;
      vm->ChargeUsage(86400, int64_t{86400} * vm->_dynamicOverheadMB);
      vm->RecordCurUsage(86400 * pass);
   }
   int mn = -1;
   int mx = -1;
   int avg = -1;
   vm->GetHistoricalUsage(mn, mx, avg);
   EXPECT_EQ(mn, used);
   EXPECT_EQ(mx, used);
   EXPECT_EQ(avg, used);

   vm->_usedResource[QOR_RESOURCE_CPU] = used;
   int64_t cpu = 0;
   int64_t mem = 0;
   int64_t idle = 0;
   // Reads and clears the payload of the four passes, so that the next read holds just the one
   // pass charged below.
   vm->GetPayload(cpu, mem, idle);
   // With room for only 1 more, the next pass has to stop the total at its largest value, while
   // the payload of that pass is still returned exactly.
   vm->_totalCpuPayload = std::numeric_limits<int64_t>::max() - 1;
   vm->ChargeUsage(86400, int64_t{86400} * vm->_dynamicOverheadMB);
   vm->GetPayload(cpu, mem, idle);
   EXPECT_EQ(cpu, int64_t{86400} * used);
   EXPECT_EQ(vm->_totalCpuPayload, std::numeric_limits<int64_t>::max());
}

// run = min(used, vCPUs × MHz per CPU); ready = min(demand − used, that cap
// − run). The cap of 65536 vCPUs at 2147483647 MHz is about 1.4e14, beyond
// the int range.
TEST_F(QorSimVmTest, CpuLoadCapOfManyVcpusOnAFastHost)
{
   struct Case {
      int vcpus, hostMhz, used, demand;
      int run, ready;
   };
   // The first row is held by the cap of 4000 MHz (4000 - 200 = 3800 ready), the second uses up
   // its cap of 2000. In the last two the cap is out of reach, so the ready time is demand less
   // use: 2147483647 - 2000000000 = 147483647, then 0.
   const Case cases[] = {
      {2, 2000, 200, 5000, 200, 3800},
      {1, 2000, 3000, 5000, 2000, 0},
      {65536, INT32_MAX, 2000000000, INT32_MAX, 2000000000, 147483647},
      {65536, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, 0},
   };
   for (const Case& c : cases) {
      std::unique_ptr<QorSimVm> vm = MakeVm(c.vcpus, 1024, 100, 100, 100, 100, 0);
      vm->_usedResource[QOR_RESOURCE_CPU] = c.used;
      vm->RecordCurUsage(60);
      vm->_resourceDemand[QOR_RESOURCE_CPU] = c.demand;
      int run = -1;
      int ready = -1;
      EXPECT_TRUE(vm->GetCurCpuLoad(c.hostMhz, run, ready));
      EXPECT_EQ(run, c.run) << c.vcpus << " x " << c.hostMhz;
      EXPECT_EQ(ready, c.ready) << c.vcpus << " x " << c.hostMhz;
   }
}

TEST_F(QorSimVmTest, ComparatorServesTheHighestRatioAndBreaksNearTiesByHigherId)
{
   // The empty optionals leave CPU and memory without a limit, so the CPU ratio is simply shares
   // over use.
   auto entry = [](QorId id, int shares, int used) {
      QorSimEntitled e;
      e.grpId = id;
      e._numVcpus = 1;
      e._curAlloc.InitAlloc(0, Brakvel::Optional<int64_t>(), shares, 0, Brakvel::Optional<int64_t>(), 10);
      e._usedResource[QOR_RESOURCE_CPU] = used;
      return e;
   };
   // The comparator returns true when its first argument ranks below its second, the order in
   // which a standard priority queue keeps the highest on top.
   QorSimVmComparator cpu(QOR_RESOURCE_CPU);
   QorSimEntitled low = entry(1, 20000, 20000);   // 1.0
   QorSimEntitled near = entry(2, 20001, 20000);  // 1.00005
   QorSimEntitled high = entry(3, 30000, 20000);  // 1.5
   EXPECT_TRUE(cpu(&low, &near)) << "within 0.0001: the higher id ranks above";
   EXPECT_FALSE(cpu(&near, &low));
   EXPECT_TRUE(cpu(&near, &high));
   // An entity that has used nothing gets a large finite ratio in place of a division by zero. It
   // has the lowest id and a single share, so only that ratio can put it first.
   QorSimEntitled idle = entry(0, 1, 0);
   EXPECT_FLOAT_EQ(idle.GetShareRatio(QOR_RESOURCE_CPU), 100000.0f);
   EXPECT_TRUE(cpu(&high, &idle));
}

TEST_F(QorSimVmTest, IdleMemoryWeighsQuadratically)
{
   QorSimEntitled e;
   e._memMB = 1000;
   e._curAlloc.InitAlloc(0, Brakvel::Optional<int64_t>(), 1000, 0, Brakvel::Optional<int64_t>(), 10000);
   // Without overhead, the idle part is plainly the used memory less the active 99 MB.
   e._dynamicOverheadMB = 0;
   e._activeMpn = 99.0f;
   e._usedResource[QOR_RESOURCE_MEM] = 100;
   float busy = e.GetShareRatio(QOR_RESOURCE_MEM);
   // One idle MB adds 4 x 1 x 1 / 100 = 0.04 to the divisor. At 199 MB used, 100 are idle and add
   // 400, so the ratio falls from about 100 to about 17, where use alone would leave about 50.
   EXPECT_FLOAT_EQ(busy, 10000.0f / (100.0f + 4.0f * 1.0f / 100.0f));
   e._usedResource[QOR_RESOURCE_MEM] = 199;
   EXPECT_FLOAT_EQ(e.GetShareRatio(QOR_RESOURCE_MEM), 10000.0f / (199.0f + 4.0f * 100.0f * 100.0f / 100.0f));
}

} // namespace
