// The simulated server: its input files (simulated hosts, VMs with their
// workload phases, network reservations), the clock, host power and live
// migrations, and the determinism of a seeded run.
#include "simTestSupport.h"

#include "logCapture.h"
#include "wyx/algo/qorGroup.h"
#include "wyx/algo/sim/simInputReport.h"
#include "wyx/algo/zynQorUtil.h"
#include "wyx/ruxa/qorNetHost.h"
#include "wyx/ruxa/qorNetVm.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using QorSimTest::ScratchDir;
using QorSimTest::SimFiles;
using QorSimTest::SimServer;
using QorSimTest::kVmTail;


class SimInputTest : public ::testing::Test {
protected:
   void Start()
   {
      files.WriteTo(dir);
      sim.Start();
   }
   QorVm* Vm(const std::string& name) { return static_cast<QorVm*>(sim.server->GetNodeByName(name)); }

   ScratchDir dir;
   SimFiles files;
   SimServer sim;
};

TEST_F(SimInputTest, SimulatedHostLines)
{
   struct Case {
      const char* line;
      bool accepted;
      ZynQorHostState state;
   };
   const Case cases[] = {
      {"ha 2000 16384 4 100 1 60 60 2 1000", true, QOR_HOST_OK},
      {"hb 2000 16384 4 100 1 60 60 0 1000 5", true, QOR_HOST_STANDBY},
      {"hc 2000 16384 4 100 1 60 60 1 1000 1 allDS", true, QOR_HOST_OK},
      {"# hd 2000 16384 4 100 1 60 60 1 1000", false, QOR_HOST_OK},
      {"he/x 2000 16384 4 100 1 60 60 1 1000", false, QOR_HOST_OK},
      {"hf 2000 16384 4 100 1 60 60 1 1000 9", false, QOR_HOST_OK},
      {"hg 2000 16384 4 100 1 60 60 1 1000 up", false, QOR_HOST_OK},
   };
   std::string text;
   for (const Case& c : cases) {
      text += std::string(c.line) + "\n";
   }
   files.hosts = "";
   files.simvms = "";
   files.simhosts = text + "hz 2000 16384 4 100 1 60 60 1\nhy 2000 16384 4 100 1 60 60 2 1000\n";
   QorTest::LogCapture log;
   Start();
   for (const Case& c : cases) {
      std::string name = std::string(c.line).substr(0, 2);
      QorSimHost* host = sim.server->FindSimHost(name);
      EXPECT_EQ(host != nullptr, c.accepted) << c.line;
      if (host != nullptr) {
         EXPECT_EQ(host->GetHostState(), c.state) << c.line;
      }
   }
   // A short line ends the file: the host after it is never read.
   EXPECT_TRUE(log.Contains("invalid line 8, only 9 fields converted, stopping"));
   EXPECT_EQ(sim.server->FindSimHost("hy"), nullptr);

   QorSimHost* ha = sim.server->FindSimHost("ha");
   EXPECT_EQ(ha->_maxVms, 200);
   EXPECT_EQ(ha->_availPortsPerDvs["dvswitch1"], 4096);
   ASSERT_TRUE(ha->_netHost);
   EXPECT_EQ(ha->_netHost->_pnicCapacityMap.size(), 2u);
   EXPECT_EQ(ha->_netHost->_uplinkNameToPnicMap["dvswitch1"]["uplink1"], "pnic1");
   EXPECT_FALSE(sim.server->FindSimHost("hb")->_netHost) << "no NICs, no network host";
   QorHostSet all;
   sim.server->GetHostset("allHosts", all);
   EXPECT_EQ(all.Size(), 3u);
}

// A simulated host that hosts.txt does not list is simulated but never in
// the cluster: told, with its line, and counted.
TEST_F(SimInputTest, SimulatedHostNotInTheHostsFileIsTold)
{
   files.simhosts += "h3 2000 16384 4 100 1 60 60 2 1000\n";
   const size_t before = QorSimInput::DroppedCount();
   testing::internal::CaptureStderr();
   Start();
   const std::string err = testing::internal::GetCapturedStderr();
   EXPECT_EQ(err,
             "simhosts.txt line 3: host h3 is not listed in hosts.txt: it is simulated but never in the cluster\n");
   EXPECT_EQ(QorSimInput::DroppedCount() - before, 1u);
   EXPECT_FALSE(QorZYNDummyImpl::FindHost(sim.server->_hostSet, "h3"));
}

// A host in standby or not connected runs no VM: a VM that simvms.txt starts
// on one is refused like one on an unknown host (and so is never simulated).
// A host written as entering standby has entered it at the first refresh,
// before the VMs are read, and one written as going down has gone down; one
// leaving standby is up by then.
TEST(SimVmsOnStandbyHosts, VmStartedOnAHostThatRunsNothingIsRefused)
{
   const struct {
      int state; // of h2, where vm3 starts
      const char* refusal; // "" when vm3 is taken
      ZynQorHostState after; // h2's state once the files are read
   } cases[] = {
      {1, "", QOR_HOST_OK},
      {2, "is not connected", QOR_HOST_NOT_CONNECTED},
      {3, "is not connected", QOR_HOST_NOT_CONNECTED},
      {4, "is in standby", QOR_HOST_STANDBY},
      {5, "is in standby", QOR_HOST_STANDBY},
      {6, "", QOR_HOST_OK},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE("h2 in state " + std::to_string(c.state));
      ScratchDir dir;
      SimFiles files;
      files.simhosts = "h1 2000 16384 4 100 1 60 60 2 1000\n"
                       "h2 2000 16384 4 100 1 60 60 2 1000 " +
                       std::to_string(c.state) + "\n";
      files.WriteTo(dir);
      SimServer sim;
      const size_t before = QorSimInput::DroppedCount();
      testing::internal::CaptureStderr();
      sim.Start();
      const std::string err = testing::internal::GetCapturedStderr();
      const QorVm* vm3 = QorVm::FromNode(sim.server->GetNodeByName("vm3"));
      const bool taken = std::string(c.refusal).empty();
      EXPECT_EQ(sim.server->FindSimHost("h2")->_hostVms.count("vm3"), taken ? 1u : 0u);
      EXPECT_EQ(vm3->GetVmState() == QOR_VM_POWERED_ON, taken);
      EXPECT_EQ(sim.server->FindSimHost("h2")->GetHostState(), c.after);
      if (taken) {
         EXPECT_EQ(err, "");
         continue;
      }
      EXPECT_EQ(err, std::string("simvms.txt line 3: host h2 of vm vm3 ") + c.refusal +
                        " and runs no vm, skipping\n"
                        "resources.txt line 4: vm vm3 has no line in simvms.txt, it is never simulated\n");
      EXPECT_EQ(QorSimInput::DroppedCount() - before, 2u);
   }
}

