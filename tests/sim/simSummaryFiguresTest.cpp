// The run's summary figures of tiny clusters at constant loads: what each VM
// used and the pass totals, every expected figure derived by hand beside it.
#include "simTestSupport.h"

#include "logCapture.h"
#include "wyx/algo/qorDomainStats.h"
#include "wyx/algo/qorStats.h"
#include "wyx/algo/sim/qorSimHost.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

using QorSimTest::ScratchDir;
using QorSimTest::SimFiles;
using QorSimTest::SimServer;

// What a run's summary and pass lines say.
struct Figures {
   struct Vm {
      int64_t cpu = -1;
      int64_t mem = -1;
   };
   std::map<std::string, Vm> vms;       // Total VmRscAlloc lines
   int64_t totalResourceUsage = -1;
   std::vector<int64_t> passPayload;    // PassRscAlloc payload, pass 1 first
   std::vector<int64_t> passOverhead;
   std::vector<int64_t> passOverheadMem;
   std::vector<int64_t> passPayloadMem;
   int64_t totalPayloadMem = -1;
   int64_t energy = -1;                 // the run's energy (J)
   std::map<std::string, int> overheadMB; // each VM's memory overhead at the end
   std::map<std::string, int> memDraws; // "set Mem load of VM" lines
   int migTime = -1;                    // "migration started, migTime = " (the last)
};

Figures Read(const QorTest::LogCapture& log)
{
   Figures figures;
   for (const std::string& line : log.Texts()) {
      char name[64];
      int64_t cpu = 0;
      int64_t mem = 0;
      int pass = 0;
      int64_t payload = 0;
      int64_t overhead = 0;
      int64_t idle = 0;
      int64_t payloadMem = 0;
      int64_t overheadMem = 0;
      if (std::sscanf(line.c_str(), "Total VmRscAlloc: VM %63[^,], cpuPayload %" SCNd64 ", memPayload %" SCNd64,
                      name, &cpu, &mem) == 3) {
         figures.vms[name] = Figures::Vm{cpu, mem};
      } else if (std::sscanf(line.c_str(), "migration started, migTime = %d", &pass) == 1) {
         figures.migTime = pass;
      } else if (std::sscanf(line.c_str(), "set Mem load of VM %63s to", name) == 1) {
         figures.memDraws[name]++;
      } else if (std::sscanf(line.c_str(), "totalResourceUsage: %" SCNd64, &cpu) == 1) {
         figures.totalResourceUsage = cpu;
      } else if (std::sscanf(line.c_str(),
                             "PassRscAlloc: pass %d, payload: %" SCNd64 ", overhead: %" SCNd64 ", idle: %" SCNd64
                             " payloadMem: %" SCNd64 ", overheadMem: %" SCNd64,
                             &pass, &payload, &overhead, &idle, &payloadMem, &overheadMem) == 6 &&
                 pass >= 1) {
         figures.passPayload.push_back(payload);
         figures.passOverhead.push_back(overhead);
         figures.passOverheadMem.push_back(overheadMem);
         figures.passPayloadMem.push_back(payloadMem);
      }
   }
   return figures;
}

// One host of one 4000 MHz CPU and 16384 MB, and two such hosts.
const char* const kOneHost = "h1 4000 16384 1 100 1 60 60 2 1000\n";
const char* const kTwoHosts = "h1 4000 16384 1 100 1 60 60 2 1000\n"
                              "h2 4000 16384 1 100 1 60 60 2 1000\n";

struct Cluster {
   const char* name;
   std::string hosts;     // hosts.txt
   std::string resources; // resources.txt
   std::string simhosts;
   std::string simvms;
   std::string rules;
   int poll;   // -d
   int passes; // -n
   std::string options = ""; // qoroptions.txt
};

