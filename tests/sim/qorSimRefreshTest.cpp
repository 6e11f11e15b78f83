// The refresh of a simulated cluster keeps, between refreshes and between
// the load changes of a run, what it derived from the pool tree, the hosts'
// VMs and the configuration (the hosts' plans, the share divvy, the model
// VMs' predicted overheads and places among the VMs with statistics, the
// VMs' statistics). Each case changes one thing that such a copy depends on
// and checks that the next refreshes see it.
#include "simTestSupport.h"

#include "wyx/algo/qorDomainStats.h"
#include "wyx/algo/qorGroup.h"
#include "wyx/algo/qorVm.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace {

using QorSimTest::ScratchDir;
using QorSimTest::SimFiles;
using QorSimTest::SimServer;

// The number of hosts with a predicted overhead in a VM's map, as its dump
// record counts them.
size_t RefreshTestOverheadHosts(const QorVm& vm)
{
   char* text = nullptr;
   size_t size = 0;
   FILE* file = open_memstream(&text, &size);
   vm._predictedOverheadMap.Dump(file);
   std::fclose(file);
   const std::string dumped(text, size);
   std::free(text);
   const size_t tab = dumped.find('\t');
   return tab == std::string::npos ? 0 : std::stoul(dumped.substr(tab + 1));
}

// Two VMs of 4 vCPUs on h1 (8000 MHz) that want 16000 MHz each, a third on
// h2; refreshed at 300, 600 and 900 s (after `before`) before a case changes
// anything.
class RefreshTestCluster {
public:
   explicit RefreshTestCluster(const std::function<void(RefreshTestCluster&)>& before = nullptr)
   {
      files.simvms = "vm1 4 1024 constant 4000 0 constant 100000 0 10 20 constant 512 0 constant 100000 0 0 h1 allHosts\n"
                     "vm2 4 1024 constant 4000 0 constant 100000 0 10 20 constant 512 0 constant 100000 0 0 h1 allHosts\n"
                     "vm3 4 1024 constant 4000 0 constant 100000 0 10 20 constant 512 0 constant 100000 0 0 h2 allHosts\n";
      files.WriteTo(dir);
      sim.Start();
      if (before) {
         before(*this);
      }
      for (int pass = 0; pass < 3; pass++) {
         Pass();
      }
   }

   void Pass()
   {
      sim.server->Sleep(300);
      sim.server->_passNum++;
      sim.server->RefreshDomain(true, 0);
   }

   QorSimVm* SimVm(const std::string& name) const { return sim.server->FindSimVm(name); }
   QorVm* Vm(const std::string& name) const { return static_cast<QorVm*>(sim.server->GetNodeByName(name)); }
   QorSimHost* Host(const std::string& name) const { return sim.server->FindSimHost(name); }
   int Cpu(const std::string& vm) const { return SimVm(vm)->_usedResource[QOR_RESOURCE_CPU]; }
   bool WithStats(const std::string& vm) const
   {
      for (const Brakvel::Ref<QorVm>& entry : sim.server->_domainConfig->_vmsWithStats) {
         if (entry->GetName() == vm) {
            return true;
         }
      }
      return false;
   }
   // Gives the VM custom CPU shares and a CPU limit (-1: none).
   void SetCpuAlloc(const std::string& vm, int shares, int limit)
   {
      QorAlloc alloc = SimVm(vm)->_curAlloc;
      alloc._resAlloc[QOR_RESOURCE_CPU]._shares = shares;
      alloc._resAlloc[QOR_RESOURCE_CPU]._sharesLevel = Kox::SharesInfo::custom;
      alloc.SetLimit(QOR_RESOURCE_CPU, limit < 0 ? Brakvel::Optional<int64_t>() : Brakvel::Optional<int64_t>(limit));
      EXPECT_TRUE(sim.server->DoAllocChange(Vm(vm), alloc));
   }

   ScratchDir dir;
   SimFiles files;
   SimServer sim;
};