TEST_F(SimInputTest, SimulatedVmLines)
{
   files.resources = "vm v1 user 1000 0 unlimited 10240 0 unlimited [ - ]\n"
                     "vm v2 user 1000 0 unlimited 10240 0 unlimited [ - ]\n"
                     "vm v3 user 1000 0 unlimited 10240 0 unlimited [ - ]\n"
                     "vm v4 user 1000 0 unlimited 10240 0 unlimited [ - ]\n"
                     "vm v5 user 1000 0 unlimited 10240 0 unlimited [ - ]\n";
   files.simvms =
      std::string("v1 2 4096") + kVmTail + " h1 allHosts\n" +                                      // 20 fields
      "v2 1 1024" + kVmTail + " h2 allHosts constant 10 0 constant 60 0\n" +                       // 26 fields
      "v3 1 1024" + kVmTail + " h1 allHosts constant 10 0\n" +                                     // 23: rejected
      "v4 1 1024 gaussian 500 0 constant 300 0 10 20 constant 512 0 constant 300 0 0 h1 allHosts\n" +
      "v5 1 1024" + kVmTail + " delayplace noSuchSet\n" +
      "nobody 1 1024" + kVmTail + " h1 allHosts\n" +
      "v2 1 1024" + kVmTail + " nohost allHosts\n" +                                               // a second phase
      "v1 8 9999 uniform 10 20 constant 300 0 0 0 constant 100 0 precomputed 0 0 600 nohost none\n" +
      "\n";
   QorTest::LogCapture log;
   Start();

   QorSimVm* v1 = sim.server->FindSimVm("v1");
   ASSERT_NE(v1, nullptr);
   EXPECT_EQ(v1->_numVcpus, 2);
   EXPECT_EQ(v1->_memMB, 4096);
   EXPECT_EQ(v1->NumPhases(), 2u) << "the repeated name adds a phase, whatever its other fields";
   EXPECT_EQ(v1->_workloadPeriod, (std::vector<int>{0, 600}));
   EXPECT_EQ(Vm("v1")->_memMB, 4096);
   EXPECT_EQ(Vm("v1")->_numVcpus, 2);
   EXPECT_EQ(Vm("v1")->GetVmState(), QOR_VM_POWERED_ON);
   EXPECT_EQ(Vm("v1")->_runningOn, sim.server->FindSimHost("h1")->GetId());
   EXPECT_EQ(v1->host, sim.server->FindSimHost("h1"));
   EXPECT_EQ(v1->grpId, Vm("v1")->GetId());
   EXPECT_EQ(Vm("v1")->_compatSet.Size(), 2u);

   QorSimVm* v2 = sim.server->FindSimVm("v2");
   ASSERT_NE(v2, nullptr);
   EXPECT_EQ(v2->NumPhases(), 2u) << "a repeated name adds a phase whatever host it names";

   EXPECT_EQ(sim.server->FindSimVm("v3"), nullptr);
   EXPECT_TRUE(log.Contains("invalid line 3, only 23 fields converted, skipping"));
   EXPECT_EQ(sim.server->FindSimVm("v4"), nullptr);
   EXPECT_TRUE(log.Contains("invalid load type gaussian on line 4, skipping"));

   QorSimVm* v5 = sim.server->FindSimVm("v5");
   ASSERT_NE(v5, nullptr);
   EXPECT_EQ(v5->host, nullptr);
   EXPECT_EQ(Vm("v5")->GetVmState(), QOR_VM_POWERED_OFF);
   EXPECT_TRUE(Vm("v5")->_compatSet.IsEmpty()) << "an unknown host set is empty";

   EXPECT_EQ(sim.server->FindSimVm("nobody"), nullptr);
   EXPECT_TRUE(log.Contains("simvms.txt line 6: vm nobody is not a vm of the resources file, skipping"));
   EXPECT_TRUE(log.Contains("invalid line 9, only 0 fields converted, skipping"));
   // Each placed VM queued its first load change for second 0.
   EXPECT_EQ(eventQueue.size(), 2u);
}

// A VM line naming a host set that is not defined still makes the VM, with
// no compatible host, as it did; a warning names the file and the line.
TEST_F(SimInputTest, UndefinedHostSetOfAVmIsReported)
{
   files.simvms = "vm1 1 1024 constant 500 0 constant 300 0 10 20 constant 512 0 constant 300 0 0 h1 allHosts\n"
                  "vm2 1 1024 constant 500 0 constant 300 0 10 20 constant 512 0 constant 300 0 0 h1 noSuchSet\n";
   QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
   Start();
   ASSERT_NE(sim.server->FindSimVm("vm2"), nullptr);
   EXPECT_TRUE(Vm("vm2")->_compatSet.IsEmpty());
   EXPECT_TRUE(log.Contains("simvms.txt line 2: host set noSuchSet of vm vm2 is not defined, it is taken as empty"));
   EXPECT_EQ(log.Count("is not defined"), 1u);
}

