// The pass loop of the simulated server: pass numbering and the virtual
// clock, proposal statistics, the allocation snapshot around engine calls,
// and the run's summary.
#include "simTestSupport.h"

#include "logCapture.h"
#include "wyx/algo/qorGroup.h"

#include <gtest/gtest.h>

namespace {

using QorSimTest::ScratchDir;
using QorSimTest::SimFiles;
using QorSimTest::SimServer;

class PollTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      files.WriteTo(dir);
      sim.Start();
   }
   QorVm* Vm(const std::string& name) { return static_cast<QorVm*>(sim.server->GetNodeByName(name)); }

   ScratchDir dir;
   SimFiles files;
   SimServer sim;
};

TEST_F(PollTest, ThreePassesFollowPassZeroOnTheVirtualClock)
{
   QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
   sim.server->PollUntil(300, 3);
   // Pass 0 does not sleep; passes 1 to 3 each advance the clock.
   EXPECT_EQ(sim.server->GetCurrentTime(), 900u * 1000000);
   EXPECT_EQ(sim.server->_numPropPass, 4);
   EXPECT_EQ(sim.server->_passNum, 4);
   EXPECT_TRUE(log.Contains("*************** pass 0 (time 0) ***************"));
   EXPECT_TRUE(log.Contains("*************** pass 1 (time 0) ***************"));
   EXPECT_TRUE(log.Contains("*************** pass 3 (time 600) ***************"));
   EXPECT_FALSE(log.Contains("*************** pass 4 (time 900) ***************"));
   EXPECT_EQ(log.Count("(ProposeActions)"), 4u);
   EXPECT_EQ(log.Count("avgPropTime:   "), 1u);
   EXPECT_EQ(log.Count("Resource CPU avgLoad:   "), 1u);
   EXPECT_EQ(log.Count("Resource MEM avgFair:   "), 1u);
   EXPECT_EQ(log.Count(" SumPayload "), 1u);
   EXPECT_FALSE(log.Contains("nan"));
}

TEST(PollEvents, AHostCrashedInItsPassLeavesThatPassesConfiguration)
{
   ScratchDir dir;
   SimFiles().WriteTo(dir);
   dir.Write("rules.txt", "hostcrash h2 2\n");
   SimServer sim;
   sim.Start();
   QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
   sim.server->PollUntil(300, 2);
   EXPECT_EQ(sim.server->FindSimHost("h2")->GetHostState(), QOR_HOST_NOT_CONNECTED);
   // The event ran before pass 2's refresh: the crashed host is out.
   EXPECT_EQ(sim.server->_domainConfig->_hosts.size(), 1u);
}

TEST(PollProposalTimes, MinimumMaximumAndTotal)
{
   ScratchDir dir;
   SimFiles().WriteTo(dir);
   SimServer sim;
   const QorTime times[] = {500, 200, 900, 200};
   for (QorTime t : times) {
      sim.server->TrackProposalTimes(t);
   }
   EXPECT_EQ(sim.server->_numPropPass, 4);
   EXPECT_EQ(sim.server->_minPropTime, 200u);
   EXPECT_EQ(sim.server->_maxPropTime, 900u);
   EXPECT_EQ(sim.server->_totalPropTime, 1800u);
}

TEST_F(PollTest, RestorePutsBackOnlyWhatChanged)
{
   QorVm* vm = Vm("vm1");
   const QorAlloc before = vm->_qorAlloc;
   QORSnapshotAllocs save(sim.server.GetPtr());
   QORForAllNodesDo(sim.server->GetRootGroup(), save);

   vm->_qorAlloc._resAlloc[QOR_RESOURCE_CPU]._reservation = 777;
   {
      QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
      QORRestoreAllocsFromSnapshot restore(sim.server.GetPtr());
      QORForAllNodesDo(sim.server->GetRootGroup(), restore);
      EXPECT_EQ(log.Count("In RestoreAllocFromSnapshot: restoring from snapshot"), 1u);
   }
   EXPECT_TRUE(vm->_qorAlloc == before);

   // Nothing changed: nothing restored.
   QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
   QORRestoreAllocsFromSnapshot restore(sim.server.GetPtr());
   QORForAllNodesDo(sim.server->GetRootGroup(), restore);
   EXPECT_EQ(log.Count("In RestoreAllocFromSnapshot: restoring from snapshot"), 0u);
}

} // namespace