struct Row {
   Cluster cluster;
   std::map<std::string, Figures::Vm> vms;
   std::vector<int64_t> passPayload; // empty: not checked
   std::map<std::string, int> memDraws; // of the VMs named: how often their memory load was drawn
   // MB held on the destination of the run's one migration for each of
   // its seconds (0: no migration checked).
   int64_t migratingMB = 0;
   // The seconds the migration is charged, when it ends before the
   // estimate (0: the estimate's migTime).
   int64_t migratingFor = 0;
   // The CPU overhead of the run (MHz·s; -1: not checked).
   int64_t cpuOverhead = -1;
   std::vector<int64_t> passPayloadMem = {}; // empty: not checked
   int64_t energy = -1;                      // the run's energy (J; -1: not checked)
   std::map<std::string, int> overheadMB = {}; // of the VMs named: their overhead at the end
};

Figures RunCluster(const Cluster& c)
{
   ScratchDir dir;
   SimFiles files;
   files.hosts = c.hosts;
   files.resources = c.resources;
   files.simhosts = c.simhosts;
   files.simvms = c.simvms;
   files.options = c.options;
   files.WriteTo(dir);
   dir.Write("rules.txt", c.rules);
   SimServer sim;
   sim.Start();
   QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
   sim.server->PollUntil(c.poll, c.passes);
   Figures figures = Read(log);
   figures.totalPayloadMem = sim.server->_totalPayloadMem;
   figures.energy = sim.server->_totalPowerCost;
   for (const auto& [name, vm] : sim.server->_simVms) {
      figures.overheadMB[name] = vm->_dynamicOverheadMB;
   }
   return figures;
}

// Every VM shares 1000 CPU and 10240 memory shares, no reservation or limit.
std::string Vms(const std::vector<std::string>& names)
{
   std::string text;
   for (const std::string& name : names) {
      text += "vm " + name + " user 1000 0 unlimited 10240 0 unlimited [ - ]\n";
   }
   return text;
}

// A VM of one vCPU and 1024 MB, no zero or shared pages, at `mhz` and
// `activeMB` changing every `period` seconds, in phases of `phase` seconds
// (0: one phase).
std::string VmLine(const std::string& name, int mhz, int activeMB, int period, int phase,
                   const std::string& host = "h1")
{
   const std::string p = std::to_string(period);
   return name + " 1 1024 constant " + std::to_string(mhz) + " 0 constant " + p + " 0 0 0 constant " +
          std::to_string(activeMB) + " 0 constant " + p + " 0 " + std::to_string(phase) + " " + host + " allHosts\n";
}

// A VM's memory payload per second: its 75 MB overhead and its active
// memory. It holds its memory limit on a host of 16384 MB: 1024 MB, the
// overhead included, so 949 MB for the guest; what it does not touch of
// them is idle.
constexpr int64_t MemPerSecond(int64_t activeMB)
{
   return 75 + activeMB;
}

