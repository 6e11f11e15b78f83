// Small builders for cluster-configuration, pool-tree, statistics and
// allocation-tree tests: hosts, pools and VMs with reservations, a log
// capture, and a rich configuration with statistics for dump round trips.
#pragma once

#include "brakvel/log.h"
#include "logCapture.h"
#include "testSupport/h4ModelTestSupport.h"
#include "wyx/algo/qorDomainConfig.h"
#include "wyx/algo/qorDomainStats.h"
#include "wyx/algo/base/qorException.h"
#include "wyx/algo/qorGroup.h"
#include "wyx/algo/qorHost.h"
#include "wyx/algo/qorModule.h"
#include "wyx/algo/qorSpi.h"
#include "wyx/algo/qorVm.h"

#include <string>
#include <vector>

namespace h6b {

// The shared log capture, with every component logger turned up to trivia
// while it lives.
using LogCapture = H4LogCapture;

Brakvel::Ref<QorHost> MakeHost(QorId id, const std::string& name, uint32_t cpuMhz, uint32_t memMB);

// A pool with the given reservations (set), expandable flag and limits
// (-1: unset), attached under parent when there is one.
Brakvel::Ref<QorGroup> MakePool(QorId id, const std::string& name, QorGroup* parent, int cpuRes, int memRes,
                                bool expandable, int cpuLimit = -1, int memLimit = -1);

// A VM in the given state with cpu and memory reservations, attached under
// parent when there is one.
Brakvel::Ref<QorVm> MakeVm(QorId id, const std::string& name, QorGroup* parent, ZynQorVmState state, int cpuRes,
                           int memRes, QorId runningOn = QOR_INVALID_ID, QorId destHost = QOR_INVALID_ID);

// A configuration over the hosts, the pools (root first) and the VMs, with
// every host having statistics.
Brakvel::Ref<QorDomainConfig> MakeConfig(const std::vector<Brakvel::Ref<QorHost>>& hosts,
                                         const std::vector<Brakvel::Ref<QorGroup>>& pools,
                                         const std::vector<Brakvel::Ref<QorVm>>& vms);

// Three hosts, a three-level pool tree, VMs in every state (a spare VM and a
// powering-on VM among them), two datastores whose disks share base files,
// host sets, fork groups, pending recommendations, and statistics for every
// host and VM with storage histories.
struct RichCluster {
   Brakvel::Ref<QorDomainConfig> config;
   Brakvel::Ref<QorDomainStats> stats;
   Brakvel::Ref<QorSpi> spi;
};
RichCluster MakeRichCluster();

// Writes with the writer into a temporary file and answers its text.
template <class Writer>
std::string DumpToString(Writer writer)
{
   FILE* file = tmpfile();
   writer(file);
   fflush(file);
   std::string text;
   rewind(file);
   char buf[4096];
   size_t n;
   while ((n = fread(buf, 1, sizeof(buf), file)) > 0) {
      text.append(buf, n);
   }
   fclose(file);
   return text;
}

// A temporary file holding the text, positioned at its start.
FILE* FileWithText(const std::string& text);

// A resource module whose cached entitlements are what the test puts in:
// per VM on a host, else per VM, else the VM's own settings.
class StubModule : public QorResourceModule {
public:
   explicit StubModule(QorSpi* spi = nullptr) : QorResourceModule(spi) { _rscVec = {QOR_RESOURCE_CPU, QOR_RESOURCE_MEM}; }

   void GetCachedEntitlements(QorVm* vm, QorHost* host, bool, QorAlloc& result) const override
   {
      if (host != nullptr) {
         const auto it = onHost.find({vm->GetId(), host->GetId()});
         if (it != onHost.end()) {
            result = it->second;
            return;
         }
      }
      const auto it = entitlements.find(vm->GetId());
      result = it != entitlements.end() ? it->second : vm->_qorAlloc;
   }
   void Dump(FILE*) override {}
   void Load(FILE*) override {}

   std::map<QorId, QorAlloc> entitlements;
   std::map<std::pair<QorId, QorId>, QorAlloc> onHost;
};

} // namespace h6b
