// Shared helpers of the simulator tests: a scratch working directory with
// the simulator's input files, and a simulated server built from them.
#pragma once

#include "dumpTestSupport.h"
#include "logCapture.h"

#include "wyx/algo/engine/qorRebalanceModule.h"
#include "wyx/algo/sim/qorSimDist.h"
#include "wyx/algo/sim/qorSimEventQueue.h"
#include "wyx/algo/sim/simulateZynd.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>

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
