// The energy a simulated host is charged per pass: base power for each
// second it is on, CPU power for the CPU used on it, and the energy of its
// standby transitions.
#include "simTestSupport.h"

#include "logCapture.h"
#include "wyx/algo/sim/qorSimHost.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using QorSimTest::QueueMigration;
using QorSimTest::ScratchDir;
using QorSimTest::SimFiles;
using QorSimTest::SimServer;

// Hosts h1 to hN of 4 CPUs at 2000 MHz drawing 100 W on and 1 W per CPU
// kept busy, 60 s to boot and to shut down; vm1 alone on h1, at a constant
// 500 MHz.
SimFiles OneVmFiles(int numHosts)
{
   SimFiles files;
   files.hosts.clear();
   files.simhosts.clear();
   for (int i = 1; i <= numHosts; i++) {
      const std::string name = "h" + std::to_string(i);
      files.hosts += name + "\n";
      files.simhosts += name + " 2000 16384 4 100 1 60 60 2 1000\n";
   }
   files.resources = "vm vm1 user 1000 0 unlimited 10240 0 unlimited [ - ]\n";
   files.simvms = "vm1 1 1024 constant 500 0 constant 300 0 10 20 constant 512 0 constant 300 0 0 h1 allHosts\n";
   return files;
}

// The power cost of every usage reading of the host, in order, from the
// "HostRscAlloc: host ..." lines.
std::vector<int64_t> PowerCosts(const QorTest::LogCapture& log, const std::string& host)
{
   std::vector<int64_t> costs;
   const std::string head = "HostRscAlloc: host " + host + ",";
   const std::string key = "powerCost: ";
   for (const std::string& line : log.Texts()) {
      const size_t at = line.find(key);
      if (line.find(head) != std::string::npos && at != std::string::npos) {
         costs.push_back(std::stoll(line.substr(at + key.size())));
      }
   }
   return costs;
}

// -n 4 at 300 s: passes 0 and 1 run at 0 s, passes 2, 3 and 4 at 300, 600
// and 900 s. A host is charged base power for the seconds that passed since
// its last reading, so nothing at the readings of 0 s (the first refresh's,
// pass 0's and pass 1's), and at each later one 300 s × 100 W = 30000 J plus
// the CPU power of vm1: 500 MHz × 300 s / 2000 MHz per CPU × 1 W = 75 J.
TEST(HostEnergy, PassesThatTakeNoTimeDrawNoBasePower)
{
   ScratchDir dir;
   OneVmFiles(1).WriteTo(dir);
   SimServer sim;
   QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
   sim.Start();
   sim.server->PollUntil(300, 4);
   EXPECT_EQ(PowerCosts(log, "h1"), (std::vector<int64_t>{0, 0, 0, 30075, 30075, 30075}));
   // 3 × 30075 J = 0.0251 kWh.
   EXPECT_EQ(sim.server->_totalPowerCost, 90225);
   EXPECT_EQ(log.Count("TotalPower 0.0251 "), 1u);
}

// vm1 migrates off h1 from 0 s to 66 s while h1 is ordered into standby, or
// to go down; h1 leaves its running state at 66 s, when vm1 has left. Each
// part of the pass is charged at the state it was in. At the reading of
// 300 s, h1: base power for 66 s on, 66 × 100 = 6600 J; the shutdown of a
// standby, 60 s × 100 W = 6000 J (going down has none); CPU power for vm1's
// 500 MHz × 66 s = 33000 MHz·s and the migration's 600 MHz (30 % of a CPU)
// × 66 s = 39600, (33000 + 39600) / 2000 MHz per CPU × 1 W = 36 J. h2, on
// all the 300 s: 30000 J, and CPU power for vm1's 500 × 234 = 117000 and the
// migration's 39600, 156600 / 2000 = 78 J. At the reading of 600 s h1 draws
// nothing, and h2 30000 J and vm1's 500 × 300 / 2000 = 75 J.
TEST(HostEnergy, AHostLeavingItsRunningStateInAPassIsChargedForTheTimeItWasOn)
{
   const struct {
      ZynQorHostState ordered;
      ZynQorHostState reached;
      int64_t h1; // at 300 s
   } cases[] = {
      {QOR_HOST_ENTER_STANDBY, QOR_HOST_STANDBY, 6600 + 6000 + 36},
      {QOR_HOST_GOING_DOWN, QOR_HOST_NOT_CONNECTED, 6600 + 36},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(QorHostStateStr(c.ordered));
      ScratchDir dir;
      OneVmFiles(2).WriteTo(dir);
      SimServer sim;
      sim.Start();
      QorSimHost* h1 = sim.server->FindSimHost("h1");
      QorSimHost* h2 = sim.server->FindSimHost("h2");
      QueueMigration(*sim.server, "vm1", h1, h2, 0, 66, MIGRATION_END);
      h1->SetHostState(c.ordered);

      QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
      sim.server->_elapsedSeconds = 300;
      sim.server->RefreshDomain(true, 0);
      EXPECT_EQ(h1->GetHostState(), c.reached);
      sim.server->_elapsedSeconds = 600;
      sim.server->RefreshDomain(true, 0);
      EXPECT_EQ(PowerCosts(log, "h1"), (std::vector<int64_t>{c.h1, 0}));
      EXPECT_EQ(PowerCosts(log, "h2"), (std::vector<int64_t>{30078, 30075}));
   }
}