TEST_F(SimInputTest, NegativeSizesAndPhaseLengthsAreRefused)
{
   files.simvms = "vm1 -1 1024 constant 1 0 constant 300 0 0 0 constant 1 0 constant 300 0 0 h1 allHosts\n"
                  "vm2 1 1024 constant 1 0 constant 300 0 0 0 constant 1 0 constant 300 0 -300 h1 allHosts\n"
                  "vm3 1 1024 constant 1 0 constant 300 0 0 0 constant 1 0 constant 300 0 300 h2 allHosts\n";
   QorTest::LogCapture log;
   Start();
   EXPECT_EQ(sim.server->FindSimVm("vm1"), nullptr);
   EXPECT_EQ(sim.server->FindSimVm("vm2"), nullptr);
   EXPECT_TRUE(log.Contains("simvms.txt line 2: vm vm2: field 18 (phase length s) '-300' is not a whole number from 0 "
                            "to 31536000, skipping"));
   ASSERT_NE(sim.server->FindSimVm("vm3"), nullptr);
   EXPECT_EQ(sim.server->FindSimVm("vm3")->_curWorkloadChange, 300);
}

// Values no simulation can run with stop the run with the file, the line and
// the reason, instead of overflowing the host's sizes or allocating without
// end.
TEST_F(SimInputTest, HostileValuesStopTheRunNamingFileAndLine)
{
   struct Case {
      const char* simhosts; // the first line, for h1
      const char* message;
   };
   const Case cases[] = {
      {"h1 2000 16384 4 100 1 60 60 1024 2147483647",
       "simhosts.txt line 1: host h1: field 9 (NICs) x field 10 (NIC capacity Mbps), 1024 x 2147483647, is more "
       "than 2147483647 Mbps"},
      {"h1 536870812 16384 4 100 1 60 60 2 1000",
       "simhosts.txt line 1: host h1: field 4 (CPUs) x field 2 (MHz per CPU), 4 x 536870812, is more than "
       "2147483247 MHz (with the hypervisor's 400, 2147483647)"},
      // A value outside its own range refuses the host's line; the hosts
      // file, which names the host, then stops the run with the reason.
      {"h1 2000 16384 4 100 1 60 60 2147483647 1000",
       "hosts.txt line 1: host h1 is not a simulated host (line 1 of simhosts.txt was refused: host h1: field 9 "
       "(NICs) '2147483647' is not a whole number from 0 to 1024, skipping)"},
      {"h1 1 16384 2147483647 100 1 60 60 2 1000", "field 4 (CPUs) '2147483647' is not a whole number from 1 to 65536"},
      {"h1 0 16384 4 100 1 60 60 2 1000", "field 2 (MHz per CPU) '0' is not a whole number from 1 to 2147483247"},
      // Each alone with the hypervisor's share added would pass 2147483647.
      {"h1 2147483248 16384 1 100 1 60 60 2 1000",
       "field 2 (MHz per CPU) '2147483248' is not a whole number from 1 to 2147483247"},
      {"h1 2000 2147483448 4 100 1 60 60 2 1000",
       "field 3 (memory MB) '2147483448' is not a whole number from 1 to 2147483447"},
      {"h1 2000 0 4 100 1 60 60 2 1000", "field 3 (memory MB) '0' is not a whole number from 1"},
      {"h1 2000 16384 0 100 1 60 60 2 1000", "field 4 (CPUs) '0' is not a whole number from 1 to 65536"},
      {"h1 2000 16384 4 -1 1 60 60 2 1000", "field 5 (base power W) '-1' is not a whole number from 0"},
      {"h1 2000 16384 4 100 -2147483648 60 60 2 1000", "field 6 (CPU power W) '-2147483648' is not"},
      {"h1 2000 16384 4 100 1 -2147483648 60 2 1000", "field 7 (boot time s) '-2147483648' is not"},
      {"h1 2000 16384 4 100 1 60 -1 2 1000", "field 8 (shutdown time s) '-1' is not"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.message);
      SimFiles input;
      input.simhosts = std::string(c.simhosts) + "\nh2 2000 16384 4 100 1 60 60 2 1000\n";
      input.WriteTo(dir);
      // Each case is a run of its own: the refusals noted by the last one go.
      QorSimInput::Reset();
      SimServer fresh;
      try {
         fresh.Start();
         ADD_FAILURE() << "accepted";
      } catch (const QorSimInputError& e) {
         EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      }
   }
}

