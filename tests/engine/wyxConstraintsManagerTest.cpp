// Hard constraints of a working host: the limits taken from the host and the
// options, the fault (type and fields) of every check that refuses, the order
// of the checks, the counting of VMs in and out, and copies of a manager.

#include "wyx/algo/engine/wyxConstraintsManager.h"

#include "clusterBuilder.h"
#include "logCapture.h"

#include "kox/faults.h"
#include "wyx/algo/base/qorLog.h"
#include "wyx/algo/engine/qorConsumer.h"
#include "wyx/algo/engine/qorFaultArgument.h"
#include "wyx/algo/engine/qorProvider.h"
#include "wyx/algo/qorHost.h"
#include "wyx/algo/qorOptions.h"
#include "wyx/algo/qorVm.h"
#include "wyx/ruxa/qorNetHost.h"
#include "wyx/ruxa/qorNetVm.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

using Brakvel::MakeRef;
using Brakvel::Ref;

namespace {

constexpr QorId kHostId = 100;

using Options = std::vector<std::pair<const char*, const char*>>;

Ref<QorOptions> MakeOptions(const Options& settings)
{
   Ref<QorOptions> options = MakeRef<QorOptions>();
   for (const auto& setting : settings) {
      EXPECT_EQ(options->SetOption(setting.first, setting.second), QOR_OK) << setting.first;
   }
   return options;
}

// "Type field=value ..." of the fault, "none" without one.
// The fault's text without its type's namespace ("kox.fault.").
std::string FaultText(const SingleFault& fault)
{
   if (!fault._fault) {
      return "none";
   }
   std::string text = fault._fault->ToString();
   const std::string ns = "kox.fault.";
   return text.compare(0, ns.size(), ns) == 0 ? text.substr(ns.size()) : text;
}

// "available required" of a resource argument, "none" without an argument.
std::string ArgText(const SingleFault& fault)
{
   if (!fault._arg) {
      return "none";
   }
   const auto* arg = dynamic_cast<const ResourceFaultArgument*>(fault._arg.GetPtr());
   if (arg == nullptr) {
      return "other";
   }
   return std::to_string(arg->_available) + " " + std::to_string(arg->_required);
}

// Every counter and every booking of a manager, for before/after
// comparisons.
std::string Digest(const WyxConstraintsManager& m)
{
   std::string out = "vms " + std::to_string(m._numVms) + " vcpus " + std::to_string(m._numVcpus) + " agents " +
                     std::to_string(m._numAgentVms) + " ftVms " + std::to_string(m._numFtVms) + " ftVcpus " +
                     std::to_string(m._numFtVcpus) + " flash " + std::to_string(m._grumetCapacity) + " mem " +
                     std::to_string(m._totalVmMem) + " ports";
   for (const auto& p : m._availPortsPerDvs) {
      out += " " + p.first + "=" + std::to_string(p.second);
   }
   if (m._netHost) {
      const QorNetHost& net = *m._netHost;
      out += " net violated " + std::to_string(net._reservationViolated) + " vms " + std::to_string(net._netVms.size());
      for (const auto& u : net._pnicUsedCapacityMap) {
         out += " used " + u.first + "=" + std::to_string(u.second);
      }
      for (const auto& v : net._vnicToPnicMap) {
         out += " placed " + v.first + "->" + v.second;
      }
   }
   return out;
}

// One host (id 100: 8 cores of 2000 MHz, 16 threads, 65536 MB, at most 64
// VMs, 4096 MB of flash, network "prod" with 10 free ports) with its working copy, and VMs
// that run on it, powered on, whose guaranteed minimums the test sets.
class WyxConstraintsTest : public ::testing::Test {
public:
   WyxConstraintsTest()
   {
      host = QorTest::MakeHost(kHostId, "host-100", 16000, 65536);
      host->_maxVms = 64;
      host->_grumetCapacity = 4096;
      host->_availPortsPerDvs = {{"prod", 10}};
   }

   // The working host over the model host, its manager set up.
   void SetUpManager(const Options& settings = {}, float vmsPerHost = 4.0f)
   {
      options = MakeOptions(settings);
      rebalHost = MakeRef<QorRebalHost>(host.GetPtr(), nullptr, nullptr);
      Mgr().Init(host.GetPtr(), *options, vmsPerHost);
   }

   WyxConstraintsManager& Mgr() { return rebalHost->_wyxConstraintsMgr; }

   // A powered-on working VM with `vcpus` and `memMB` running on the host,
   // whose guaranteed memory and CPU minimums are the given values.
   Ref<QorRebalVm> Vm(QorId id, int vcpus = 2, int memMB = 4096, int memMinMB = 1024, int cpuMinMhz = 500)
   {
      Ref<QorVm> model =
         QorTest::MakeVm(id, "vm-" + std::to_string(id), nullptr, QOR_VM_POWERED_ON, 0, 0, kHostId);
      model->_numVcpus = vcpus;
      model->_memMB = memMB;
      Ref<QorRebalVm> vm = MakeRef<QorRebalVm>(model, 0);
      vm->_entitlements._memMin._entitled = memMinMB;
      vm->_entitlements._cpuMin._entitled = cpuMinMhz;
      return vm;
   }

   static QorVm& Model(const Ref<QorRebalVm>& vm) { return *vm->_snapshotVm; }

   // Counts an already running VM on the host, as the snapshot does.
   void Place(const Ref<QorRebalVm>& vm) { Mgr().AddOneVm(Model(vm), false, vm->IsSpare(), vm->IsVmActive()); }

   static Ref<QorAffinGroupInfo> Group(const std::vector<Ref<QorRebalVm>>& members)
   {
      Ref<QorAffinGroupInfo> group = MakeRef<QorAffinGroupInfo>();
      for (const Ref<QorRebalVm>& vm : members) {
         group->AddVm(vm.GetPtr());
      }
      return group;
   }

