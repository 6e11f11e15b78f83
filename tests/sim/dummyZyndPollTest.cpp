// The pass loop of the simulated server: pass numbering and the virtual
// clock, proposal statistics, the allocation snapshot around engine calls,
// and the run's summary.
#include "simTestSupport.h"

#include "logCapture.h"
#include "smallStack.h"
#include "wyx/algo/qorGroup.h"
#include "wyx/algo/sim/qorSimHost.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

// vm1 at the bottom of a chain of expandable pools below pool1, read and run
// for pass 0 and one more pass of the engine on a 256 KB stack: a chain of 3000 pools
// (where the simulator looked up each pool's new allocation by a walk up to
// the root, and the used minimums summed the chain by recursion) ends as a
// chain of two does.
TEST(PollDeepTree, AChainThousandsOfPoolsDeepRunsAsAShortOne)
{
   struct Outcome {
      std::vector<std::string> hosts;
      std::vector<int> usedCpu;
      int usedMinCpu = 0;
      size_t proposals = 0;
   };
   const auto run = [](int depth) {
      ScratchDir dir;
      SimFiles files;
      std::string chain = "group pool1 user 4000 0 unlimited 163840 0 unlimited [ allExp ]\n";
      std::string parent = "pool1";
      for (int i = 0; i < depth; i++) {
         const std::string pool = "c" + std::to_string(i);
         chain += "group " + pool + " " + parent + " 1000 0 unlimited 1000 0 unlimited [ allExp ]\n";
         parent = pool;
      }
      files.resources = chain + "vm vm1 " + parent + " 1000 500 unlimited 10240 1024 unlimited [ - ]\n" +
                        "vm vm2 pool1 1000 0 unlimited 10240 0 unlimited [ - ]\n" +
                        "vm vm3 user 1000 0 unlimited 10240 0 unlimited [ - ]\n";
      files.WriteTo(dir);
      SimServer sim;
      Outcome out;
      QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
      QorTest::RunOnSmallStack(256 * 1024, [&] {
         sim.Start();
         sim.server->PollUntil(300, 1);
      });
      for (const char* name : {"vm1", "vm2", "vm3"}) {
         const QorSimVm& vm = *sim.server->_simVms.at(name);
         out.hosts.push_back(vm.host != nullptr ? vm.host->_hostname : "none");
         out.usedCpu.push_back(vm._usedResource[QOR_RESOURCE_CPU]);
      }
      out.usedMinCpu = sim.server->GetNodeByName("vm1")->GetUsedMin(QOR_RESOURCE_CPU);
      out.proposals = log.Count("(ProposeActions)");
      return out;
   };
   const Outcome shallow = run(2);
   const Outcome deep = run(3000);
   EXPECT_EQ(deep.hosts, shallow.hosts);
   EXPECT_EQ(deep.usedCpu, shallow.usedCpu);
   EXPECT_EQ(deep.usedMinCpu, shallow.usedMinCpu);
   EXPECT_EQ(deep.proposals, shallow.proposals);
   EXPECT_EQ(shallow.proposals, 2u) << "pass 0 and pass 1";
   EXPECT_EQ(shallow.usedMinCpu, 500) << "vm1's reservation, at the bottom of the chain";
}

} // namespace
