// Shared helpers of the simulator tests: a scratch working directory with
// the simulator's input files, and a simulated server built from them.
#pragma once

#include "dumpTestSupport.h"
#include "logCapture.h"

#include "wyx/algo/engine/qorRebalanceModule.h"
#include "wyx/algo/qorDomainStats.h"
#include "wyx/algo/qorStats.h"
#include "wyx/algo/qorStorageStats.h"
#include "wyx/algo/sim/qorSimDist.h"
#include "wyx/algo/sim/qorSimEventQueue.h"
#include "wyx/algo/sim/simulateZynd.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace QorSimTest {

// Works in a fresh temporary directory while it lives: the simulator reads
// its files relative to the working directory.
class ScratchDir {
public:
   ScratchDir()
   {
      char cwd[PATH_MAX];
      _old = getcwd(cwd, sizeof cwd) != nullptr ? cwd : ".";
      EXPECT_EQ(chdir(_dir.Path().c_str()), 0);
   }
   ~ScratchDir() { (void)chdir(_old.c_str()); }
   ScratchDir(const ScratchDir&) = delete;
   ScratchDir& operator=(const ScratchDir&) = delete;

   void Write(const std::string& name, const std::string& text) const
   {
      std::ofstream out(name, std::ios::trunc);
      out << text;
   }
   const std::string& Path() const { return _dir.Path(); }

private:
   QorTest::TempDir _dir;
   std::string _old;
};

// The smallest complete input: two hosts, a pool with two VMs and one VM at
// the root, no options, no network reservations.
struct SimFiles {
   std::string hosts = "h1\nh2\n";
   std::string resources = "group pool1 user 4000 0 unlimited 163840 0 unlimited [ allExp ]\n"
                           "vm vm1 pool1 1000 0 unlimited 10240 0 unlimited [ - ]\n"
                           "vm vm2 pool1 1000 0 unlimited 10240 0 unlimited [ - ]\n"
                           "vm vm3 user 1000 0 unlimited 10240 0 unlimited [ - ]\n";
   std::string options;
   std::string simhosts = "h1 2000 16384 4 100 1 60 60 2 1000\n"
                          "h2 2000 16384 4 100 1 60 60 2 1000\n";
   std::string simvms = "vm1 1 1024 constant 500 0 constant 300 0 10 20 constant 512 0 constant 300 0 0 h1 allHosts\n"
                        "vm2 1 1024 constant 500 0 constant 300 0 10 20 constant 512 0 constant 300 0 0 h1 allHosts\n"
                        "vm3 1 1024 constant 500 0 constant 300 0 10 20 constant 512 0 constant 300 0 0 h2 allHosts\n";
   std::string simnets;
   bool writeOptions = true;

   void WriteTo(const ScratchDir& dir) const
   {
      dir.Write("hosts.txt", hosts);
      dir.Write("resources.txt", resources);
      if (writeOptions) {
         dir.Write("qoroptions.txt", options);
      }
      dir.Write("rules.txt", "");
      dir.Write("simhosts.txt", simhosts);
      dir.Write("simvms.txt", simvms);
      dir.Write("simnets.txt", simnets);
   }
};

// A simulated server over the files of the working directory, registered as
// the process's service interface, with a rebalance module. The event queue
// and the random source start fresh.
class SimServer {
public:
   explicit SimServer(int seed = 1)
   {
      eventQueue.Clear();
      QorSimSeedRandom(seed);
      server = Brakvel::MakeRef<QorSimZynd>("hosts.txt", "resources.txt", "qoroptions.txt", "rules.txt", 3, 3);
      dummyGlobalSpiInstance = server.GetPtr();
      module = Brakvel::MakeRef<QorRebalanceModule>(server.GetPtr());
   }
   ~SimServer()
   {
      eventQueue.Clear();
      if (dummyGlobalSpiInstance == server.GetPtr()) {
         dummyGlobalSpiInstance = nullptr;
      }
   }
   SimServer(const SimServer&) = delete;
   SimServer& operator=(const SimServer&) = delete;

   void Start()
   {
      server->RegisterQORModule(module, false);
      server->Init();
   }

   Brakvel::Ref<QorSimZynd> server;
   Brakvel::Ref<QorRebalanceModule> module;
};

// A live migration of the VM from one host to another as DoMigrate leaves
// it, with its one queued event (its down time or its end) at `second` and
// `memMB` held on the destination.
inline void QueueMigration(QorSimZynd& server, const std::string& vmName, QorSimHost* from, QorSimHost* to,
                           int memMB, QorTime second, EventType type)
{
   QorVm* vm = static_cast<QorVm*>(server.GetNodeByName(vmName));
   vm->SetVmState(QOR_VM_HOT_MIGRATING);
   vm->_destHostId = to->GetId();
   from->_numMigs++;
   to->_numMigs++;
   to->_numMigsIn++;
   to->_zabrixOverheadMB += memMB;
   eventQueue.push(Brakvel::MakeRef<EventQueueObject>(server.FindSimVm(vmName), from, to, vm->GetId(), memMB,
                                                      second * 1000000, type));
}

// A distribution that always draws v.
inline QorSimDistPtr Constant(int v)
{
   return QorSimDistPtr(new QorSimDistUniform(v, v));
}