   // Checks with and without the consumer's figures found first: both give
   // the same verdict and fault; a fitting consumer's memory minimum on the
   // host, and a plain VM's CPU minimum, are handed on as the consumer
   // states them.
   bool Check(const QorResourceConsumerInfo& consumer, SingleFault& fault)
   {
      SingleFault withFigures = fault;
      WyxConsumerFigures figures;
      figures.Fill(consumer);
      const bool fits = Mgr().CheckAllConstraints(*rebalHost, consumer, *options, fault);
      int memNeededMin = -1;
      EXPECT_EQ(Mgr().CheckAllConstraints(*rebalHost, consumer, figures, withFigures, &memNeededMin), fits);
      EXPECT_EQ(FaultText(withFigures), FaultText(fault));
      EXPECT_EQ(ArgText(withFigures), ArgText(fault));
      if (fits) {
         EXPECT_EQ(memNeededMin, consumer.GetNeededMin(QOR_RESOURCE_MEM, host.GetPtr()));
      }
      if (figures.plainVm) {
         EXPECT_EQ(figures.cpuNeededMhz, consumer.GetNeededMin(QOR_RESOURCE_CPU, host.GetPtr()));
      }
      return fits;
   }

   Ref<QorHost> host;
   Ref<QorOptions> options;
   Ref<QorRebalHost> rebalHost;
};

} // namespace

TEST_F(WyxConstraintsTest, LimitsComeFromTheHostAndTheOptions)
{
   struct Case {
      const char* what;
      int hostMaxVms, hostMaxVcpus;
      float vmsPerHost;
      Options options;
      int maxVms, maxVcpus, lbLimit;
      uint64_t memLimit;
   } cases[] = {
      {"defaults: no limits", -1, -1, 4.0f, {}, -1, -1, INT_MAX, UINT64_MAX},
      {"a host without a VM limit keeps none whatever the options say", -1, 64, 10.0f,
       {{"LimitVMsPerOZKHost", "5"}, {"LimitVMsPerOZKHostPercent", "50"}}, -1, 64, INT_MAX, UINT64_MAX},
      {"absolute VM limit", 100, -1, 4.0f, {{"LimitVMsPerOZKHost", "20"}}, 20, -1, INT_MAX, UINT64_MAX},
      {"percent above the average, rounded up", 100, -1, 10.2f, {{"LimitVMsPerOZKHostPercent", "50"}}, 16, -1,
       INT_MAX, UINT64_MAX},
      // 100.1 × 1.5 = 150.15, rounded up 151 (50 taken as parts of 101
      // instead of a percent would give 149.65, 150).
      {"percent of an average just above a whole number", 1000, -1, 100.1f, {{"LimitVMsPerOZKHostPercent", "50"}},
       151, -1, INT_MAX, UINT64_MAX},
      {"the smaller of percent and absolute", 100, -1, 10.0f,
       {{"LimitVMsPerOZKHostPercent", "50"}, {"LimitVMsPerOZKHost", "12"}}, 12, -1, INT_MAX, UINT64_MAX},
      // 1000 × 21474837.46 is far beyond an int: the limit saturates instead
      // of wrapping, and the host's own limit stands.
      {"a percent just below its off value saturates", 2000000000, -1, 1000.0f,
       {{"LimitVMsPerOZKHostPercent", "2147483646"}}, 2000000000, -1, INT_MAX, UINT64_MAX},
      {"vCPUs per core below the host's limit", -1, 100, 4.0f, {{"MaxVcpusPerCore", "4"}}, -1, 32, INT_MAX,
       UINT64_MAX},
      {"the host's vCPU limit below per core", -1, 20, 4.0f, {{"MaxVcpusPerCore", "4"}}, -1, 20, INT_MAX,
       UINT64_MAX},
      {"balancing limit is the average rounded up", -1, -1, 7.2f, {{"TryBalanceVmsPerHost", "1"}}, -1, -1, 8,
       UINT64_MAX},
      {"memory overcommit 50 percent of 65536 MB", -1, -1, 4.0f, {{"MaxHostMemOvercommitPct", "50"}}, -1, -1,
       INT_MAX, 98304},
      {"memory overcommit 0 percent is the capacity", -1, -1, 4.0f, {{"MaxHostMemOvercommitPct", "0"}}, -1, -1,
       INT_MAX, 65536},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      host->_maxVms = c.hostMaxVms;
      host->_maxVcpus = c.hostMaxVcpus;
      SetUpManager(c.options, c.vmsPerHost);
      EXPECT_EQ(Mgr()._maxVms, c.maxVms);
      EXPECT_EQ(Mgr()._maxVcpus, c.maxVcpus);
      EXPECT_EQ(Mgr()._maxVmsLBLimit, c.lbLimit);
      EXPECT_EQ(Mgr()._maxMemWithOvercommit, c.memLimit);
      EXPECT_EQ(Mgr()._numCpuThreads, 16);
   }

   // Without a host limit the VM count never refuses.
   host->_maxVms = -1;
   SetUpManager({{"LimitVMsPerOZKHost", "1"}});
   for (QorId id = 2; id < 5; id++) {
      Place(Vm(id));
   }
   SingleFault fault;
   EXPECT_TRUE(Mgr().CheckConstraintMaxVms(*Vm(1), fault));

   SetUpManager({{"NumAgentVmsRequired", "2"}, {"MaxFtVmsPerHost", "6"}, {"MaxFtVcpusPerHost", "16"}});
   EXPECT_EQ(Mgr()._requiredAgentVms, 2);
   EXPECT_EQ(Mgr()._maxFtVms, 6);
   EXPECT_EQ(Mgr()._maxFtVcpus, 16);
   SetUpManager();
   EXPECT_EQ(Mgr()._requiredAgentVms, 0);
   EXPECT_EQ(Mgr()._maxFtVms, 4);
   EXPECT_EQ(Mgr()._maxFtVcpus, 8);

   // The memory limit of the smallest hosts, 0 percent over: a host of 1 MB
   // allows 1 MB, one of 0 MB nothing.
   for (const uint32_t capacityMB : {0u, 1u}) {
      host->_capacity._total[QOR_RESOURCE_MEM] = capacityMB;
      SetUpManager({{"MaxHostMemOvercommitPct", "0"}});
      EXPECT_EQ(Mgr()._maxMemWithOvercommit, capacityMB);
   }
}