// Each number of a simulated host line at the edges of its range is taken;
// just past them the line is refused, naming the line, the field, the value
// and the range. A value that does not convert refuses its own line only:
// the host after it is read.
TEST_F(SimInputTest, SimulatedHostNumbersAtTheEdgesOfTheirRanges)
{
   struct Case {
      std::string line;
      std::string refusal; // what follows "simhosts.txt line <n>: "; "" when taken
   };
   const std::string tail = " 100 1 60 60 2 1000";
   const Case cases[] = {
      {"a1 1 1 1 0 0 0 0 0 0", ""},
      // 2147483247 MHz + the hypervisor's 400, and 2147483447 MB + 200, are
      // INT_MAX; 1 NIC of INT_MAX Mbps.
      {"a2 2147483247 2147483447 1 2147483647 2147483647 2147483647 2147483647 1 2147483647", ""},
      // 65536 CPUs × 32767 MHz + 400 and 1024 NICs × 2097151 Mbps stay within
      // INT_MAX.
      {"a3 32767 16384 65536 100 1 60 60 1024 2097151", ""},
      {"r1 0 16384 4" + tail, "host r1: field 2 (MHz per CPU) '0' is not a whole number from 1 to 2147483247"},
      {"r2 2000 0 4" + tail, "host r2: field 3 (memory MB) '0' is not a whole number from 1 to 2147483447"},
      {"r3 1 16384 65537" + tail, "host r3: field 4 (CPUs) '65537' is not a whole number from 1 to 65536"},
      {"r4 2000 16384 4 -1 1 60 60 2 1000",
       "host r4: field 5 (base power W) '-1' is not a whole number from 0 to 2147483647"},
      {"r5 2000 16384 4 100 -1 60 60 2 1000",
       "host r5: field 6 (CPU power W) '-1' is not a whole number from 0 to 2147483647"},
      {"r6 2000 16384 4 100 1 -1 60 2 1000",
       "host r6: field 7 (boot time s) '-1' is not a whole number from 0 to 2147483647"},
      {"r7 2000 16384 4 100 1 60 -1 2 1000",
       "host r7: field 8 (shutdown time s) '-1' is not a whole number from 0 to 2147483647"},
      {"r8 2000 16384 4 100 1 60 60 1025 1", "host r8: field 9 (NICs) '1025' is not a whole number from 0 to 1024"},
      {"r9 2000 16384 4 100 1 60 60 2 -1",
       "host r9: field 10 (NIC capacity Mbps) '-1' is not a whole number from 0 to 2147483647"},
      {"s1 2147483648 16384 4" + tail,
       "only 1 fields converted (10 to 12 needed): field 2 (MHz per CPU) '2147483648' is not a whole number from 1 "
       "to 2147483247, skipping"},
      {"s2 2000 lots 4" + tail,
       "only 2 fields converted (10 to 12 needed): field 3 (memory MB) 'lots' is not a whole number from 1 to "
       "2147483447, skipping"},
      {"s3 2000 16384 4" + tail + " 1 " + std::string(300, 'd'),
       "field 12 (datastore set) '" + std::string(64, 'd') + "...' is longer than 255 characters, skipping"},
      // Twelve fields at most: a set written with a space is not cut short.
      {"s4 2000 16384 4" + tail + " 1 ds1, ds2", "host s4: words after field 12, from 'ds2', skipping"},
      {"a4 2000 16384 4" + tail + " 1 allDS   ", ""},
   };
   std::string text;
   for (const Case& c : cases) {
      text += c.line + "\n";
   }
   files.hosts = "";
   files.simvms = "";
   files.simhosts = text + "z9 2000 16384 4" + tail + "\n";
   QorTest::LogCapture log;
   Start();
   int lineNum = 0;
   for (const Case& c : cases) {
      lineNum++;
      const std::string name = c.line.substr(0, 2);
      EXPECT_EQ(sim.server->FindSimHost(name) != nullptr, c.refusal.empty()) << c.line;
      if (!c.refusal.empty()) {
         EXPECT_TRUE(QorSimTest::Has(log, "simhosts.txt line " + std::to_string(lineNum) + ": " + c.refusal)) << c.refusal;
      }
   }
   EXPECT_NE(sim.server->FindSimHost("z9"), nullptr) << "the lines after a refused one are read";
}

// The same for a simulated VM line: vCPUs 0 to 65536, memory 0 to INT_MAX,
// the percents 0 to 100, the phase length 0 to a year. A further phase line
// is held to the same ranges. The VMs at the edges then run two passes
// (100 % zero pages and 100 % shared is the most sharing: half of nothing).
TEST_F(SimInputTest, SimulatedVmNumbersAtTheEdgesOfTheirRanges)
{
   struct Case {
      std::string name, vcpus, mem, zero, shared, phase;
      std::string refusal; // what follows "simvms.txt line <n>: "; "" when taken
   };
   const Case cases[] = {
      {"v1", "0", "0", "0", "0", "0", ""},
      {"v2", "65536", "2147483647", "100", "100", "31536000", ""},
      {"v3", "65537", "1024", "10", "20", "0", "vm v3: field 2 (vCPUs) '65537' is not a whole number from 0 to 65536"},
      {"v4", "-1", "1024", "10", "20", "0", "vm v4: field 2 (vCPUs) '-1' is not a whole number from 0 to 65536"},
      {"v5", "1", "-1", "10", "20", "0",
       "vm v5: field 3 (memory MB) '-1' is not a whole number from 0 to 2147483647"},
      {"v6", "1", "1024", "-1", "20", "0",
       "vm v6: field 10 (zero pages percent) '-1' is not a whole number from 0 to 100"},
      {"v7", "1", "1024", "101", "20", "0",
       "vm v7: field 10 (zero pages percent) '101' is not a whole number from 0 to 100"},
      {"v8", "1", "1024", "10", "-1", "0", "vm v8: field 11 (shared percent) '-1' is not a whole number from 0 to 100"},
      {"v9", "1", "1024", "10", "200", "0",
       "vm v9: field 11 (shared percent) '200' is not a whole number from 0 to 100"},
      {"vA", "1", "1024", "10", "20", "31536001",
       "vm vA: field 18 (phase length s) '31536001' is not a whole number from 0 to 31536000"},
      // A word for a number refuses the line, naming the field and the word.
      {"vB", "two", "1024", "10", "20", "0",
       "only 1 fields converted (20 or 26 needed): field 2 (vCPUs) 'two' is not a whole number from 0 to 65536"},
      // A further phase of v1: its percents are ignored, but must be percents.
      {"v1", "1", "1024", "10", "2147483647", "300",
       "vm v1: field 11 (shared percent) '2147483647' is not a whole number from 0 to 100"},
   };
   std::string resources;
   std::string text;
   for (const Case& c : cases) {
      if (resources.find("vm " + c.name + " ") == std::string::npos) {
         resources += "vm " + c.name + " user 1000 0 unlimited 10240 0 unlimited [ - ]\n";
      }
      text += c.name + " " + c.vcpus + " " + c.mem + " constant 500 0 constant 300 0 " + c.zero + " " + c.shared +
              " constant 512 0 constant 300 0 " + c.phase + " h1 allHosts\n";
   }
   files.resources = resources;
   files.simvms = text;
   testing::internal::CaptureStderr();
   Start();
   const std::string err = testing::internal::GetCapturedStderr();
   int lineNum = 0;
   for (const Case& c : cases) {
      lineNum++;
      if (c.refusal.empty() || c.name == "v1") {
         EXPECT_NE(sim.server->FindSimVm(c.name), nullptr) << c.name;
      } else {
         EXPECT_EQ(sim.server->FindSimVm(c.name), nullptr) << c.name;
      }
      if (!c.refusal.empty()) {
         EXPECT_NE(err.find("simvms.txt line " + std::to_string(lineNum) + ": " + c.refusal), std::string::npos)
            << c.refusal << "\nin:\n" << err;
      }
   }
   EXPECT_EQ(sim.server->FindSimVm("v1")->NumPhases(), 1u);
   sim.server->PollUntil(300, 2);
   const QorSimVm* v2 = sim.server->FindSimVm("v2");
   EXPECT_EQ(v2->_maxConsumed, 0) << "all of it zero pages";
   // 100 % of 2147483647 MB is 2^31 as a float: held at the int range, after
   // every divvy too.
   EXPECT_EQ(v2->_zeroSharedMB, INT32_MAX);
}