TEST(RefreshTest, EachChangeReachesTheNextRefreshes)
{
   using Cluster = RefreshTestCluster;
   struct Case {
      const char* change;
      std::function<void(Cluster&)> before; // ahead of the first refresh
      std::function<void(Cluster&)> apply;
      int passes; // refreshes between the change and the check
      std::function<void(Cluster&)> check;
   };
   const Case cases[] = {
      {"demand falls below the share", nullptr, [](Cluster& c) { c.SimVm("vm1")->_curLoadMhz = 100; }, 1,
       [](Cluster& c) {
          EXPECT_EQ(c.Cpu("vm1"), 400);
          EXPECT_EQ(c.Cpu("vm2"), 7600);
       }},
      {"limit set", nullptr, [](Cluster& c) { c.SetCpuAlloc("vm1", 4000, 1000); }, 1,
       [](Cluster& c) {
          EXPECT_EQ(c.Cpu("vm1"), 1000);
          EXPECT_EQ(c.Cpu("vm2"), 7000);
          EXPECT_EQ(c.Vm("vm1")->_curAlloc._resAlloc[QOR_RESOURCE_CPU].GetLimitOrUnlimited(), 1000);
       }},
      {"the last one served reaches its limit", nullptr,
       [](Cluster& c) {
          c.SimVm("vm1")->_curLoadMhz = 100;
          c.SetCpuAlloc("vm2", 4000, 3000);
       },
       1,
       [](Cluster& c) {
          EXPECT_EQ(c.Cpu("vm1"), 400);
          EXPECT_EQ(c.Cpu("vm2"), 3000);
       }},
      {"shares raised", nullptr, [](Cluster& c) { c.SetCpuAlloc("vm2", 3000, -1); }, 1,
       [](Cluster& c) {
          EXPECT_LE(std::abs(c.Cpu("vm1") - 2000), 5);
          EXPECT_LE(std::abs(c.Cpu("vm2") - 6000), 5);
       }},
      {"vm arrives", nullptr,
       [](Cluster& c) {
          c.Host("h2")->RemoveSimVm(c.SimVm("vm3"));
          EXPECT_TRUE(c.sim.server->DoLaunch(c.Host("h1"), c.Vm("vm3")));
       },
       1,
       [](Cluster& c) {
          // vm3 (1000 shares) now beside pool1 (8 vCPUs, normal shares).
          EXPECT_LE(std::abs(c.Cpu("vm3") - 889), 5);
          EXPECT_LE(std::abs(c.Cpu("vm1") - c.Cpu("vm2")), 5);
          EXPECT_LE(std::abs(c.Cpu("vm1") + c.Cpu("vm2") + c.Cpu("vm3") - 8000), 5);
          EXPECT_EQ(c.Host("h1")->GetResidentVmData().count(c.Vm("vm3")), 1u);
          EXPECT_EQ(c.Host("h1")->_vms.count(c.Vm("vm3")), 1u);
          EXPECT_EQ(c.Host("h2")->GetResidentVmData().size(), 0u);
          EXPECT_TRUE(c.WithStats("vm3"));
       }},
      {"vm leaves", nullptr, [](Cluster& c) { c.sim.server->RemVmEventHandler("vm2"); }, 1,
       [](Cluster& c) {
          EXPECT_EQ(c.Cpu("vm1"), 8000);
          EXPECT_EQ(c.Host("h1")->GetResidentVmData().size(), 1u);
          EXPECT_EQ(c.Host("h1")->_vms.size(), 1u);
          EXPECT_FALSE(c.WithStats("vm2"));
       }},
      {"vms with statistics emptied", nullptr,
       [](Cluster& c) {
          // The same configuration, emptied, and one host updated into it
          // at a later second.
          std::set<QorId> hostIds;
          c.sim.server->_domainConfig->GetHostIds(hostIds);
          c.sim.server->_domainConfig->PickEntitiesWithStats({}, hostIds);
          c.sim.server->Sleep(300);
          c.Host("h1")->UpdateHostData(c.sim.server.GetPtr(), c.sim.server->GetCurrentTime(), true);
       },
       0,
       [](Cluster& c) {
          EXPECT_TRUE(c.WithStats("vm1"));
          EXPECT_TRUE(c.WithStats("vm2"));
          EXPECT_FALSE(c.WithStats("vm3"));
       }},
      {"host connected again", [](Cluster& c) { c.Host("h2")->SetHostState(QOR_HOST_NOT_CONNECTED); },
       [](Cluster& c) {
          EXPECT_FALSE(c.WithStats("vm3"));
          EXPECT_TRUE(c.sim.server->DoPower(c.Host("h2")->GetId(), true));
       },
       2,
       [](Cluster& c) {
          EXPECT_EQ(c.Host("h2")->GetHostState(), QOR_HOST_OK);
          EXPECT_EQ(RefreshTestOverheadHosts(*c.Vm("vm1")), 2u);
          EXPECT_EQ(RefreshTestOverheadHosts(*c.Vm("vm3")), 2u);
          EXPECT_TRUE(c.WithStats("vm3"));
          EXPECT_EQ(c.Cpu("vm3"), 8000);
       }},
   };
   for (const Case& test : cases) {
      SCOPED_TRACE(test.change);
      Cluster cluster(test.before);
      ASSERT_EQ(cluster.Cpu("vm1"), 4000);
      ASSERT_EQ(cluster.Cpu("vm2"), 4000);
      test.apply(cluster);
      for (int pass = 0; pass < test.passes; pass++) {
         cluster.Pass();
      }
      test.check(cluster);
   }
}

// A refresh hands the configuration every host and VM it took as ones with
// statistics, and a host lists its resident VMs with their simulated VMs in
// the order, and with the VMs, of its resident set.
TEST(RefreshTest, ConfigurationTakesEveryHostAndVmWithStatistics)
{
   RefreshTestCluster c;
   const QorDomainConfig& config = *c.sim.server->_domainConfig;
   const auto ids = [](const auto& set) {
      std::vector<QorId> out;
      for (const auto& entry : set) {
         out.push_back(entry->GetId());
      }
      return out;
   };
   EXPECT_EQ(ids(config._vms).size(), 3u);
   EXPECT_EQ(ids(config._vmsWithStats), ids(config._vms));
   EXPECT_EQ(ids(config._hosts).size(), 2u);
   EXPECT_EQ(ids(config._hostsWithStats), ids(config._hosts));

   for (const char* hostName : {"h1", "h2"}) {
      SCOPED_TRACE(hostName);
      QorSimHost* host = c.Host(hostName);
      std::vector<QorResidentVm> listed{QorResidentVm{nullptr, nullptr}}; // appended after what is there
      host->AppendResidentVms(listed);
      const QorDirectHostVmSet resident = host->GetResidentVmData();
      ASSERT_EQ(listed.size(), resident.size() + 1);
      size_t i = 1;
      for (QorVm* vm : resident) {
         EXPECT_EQ(listed[i].vm, vm);
         ASSERT_NE(listed[i].simVm, nullptr);
         EXPECT_EQ(listed[i].simVm, c.SimVm(vm->GetName()));
         i++;
      }
   }
}

} // namespace
