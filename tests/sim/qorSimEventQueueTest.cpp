// The event queue: its order, and the simulated server's processing of due
// events (load changes, down time and migration ends).
#include "simTestSupport.h"

#include "logCapture.h"
#include "wyx/algo/qorDomainStats.h"
#include "wyx/algo/qorStats.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <vector>

namespace {

using QorSimTest::QueueMigration;
using QorSimTest::ScratchDir;
using QorSimTest::SimFiles;
using QorSimTest::SimServer;

Brakvel::Ref<EventQueueObject> Event(QorTime seconds, QorId tag)
{
   return Brakvel::MakeRef<EventQueueObject>(nullptr, nullptr, nullptr, tag, 0, seconds * 1000000, LOAD_CHANGE);
}

TEST(EventQueueTest, EarliestFirst)
{
   EventQueue queue;
   const QorTime times[] = {50, 10, 30, 10, 20, 0, 40};
   QorId tag = 0;
   for (QorTime t : times) {
      queue.push(Event(t, tag++));
   }
   std::vector<QorTime> popped;
   while (!queue.empty()) {
      popped.push_back(queue.top()->_time / 1000000);
      queue.pop();
   }
   EXPECT_EQ(popped, (std::vector<QorTime>{0, 10, 10, 20, 30, 40, 50}));
}

class EventProcessingTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      files.WriteTo(dir);
      sim.Start();
   }

   ScratchDir dir;
   SimFiles files;
   SimServer sim;
};

TEST_F(EventProcessingTest, EmptyQueueLogsOnceAndTakesTheCurrentTime)
{
   eventQueue.Clear();
   sim.server->_elapsedSeconds = 600;
   QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
   sim.server->UpdateHostsData(sim.server.GetPtr());
   EXPECT_EQ(log.Count("Empty EventQueue"), 1u);
   EXPECT_EQ(log.Count("EventQueue: Popped"), 0u);
   EXPECT_EQ(sim.server->_simulatedTime, 600);
}

TEST_F(EventProcessingTest, LoadChangesDueUpToNowAreAppliedAndRequeued)
{
   // The VM file queued each VM's first load change for second 0.
   ASSERT_EQ(eventQueue.size(), 3u);
   {
      QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
      sim.server->UpdateHostsData(sim.server.GetPtr());
      EXPECT_EQ(log.Count("EventQueue: Popped an object with time 0"), 1u);
      EXPECT_EQ(log.Count("EventQueue: Size 3"), 1u);
   }
   // Each VM drew its CPU and memory loads and queued both next changes.
   EXPECT_EQ(eventQueue.size(), 6u);
   EXPECT_EQ(eventQueue.top()->_time, 300000000u);
   EXPECT_EQ(sim.server->FindSimVm("vm1")->_curLoadMhz, 500);
   EXPECT_EQ(sim.server->FindSimVm("vm1")->_activeMB, 512);

   // A future top is logged and left alone.
   sim.server->_elapsedSeconds = 299;
   {
      QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
      sim.server->UpdateHostsData(sim.server.GetPtr());
      EXPECT_EQ(log.Count("EventQueue: Popped an object with time 300"), 1u);
      EXPECT_EQ(log.Count("EventQueue: Size 6"), 1u);
   }
   EXPECT_EQ(eventQueue.size(), 6u);
   EXPECT_EQ(sim.server->_simulatedTime, 299);

   // Due means not after now; the new events (at 600) are not due yet.
   sim.server->_elapsedSeconds = 300;
   sim.server->UpdateHostsData(sim.server.GetPtr());
   EXPECT_EQ(eventQueue.size(), 6u);
   EXPECT_EQ(eventQueue.top()->_time, 600000000u);
   EXPECT_EQ(sim.server->_simulatedTime, 300);
}

TEST_F(EventProcessingTest, EventsPushedWhileProcessingAreTakenWhenDue)
{
   sim.server->UpdateHostsData(sim.server.GetPtr());
   // Jump far: every change on the 300-second grid up to 1500 is applied in
   // this one call.
   sim.server->_elapsedSeconds = 1500;
   sim.server->UpdateHostsData(sim.server.GetPtr());
   EXPECT_EQ(eventQueue.top()->_time, 1800000000u);
   EXPECT_EQ(eventQueue.size(), 6u);
   EXPECT_EQ(sim.server->FindSimVm("vm1")->_loadChangeTime, 1800);
}