TEST_F(SimInputTest, UnknownTypeWordOfEachDistributionField)
{
   struct Case {
      const char* line;
      const char* message;
   };
   const Case cases[] = {
      {"vm1 1 1024 x 1 1 constant 300 0 0 0 constant 1 0 constant 300 0 0 h1 allHosts", "invalid load type x"},
      {"vm1 1 1024 constant 1 0 x 1 1 0 0 constant 1 0 constant 300 0 0 h1 allHosts", "invalid period type x"},
      {"vm1 1 1024 constant 1 0 constant 300 0 0 0 x 1 1 constant 300 0 0 h1 allHosts",
       "invalid memory load type x"},
      {"vm1 1 1024 constant 1 0 constant 300 0 0 0 constant 1 0 x 1 1 0 h1 allHosts", "invalid memory period type x"},
      {"vm1 1 1024 constant 1 0 constant 300 0 0 0 constant 1 0 constant 300 0 0 h1 allHosts x 1 1 constant 1 0",
       "invalid network load type x"},
      {"vm1 1 1024 constant 1 0 constant 300 0 0 0 constant 1 0 constant 300 0 0 h1 allHosts constant 1 0 x 1 1",
       "invalid net period type x"},
   };
   std::string text;
   for (const Case& c : cases) {
      text += std::string(c.line) + "\n";
   }
   files.simvms = text;
   QorTest::LogCapture log;
   Start();
   int lineNum = 0;
   for (const Case& c : cases) {
      lineNum++;
      EXPECT_TRUE(log.Contains(std::string(c.message) + " on line " + std::to_string(lineNum) + ", skipping"))
         << c.message;
   }
   EXPECT_EQ(sim.server->FindSimVm("vm1"), nullptr);
}

TEST_F(SimInputTest, PrecomputedFieldsReadTheirOwnSeries)
{
   files.simvms = "vm1 1 1024 constant 500 0 constant 300 0 0 0 uniform 100 200 precomputed 0 0 0 h1 allHosts\n";
   ASSERT_EQ(system("mkdir -p stats.d"), 0);
   dir.Write("stats.d/vm1_memperiod.txt", "120 240\n");
   Start();
   QorSimVm* vm = sim.server->FindSimVm("vm1");
   ASSERT_NE(vm, nullptr);
   EXPECT_EQ(vm->_periodMem[0]->GetDistType(), QorSimDist::DIST_PRECOMPUTED);
   EXPECT_EQ(vm->_periodMem[0]->GetNextVal(), 120);
   EXPECT_EQ(vm->_periodMem[0]->GetNextVal(), 240);
   EXPECT_EQ(vm->_loadMem[0]->NumQueued(), 1000u);
   EXPECT_EQ(vm->_load[0]->NumQueued(), 0u);
}

// Each record adds a NIC, or is told on standard error with its line and
// left out alone: a reservation of 0, an unknown VM, a key that is no
// decimal number from 0 to 2147483647, a key the VM has already, a ';' among
// the uplinks, an empty uplink name, an uplink no host has (the hosts have
// two NICs each: uplink0 and uplink1).
TEST_F(SimInputTest, NetworkReservationRecords)
{
   struct Case {
      const char* record;
      const char* told; // after "simnets.txt line <n>: record <n>: ", "" when taken
   };
   const Case cases[] = {
      {"vm1 100 4000 all", ""},
      {"vm2 50 4001 uplink0,uplink1", ""},
      {"vm3 0 4002 all", "no reservation (field 2 (reservation Mbps) '0' is not a whole number from 1 to 2147483647)"},
      {"ghost 10 1 all", "vm ghost not found, skipping"},
      {"vm3 20 nokey all",
       "only 2 of its 4 fields converted (field 3 (NIC key) 'nokey' is not a whole number from 0 to 2147483647), "
       "skipping"},
      {"vm3 20 7 uplink1", ""},
      {"vm3 30 7 all", "NIC key 7 of vm vm3 is already defined (on line 6), skipping"},
      {"vm3 20 8 uplink0;uplink1", "uplinks uplink0;uplink1 hold a ';' (uplink names are separated by commas)"},
      // The ';' is named even where the names around it are no uplinks.
      {"vm3 20 9 a;b", "uplinks a;b hold a ';' (uplink names are separated by commas)"},
      {"vm3 20 9 uplink0,uplink2", "uplink uplink2 of vm vm3 is an uplink of no host of the cluster, skipping"},
      // Another VM may have the same key.
      {"vm2 5 7 all", ""},
      // Keys are decimal: no other base, nothing past the range wraps.
      {"vm3 20 0x10 all",
       "only 2 of its 4 fields converted (field 3 (NIC key) '0x10' is not a whole number from 0 to 2147483647), "
       "skipping"},
      {"vm3 20 4294967295 all",
       "only 2 of its 4 fields converted (field 3 (NIC key) '4294967295' is not a whole number from 0 to "
       "2147483647), skipping"},
      {"vm3 20 -1 all",
       "invalid NIC key (field 3 (NIC key) '-1' is not a whole number from 0 to 2147483647), skipping"},
      {"vm3 1 010 all", ""},
      {"vm3 20 10 all", "NIC key 10 of vm vm3 is already defined (on line 15), skipping"},
      // An empty name between, before or after the commas is no uplink.
      {"vm3 20 11 ,", "uplinks , of vm vm3 hold an empty uplink name, skipping"},
      {"vm3 20 12 uplink0,,uplink1", "uplinks uplink0,,uplink1 of vm vm3 hold an empty uplink name, skipping"},
      {"vm3 20 13 uplink1,", "uplinks uplink1, of vm vm3 hold an empty uplink name, skipping"},
   };
   size_t told = 0;
   for (const Case& c : cases) {
      files.simnets += std::string(c.record) + "\n";
      told += c.told[0] != '\0' ? 1 : 0;
   }
   const size_t before = QorSimInput::DroppedCount();
   testing::internal::CaptureStderr();
   Start();
   const std::string err = testing::internal::GetCapturedStderr();
   int n = 0;
   for (const Case& c : cases) {
      n++;
      if (c.told[0] != '\0') {
         const std::string where = "simnets.txt line " + std::to_string(n) + ": record " + std::to_string(n) + ": ";
         EXPECT_NE(err.find(where + c.told), std::string::npos) << c.record << "\nin:\n" << err;
      }
   }
   EXPECT_EQ(QorSimInput::DroppedCount() - before, told) << err;
   ASSERT_TRUE(Vm("vm1")->_netVm);
   ASSERT_EQ(Vm("vm1")->_netVm->_vnics.size(), 1u);
   EXPECT_EQ(Vm("vm1")->_netVm->GetTotalReservationMbps(), 100);
   ASSERT_TRUE(Vm("vm2")->_netVm);
   EXPECT_EQ(Vm("vm2")->_netVm->GetTotalReservationMbps(), 55);
   ASSERT_TRUE(Vm("vm3")->_netVm);
   EXPECT_EQ(Vm("vm3")->_netVm->GetTotalReservationMbps(), 21);
   EXPECT_EQ(Vm("vm3")->_netVm->_vnics.size(), 2u);
   EXPECT_EQ(Vm("vm3")->_netVm->_vnics.back()->_vnicIdentifier, Vm("vm3")->_moRef->GetId() + "10");
}

