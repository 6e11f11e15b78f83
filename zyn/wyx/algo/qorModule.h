// The engine's module classes as far as the model calls them: the module base
// with its resources and option holder, and the resource module with its
// fairness caches and the cached entitlements of a VM. The engine defines the
// entries, the records and the module kinds on top of these.
#pragma once

#include "brakvel/object.h"
#include "featureStateSwitch/featureState.h"
#include "wyx/algo/qorHost.h"
#include "wyx/algo/qorOptions.h"
#include "wyx/algo/base/qorTypes.h"
#include "wyx/algo/qorVm.h"

#include <cstdio>
#include <map>
#include <vector>

class QorAlloc;
class QorSpi;

// Holder of the module's option table; swapped as a whole.
class ClusterConfigInternal : public Brakvel::ObjectImpl {
public:
   explicit ClusterConfigInternal(Brakvel::Ref<QorOptions> options) : _wyxAdvOpts(std::move(options)) {}

   Brakvel::Ref<QorOptions> _wyxAdvOpts;
};

// The engine's face towards its server.
class QorModule : public Brakvel::ObjectImpl {
public:
   // A module of the server spi (none yet is allowed): no resources, every
   // option at its default.
   explicit QorModule(QorSpi* spi)
      : _spiInst(spi),
        _clusterCfg(Brakvel::MakeRef<ClusterConfigInternal>(Brakvel::MakeRef<QorOptions>())),
        _isNwyxEnabled(FeatureState_IsOn(FeatureList.NetworkAwareWyx))
   {
   }

   QorSpi* GetSpi() const { return _spiInst; }
   void SetSpi(QorSpi* spi) { _spiInst = spi; }
   QorOptions* GetOptions() const { return _clusterCfg->_wyxAdvOpts.GetPtr(); }
   const std::vector<QorResource>& GetResources() const { return _rscVec; }

   // The module's record in a dump, and its reader.
   virtual void Dump(FILE* file) = 0;
   virtual void Load(FILE* file) = 0;

   // Plain back pointer: the server outlives its module.
   QorSpi* _spiInst;
   std::vector<QorResource> _rscVec;
   Brakvel::Ref<ClusterConfigInternal> _clusterCfg;
   bool _isNwyxEnabled;
};

// A module that balances resources and caches the entitlements it computed.
class QorResourceModule : public QorModule {
public:
   explicit QorResourceModule(QorSpi* spi) : QorModule(spi) {}

   // The allocation the module last computed for the VM (on the host, or
   // cluster-wide when host is null); a VM the cache does not hold gets its
   // own settings. Called by the allocation trees and the location tracker.
   virtual void GetCachedEntitlements(QorVm* vm, QorHost* host, bool fixPoweringOnAlloc,
                                      QorAlloc& result) const = 0;

   // The VM's memory overhead limit from the fairness cache; a VM without an
   // entry falls back to its own overhead limit, as GetCachedEntitlements does.
   int GetCachedMemOverheadLimit(const QorVm* vm) const
   {
      const auto it = _cachedVmFairness.find(vm->GetId());
      if (it == _cachedVmFairness.end()) {
         return vm->GetOverheadLimit();
      }
      return it->second._overheadLimit[QOR_RESOURCE_MEM];
   }

   std::map<QorId, QorHostFairness> _cachedHostFairness;
   std::map<QorId, QorVmFairness> _cachedVmFairness;
   bool _cacheValid = false;
   bool _vmMappingValid = false;
   bool _preRequisiteMovesAllowed = true;
};
