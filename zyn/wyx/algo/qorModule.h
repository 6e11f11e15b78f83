// The engine's module classes as the model and the engine share them: the
// module base with its resources and option holder, the check of the model
// before a call and the dump files of the calls; the resource module with its
// fairness caches, the cached entitlements of a VM and the input and results
// records of the dumps. The model calls only the inline part and the virtual
// operations; the engine defines the rest and the module kinds on top.
#pragma once

#include "brakvel/object.h"
#include "featureStateSwitch/featureState.h"
#include "wyx/algo/qorHost.h"
#include "wyx/algo/qorOptions.h"
#include "wyx/algo/base/qorTypes.h"
#include "wyx/algo/qorVm.h"

#include <cstdint>
#include <cstdio>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

class QorAlloc;
class QorDomainConfig;
class QorDomainStats;
class QorFaults;
class QorInitPlaceGroup;
class QorRecommendation;
class QorSpi;

// The kinds of entry call. A kind names the call's dump file (the module's
// _qorCallTypes text) and decides which options gate its dump.
enum QorCallType {
   PROPOSE_RES_ACTIONS = 0,
   PROPOSE_NON_RES_ACTIONS = 1,
   MAP_VM = 2,
   SIO_PROPOSE_ACTIONS = 3,
   SIO_PROPOSE_EVACUATIONS = 4,
   SIO_MAP_VM = 5,
   QOR_CALL_TYPE_COUNT = 6,
};

// The module classes that are registered under a class key; a dump names its
// module's class by that key on its second line.
enum QorModuleClass {
   QOR_MODULE_CLASS_NONE = 0, // the key names no registered class
   QOR_MODULE_CLASS_MODULE = 1,
   QOR_MODULE_CLASS_REBALANCE = 2,
   QOR_MODULE_CLASS_STORAGE_IO = 3,
};

// Format version written at the head of every dump.
constexpr int QOR_DUMP_VERSION = 191;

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

   // The module's record in a dump, and its reader. Every module kind says
   // its own record; the base part (the option table, then
   // "QorModule\t%d\n" with the network-aware flag) is QorModule::Dump and
   // QorModule::Load, defined by the engine. Load raises QorException on a
   // record that does not read.
   virtual void Dump(FILE* file) = 0;
   virtual void Load(FILE* file) = 0;

   // --- Defined by the engine.

   // Installs a new option holder (the module keeps a count of it) and sets
   // the network-aware flag from the feature switch and the option
   // NetworkAwareWyx. The holder must not be null.
   void SetClusterConfig(const Brakvel::Ref<ClusterConfigInternal>& config);
   // The configuration and statistics that the server holds now (null
   // without a server).
   QorDomainConfig* GetDomainConfig() const;
   QorDomainStats* GetDomainStats() const;

   // Check and repair of the model before a call: the configuration's
   // CheckAndFix and, when it passed and fixStats is set, the statistics'.
   // A failure adds one InvalidState fault under checkResource (VM and host
   // -1) and answers QOR_FAILURE_INVALID_STATE; otherwise the
   // configuration's status (QOR_OK or QOR_EMPTY_DOMAIN).
   QorStatus CheckDomain(QorDomainConfig* cfg, QorDomainStats* stats, QorFaults& faults, bool fixStats,
                         bool fixOverhead, bool checkGroups);

   // The key under which the module's dynamic class is registered; empty
   // when that class has none.
   std::string GetClassKey() const;
   // The registered module class that a key names.
   static QorModuleClass FindModuleClass(const std::string& key);

   // Writes the head of the call's dump (version, class key, module record,
   // server record, configuration and, unless the dump is minimal,
   // statistics) and answers the file's path; answers the empty text when
   // the options leave this call undumped or the head could not be written
   // and closed, in which case no file is left behind. Never throws.
   std::string DumpDomain(QorCallType callType, QorDomainConfig* cfg, QorDomainStats* stats);
   // Prunes the dump directory of a complete dump to DumpSpace megabytes.
   // Never throws; an empty path does nothing.
   void FinishQorDump(const std::string& path);
   // Closes a dump file after a write. When the close fails, logs a warning
   // and deletes the file (a failed delete raises the platform's
   // exception); answers whether the close succeeded.
   static bool CloseQorDumpFileHandle(const std::string& path, FILE* file);

   // The file-name texts of the call kinds.
   static const char* const _qorCallTypes[QOR_CALL_TYPE_COUNT];

   // --- Defined by the dump tools (wyx/algo/tools, library qortools).

   // Rebuilds the module, configuration, statistics and server of the model
   // part of a dump; pos becomes the offset of the call's input section, or
   // -1 (and all four null) when the model part does not read.
   static void ReconstructDomain(const std::string& dumpFile, int64_t& pos, Brakvel::Ref<QorModule>& moduleDump,
                                 Brakvel::Ref<QorDomainConfig>& cfgDump, Brakvel::Ref<QorDomainStats>& statsDump,
                                 Brakvel::Ref<QorSpi>& spiDump);

   // Plain back pointer: the server outlives its module.
   QorSpi* _spiInst;
   std::vector<QorResource> _rscVec;
   Brakvel::Ref<ClusterConfigInternal> _clusterCfg;
   bool _isNwyxEnabled;
};