// The workload columns that end a VM line of the simulator's input: constant
// CPU and memory demands.
inline constexpr const char* kVmTail = " constant 500 0 constant 300 0 10 20 constant 512 0 constant 300 0 0";

// A VM's samples against the spans of seconds (both ends included) in which
// it was stopped: every sample of its CPU, memory and (with `network`)
// network series in a span is 0, and every other one after 0 s shows its
// load; its single latest values and percentiles (CPU run, peak and limited,
// memory granted, shared, overhead, swapped) say nothing drawn when its last
// sample is in a span, and its load when not. The memory overhead's growth
// rate is 0 in a span.
inline void ExpectSamplesOfStops(QorDomainStats& stats, QorId vmId, const std::vector<std::pair<int, int>>& stopped,
                                 bool network)
{
   const auto found = stats._vmStats.find(vmId);
   ASSERT_NE(found, stats._vmStats.end());
   const QorVmStats& vm = *found->second;
   const auto stoppedAt = [&stopped](QorTime ts) {
      for (const auto& [from, to] : stopped) {
         if (ts >= static_cast<QorTime>(from) * 1000000 && ts <= static_cast<QorTime>(to) * 1000000) {
            return true;
         }
      }
      return false;
   };
   std::vector<int> loads = {QOR_VM_CPU_ACT_AVG_ONE_MIN, QOR_VM_CPU_ACT_AVG_FIVE_MIN, QOR_VM_MEM_ACTIVE,
                             QOR_VM_MEM_ACTIVE_WRITE};
   if (network) {
      loads.insert(loads.end(), {QOR_VM_NET_TX_AVG, QOR_VM_NET_RX_AVG, QOR_VM_EXT_NET_TX_AVG, QOR_VM_EXT_NET_RX_AVG});
   }
   size_t inSpans = 0;
   for (int id : loads) {
      const CircularBuffer& samples = vm._statList[static_cast<size_t>(id)]->GetVals();
      for (unsigned i = 0; i < samples.GetCount(); i++) {
         const QorStat& sample = samples.GetNthFromEarliest(i);
         SCOPED_TRACE("series " + std::to_string(id) + " at " + std::to_string(sample._timeStamp / 1000000) + " s");
         if (stoppedAt(sample._timeStamp)) {
            EXPECT_EQ(sample._val, 0.0f);
            inSpans++;
         } else if (sample._timeStamp > 0) {
            EXPECT_GT(sample._val, 0.0f);
         }
      }
   }
   EXPECT_EQ(inSpans != 0, !stopped.empty()) << "samples in the spans";
   const CircularBuffer& growth = vm._statList[static_cast<size_t>(QOR_VM_MEM_OVERHEAD_GROWTH_RATE)]->GetVals();
   for (unsigned i = 0; i < growth.GetCount(); i++) {
      if (stoppedAt(growth.GetNthFromEarliest(i)._timeStamp)) {
         EXPECT_EQ(growth.GetNthFromEarliest(i)._val, 0.0f);
      }
   }
   const QorTime last = vm._statList[static_cast<size_t>(QOR_VM_CPU_ACT_AVG_ONE_MIN)]->GetVals().GetLatestTimeStamp();
   const bool stoppedAtEnd = stoppedAt(last);
   SCOPED_TRACE(stoppedAtEnd ? "stopped at its last sample" : "drawing at its last sample");
   for (int id : {QOR_VM_CPU_RUN_AVG_ONE_MIN, QOR_VM_CPU_RUN_AVG_FIVE_MIN, QOR_VM_CPU_ACT_PEAK_FIVE_MIN,
                  QOR_VM_MEM_GRANTED, QOR_VM_MEM_OVERHEAD}) {
      SCOPED_TRACE("statistic " + std::to_string(id));
      if (stoppedAtEnd) {
         EXPECT_EQ(vm.GetLatestStat(id), 0.0f);
      } else {
         EXPECT_GT(vm.GetLatestStat(id), 0.0f);
      }
   }
   if (stoppedAtEnd) {
      for (int id : {QOR_VM_CPU_MAX_LIMITED_ONE_MIN, QOR_VM_CPU_MAX_LIMITED_FIVE_MIN, QOR_VM_MEM_SHARED,
                     QOR_VM_MEM_SHARED_ZERO, QOR_VM_MEM_SWAP_PLUS_ZIPPED, QOR_VM_MEM_BALLOON}) {
         EXPECT_EQ(vm.GetLatestStat(id), 0.0f) << "statistic " << id;
      }
   }
   const Brakvel::Ref<QorVmCpuMemStats> percentiles = stats.GetVmCpuMemStats(vmId);
   if (stoppedAtEnd) {
      EXPECT_EQ(percentiles->cpuactive[QOR_PERCENTILE_90], 0.0f);
      EXPECT_EQ(percentiles->memactive[QOR_PERCENTILE_90], 0.0f);
   } else {
      EXPECT_GT(percentiles->memactive[QOR_PERCENTILE_90], 0.0f);
   }
}

// Whether a captured log line contains the text.
inline bool Has(const QorTest::LogCapture& log, const std::string& text)
{
   for (const std::string& line : log.Texts()) {
      if (line.find(text) != std::string::npos) {
         return true;
      }
   }
   return false;
}

} // namespace QorSimTest