TEST_F(EventProcessingTest, DownTimeEventBecomesTheMigrationEnd)
{
   sim.server->UpdateHostsData(sim.server.GetPtr());
   eventQueue.Clear();
   QorSimHost* h1 = sim.server->FindSimHost("h1");
   QorSimHost* h2 = sim.server->FindSimHost("h2");
   QorSimVm* vm = sim.server->FindSimVm("vm1");
   QorVm* qorVm = static_cast<QorVm*>(sim.server->GetNodeByName("vm1"));
   vm->_downTime = 30;
   QueueMigration(*sim.server, "vm1", h1, h2, 500, 300, ZABRIX_DOWNTIME);

   sim.server->_elapsedSeconds = 300;
   sim.server->UpdateHostsData(sim.server.GetPtr());
   // The refreshes around the down time also queued the VMs' next load
   // changes; the migration's own event is the one other event.
   std::vector<Brakvel::Ref<EventQueueObject>> migration;
   for (const Brakvel::Ref<EventQueueObject>& e : eventQueue.Storage()) {
      if (e->_type != LOAD_CHANGE) {
         migration.push_back(e);
      }
   }
   ASSERT_EQ(migration.size(), 1u);
   EXPECT_EQ(migration[0]->_type, MIGRATION_END);
   EXPECT_EQ(migration[0]->_time, 330ull * 1000000);
   EXPECT_EQ(vm->_downTimeStatus, 1);
   EXPECT_EQ(vm->host, h1);

   sim.server->_elapsedSeconds = 330;
   QorTest::LogCapture log;
   sim.server->UpdateHostsData(sim.server.GetPtr());
   for (const Brakvel::Ref<EventQueueObject>& e : eventQueue.Storage()) {
      EXPECT_EQ(e->_type, LOAD_CHANGE);
   }
   EXPECT_EQ(vm->_downTimeStatus, 0);
   EXPECT_EQ(vm->host, h2);
   EXPECT_EQ(h1->_hostVms.count("vm1"), 0u);
   EXPECT_EQ(qorVm->_runningOn, h2->GetId());
   EXPECT_EQ(qorVm->GetVmState(), QOR_VM_POWERED_ON);
   EXPECT_EQ(h1->_numMigs + h2->_numMigs + h2->_zabrixOverheadMB, 0);
   EXPECT_TRUE(log.Contains("finished migrating vm vm1 from host h1 to h2 completed in pass 0 time 330"));
}