TEST_F(WyxConstraintsTest, InitStartsFromTheHostAndKeepsItsNetworkRecordApart)
{
   host->_netHost = MakeRef<QorNetHost>("host-100", QorNetHost::PnicCapacityMap{{"nic0", 1000}},
                                        QorNetHost::VnicToPnicMap{});
   SetUpManager();
   Ref<QorRebalVm> vm = Vm(1);
   Model(vm)._networks = {QorVmNetwork(QOR_DISTRIBUTED_SWITCH, "prod", "Network adapter 1", 3)};
   Model(vm)._grumetReservation = 100;
   Model(vm)._netVm = MakeRef<QorNetVm>("vm1:");
   Model(vm)._netVm->AddVnic(0, 400, DVS, {}, "sw", "prod");
   Mgr().AddOneVm(Model(vm), true, false, true);
   EXPECT_EQ(Digest(Mgr()), "vms 1 vcpus 2 agents 0 ftVms 0 ftVcpus 0 flash 3996 mem 4096 ports prod=7 net violated 0 "
                            "vms 1 used nic0=400 placed vm1:0->nic0");
   // The model host's record and port map are as the host reported them.
   EXPECT_NE(Mgr()._netHost.GetPtr(), host->_netHost.GetPtr());
   EXPECT_TRUE(host->_netHost->_pnicUsedCapacityMap.empty());
   EXPECT_TRUE(host->_netHost->_netVms.empty());
   EXPECT_EQ(host->_availPortsPerDvs.at("prod"), 10);

   // A second Init starts over.
   Mgr().Init(host.GetPtr(), *options, 4.0f);
   EXPECT_EQ(Digest(Mgr()), "vms 0 vcpus 0 agents 0 ftVms 0 ftVcpus 0 flash 4096 mem 0 ports prod=10 net violated 0 "
                            "vms 0");

   host->_netHost = nullptr;
   Mgr().Init(host.GetPtr(), *options, 4.0f);
   EXPECT_FALSE(Mgr()._netHost);

   // Without a host nothing is left of the counts, the flash or the ports.
   Mgr().AddOneVm(Model(vm), true, false, true);
   Mgr().Init(nullptr, *options, 4.0f);
   EXPECT_EQ(Digest(Mgr()), "vms 0 vcpus 0 agents 0 ftVms 0 ftVcpus 0 flash 0 mem 0 ports");
}