// A module that balances resources and caches the entitlements it computed.
class QorMoveTraceTexts;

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

   // --- Defined by the engine.

   // MB of memory overhead a VM may grow by between two calls: the option
   // MemOverheadGrowth (MB per minute) over the server's poll interval; 0
   // without a server.
   uint32_t AllowedOverheadGrowthMB() const;
   // MB of memory overhead a VM growing at `rate` (KB per second; negative
   // when unknown) may grow by over the poll interval: AllowedOverheadGrowthMB
   // for a negative rate or when MemOverheadGrowthMin or MemOverheadGrowthCap
   // is 0, else the rate held between those two (MB per minute) over the
   // poll interval.
   int GetOverheadGrowthMB(double rate) const;
   // The memory overhead limit the VM needs on the destination (the source
   // when there is none) after growing by `growth` MB (AllowedOverheadGrowthMB
   // when not positive), never below its current overhead limit.
   int GetDstOverheadLimitEnt(const QorVm& vm, const QorHost* src, const QorHost* dst, int growth) const;

   // The records a call appends to its dump. Each opens the file for
   // appending (creating it when missing), writes its one record and closes
   // it; an empty path writes nothing. They never throw: a failure is logged
   // and the record left out. Each answers whether its record was written.
   // "InputProposeActions\t%hd\n" with fixStats.
   static bool DumpInputProposeActions(const std::string& path, bool fixStats);
   // "InputMapVm\t0\t%d\t%zu\n", then each VM id as "%lu\t", then "\n".
   static bool DumpInputMapVm(const std::string& path, const std::vector<QorVm*>& vms, int recParents);
   // "InputMapVm\t1\t%d\t", the groups numbered, "%zu\n" and each group.
   static bool DumpInputMapVm(const std::string& path, const std::list<Brakvel::Ref<QorInitPlaceGroup>>& groups,
                              int recParents);
   // "Results\t%d\t" with the status, the list numbered, "%zu\n" and each
   // recommendation.
   static bool DumpRecommendations(const std::string& path, QorStatus status,
                                   const std::list<Brakvel::Ref<QorRecommendation>>& recs);

   // --- Defined by the dump tools (wyx/algo/tools, library qortools).

   // Appends the ids of a dumped VM list ("%d\n" count, "%lu\t" ids, "\n").
   static void LoadInputMapVm(FILE* file, std::vector<QorId>& ids);
   // Reads the results section at pos (advanced past it): the status, or
   // QOR_FAILURE and no recommendations when there is none.
   static void LoadRecommendations(const std::string& dumpFile, int64_t& pos, QorStatus& status,
                                   std::list<Brakvel::Ref<QorRecommendation>>& results);
   // Compares a replayed call with the results recorded at pos; a mismatch
   // appends the replayed results to "<dumpFile>-replay". True on a match.
   static bool ValidateRecommendations(const std::string& dumpFile, int64_t& pos, QorStatus replayedStatus,
                                       std::list<Brakvel::Ref<QorRecommendation>>& replayedRec);

   std::map<QorId, QorHostFairness> _cachedHostFairness;
   std::map<QorId, QorVmFairness> _cachedVmFairness;
   bool _cacheValid = false;
   bool _vmMappingValid = false;
   bool _preRequisiteMovesAllowed = true;
   // The move trace's texts per thread (made by the module kind that traces
   // moves), freed with the module; without them moves are traced all the
   // same, each real formatted anew.
   std::shared_ptr<QorMoveTraceTexts> _moveTraceTexts;
};