// A reservation on named uplinks fits where one on `all` does: uplink i of
// a host is its NIC i. h1 has two NICs of 1000 Mbps, h2 one, with the
// capacity of the row.
// - Placement: v1 reserves 800 on h1's uplink0, so pnic0 has 200 free and
//   pnic1 1000; p1, placed in pass 1, reserves 500 on uplink1 (or on any NIC):
//   pnic1 of h1 takes it; h2's one NIC of 100 takes no 500. p1 lands on h1.
// - Move: v1 reserves 500 on uplink0 of h1, whose NICs hold 100 each (the
//   row gives h1 one NIC of 100): its reservation is violated, and h2's NIC
//   of 1000 takes it: v1 moves to h2 in pass 1 for its reservation.
TEST(NamedUplinks, AReservationOnNamedUplinksFitsAsOneOnAllDoes)
{
   const struct {
      const char* what;
      const char* h1;    // NICs and Mbps per NIC
      const char* h2;
      const char* nets;  // the records, "%s" standing for the uplinks
      const char* named; // the uplinks by name; each row runs with `all` too
      const char* rules;
      const char* done;
   } rows[] = {
      {"placement", "2 1000", "1 100", "v1 800 1 uplink0\np1 500 1 %s\n", "uplink1", "place p1 1\n",
       "launching vm p1 on host h1"},
      {"move", "1 100", "1 1000", "v1 500 1 %s\n", "uplink0", "", "moving vm v1 from host h1 to h2 in pass 1"},
   };
   for (const auto& row : rows) {
      for (const std::string uplinks : {row.named, "all"}) {
         SCOPED_TRACE(std::string(row.what) + " on " + uplinks);
         ScratchDir dir;
         SimFiles files;
         files.resources = "vm v1 user 1000 0 unlimited 10240 0 unlimited [ - ]\n"
                           "vm p1 user 1000 0 unlimited 10240 0 unlimited [ - ]\n";
         files.simhosts = std::string("h1 2000 16384 4 100 1 60 60 ") + row.h1 + "\nh2 2000 16384 4 100 1 60 60 " +
                          row.h2 + "\n";
         files.simvms = std::string("v1 1 1024") + kVmTail + " h1 allHosts\np1 1 1024" + kVmTail +
                        " delayplace allHosts\n";
         files.simnets = row.nets;
         files.simnets.replace(files.simnets.find("%s"), 2, uplinks);
         files.WriteTo(dir);
         dir.Write("rules.txt", row.rules);
         SimServer sim;
         QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
         sim.Start();
         sim.server->PollUntil(300, 1);
         EXPECT_TRUE(QorSimTest::Has(log, row.done));
      }
   }
}

TEST_F(SimInputTest, SameSeedSameStreams)
{
   files.simvms = "vm1 1 1024 uniform 100 900 normal 300 100 10 20 normal 500 200 uniform 60 600 0 h1 allHosts\n"
                  "vm2 1 1024 normal 400 50 uniform 100 400 10 20 uniform 1 1000 normal 200 50 0 h2 allHosts\n";
   files.WriteTo(dir);
   auto run = [](int seed) {
      SimServer s(seed);
      s.Start();
      std::vector<int> values;
      for (const char* name : {"vm1", "vm2"}) {
         QorSimVm* vm = s.server->FindSimVm(name);
         for (auto* streams : {&vm->_load, &vm->_period, &vm->_loadMem, &vm->_periodMem}) {
            for (int i = 0; i < 1005; i++) {
               values.push_back((*streams)[0]->GetNextVal());
            }
         }
      }
      return values;
   };
   std::vector<int> first = run(42);
   EXPECT_EQ(first, run(42));
   EXPECT_NE(first, run(43));
}

TEST_F(SimInputTest, SameSeedSameSimulatedCluster)
{
   files.simvms = "vm1 2 2048 uniform 100 2900 normal 300 100 10 20 normal 900 400 uniform 60 600 0 h1 allHosts\n"
                  "vm2 4 4096 normal 1500 700 uniform 100 400 10 20 uniform 1 4000 normal 200 50 0 h1 allHosts\n"
                  "vm3 4 8192 uniform 1000 2000 uniform 30 90 0 0 uniform 1000 8000 uniform 30 90 0 h1 allHosts\n";
   files.WriteTo(dir);
   auto run = [](int seed) {
      SimServer s(seed);
      s.Start();
      std::vector<int> trace;
      for (int pass = 0; pass < 6; pass++) {
         s.server->RefreshDomain(true, 0);
         for (const char* name : {"vm1", "vm2", "vm3"}) {
            QorSimVm* vm = s.server->FindSimVm(name);
            trace.push_back(vm->_usedResource[QOR_RESOURCE_CPU]);
            trace.push_back(vm->_usedResource[QOR_RESOURCE_MEM]);
            trace.push_back(vm->_activeMB);
         }
         trace.push_back(s.server->FindSimHost("h1")->_idleMhz);
         s.server->Sleep(300);
      }
      return trace;
   };
   std::vector<int> first = run(7);
   EXPECT_EQ(first, run(7));
   EXPECT_NE(first, run(8));
}