// Each refusal with its exact fault: the consumer is set up so that only the
// constraint under test (or one before it in the order) refuses.
TEST_F(WyxConstraintsTest, EveryRefusalNamesItsFault)
{
   struct Case {
      const char* what;
      Options options;
      // Adjusts the host and the consumer's VMs, and places VMs on the host;
      // answers the consumer.
      std::function<Ref<QorResourceConsumerInfo>(WyxConstraintsTest&)> setUp;
      const char* fault;
      const char* arg;
   } cases[] = {
      {"host not ok", {}, [](WyxConstraintsTest& t) {
          t.rebalHost->_state = QOR_HOST_ENTER_STANDBY;
          return Ref<QorResourceConsumerInfo>(t.Vm(1));
       }, "InvalidHostState", "none"},
      // The VM has more vCPUs than the host has threads: the failover test
      // comes first all the same.
      {"failover host", {}, [](WyxConstraintsTest& t) {
          t.host->_isFailoverHost = true;
          return Ref<QorResourceConsumerInfo>(t.Vm(1, 64));
       }, "InsufficientResourcesFault", "none"},
      {"VM count", {{"LimitVMsPerOZKHost", "1"}}, [](WyxConstraintsTest& t) {
          t.Place(t.Vm(2));
          return Ref<QorResourceConsumerInfo>(t.Vm(1));
       }, "InsufficientResourcesFault", "none"},
      {"vCPU count", {{"MaxVcpusPerCore", "4"}}, [](WyxConstraintsTest& t) {
          t.host->_maxVcpus = 100;
          t.host->_numCpuCores = 2;
          t.Mgr().Init(t.host.GetPtr(), *t.options, 4.0f);
          t.Place(t.Vm(2, 6));
          return Ref<QorResourceConsumerInfo>(t.Vm(1, 4));
       }, "NumVirtualCpusExceedsLimit maxSupportedVcpus=8", "none"},
      // A limit below 1 is none; 1 is the smallest limit.
      {"a limit of one vCPU", {}, [](WyxConstraintsTest& t) {
          t.host->_maxVcpus = 1;
          t.Mgr().Init(t.host.GetPtr(), *t.options, 4.0f);
          return Ref<QorResourceConsumerInfo>(t.Vm(1, 2));
       }, "NumVirtualCpusExceedsLimit maxSupportedVcpus=1", "none"},
      {"agent VMs missing", {{"NumAgentVmsRequired", "2"}}, [](WyxConstraintsTest& t) {
          Ref<QorRebalVm> agent = t.Vm(2);
          Model(agent)._isAgentVm = true;
          t.Place(agent);
          return Ref<QorResourceConsumerInfo>(t.Vm(1));
       }, "InsufficientAgentVmsDeployed", "1 2"},
      {"fault-tolerant VMs", {{"MaxFtVmsPerHost", "1"}}, [](WyxConstraintsTest& t) {
          Ref<QorRebalVm> ft = t.Vm(2, 1);
          Model(ft)._ftInfo = MakeRef<QorVmFtInfo>();
          t.Place(ft);
          Ref<QorRebalVm> vm = t.Vm(1, 1);
          Model(vm)._ftInfo = MakeRef<QorVmFtInfo>();
          return Ref<QorResourceConsumerInfo>(vm);
       }, "VmFaultToleranceTooManyVMsOnHost maxNumFtVms=1", "none"},
      {"fault-tolerant vCPUs", {{"MaxFtVcpusPerHost", "4"}}, [](WyxConstraintsTest& t) {
          Ref<QorRebalVm> ft = t.Vm(2, 2);
          Model(ft)._ftInfo = MakeRef<QorVmFtInfo>();
          t.Place(ft);
          Ref<QorRebalVm> vm = t.Vm(1, 4);
          Model(vm)._ftInfo = MakeRef<QorVmFtInfo>();
          return Ref<QorResourceConsumerInfo>(vm);
       }, "VmFaultToleranceTooManyFtVcpusOnHost maxNumFtVcpus=4", "none"},
      // 262144 MB is 274877906944 bytes: beyond 32 bits.
      {"host memory, in bytes", {}, [](WyxConstraintsTest& t) {
          t.host->_capacity._total[QOR_RESOURCE_MEM] = 262144;
          return Ref<QorResourceConsumerInfo>(t.Vm(1, 2, 300000, 262145));
       }, "InsufficientHostMemoryCapacityFault", "274877906944 274878955520"},
      {"network missing from the host", {}, [](WyxConstraintsTest& t) {
          Ref<QorRebalVm> vm = t.Vm(1);
          Model(vm)._networks = {QorVmNetwork(QOR_DISTRIBUTED_SWITCH, "backup", "Network adapter 2", 0)};
          return Ref<QorResourceConsumerInfo>(vm);
       }, "CannotAccessNetwork device=\"Network adapter 2\" backing=\"backup\" connected=false", "none"},
      {"switch ports", {}, [](WyxConstraintsTest& t) {
          Ref<QorRebalVm> vm = t.Vm(1);
          Model(vm)._networks = {QorVmNetwork(QOR_DISTRIBUTED_SWITCH, "prod", "Network adapter 1", 11)};
          return Ref<QorResourceConsumerInfo>(vm);
       }, "CannotAccessNetwork device=\"Network adapter 1\" backing=\"prod\" connected=false", "none"},
      {"a VM with reservations on a host without a network record", {}, [](WyxConstraintsTest& t) {
          Ref<QorRebalVm> vm = t.Vm(1);
          Model(vm)._netVm = MakeRef<QorNetVm>("vm1:");
          return Ref<QorResourceConsumerInfo>(vm);
       }, "InsufficientNetworkCapacity", "none"},
      {"memory overcommit", {{"MaxHostMemOvercommitPct", "50"}}, [](WyxConstraintsTest& t) {
          t.host->_capacity._total[QOR_RESOURCE_MEM] = 1000;
          t.Mgr().Init(t.host.GetPtr(), *t.options, 4.0f);
          t.Place(t.Vm(2, 2, 1000, 100));
          return Ref<QorResourceConsumerInfo>(t.Vm(1, 2, 600, 100));
       }, "InsufficientResourcesFault", "none"},
      {"logical CPUs", {}, [](WyxConstraintsTest& t) {
          t.host->_numCpuThreads = 4;
          t.Mgr().Init(t.host.GetPtr(), *t.options, 4.0f);
          return Ref<QorResourceConsumerInfo>(t.Vm(1, 8));
       }, "NotEnoughLogicalCpus numCpuDest=4 numCpuVm=8", "none"},
      // 4 vCPUs on 2 cores of 1000 MHz can use 2000 MHz.
      {"per-CPU capacity", {}, [](WyxConstraintsTest& t) {
          t.host->_numCpuCores = 2;
          t.host->_cpuMhz = 1000;
          return Ref<QorResourceConsumerInfo>(t.Vm(1, 4, 4096, 1024, 2001));
       }, "InsufficientPerCpuCapacity", "none"},
      {"flash cache, in MB and bytes", {}, [](WyxConstraintsTest& t) {
          Ref<QorRebalVm> vm = t.Vm(1);
          Model(vm)._grumetReservation = 5000;
          return Ref<QorResourceConsumerInfo>(vm);
       }, "InsufficientGrumetResourcesFault freeSpaceInMB=4096 freeSpace=4294967296 requestedSpaceInMB=5000 "
          "requestedSpace=5242880000", "none"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      host = QorTest::MakeHost(kHostId, "host-100", 16000, 65536);
      host->_maxVms = 64;
      host->_grumetCapacity = 4096;
      host->_availPortsPerDvs = {{"prod", 10}};
      SetUpManager(c.options);
      Ref<QorResourceConsumerInfo> consumer = c.setUp(*this);
      SingleFault fault;
      EXPECT_FALSE(Check(*consumer, fault));
      EXPECT_EQ(FaultText(fault), c.fault);
      EXPECT_EQ(ArgText(fault), c.arg);
   }
}

// The smallest values of the vCPU and fault-tolerance limits: 0 is no limit
// (a vCPU limit below 1, a fault-tolerance limit of 0 or less), 1 the
// tightest. Host 100 already runs a fault-tolerant VM of 2 vCPUs; the
// consumer is a VM of 2 vCPUs, fault-tolerant or not.
TEST_F(WyxConstraintsTest, ConstraintsManagerLimitsAtTheirSmallest)
{
   struct Case {
      const char* what;
      int hostMaxVcpus;
      Options options;
      bool ft;
      const char* fault; // "none" where the VM fits
   } cases[] = {
      {"a vCPU limit of 0 is none", 0, {}, false, "none"},
      {"a fault-tolerant VM limit of 0 is none", -1, {{"MaxFtVmsPerHost", "0"}}, true, "none"},
      {"a fault-tolerant vCPU limit of 0 is none", -1, {{"MaxFtVcpusPerHost", "0"}}, true, "none"},
      {"a fault-tolerant vCPU limit of 1", -1, {{"MaxFtVcpusPerHost", "1"}}, true,
       "VmFaultToleranceTooManyFtVcpusOnHost maxNumFtVcpus=1"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      host->_maxVcpus = c.hostMaxVcpus;
      SetUpManager(c.options);
      Ref<QorRebalVm> resident = Vm(2, 2);
      Model(resident)._ftInfo = MakeRef<QorVmFtInfo>();
      Place(resident);
      Ref<QorRebalVm> vm = Vm(1, 2);
      if (c.ft) {
         Model(vm)._ftInfo = MakeRef<QorVmFtInfo>();
      }
      SingleFault fault;
      EXPECT_EQ(Check(*vm, fault), std::string(c.fault) == "none");
      EXPECT_EQ(FaultText(fault), c.fault);
   }
}

TEST_F(WyxConstraintsTest, AFittingConsumerPassesAndLeavesTheFaultAlone)
{
   host->_netHost = MakeRef<QorNetHost>("host-100", QorNetHost::PnicCapacityMap{{"nic0", 1000}},
                                        QorNetHost::VnicToPnicMap{});
   SetUpManager({{"MaxHostMemOvercommitPct", "0"}, {"MaxFtVcpusPerHost", "16"}});
   Place(Vm(2, 2, 32768));
   // Each amount exactly at its limit.
   Ref<QorRebalVm> vm = Vm(1, 16, 32768, 65536, 16000);
   Model(vm)._networks = {QorVmNetwork(QOR_DISTRIBUTED_SWITCH, "prod", "Network adapter 1", 10)};
   Model(vm)._grumetReservation = 4096;
   Model(vm)._netVm = MakeRef<QorNetVm>("vm1:");
   Model(vm)._netVm->AddVnic(0, 1000, DVS, {}, "sw", "prod");
   Model(vm)._ftInfo = MakeRef<QorVmFtInfo>();
   SingleFault fault(MakeRef<Kox::Fault::NoCompatibleHost>());
   EXPECT_TRUE(Check(*vm, fault));
   EXPECT_EQ(FaultText(fault), "NoCompatibleHost");
   // Checking books nothing.
   EXPECT_TRUE(Mgr()._netHost->_pnicUsedCapacityMap.empty());
   EXPECT_EQ(Mgr()._availPortsPerDvs.at("prod"), 10);
}

TEST_F(WyxConstraintsTest, TheFirstFailingCheckDecides)
{
   SetUpManager({{"LimitVMsPerOZKHost", "1"}, {"MaxVcpusPerCore", "4"}});
   host->_maxVcpus = 100;
   host->_numCpuCores = 1;
   Mgr().Init(host.GetPtr(), *options, 4.0f);
   Place(Vm(2, 1));
   // Too many VMs, too many vCPUs, too many for the threads, no flash: the
   // VM count comes first.
   Ref<QorRebalVm> vm = Vm(1, 32);
   Model(vm)._grumetReservation = 9999;
   SingleFault fault;
   EXPECT_FALSE(Check(*vm, fault));
   EXPECT_EQ(FaultText(fault), "InsufficientResourcesFault");
   EXPECT_FALSE(Mgr().CheckConstraintMaxVcpus(*vm, fault));
   EXPECT_EQ(FaultText(fault), "NumVirtualCpusExceedsLimit maxSupportedVcpus=4");
}

TEST_F(WyxConstraintsTest, AManagerThatWasNeverSetUpRefusesEverything)
{
   rebalHost = MakeRef<QorRebalHost>(host.GetPtr(), nullptr, nullptr);
   options = MakeOptions({});
   SingleFault fault;
   EXPECT_FALSE(Check(*Vm(1), fault));
   EXPECT_EQ(FaultText(fault), "InvalidHostState");
}

TEST_F(WyxConstraintsTest, SpareVmsCountOnlyAgainstFaultToleranceLimits)
{
   SetUpManager({{"LimitVMsPerOZKHost", "1"}, {"MaxVcpusPerCore", "4"}});
   host->_maxVcpus = 100;
   host->_numCpuCores = 1;
   Mgr().Init(host.GetPtr(), *options, 4.0f);
   Place(Vm(2, 4));

   Ref<QorRebalVm> spare = Vm(1, 4);
   Model(spare)._ftInfo = MakeRef<QorVmFtInfo>();
   Model(spare)._isAgentVm = true;
   spare->_state = QOR_VM_SPARE;
   SingleFault fault;
   EXPECT_TRUE(Mgr().CheckConstraintMaxVms(*spare, fault));
   EXPECT_TRUE(Mgr().CheckConstraintMaxVcpus(*spare, fault));
   EXPECT_FALSE(fault._fault);

   Mgr().AddOneVm(Model(spare), true, true, true);
   EXPECT_EQ(Mgr()._numVms, 1);
   EXPECT_EQ(Mgr()._numVcpus, 4);
   EXPECT_EQ(Mgr()._numAgentVms, 0);
   EXPECT_EQ(Mgr()._numFtVms, 1);
   EXPECT_EQ(Mgr()._numFtVcpus, 4);
}

TEST_F(WyxConstraintsTest, AgentVmsMayGoWhereOtherVmsWaitForThem)
{
   SetUpManager({{"NumAgentVmsRequired", "2"}});
   Ref<QorRebalVm> agent = Vm(2);
   Model(agent)._isAgentVm = true;
   Place(agent);
   Ref<QorRebalVm> another = Vm(3);
   Model(another)._isAgentVm = true;
   SingleFault fault;
   EXPECT_TRUE(Check(*another, fault));
   EXPECT_FALSE(fault._fault);
   Place(another);
   EXPECT_TRUE(Check(*Vm(1), fault));
}

TEST_F(WyxConstraintsTest, TheVmsOfAGroupAddUp)
{
   host->_availPortsPerDvs = {{"prod", 5}};
   host->_netHost = MakeRef<QorNetHost>("host-100", QorNetHost::PnicCapacityMap{{"nic0", 1000}},
                                        QorNetHost::VnicToPnicMap{});
   SetUpManager({{"MaxHostMemOvercommitPct", "0"}});
   Ref<QorRebalVm> a = Vm(1, 2, 33000);
   Ref<QorRebalVm> b = Vm(2, 2, 33000);
   Model(a)._networks = {QorVmNetwork(QOR_DISTRIBUTED_SWITCH, "prod", "adapter a", 3)};
   Model(b)._networks = {QorVmNetwork(QOR_DISTRIBUTED_SWITCH, "prod", "adapter b", 3)};
   Model(a)._netVm = MakeRef<QorNetVm>("vm1:");
   Model(a)._netVm->AddVnic(0, 600, DVS, {}, "sw", "prod");
   Model(b)._netVm = MakeRef<QorNetVm>("vm2:");
   Model(b)._netVm->AddVnic(0, 600, DVS, {}, "sw", "prod");
   Model(a)._grumetReservation = 2048;
   Model(b)._grumetReservation = 2049;
   Ref<QorAffinGroupInfo> group = Group({a, b});

   // Alone, each VM fits every count.
   SingleFault fault;
   EXPECT_TRUE(Mgr().CheckConstraintPorts(*a, fault));
   EXPECT_TRUE(Mgr().CheckConstraintNetwork(*b, fault));
   EXPECT_TRUE(Mgr().CheckConstraintGrumetCapacity(*a, fault));
   EXPECT_FALSE(fault._fault);

   // Together: 3 + 3 ports of 5, the second VM is short.
   EXPECT_FALSE(Check(*group, fault));
   EXPECT_EQ(FaultText(fault), "CannotAccessNetwork device=\"adapter b\" backing=\"prod\" connected=false");
   EXPECT_FALSE(Mgr().CheckConstraintPorts(*group, fault));
   EXPECT_EQ(FaultText(fault), "CannotAccessNetwork device=\"adapter b\" backing=\"prod\" connected=false");
   // 600 + 600 Mbps on one pNIC of 1000.
   EXPECT_FALSE(Mgr().CheckConstraintNetwork(*group, fault));
   EXPECT_EQ(FaultText(fault), "InsufficientNetworkCapacity");
   EXPECT_FALSE(Mgr().CheckConstraintGrumetCapacity(*group, fault));
   EXPECT_EQ(FaultText(fault), "InsufficientGrumetResourcesFault freeSpaceInMB=4096 freeSpace=4294967296 "
                               "requestedSpaceInMB=4097 requestedSpace=4296015872");
   EXPECT_FALSE(Mgr().CheckConstraintHostMemOvercommit(*group, fault));
   EXPECT_EQ(FaultText(fault), "InsufficientResourcesFault");
   // The checks booked nothing.
   EXPECT_TRUE(Mgr()._netHost->_pnicUsedCapacityMap.empty());
   EXPECT_EQ(Mgr()._availPortsPerDvs.at("prod"), 5);
}

// The per-CPU check of a group looks at each of its VMs, not at the first
// alone: 2 cores of 1000 MHz give a 4-vCPU VM at most 2000 MHz.
TEST_F(WyxConstraintsTest, ConstraintsManagerChecksThePerCpuNeedOfEveryVmOfAGroup)
{
   host->_numCpuCores = 2;
   host->_cpuMhz = 1000;
   SetUpManager();
   Ref<QorRebalVm> a = Vm(1, 4, 4096, 1024, 500);
   Ref<QorRebalVm> b = Vm(2, 4, 4096, 1024, 2001);
   SingleFault fault;
   EXPECT_TRUE(Check(*a, fault));
   EXPECT_FALSE(Check(*b, fault));
   EXPECT_EQ(FaultText(fault), "InsufficientPerCpuCapacity");
   // VM 1 first: its 500 MHz fit, VM 2's 2001 MHz do not.
   SingleFault groupFault;
   EXPECT_FALSE(Check(*Group({a, b}), groupFault));
   EXPECT_EQ(FaultText(groupFault), "InsufficientPerCpuCapacity");
}

TEST_F(WyxConstraintsTest, ANetworkTheHostLacksRefusesEvenForNoPorts)
{
   SetUpManager();
   Ref<QorRebalVm> vm = Vm(1);
   Model(vm)._networks = {QorVmNetwork(QOR_DISTRIBUTED_SWITCH, "prod", "adapter 1", 0),
                          QorVmNetwork(QOR_DISTRIBUTED_SWITCH, "lab", "adapter 2", 0)};
   SingleFault fault;
   EXPECT_FALSE(Mgr().CheckConstraintPorts(*vm, fault));
   EXPECT_EQ(FaultText(fault), "CannotAccessNetwork device=\"adapter 2\" backing=\"lab\" connected=false");
}

// The port check keeps the networks of a consumer it has counted so far in
// place, eight of them, and any further ones in a list: both add up alike.
TEST_F(WyxConstraintsTest, ConstraintsManagerAddsUpThePortsOfManyNetworks)
{
   // Ten networks net0 .. net9 with 2 free ports each.
   host->_availPortsPerDvs.clear();
   for (int i = 0; i < 10; i++) {
      host->_availPortsPerDvs["net" + std::to_string(i)] = 2;
   }
   SetUpManager();
   // VM 1 takes both ports of every network, in the order net0 .. net9: the
   // last two networks are counted in the list, from 0 taken, and each is
   // met exactly (2 - 0 - 2 = 0 left).
   Ref<QorRebalVm> a = Vm(1);
   for (int i = 0; i < 10; i++) {
      Model(a)._networks.push_back(
         QorVmNetwork(QOR_DISTRIBUTED_SWITCH, "net" + std::to_string(i), "adapter a" + std::to_string(i), 2));
   }
   SingleFault fault;
   EXPECT_TRUE(Check(*a, fault));
   EXPECT_EQ(FaultText(fault), "none");

   // With VM 2, which needs one port of net9, the group is one port short on
   // net9 (2 - 2 - 1 < 0) and nowhere else.
   Ref<QorRebalVm> b = Vm(2);
   Model(b)._networks = {QorVmNetwork(QOR_DISTRIBUTED_SWITCH, "net9", "adapter b", 1)};
   EXPECT_TRUE(Check(*b, fault));
   EXPECT_FALSE(Check(*Group({a, b}), fault));
   EXPECT_EQ(FaultText(fault), "CannotAccessNetwork device=\"adapter b\" backing=\"net9\" connected=false");
}

// Adding a VM and removing it again leaves every counter, port count, flash
// amount and network booking of the host as it was.
TEST_F(WyxConstraintsTest, AddThenRemoveRestoresEveryCounter)
{
   struct Case {
      const char* what;
      bool spare, active, agent, ft, net;
   } cases[] = {
      {"plain VM", false, true, false, false, false},
      {"inactive VM", false, false, false, false, false},
      {"agent VM", false, true, true, false, false},
      {"fault-tolerant VM", false, true, false, true, false},
      {"fault-tolerant spare agent VM", true, true, true, true, false},
      {"VM with network reservations", false, true, false, false, true},
      {"spare VM with reservations", true, true, false, false, true},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      host->_availPortsPerDvs = {{"prod", 10}, {"lab", 1}};
      host->_netHost = MakeRef<QorNetHost>("host-100", QorNetHost::PnicCapacityMap{{"nic0", 1000}},
                                           QorNetHost::VnicToPnicMap{});
      SetUpManager({{"MaxHostMemOvercommitPct", "50"}});
      // Another VM already runs there and holds a booking.
      Ref<QorRebalVm> other = Vm(2);
      Model(other)._netVm = MakeRef<QorNetVm>("vm2:");
      Model(other)._netVm->AddVnic(0, 300, DVS, {}, "sw", "prod");
      Model(other)._ftInfo = MakeRef<QorVmFtInfo>();
      Place(other);
      const std::string before = Digest(Mgr());

      Ref<QorRebalVm> vm = Vm(1, 4, 8192);
      Model(vm)._isAgentVm = c.agent;
      Model(vm)._grumetReservation = 512;
      Model(vm)._networks = {QorVmNetwork(QOR_DISTRIBUTED_SWITCH, "prod", "adapter 1", 2),
                             QorVmNetwork(QOR_DISTRIBUTED_SWITCH, "lab", "adapter 2", 3)};
      if (c.ft) {
         Model(vm)._ftInfo = MakeRef<QorVmFtInfo>();
      }
      if (c.net) {
         Model(vm)._netVm = MakeRef<QorNetVm>("vm1:");
         Model(vm)._netVm->AddVnic(0, 500, DVS, {}, "sw", "prod");
         Model(vm)._netVm->AddVnic(1, 400, DVS, {}, "sw", "prod");
      }
      {
         QorTest::LogCapture log; // "lab" runs short; logged and kept
         Mgr().AddOneVm(Model(vm), true, c.spare, c.active);
      }
      EXPECT_NE(Digest(Mgr()), before);
      Mgr().RemoveOneVm(Model(vm), c.spare, c.active);
      EXPECT_EQ(Digest(Mgr()), before);
   }
}

TEST_F(WyxConstraintsTest, ADepartingVmAlwaysGivesBackPortsAndFlash)
{
   SetUpManager();
   Ref<QorRebalVm> vm = Vm(1);
   Model(vm)._networks = {QorVmNetwork(QOR_DISTRIBUTED_SWITCH, "prod", "adapter 1", 2)};
   Model(vm)._grumetReservation = 96;
   // The host reported the VM: its ports and flash are already taken.
   Place(vm);
   EXPECT_EQ(Mgr()._availPortsPerDvs.at("prod"), 10);
   EXPECT_EQ(Mgr()._grumetCapacity, 4096);
   Mgr().RemoveOneVm(Model(vm), false, true);
   EXPECT_EQ(Mgr()._availPortsPerDvs.at("prod"), 12);
   EXPECT_EQ(Mgr()._grumetCapacity, 4192);
   EXPECT_EQ(Digest(Mgr()), "vms 0 vcpus 0 agents 0 ftVms 0 ftVcpus 0 flash 4192 mem 0 ports prod=12");
}

TEST_F(WyxConstraintsTest, PortShortfallsAreLoggedAndKept)
{
   SetUpManager();
   {
      // Taking the last free ports is no shortfall.
      Ref<QorRebalVm> all = Vm(6);
      Model(all)._networks = {QorVmNetwork(QOR_DISTRIBUTED_SWITCH, "prod", "adapter 1", 10)};
      QorTest::LogCapture log;
      Mgr().AddOneVm(Model(all), true, false, true);
      EXPECT_TRUE(log.Texts(Brakvel::Service::Logger::warning).empty());
      EXPECT_EQ(Mgr()._availPortsPerDvs.at("prod"), 0);
   }
   SetUpManager();
   Ref<QorRebalVm> vm = Vm(7);
   Model(vm)._networks = {QorVmNetwork(QOR_DISTRIBUTED_SWITCH, "lab", "adapter 1", 1),
                          QorVmNetwork(QOR_DISTRIBUTED_SWITCH, "prod", "adapter 2", 12)};
   QorTest::LogCapture log;
   Mgr().AddOneVm(Model(vm), true, false, true);
   EXPECT_EQ(log.Texts(Brakvel::Service::Logger::warning),
             (std::vector<std::string>{
                "UpdateAvailPorts: network not found on host (id = 100): VM vm-7, network lab\n",
                "UpdateAvailPorts: not enough ports on host (id = 100): VM vm-7, network prod, numPorts -2\n"}));
   EXPECT_EQ(Mgr()._availPortsPerDvs, (std::map<std::string, int>{{"prod", -2}}));
   // The next VM that needs the network is refused.
   Ref<QorRebalVm> next = Vm(8);
   Model(next)._networks = {QorVmNetwork(QOR_DISTRIBUTED_SWITCH, "prod", "adapter 1", 0)};
   SingleFault fault;
   EXPECT_FALSE(Mgr().CheckConstraintPorts(*next, fault));

   // UpdateAvailPorts works on any map it is given.
   std::map<std::string, int> ports{{"lab", 4}};
   Mgr().UpdateAvailPorts(Model(vm), QOR_RESOURCE_CHANGE_ADD, ports);
   EXPECT_EQ(ports, (std::map<std::string, int>{{"lab", 5}}));
}

// A copy (a host in a cloned algorithm object) books into its own network
// record: dropping the copy leaves the original exactly as it was.
TEST_F(WyxConstraintsTest, ACopyHasItsOwnNetworkRecord)
{
   host->_netHost = MakeRef<QorNetHost>("host-100", QorNetHost::PnicCapacityMap{{"nic0", 1000}},
                                        QorNetHost::VnicToPnicMap{});
   SetUpManager({{"LimitVMsPerOZKHost", "7"}});
   Ref<QorRebalVm> placed = Vm(2);
   Model(placed)._netVm = MakeRef<QorNetVm>("vm2:");
   Model(placed)._netVm->AddVnic(0, 300, DVS, {}, "sw", "prod");
   Place(placed);
   const std::string before = Digest(Mgr());

   Ref<QorRebalVm> vm = Vm(1);
   Model(vm)._netVm = MakeRef<QorNetVm>("vm1:");
   Model(vm)._netVm->AddVnic(0, 600, DVS, {}, "sw", "prod");
   {
      // A cloned host carries a copied manager.
      Ref<QorResourceProvider> clone = rebalHost->Clone();
      WyxConstraintsManager& copy = static_cast<QorRebalHost&>(*clone)._wyxConstraintsMgr;
      EXPECT_EQ(Digest(copy), before);
      EXPECT_EQ(copy._maxVms, 7);
      EXPECT_NE(copy._netHost.GetPtr(), Mgr()._netHost.GetPtr());
      copy.AddOneVm(Model(vm), true, false, true);
      copy.RemoveOneVm(Model(placed), false, true);
      EXPECT_EQ(Digest(Mgr()), before);
   }
   EXPECT_EQ(Digest(Mgr()), before);

   // Assignment copies too; assigning a manager to itself changes nothing.
   WyxConstraintsManager assigned;
   assigned = Mgr();
   EXPECT_EQ(Digest(assigned), before);
   EXPECT_NE(assigned._netHost.GetPtr(), Mgr()._netHost.GetPtr());
   assigned.AddOneVm(Model(vm), true, false, true);
   EXPECT_EQ(Digest(Mgr()), before);
   const QorNetHost* record = assigned._netHost.GetPtr();
   WyxConstraintsManager& self = assigned;
   assigned = self;
   EXPECT_EQ(assigned._netHost.GetPtr(), record);
   EXPECT_EQ(assigned._numVms, 2);
}

TEST_F(WyxConstraintsTest, ViolatedLimitsOfTheHostAsItStands)
{
   struct Case {
      const char* what;
      int maxFtVms, numFtVms, maxFtVcpus, numFtVcpus, lbLimit, numVms;
      bool ft, count;
   } cases[] = {
      {"within every limit", 4, 4, 8, 8, 10, 10, false, false},
      {"one fault-tolerant VM too many", 4, 5, 8, 8, 10, 10, true, false},
      {"fault-tolerant vCPUs over", 4, 4, 8, 9, 10, 10, true, false},
      {"no fault-tolerance limits", 0, 9, 0, 99, 10, 10, false, false},
      {"two fault-tolerant VMs, one allowed", 1, 2, 8, 0, 10, 10, true, false},
      {"two fault-tolerant vCPUs, one allowed", 4, 0, 1, 2, 10, 10, true, false},
      {"one VM over the balancing limit", 4, 0, 8, 0, 10, 11, false, true},
   };
   SetUpManager();
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      WyxConstraintsManager& m = Mgr();
      m._maxFtVms = c.maxFtVms;
      m._numFtVms = c.numFtVms;
      m._maxFtVcpus = c.maxFtVcpus;
      m._numFtVcpus = c.numFtVcpus;
      m._maxVmsLBLimit = c.lbLimit;
      m._numVms = c.numVms;
      EXPECT_EQ(m.ConstraintViolated(ftConstraints), c.ft);
      EXPECT_EQ(m.ConstraintViolated(maxVmsConstraint), c.count);
   }
}

TEST_F(WyxConstraintsTest, PersistentMemoryShortfallIsStatedInBytes)
{
   Ref<QorRebalVm> vm = Vm(1);
   Model(vm)._nvmMB = 3000;
   Model(vm)._nvmOverheadMB = 100;
   SingleFault fault;
   EXPECT_TRUE(WyxConstraintsManager::CheckPMemCapacity(3100, *vm, fault));
   EXPECT_FALSE(fault._fault);
   EXPECT_FALSE(WyxConstraintsManager::CheckPMemCapacity(3099, *vm, fault));
   EXPECT_EQ(FaultText(fault), "InsufficientMemoryResourcesFault unreserved=3249537024 requested=3250585600");
}

TEST_F(WyxConstraintsTest, PairsNearEachLimitAreCheckedAsTheFullCheckDoes)
{
   // Two VMs that move together (2 vCPUs, 8192 MB, 1024 MB of flash and 2
   // ports each, fault-tolerant where that is the limit), onto a host that
   // holds VM 2 (2 vCPUs, 4096 MB, fault-tolerant too) and whose limit
   // leaves room for exactly the pair, or for one unit less. Each VM alone
   // fits either way; the pair fits only at the limit, and the checks from
   // the pair's figures agree with the full checks (Check).
   struct Case {
      const char* name;
      // Sets the host or the options so that `room` more of the limited
      // amount fits.
      std::function<void(QorHost&, Options&, int room)> limit;
      int pairNeeds; // of the limited amount
      bool ft;
      const char* fault; // the pair's refusal, one unit over
   };
   const Case cases[] = {
      {"VM count", [](QorHost& h, Options&, int room) { h._maxVms = 1 + room; }, 2, false,
       "InsufficientResourcesFault"},
      {"vCPUs", [](QorHost& h, Options&, int room) { h._maxVcpus = 2 + room; }, 4, false,
       "NumVirtualCpusExceedsLimit maxSupportedVcpus=5"},
      {"memory overcommit (MB)",
       [](QorHost& h, Options& o, int room) {
          o.push_back({"MaxHostMemOvercommitPct", "0"});
          h._capacity._total[QOR_RESOURCE_MEM] = static_cast<uint32_t>(4096 + room);
       },
       16384, false, "InsufficientResourcesFault"},
      {"fault-tolerant VMs",
       [](QorHost&, Options& o, int room) { o.push_back({"MaxFtVmsPerHost", room == 2 ? "3" : "2"}); }, 2, true,
       "VmFaultToleranceTooManyVMsOnHost maxNumFtVms=2"},
      {"fault-tolerant vCPUs",
       [](QorHost&, Options& o, int room) { o.push_back({"MaxFtVcpusPerHost", room == 4 ? "6" : "5"}); }, 4, true,
       "VmFaultToleranceTooManyFtVcpusOnHost maxNumFtVcpus=5"},
      {"flash cache (MB)", [](QorHost& h, Options&, int room) { h._grumetCapacity = room; }, 2048, false,
       "InsufficientGrumetResourcesFault freeSpaceInMB=2047 freeSpace=2146435072 requestedSpaceInMB=2048 "
       "requestedSpace=2147483648"},
      {"switch ports", [](QorHost& h, Options&, int room) { h._availPortsPerDvs = {{"prod", room}}; }, 4, false,
       "CannotAccessNetwork device=\"adapter 4\" backing=\"prod\" connected=false"},
   };
   for (const Case& c : cases) {
      for (const bool over : {false, true}) {
         SCOPED_TRACE(std::string(c.name) + (over ? ", one over" : ", at the limit"));
         host = QorTest::MakeHost(kHostId, "host-100", 16000, 65536);
         host->_maxVms = 64;
         host->_grumetCapacity = 4096;
         host->_availPortsPerDvs = {{"prod", 10}};
         Options settings;
         c.limit(*host, settings, over ? c.pairNeeds - 1 : c.pairNeeds);
         SetUpManager(settings);
         Ref<QorRebalVm> resident = Vm(2, 2, 4096);
         if (c.ft) {
            Model(resident)._ftInfo = MakeRef<QorVmFtInfo>();
         }
         Place(resident);
         std::vector<Ref<QorRebalVm>> pair = {Vm(3, 2, 8192), Vm(4, 2, 8192)};
         for (const Ref<QorRebalVm>& vm : pair) {
            Model(vm)._grumetReservation = 1024;
            Model(vm)._networks = {
               QorVmNetwork(QOR_DISTRIBUTED_SWITCH, "prod", "adapter " + std::to_string(vm->GetId()), 2)};
            if (c.ft) {
               Model(vm)._ftInfo = MakeRef<QorVmFtInfo>();
            }
         }
         Ref<QorAffinGroupInfo> group = Group(pair);
         SingleFault fault;
         EXPECT_TRUE(Check(*pair[0], fault));
         EXPECT_FALSE(fault._fault);
         EXPECT_EQ(Check(*group, fault), !over);
         EXPECT_EQ(FaultText(fault), over ? c.fault : "none");
      }
   }
}