TEST(SimSummaryFigures, TinyClustersAtConstantLoads)
{
   // Two VMs of one vCPU at 4000 MHz each.
   const std::string twoBusyVms = VmLine("vm1", 4000, 512, 300, 0) + VmLine("vm2", 4000, 512, 300, 0);
   const Row rows[] = {
      // One VM at 2000 MHz and 512 MB, loads drawn anew every 300 s. Passes
      // 1 to 3 run at 0, 600 and 1200 s; the host is divided up to 1200 s.
      // CPU 2000 × 1200 = 2400000; memory (75 + 512) × 1200 = 704400.
      {{"one VM", "h1\n", Vms({"vm1"}), kOneHost, VmLine("vm1", 2000, 512, 300, 0), "", 600, 3},
       {{"vm1", {2400000, MemPerSecond(512) * 1200}}},
       {0, 1200000, 1200000},
       {}},
      // A phase of 600 s at 2000 MHz and 512 MB, then one of 1200 s at 200
      // MHz and 256 MB. Passes every 300 s from 0 to 1200 s. Each interval
      // is charged at the load that held during it: 2000 × 600 + 200 × 600
      // = 1320000, in passes of 0, 600000, 600000, 60000 and 60000; memory
      // 587 × 600 + 331 × 600 = 550800.
      {{"a load change mid-run", "h1\n", Vms({"vm1"}), kOneHost,
        VmLine("vm1", 2000, 512, 600, 600) + VmLine("vm1", 200, 256, 600, 1200), "", 300, 5},
       {{"vm1", {1320000, MemPerSecond(512) * 600 + MemPerSecond(256) * 600}}},
       {0, 600000, 600000, 60000, 60000},
       {}},
      // Two VMs of one vCPU at 4000 MHz share the host's 4000 MHz by equal
      // shares, 2000 each, until vm1 is powered off at 600 s (before the
      // refresh of pass 2); vm2 then has the whole host. vm1: 2000 × 600 =
      // 1200000 and 587 × 600; vm2: 2000 × 600 + 4000 × 600 = 3600000 and
      // 587 × 1200.
      {{"a VM powered off", "h1\n", Vms({"vm1", "vm2"}), kOneHost,
        twoBusyVms, "vmStateChange vm1 2 2\n", 600, 3},
       {{"vm1", {1200000, MemPerSecond(512) * 600}}, {"vm2", {3600000, MemPerSecond(512) * 1200}}},
       {0, 2400000, 2400000},
       {}},
      // The same with vm1 suspended (after the refresh of pass 2, at 600 s).
      {{"a VM suspended", "h1\n", Vms({"vm1", "vm2"}), kOneHost,
        twoBusyVms, "vmStateChange vm1 2 3\n", 600, 3},
       {{"vm1", {1200000, MemPerSecond(512) * 600}}, {"vm2", {3600000, MemPerSecond(512) * 1200}}},
       {0, 2400000, 2400000},
       {}},
      // vm1 powered off at 600 s (before the refresh of pass 2) and on
      // again at 1200 s (after that of pass 3): it draws again from then,
      // sharing the host with vm2. vm1: 2000 × 600 + 2000 × 600 = 2400000
      // and 587 × 1200; vm2: 2000 × 600 + 4000 × 600 + 2000 × 600 =
      // 4800000 and 587 × 1800.
      {{"a VM powered off and on again", "h1\n", Vms({"vm1", "vm2"}), kOneHost,
        twoBusyVms, "vmStateChange vm1 2 2\nvmStateChange vm1 3 1\n", 600, 4},
       {{"vm1", {2400000, MemPerSecond(512) * 1200}}, {"vm2", {4800000, MemPerSecond(512) * 1800}}},
       {0, 2400000, 2400000, 2400000},
       {}},
      // vm1 waits for its placement, made in pass 2 (after its refresh, at
      // 600 s): it draws from then on, sharing the host with vm2. vm1: 2000
      // × 600 and 587 × 600; vm2: 4000 × 600 + 2000 × 600 = 3600000 and
      // 587 × 1200.
      {{"a VM placed later", "h1\n", Vms({"vm1", "vm2"}), kOneHost,
        VmLine("vm1", 4000, 512, 300, 0, "delayplace") + VmLine("vm2", 4000, 512, 300, 0), "place vm1 2\n", 600, 3},
       {{"vm1", {1200000, MemPerSecond(512) * 600}}, {"vm2", {3600000, MemPerSecond(512) * 1200}}},
       {0, 2400000, 2400000},
       {}},
      // vm1 leaves the cluster at 600 s (remVm, before the refresh of pass
      // 2): its line stays with what it used until then, the seconds up to
      // 600 are divided with it there, and its load changes stop (memory
      // drawn at 0, 300 and 600 s, none after). The figures are those of
      // the VM powered off.
      {{"a VM removed", "h1\n", Vms({"vm1", "vm2"}), kOneHost,
        twoBusyVms, "remVm vm1 2\n", 600, 3},
       {{"vm1", {1200000, MemPerSecond(512) * 600}}, {"vm2", {3600000, MemPerSecond(512) * 1200}}},
       {0, 2400000, 2400000},
       {{"vm1", 3}}},
      // vm1 (2000 MHz, loads drawn every 10 s) moves off h1, going down in
      // pass 1, to h2, and leaves the cluster at 20 s while it migrates (the
      // engine's estimate makes the migration 40 s, its stun starting at
      // 30 s). Each host gives 1200 MHz (30 % of its CPU) to the migration.
      // vm1 used 2000 × 20 = 40000 and 587 × 20 = 11740; its memory was
      // drawn at 0, 10 and 20 s and no more. The migration ends with the
      // removal: h2 holds vm1's 1024 MB for 20 s, and the two hosts give
      // 2 × 1200 × 20 = 48000 MHz·s to it.
      {{"a VM removed while it migrates", "h1\nh2\n", Vms({"vm1"}),
        kTwoHosts, VmLine("vm1", 2000, 512, 10, 0),
        "hostdie h1 1\nremVm vm1 2\n", 20, 3},
       {{"vm1", {40000, MemPerSecond(512) * 20}}},
       {0, 40000, 0},
       {{"vm1", 3}},
       1024,
       20,
       48000},
      // vm1 moves off h1, going down in pass 1, to h2 from 0 s; the
      // migration takes 40 s, its stun 30 to 40 s. Its first phase, 2000
      // MHz and 512 MB, ends at 35 s, in the stun; the next, 800 MHz and
      // 256 MB, lasts the rest of the run, and is drawn at 35 s. vm1 runs
      // at 2000 MHz until 35 s, stunned then at no CPU until 40 s, and at
      // 800 MHz from the migration's end on, on h2: 2000 × 35 + 800 × 1160
      // = 998000, in passes of 0, 70000 + 800 × 560 = 518000 and 800 × 600
      // = 480000. Memory: 587 × 30 until the stun, its 75 MB overhead alone
      // for the 10 s of the stun (its active memory counts as idle then),
      // and 75 + 256 = 331 × 1160 after it.
      {{"a load drawn during a migration's down time", "h1\nh2\n", Vms({"vm1"}),
        kTwoHosts, VmLine("vm1", 2000, 512, 35, 35) + VmLine("vm1", 800, 256, 100000, 100000),
        "hostdie h1 1\n", 600, 3},
       {{"vm1", {998000, MemPerSecond(512) * 30 + MemPerSecond(0) * 10 + MemPerSecond(256) * 1160}}},
       {0, 518000, 480000},
       {{"vm1", 2}}},
      // The host of vm1 and vm2 (2000 MHz each, as in "a VM powered off")
      // crashes at 600 s: they are powered off with it and use nothing
      // from then on. Each: 2000 × 600 = 1200000 and 587 × 600.
      {{"a crashed host", "h1\n", Vms({"vm1", "vm2"}), kOneHost,
        twoBusyVms, "hostcrash h1 2\n", 600, 3},
       {{"vm1", {1200000, MemPerSecond(512) * 600}}, {"vm2", {1200000, MemPerSecond(512) * 600}}},
       {0, 2400000, 0},
       {}},
      // vm1 (2000 MHz, 1024 MB, no active memory) moves off h1, going down
      // in pass 1 at 0 s, to h2. Divided at 0 s, it holds 1024 MB (its
      // memory limit, which the engine sets to its memory size, overhead
      // included), which h2 keeps for it (overheadMem) for each second of
      // the migration, however long the engine's estimate makes it (below,
      // from its "migTime" line). vm1 used 2000 × 1200 = 2400000 and
      // 75 × 1200 = 90000 (its overhead; it touches no memory, so even its
      // stun, which counts no memory as touched, changes nothing).
      {{"a migration in pass 1", "h1\nh2\n", Vms({"vm1"}),
        kTwoHosts, VmLine("vm1", 2000, 0, 300, 0),
        "hostdie h1 1\n", 600, 3},
       {{"vm1", {2400000, MemPerSecond(0) * 1200}}},
       {0, 1200000, 1200000},
       {},
       1024},
      // Three hosts of two 2000 MHz CPUs (100 W on, 10 W a CPU kept busy);
      // v1 (1000 MHz, 1024 MB active) on h1 and v2 (500 MHz) on h2 may not
      // share a host, and v1 may run only on h2 from pass 2 (at 60 s). v2
      // moves to h1 from 60 s to 142 s, and v1's move to h2, which waited
      // for it, runs from 142 s to 224 s, in the pass that ends at 240 s.
      // Each move stops its VM for its last 20 s (down time). Landing, v1
      // keeps its allocation and draws its 1000 MHz on h2 for the 16 s
      // left. v1: 1000 × 240 = 240000; memory (75 + 1024) × 220 + 75 × 20 =
      // 243280; v2: 500 × 240 = 120000, the same memory. Each pass from 60
      // s on: 1000 × 60 + 500 × 60 = 90000. CPU overhead: 600 MHz (30 % of a
      // CPU) on both hosts of each move for its 82 s, 2 × 2 × 600 × 82 =
      // 196800. Energy: 100 W × 3 hosts × 240 s = 72000 J, and 10 W × the
      // MHz·s of payload and overhead over 2000 MHz per CPU, per host and
      // pass: pass 2, h1 60000 (300 J), h2 30000 (150); pass 3, with v2's
      // move, h1 96000 (480), h2 66000 (330); pass 4, h1 v1's 60000, v2's
      // 500 × 38 and 36000 of moves (575), h2 v2's 500 × 22 and 36000 (235);
      // pass 5, h1 v1's 1000 × 44, v2's 30000 and v1's move 26400 (502), h2
      // v1's 1000 × 16 and 26400 (212): 2784 J.
      {{"a move that waited for another lands in a later pass", "h1\nh2\nh3\n", Vms({"v1", "v2"}),
        "h1 2000 8192 2 100 10 60 60 1 1000\nh2 2000 8192 2 100 10 60 60 1 1000\n"
        "h3 2000 8192 2 100 10 60 60 1 1000\n",
        "v1 1 2048 constant 1000 0 constant 100000 0 0 0 constant 1024 0 constant 100000 0 0 h1 allHosts "
        "constant 100 0 constant 100000 0\n"
        "v2 1 2048 constant 500 0 constant 100000 0 0 0 constant 1024 0 constant 100000 0 0 h2 allHosts "
        "constant 50 0 constant 100000 0\n",
        "hostset s2 h2\nantiaffin v1 v2\nhostsetChange v1 2 s2\n", 60, 5},
       {{"v1", {240000, (75 + 1024) * 220 + 75 * 20}}, {"v2", {120000, (75 + 1024) * 220 + 75 * 20}}},
       {0, 90000, 90000, 90000, 90000},
       {},
       0,
       0,
       2 * 2 * 600 * 82,
       {},
       72000 + 2784},
   };
   // v1 (1000 MHz, 2048 MB, 1024 MB active) alone on h1 with OverheadGrowth
   // 1 (MB a minute), its loads redrawn every 100000 s or every 10 s. The
   // engine's allocation gives it an overhead limit (95 MB at 0 s, raised
   // later), so its overhead grows from 75 MB by the time alone: at second
   // s, 75 + s / 60 (whole MB), 80 at 300 s and 90 at 900 s. Its memory
   // limit, 2048, holds its overhead and its 1024 active MB. Each second is
   // charged the overhead it holds then: pass 2 (0 to 300 s) 300 × (75 +
   // 1024) + 60 × (0 + 1 + 2 + 3 + 4) = 330300, pass 3 300 × 1099 + 60 × (5
   // + ... + 9) = 331800, pass 4 300 × 1099 + 60 × (10 + ... + 14) = 333300;
   // CPU 1000 × 900.
   const auto overheadRow = [](const char* name, int period) {
      const std::string p = std::to_string(period);
      return Row{{name, "h1\n", Vms({"v1"}), "h1 2000 8192 2 100 10 60 60 1 1000\n",
                  "v1 1 2048 constant 1000 0 constant " + p +
                     " 0 0 0 constant 1024 0 constant 100000 0 0 h1 allHosts constant 100 0 constant 100000 0\n",
                  "", 300, 4, "OverheadGrowth = 1\n"},
                 {{"v1", {900000, 330300 + 331800 + 333300}}},
                 {0, 300000, 300000, 300000},
                 {},
                 0,
                 0,
                 -1,
                 {0, 330300, 331800, 333300},
                 -1,
                 {{"v1", 90}}};
   };
   const Row overheadRows[] = {overheadRow("overhead growth, loads redrawn every 100000 s", 100000),
                               overheadRow("overhead growth, loads redrawn every 10 s", 10)};
   std::vector<Row> all(std::begin(rows), std::end(rows));
   all.insert(all.end(), std::begin(overheadRows), std::end(overheadRows));
   for (const Row& row : all) {
      SCOPED_TRACE(row.cluster.name);
      const Figures figures = RunCluster(row.cluster);
      int64_t cpuSum = 0;
      int64_t memSum = 0;
      EXPECT_EQ(figures.vms.size(), row.vms.size());
      for (const auto& [name, expected] : row.vms) {
         SCOPED_TRACE(name);
         const auto found = figures.vms.find(name);
         ASSERT_NE(found, figures.vms.end());
         EXPECT_EQ(found->second.cpu, expected.cpu);
         EXPECT_EQ(found->second.mem, expected.mem);
         cpuSum += found->second.cpu;
         memSum += found->second.mem;
      }
      EXPECT_EQ(figures.totalResourceUsage, cpuSum) << "the VM lines add up to totalResourceUsage";
      EXPECT_EQ(figures.totalPayloadMem, memSum) << "and to the memory payload";
      if (!row.passPayload.empty()) {
         EXPECT_EQ(figures.passPayload, row.passPayload);
      }
      if (row.migratingMB != 0) {
         EXPECT_GT(figures.migTime, 0);
         int64_t overheadMem = 0;
         for (int64_t pass : figures.passOverheadMem) {
            overheadMem += pass;
         }
         EXPECT_EQ(overheadMem, row.migratingMB * (row.migratingFor != 0 ? row.migratingFor : figures.migTime));
      }
      if (row.cpuOverhead >= 0) {
         int64_t overhead = 0;
         for (int64_t pass : figures.passOverhead) {
            overhead += pass;
         }
         EXPECT_EQ(overhead, row.cpuOverhead);
      }
      for (const auto& [name, draws] : row.memDraws) {
         EXPECT_EQ(figures.memDraws.count(name) != 0 ? figures.memDraws.at(name) : 0, draws) << name;
      }
      if (!row.passPayloadMem.empty()) {
         EXPECT_EQ(figures.passPayloadMem, row.passPayloadMem);
      }
      if (row.energy >= 0) {
         EXPECT_EQ(figures.energy, row.energy);
      }
      for (const auto& [name, overhead] : row.overheadMB) {
         EXPECT_EQ(figures.overheadMB.count(name) != 0 ? figures.overheadMB.at(name) : -1, overhead) << name;
      }
   }
}