// vm1 leaves h1 with a down time from 140 s to 168 s while vm3, alone on
// h2, draws 1000 and 2000 MHz in turn every 7 s (a series of two values).
// Both refreshes of the down time divide h2 at 140 s: no division goes back
// in time, vm3 is charged what it used, and its samples inside the down time
// are kept in time order. (Dividing at 168 s first charged [140, 168] at
// 28 × 1000 − 21 × 2000 + 7 × 1000 + 7 × 2000 + 7 × 1000 = 14000 MHz·s
// instead of 42000, and dropped the samples at 147, 154 and 161 s as older
// than the one at 168 s.)
TEST(DownTimeEvents, TheOtherHostIsDividedInTimeOrder)
{
   ScratchDir dir;
   SimFiles files;
   files.simvms = "vm1 1 1024 constant 500 0 constant 300 0 10 20 constant 512 0 constant 300 0 0 h1 allHosts\n"
                  "vm2 1 1024 constant 500 0 constant 300 0 10 20 constant 512 0 constant 300 0 0 h1 allHosts\n"
                  "vm3 1 1024 precomputed 0 0 constant 7 0 10 20 constant 512 0 constant 300 0 0 h2 allHosts\n";
   files.WriteTo(dir);
   ASSERT_EQ(mkdir("stats.d", 0755), 0);
   dir.Write("stats.d/vm3_cpuload.txt", "1000 2000\n");
   SimServer sim;
   sim.Start();

   QorSimHost* h1 = sim.server->FindSimHost("h1");
   QorSimHost* h2 = sim.server->FindSimHost("h2");
   QorSimVm* vm1 = sim.server->FindSimVm("vm1");
   QorSimVm* vm3 = sim.server->FindSimVm("vm3");
   vm1->_downTime = 28;
   QueueMigration(*sim.server, "vm1", h1, h2, 500, 140, ZABRIX_DOWNTIME);

   // One refresh at 280 s takes every event up to then: the samples of the
   // events before 220 s are pushed as they come.
   sim.server->_elapsedSeconds = 280;
   QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
   sim.server->RefreshDomain(true, 0);
   EXPECT_EQ(vm1->host, h2);
   EXPECT_EQ(log.Count("Interval -"), 0u);

   // vm3 on its own uses what it draws (h2 keeps 7400 MHz beside the
   // migration): each 14 s one 7 s at 1000 and one at 2000, 21000 MHz·s, so
   // 20 × 21000 over 280 s.
   EXPECT_EQ(vm3->_totalCpuPayload, 420000);

   Brakvel::Ref<QorVmStats> stats;
   sim.server->_domainStats->GetVmStatsObj(sim.server->GetNodeByName("vm3")->GetId(), stats);
   ASSERT_TRUE(stats);
   const CircularBuffer& samples = stats->_statList[QOR_VM_CPU_ACT_AVG_ONE_MIN]->GetVals();
   ASSERT_GT(samples.GetCount(), 0u);
   std::vector<QorTime> downTimeSamples;
   for (unsigned i = 0; i < samples.GetCount(); i++) {
      const QorStat& sample = samples.GetNthFromEarliest(i);
      if (i > 0) {
         EXPECT_LT(samples.GetNthFromEarliest(i - 1)._timeStamp, sample._timeStamp);
      }
      const QorTime second = sample._timeStamp / 1000000;
      if (second > 140 && second < 168) {
         downTimeSamples.push_back(second);
         // The draw of second 7k is the series' value k mod 2.
         EXPECT_EQ(sample._val, (second / 7) % 2 == 0 ? 1000.0f : 2000.0f) << "at " << second;
      }
   }
   EXPECT_EQ(downTimeSamples, (std::vector<QorTime>{147, 154, 161}));
}

// A removal ends the VM's migration at once: its event leaves the queue, and
// neither host counts it from then on.
TEST_F(EventProcessingTest, VmRemovedWhileMigratingEndsItsMigrationAtOnce)
{
   sim.server->UpdateHostsData(sim.server.GetPtr());
   eventQueue.Clear();
   QorSimHost* h1 = sim.server->FindSimHost("h1");
   QorSimHost* h2 = sim.server->FindSimHost("h2");
   QorSimVm* vm = sim.server->FindSimVm("vm1");
   QorId vmId = sim.server->GetNodeByName("vm1")->GetId();
   h1->_numMigs = 1;
   h2->_numMigs = 1;
   h2->_numMigsIn = 1;
   h2->_zabrixOverheadMB = 500;
   eventQueue.push(Brakvel::MakeRef<EventQueueObject>(vm, h1, h2, vmId, 500, 60ull * 1000000, ZABRIX_DOWNTIME));
   QorTest::LogCapture log;
   sim.server->RemVmEventHandler("vm1");
   EXPECT_EQ(sim.server->GetNodeByName("vm1"), nullptr);
   EXPECT_EQ(log.Count("migration of vm vm1 from host h1 to h2 ends with its removal"), 1u);
   EXPECT_EQ(h1->_hostVms.count("vm1") + h2->_hostVms.count("vm1"), 0u);
   EXPECT_EQ(h1->_numMigs + h2->_numMigs + h2->_numMigsIn + h2->_zabrixOverheadMB, 0);
   for (const Brakvel::Ref<EventQueueObject>& event : eventQueue.Storage()) {
      EXPECT_EQ(event->_type, LOAD_CHANGE);
   }
}

} // namespace
