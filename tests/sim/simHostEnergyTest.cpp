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

using QorSimTest::ScratchDir;
using QorSimTest::SimFiles;
using QorSimTest::SimServer;

// Hosts of 4 CPUs at 2000 MHz drawing 100 W on and 1 W per CPU kept busy,
// 60 s to boot and to shut down; vm1 alone, at a constant 500 MHz.
SimFiles OneVmFiles(const std::string& hosts)
{
   SimFiles files;
   files.hosts.clear();
   files.simhosts.clear();
   for (const std::string& name : {std::string("h1"), std::string("h2")}) {
      if (hosts.find(name) != std::string::npos) {
         files.hosts += name + "\n";
         files.simhosts += name + " 2000 16384 4 100 1 60 60 2 1000\n";
      }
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
   OneVmFiles("h1").WriteTo(dir);
   SimServer sim;
   QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
   sim.Start();
   sim.server->PollUntil(300, 4);
   EXPECT_EQ(PowerCosts(log, "h1"), (std::vector<int64_t>{0, 0, 0, 30075, 30075, 30075}));
   // 3 × 30075 J = 0.0251 kWh.
   EXPECT_EQ(sim.server->_totalPowerCost, 90225);
   EXPECT_EQ(log.Count("TotalPower 0.0251 "), 1u);
}

} // namespace