class SimServerTest : public ::testing::Test {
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

TEST_F(SimServerTest, ClockMovesOnlyBySleep)
{
   EXPECT_EQ(sim.server->GetCurrentTime(), 0u);
   for (int i = 0; i < 3; i++) {
      sim.server->Sleep(300);
   }
   EXPECT_EQ(sim.server->GetCurrentTime(), 900000000u);
   EXPECT_EQ(ZynQorUtil::GetCurrentTime(), 900000000u);
}

TEST_F(SimServerTest, RootCapacityIsTheSumOfTheSimulatedHosts)
{
   const QorAlloc& root = sim.server->GetRootGroup()->_qorAlloc;
   // The first refresh of Init set it to the connected capacity.
   EXPECT_EQ(*root._resAlloc[QOR_RESOURCE_CPU]._reservation, 16000);
   sim.server->SetRootCapacity();
   EXPECT_EQ(*root._resAlloc[QOR_RESOURCE_MEM]._reservation, 2 * 16384);
   EXPECT_FALSE(root._resAlloc[QOR_RESOURCE_MEM].IsExpandable());
   EXPECT_EQ(root._resAlloc[QOR_RESOURCE_CPU]._shares, 1000);
}

// Leaving standby finishes at the next update; an empty host powered off is
// in standby at once, its shutdown (60 s × 100 W) charged.
TEST_F(SimServerTest, PowerTransitions)
{
   QorSimHost* h2 = sim.server->FindSimHost("h2");
   QorId id = h2->GetId();
   QorTest::LogCapture log;
   EXPECT_TRUE(sim.server->DoPower(id, true));
   EXPECT_EQ(h2->GetHostState(), QOR_HOST_OK);
   EXPECT_TRUE(log.Contains("power on host h2 in pass 0"));

   sim.server->RemVmEventHandler("vm3");
   EXPECT_TRUE(sim.server->DoPower(id, false));
   EXPECT_EQ(h2->GetHostState(), QOR_HOST_STANDBY);
   EXPECT_EQ(h2->_powerCost, 60 * 100);
   sim.server->RefreshDomain(true, 0);
   EXPECT_EQ(h2->GetHostState(), QOR_HOST_STANDBY);
   EXPECT_EQ(h2->_powerCost, 0) << "read by the refresh's usage snapshot";

   sim.server->DoPower(id, true);
   EXPECT_EQ(h2->GetHostState(), QOR_HOST_EXIT_STANDBY);
   sim.server->DoPower(id, true);
   EXPECT_TRUE(log.Contains("power on host already exiting standby h2 in pass 0"));
   sim.server->PowerOnImmediately(id);
   EXPECT_EQ(h2->GetHostState(), QOR_HOST_OK);
   EXPECT_EQ(h2->_powerCost, 60 * 100);

   EXPECT_FALSE(sim.server->DoPower(987654321, true));
}

// A standby order takes a host into standby once no VM keeps it busy: none
// runs on it and none migrates onto or off it. The order is taken at 300 s,
// while vm1 (on h1, beside vm2) migrates as the case says; h2 runs vm3 until
// the case removes it.
TEST(StandbyOrders, AHostEntersStandbyOnceNoVmRunsOnItOrMigratesOntoIt)
{
   const struct {
      const char* what;
      const char* ordered; // the host ordered to standby
      const char* migratesTo; // where vm1 migrates, "" for nowhere
      bool removeVm3;
      ZynQorHostState during; // while vm1 migrates
      ZynQorHostState after;  // once its migration has ended
   } cases[] = {
      {"an empty host", "h2", "", true, QOR_HOST_STANDBY, QOR_HOST_STANDBY},
      {"a vm running", "h2", "", false, QOR_HOST_ENTER_STANDBY, QOR_HOST_ENTER_STANDBY},
      {"a vm migrating on", "h2", "h2", true, QOR_HOST_ENTER_STANDBY, QOR_HOST_ENTER_STANDBY},
      {"a vm migrating off, another running", "h1", "h2", false, QOR_HOST_ENTER_STANDBY, QOR_HOST_ENTER_STANDBY},
      {"the last vm migrating off", "h1", "h2", false, QOR_HOST_ENTER_STANDBY, QOR_HOST_STANDBY},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      ScratchDir dir;
      SimFiles files;
      if (std::string(c.what) == "the last vm migrating off") {
         // vm2 runs on h2 instead: vm1 is h1's only VM.
         files.simvms = "vm1 1 1024" + std::string(kVmTail) + " h1 allHosts\n"
                        "vm2 1 1024" + std::string(kVmTail) + " h2 allHosts\n"
                        "vm3 1 1024" + std::string(kVmTail) + " h2 allHosts\n";
      }
      files.WriteTo(dir);
      SimServer sim;
      sim.Start();
      if (c.removeVm3) {
         sim.server->RemVmEventHandler("vm3");
      }
      QorSimHost* host = sim.server->FindSimHost(c.ordered);
      QorVm* vm1 = static_cast<QorVm*>(sim.server->GetNodeByName("vm1"));
      sim.server->Sleep(300);
      sim.server->RefreshDomain(true, 0);
      if (*c.migratesTo != '\0') {
         ASSERT_TRUE(sim.server->DoMigrate(vm1->GetId(), sim.server->FindSimHost(c.migratesTo)->GetId(), nullptr,
                                           QorRecList(), -1));
      }
      ASSERT_TRUE(sim.server->DoPower(host->GetId(), false));
      sim.server->RefreshDomain(true, 0);
      EXPECT_EQ(host->GetHostState(), c.during);
      // A standby state set by a rule is refused while a VM migrates onto
      // the host as while one runs there.
      if (std::string(c.what) == "a vm migrating on") {
         DummyQorHostStateEvent standby(1, "h2", QOR_HOST_STANDBY);
         QorTest::LogCapture log;
         sim.server->HostStateEventHandler(standby);
         EXPECT_EQ(log.Count("host h2 runs 1 vm(s) (1 migrating onto it) and is not put in standby"), 1u);
         EXPECT_EQ(host->GetHostState(), QOR_HOST_ENTER_STANDBY);
      }
      for (int i = 0; i < 12 && vm1->GetVmState() == QOR_VM_HOT_MIGRATING; i++) {
         sim.server->Sleep(300);
         sim.server->RefreshDomain(true, 0);
      }
      EXPECT_EQ(vm1->GetVmState(), QOR_VM_POWERED_ON);
      EXPECT_EQ(host->GetHostState(), c.after);
   }
}

TEST_F(SimServerTest, RemovalTakesTheVmOutOfTheTree)
{
   QorTest::LogCapture log;
   sim.server->RemVmEventHandler("vm3");
   EXPECT_EQ(sim.server->GetNodeByName("vm3"), nullptr);
   EXPECT_EQ(sim.server->FindSimHost("h2")->_hostVms.size(), 0u);
   EXPECT_NE(sim.server->FindSimVm("vm3"), nullptr);
   sim.server->RemVmEventHandler("vm3");
   EXPECT_TRUE(log.Contains("Couldn't find VM: vm3 to power down"));
}

TEST_F(SimServerTest, AllocationChangeOfAVm)
{
   QorVm* vm = static_cast<QorVm*>(sim.server->GetNodeByName("vm1"));
   QorAlloc alloc;
   alloc.InitAlloc(300, int64_t(900), 2000, 0, Brakvel::Optional<int64_t>(), 10240);
   sim.server->_simulatedTime = 77;
   EXPECT_TRUE(sim.server->DoAllocChange(vm, alloc));
   QorSimVm* simVm = sim.server->FindSimVm("vm1");
   EXPECT_EQ(*simVm->_curAlloc._resAlloc[QOR_RESOURCE_CPU]._reservation, 300);
   EXPECT_EQ(simVm->_curAlloc._curParentId, vm->GetParentId());
   EXPECT_EQ(simVm->_ovdResetTime, 77);
}

TEST_F(SimServerTest, MigrationEndsEvenWhenItsEstimateIsNegative)
{
   // At time 0 nothing is granted yet, and a VM of mostly zero pages gets
   // a negative time estimate; the migration must still end.
   sim.server->RefreshDomain(true, 0);
   QorVm* vm = static_cast<QorVm*>(sim.server->GetNodeByName("vm1"));
   QorSimVm* simVm = sim.server->FindSimVm("vm1");
   simVm->_zeroSharedPct = 90;
   simVm->_zeroSharedMB = 921;
   sim.server->RefreshDomain(true, 0);
   QorSimHost* h1 = sim.server->FindSimHost("h1");
   QorSimHost* h2 = sim.server->FindSimHost("h2");
   QorTest::LogCapture log;
   ASSERT_TRUE(sim.server->DoMigrate(vm->GetId(), h2->GetId(), nullptr, QorRecList(), -1));
   EXPECT_EQ(vm->GetVmState(), QOR_VM_HOT_MIGRATING);
   EXPECT_EQ(h1->_numMigs, 1);
   EXPECT_EQ(h2->_numMigs, 1);
   EXPECT_TRUE(log.Contains("moving vm vm1 from host h1 to h2 in pass 0"));
   for (const Brakvel::Ref<EventQueueObject>& event : eventQueue.Storage()) {
      if (event->_type != LOAD_CHANGE) {
         EXPECT_LE(event->_time, 3600ull * 1000000) << "a migration event far in the future never ends";
      }
   }
   for (int i = 0; i < 12 && vm->GetVmState() == QOR_VM_HOT_MIGRATING; i++) {
      sim.server->Sleep(300);
      sim.server->RefreshDomain(true, 0);
   }
   EXPECT_EQ(vm->GetVmState(), QOR_VM_POWERED_ON);
   EXPECT_EQ(vm->_runningOn, h2->GetId());
   EXPECT_EQ(h1->_numMigs + h2->_numMigs, 0);
}

TEST_F(SimServerTest, MigrationOfUnknownObjectsIsRefused)
{
   QorVm* vm = static_cast<QorVm*>(sim.server->GetNodeByName("vm1"));
   QorTest::LogCapture log;
   EXPECT_FALSE(sim.server->DoMigrate(123456789, sim.server->FindSimHost("h2")->GetId(), nullptr, QorRecList(), -1));
   EXPECT_FALSE(sim.server->DoMigrate(vm->GetId(), 123456789, nullptr, QorRecList(), -1));
   EXPECT_EQ(vm->GetVmState(), QOR_VM_POWERED_ON);
   EXPECT_EQ(log.Count("cannot migrate vm"), 2u);
}

TEST_F(SimServerTest, PendingRecommendationsOfQueuedEventsAreListedOnce)
{
   Brakvel::Ref<QorRecommendation> rec = Brakvel::MakeRef<QorRecommendation>();
   QorRecList recs{rec};
   QorSimVm* vm = sim.server->FindSimVm("vm1");
   for (int i = 0; i < 2; i++) {
      Brakvel::Ref<EventQueueObject> event =
         Brakvel::MakeRef<EventQueueObject>(vm, nullptr, nullptr, 1, 0, 999000000, MIGRATION_END);
      event->_recList = recs;
      eventQueue.push(event);
   }
   QorRecList pending;
   sim.server->GetPendingActions(pending);
   ASSERT_EQ(pending.size(), 1u);
   EXPECT_EQ(pending.front(), rec);
   rec->_state = QOR_ACTION_EXECUTED;
   pending.clear();
   sim.server->GetPendingActions(pending);
   EXPECT_TRUE(pending.empty());
}

} // namespace