// What the engine is told of the network, and of every other resource a
// stopped VM would draw: n1 (300 Mbps) and n2 (500 Mbps, 500 MHz, 256 MB
// active) on h1, passes every 300 s from 0 s. A stopped VM sends nothing and
// draws nothing from the second it stops, and its load returns with it: the
// host's sample of a pass (taken at its refresh) adds the VMs that draw
// then, and every sample of n2 (those of the refreshes and those that fill
// the minutes between them) is 0 in the seconds it was stopped. Powering off
// and a crash act before the pass's refresh; powering on and suspending
// after it. A removed VM is told of no more.
TEST(SimSummaryFigures, TheSamplesOfStoppedVms)
{
   const struct {
      const char* name;
      const char* rules;
      int passes;
      int hostMbps; // h1's sample at the last pass
      int n2Mbps;   // n2's own sample then; -1: not checked (n2 is gone)
      // The seconds in which n2's samples say it draws nothing.
      std::vector<std::pair<int, int>> n2Stopped;
      int h2Mbps = -1; // h2's sample then; -1: no h2 in the cluster
   } rows[] = {
      {"both draw", "", 2, 800, 500, {}},
      {"n2 powered off in pass 2", "vmStateChange n2 2 2\n", 2, 300, 0, {{300, 300}}},
      {"n2 off in pass 2, on in pass 3: the sample of pass 3 comes before",
       "vmStateChange n2 2 2\nvmStateChange n2 3 1\n", 3, 300, 0, {{300, 600}}},
      {"n2 off in pass 2, on in pass 3: pass 4 sees it again", "vmStateChange n2 2 2\nvmStateChange n2 3 1\n", 4, 800,
       500, {{300, 600}}},
      {"n2 suspended in pass 2: the sample of pass 2 comes before", "vmStateChange n2 2 3\n", 2, 800, 500, {}},
      {"n2 suspended in pass 2: pass 3 sees it no more", "vmStateChange n2 2 3\n", 3, 300, 0, {{360, 600}}},
      {"n2 removed in pass 2", "remVm n2 2\n", 2, 300, -1, {}},
      {"h1 crashes in pass 2: it carries nothing", "hostcrash h1 2\n", 2, 0, 0, {{300, 300}}},
      // Both move to h2 in pass 1 (at 0 s), which ends before pass 2.
      {"h1 going down in pass 1: its VMs draw on h2", "hostdie h1 1\n", 2, 0, 500, {}, 800},
   };
   for (const auto& row : rows) {
      SCOPED_TRACE(row.name);
      ScratchDir dir;
      SimFiles files;
      files.hosts = row.h2Mbps >= 0 ? "h1\nh2\n" : "h1\n";
      files.resources = Vms({"n1", "n2"});
      files.simhosts = row.h2Mbps >= 0 ? kTwoHosts : kOneHost;
      files.simvms = "n1 1 1024 constant 500 0 constant 300 0 0 0 constant 256 0 constant 300 0 0 h1 allHosts constant "
                     "300 0 constant 300 0\n"
                     "n2 1 1024 constant 500 0 constant 300 0 0 0 constant 256 0 constant 300 0 0 h1 allHosts constant "
                     "500 0 constant 300 0\n";
      files.WriteTo(dir);
      dir.Write("rules.txt", row.rules);
      SimServer sim;
      sim.Start();
      QorTest::LogCapture log;
      sim.server->PollUntil(300, row.passes);
      QorDomainStats* stats = sim.server->_domainStats.GetPtr();
      Brakvel::Ref<QorHostStats> host;
      stats->GetHostStatsObj(sim.server->_simHosts.at("h1")->GetId(), host);
      ASSERT_TRUE(host);
      EXPECT_EQ(host->GetLatestStat(QOR_HOST_NET_TX_AVG), row.hostMbps * 1000.0f);
      EXPECT_EQ(host->GetLatestStat(QOR_HOST_NET_RX_AVG), row.hostMbps * 1000.0f);
      if (row.h2Mbps >= 0) {
         Brakvel::Ref<QorHostStats> h2;
         stats->GetHostStatsObj(sim.server->_simHosts.at("h2")->GetId(), h2);
         ASSERT_TRUE(h2);
         EXPECT_EQ(h2->GetLatestStat(QOR_HOST_NET_TX_AVG), row.h2Mbps * 1000.0f);
      }
      if (row.n2Mbps >= 0) {
         Brakvel::Ref<QorVmStats> n2;
         stats->GetVmStatsObj(sim.server->GetNodeByName("n2")->GetId(), n2);
         ASSERT_TRUE(n2);
         EXPECT_EQ(n2->GetLatestStat(QOR_VM_NET_TX_AVG), row.n2Mbps * 1000.0f);
         QorSimTest::ExpectSamplesOfStops(*stats, sim.server->GetNodeByName("n2")->GetId(), row.n2Stopped, true);
      } else {
         // Its last samples are those of 0 s, before it left at 300 s.
         const auto n2 = stats->_vmStats.find(sim.server->FindSimVm("n2")->_statsVmId);
         ASSERT_NE(n2, stats->_vmStats.end());
         EXPECT_EQ(n2->second->_statList[QOR_VM_CPU_ACT_AVG_ONE_MIN]->GetVals().GetLatestTimeStamp(), 0u);
      }
   }
}

} // namespace