// h2, empty, changes state at 300 s by a hostStateChange (or, "by the
// engine", by the engine's power-off); the refreshes at 300 and 600 s read
// its energy. Whichever way it goes into standby it is charged its
// shutdown, 60 s × 100 W = 6000 J, and whichever way it comes out its boot,
// 6000 J as well; base power, 100 W, while it is on (ok, going down or
// entering standby). At 300 s it reads 300 × 100 = 30000 J if it started
// on, else nothing. Told to go down or into standby, it has nothing to move
// off: it goes at once, at 300 s, as a host emptied by a migration does, and
// draws no base power after it. A host in standby that goes down (hostdie)
// is down at once too: it draws nothing, no shutdown.
TEST(HostEnergy, EveryWayInAndOutOfStandbyChargesItsShutdownOrBoot)
{
   const struct {
      const char* what;
      ZynQorHostState from; // at 0 s
      ZynQorHostState to;   // at 300 s
      ZynQorHostState at300; // right after the change
      ZynQorHostState at600;
      int64_t h2At300;
      int64_t h2At600;
      bool byEngine = false; // the engine's power-off (to entering standby)
   } cases[] = {
      // Straight to ok: on from 300 s, 30000 J, and its boot.
      {"standby to ok", QOR_HOST_STANDBY, QOR_HOST_OK, QOR_HOST_OK, QOR_HOST_OK, 0, 30000 + 6000},
      // Leaving standby: ok at the next update, with its boot; off until then.
      {"standby to leaving standby", QOR_HOST_STANDBY, QOR_HOST_EXIT_STANDBY, QOR_HOST_EXIT_STANDBY, QOR_HOST_OK, 0,
       6000},
      // Straight to standby: its shutdown, and off from 300 s.
      {"ok to standby", QOR_HOST_OK, QOR_HOST_STANDBY, QOR_HOST_STANDBY, QOR_HOST_STANDBY, 30000, 6000},
      // Entering standby with nothing to move off: in standby at 300 s, its
      // shutdown charged once.
      {"ok to entering standby", QOR_HOST_OK, QOR_HOST_ENTER_STANDBY, QOR_HOST_STANDBY, QOR_HOST_STANDBY, 30000,
       6000},
      {"ok powered off by the engine", QOR_HOST_OK, QOR_HOST_ENTER_STANDBY, QOR_HOST_STANDBY, QOR_HOST_STANDBY, 30000,
       6000, true},
      // Going down (hostdie) with nothing to move off: down at 300 s, 0 J
      // after it.
      {"ok to going down", QOR_HOST_OK, QOR_HOST_GOING_DOWN, QOR_HOST_NOT_CONNECTED, QOR_HOST_NOT_CONNECTED, 30000, 0},
      // Going down from standby: off before and after, 0 J.
      {"standby to going down", QOR_HOST_STANDBY, QOR_HOST_GOING_DOWN, QOR_HOST_NOT_CONNECTED, QOR_HOST_NOT_CONNECTED,
       0, 0},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      ScratchDir dir;
      SimFiles files = OneVmFiles(2);
      files.simhosts = "h1 2000 16384 4 100 1 60 60 2 1000\n"
                       "h2 2000 16384 4 100 1 60 60 2 1000 " +
                       std::to_string(static_cast<int>(c.from)) + "\n";
      files.WriteTo(dir);
      SimServer sim;
      sim.Start();
      QorSimHost* h2 = sim.server->FindSimHost("h2");
      ASSERT_EQ(h2->GetHostState(), c.from);

      QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
      sim.server->_elapsedSeconds = 300;
      sim.server->RefreshDomain(true, 0);
      if (c.byEngine) {
         EXPECT_TRUE(sim.server->DoPower(h2->GetId(), false));
      } else {
         DummyQorHostStateEvent change(1, "h2", c.to);
         sim.server->HostStateEventHandler(change);
      }
      EXPECT_EQ(h2->GetHostState(), c.at300);
      sim.server->_elapsedSeconds = 600;
      sim.server->RefreshDomain(true, 0);
      EXPECT_EQ(h2->GetHostState(), c.at600);
      EXPECT_EQ(PowerCosts(log, "h2"), (std::vector<int64_t>{c.h2At300, c.h2At600}));
   }
}

// h1, running vm1 (500 MHz), is ordered at 300 s to go down or into
// standby, and vm1 is suspended in the same second, after the order: h1 has
// nothing left to move off and goes then. At 300 s h1 reads 300 × 100 W and
// vm1's 500 × 300 / 2000 × 1 W = 30075 J; at 600 s only the shutdown of a
// standby, 60 s × 100 W, and no base power (vm1 draws nothing).
TEST(HostEnergy, AHostOrderedOffGoesWhenItsLastVmStops)
{
   const struct {
      ZynQorHostState ordered;
      ZynQorHostState reached;
      int64_t h1At600;
   } cases[] = {
      {QOR_HOST_ENTER_STANDBY, QOR_HOST_STANDBY, 6000},
      {QOR_HOST_GOING_DOWN, QOR_HOST_NOT_CONNECTED, 0},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(QorHostStateStr(c.ordered));
      ScratchDir dir;
      OneVmFiles(1).WriteTo(dir);
      SimServer sim;
      sim.Start();
      QorSimHost* h1 = sim.server->FindSimHost("h1");
      QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
      sim.server->_elapsedSeconds = 300;
      sim.server->RefreshDomain(true, 0);
      DummyQorHostStateEvent order(1, "h1", c.ordered);
      sim.server->HostStateEventHandler(order);
      EXPECT_EQ(h1->GetHostState(), c.ordered) << "vm1 runs on it";
      DummyQorVmStateEvent suspend(1, "vm1", QOR_VM_SUSPENDED);
      sim.server->VmStateEventHandler(suspend);
      EXPECT_EQ(h1->GetHostState(), c.reached);
      sim.server->_elapsedSeconds = 600;
      sim.server->RefreshDomain(true, 0);
      EXPECT_EQ(PowerCosts(log, "h1"), (std::vector<int64_t>{30075, c.h1At600}));
   }
}

} // namespace
