// The statistics container of one engine call: the series of every host and
// VM, seven days of percentile statistics per datastore and per virtual disk,
// per-VM CPU and memory percentiles and the sample grid; its check and repair
// against the cluster configuration, and its dump section.
#pragma once

#include "brakvel/object.h"
#include "brakvel/system.h"
#include "wyx/algo/qorStats.h"
#include "wyx/algo/qorStorageStats.h"
#include "wyx/algo/base/qorTypes.h"

#include <cstdio>
#include <map>

class QorDomainConfig;
class QorModule;
class QorVm;

class QorDomainStats : public Brakvel::ObjectImpl {
public:
   // Empty maps; the sample grid holds maxHistSize samples, each series times
   // out after timeoutSec seconds.
   QorDomainStats(int timeoutSec, int maxHistSize);
   QorDomainStats(const QorDomainStats&) = delete;
   QorDomainStats& operator=(const QorDomainStats&) = delete;

   // --- host and VM series
   // The VM's statistics, created (11 series, zeroed single values) when
   // missing; true when created.
   bool AddNewVm(QorId id, Brakvel::Ref<QorVmStats>& stats);
   // The host's statistics, created (6 series, 3600 s, 60 samples) when
   // missing; true when created.
   bool AddNewHost(QorId id, Brakvel::Ref<QorHostStats>& stats);
   // The statistics when they exist and are available, else null.
   void GetVmStatsObj(QorId id, Brakvel::Ref<QorVmStats>& stats) const;
   void GetHostStatsObj(QorId id, Brakvel::Ref<QorHostStats>& stats) const;
   // The VM's statistics, created when missing, get the sample.
   bool PushNewVmStat(QorId vmId, int statId, QorTime time, float value);
   // What PushNewVmStat does once it has the VM's statistics: a buffered
   // statistic gets the sample appended, another its single value set.
   static void PushVmStat(QorVmStats& stats, int statId, QorTime time, float value);
   bool PushNewHostStat(QorId hostId, int statId, QorTime time, float value);
   // The VM's sample count and the host's sample period in seconds (0 when
   // the host has no available period).
   void GetVmStatsSamplesPeriod(QorVmStats* vmStats, QorId hostId, int& samples, int& period) const;

   // --- storage history (the current day is day 0)
   void SetDsStats(QorId dsId, const Brakvel::Ref<QorDataStoreStats>& record);
   Brakvel::Ref<QorDataStoreStats> GetDsStats(QorId dsId) const { return GetDsStats(dsId, HIST_CURRENT_STATS); }
   Brakvel::Ref<QorDataStoreStats> GetDsStats(QorId dsId, int day) const;
   void AddTulkStats(QorId diskId, const Brakvel::Ref<QorTulkStats>& record);
   Brakvel::Ref<QorTulkStats> GetTulkStats(QorId diskId) const { return GetTulkStats(diskId, HIST_CURRENT_STATS); }
   Brakvel::Ref<QorTulkStats> GetTulkStats(QorId diskId, int day) const;
   // The average of the disks' valid current records, or the defaults.
   void ComputeAverageTulkStats();
   Brakvel::Ref<QorTulkStats> GetAverageTulkStats() const { return _avgTulkStats; }
   // Averages the latency model over the datastores with a valid record and
   // a positive slope.
   void ComputeAverageDatastoreModel();
   bool GetAverageDatastoreModel(double& slope, double& intercept) const;

   // --- CPU and memory percentiles
   void GetVmCpuMemPercentiles(QorId vmId, Brakvel::Ref<QorVmCpuMemStats>& record) const;
   void AddVmCpuMemPercentiles(QorId vmId, const Brakvel::Ref<QorVmCpuMemStats>& record);
   // The record, created empty when missing.
   Brakvel::Ref<QorVmCpuMemStats> GetVmCpuMemStats(QorId vmId);

   // --- check and repair before an engine call
   bool CheckAndFix(QorModule* module, QorDomainConfig* config);
   bool CheckSanity(QorDomainConfig* config) const;
   bool IsVmOrphaned(QorDomainConfig* config, QorVm* vm) const;
   void FixEmptyVmStats(QorDomainConfig* config, QorVm* vm, QorVmStats* vmStats);
   void FixVmStats(QorModule* module, QorDomainConfig* config, QorVm* vm, QorVmStats* vmStats);
   void Coalesce(QorDomainConfig* config);
   bool RemoveStaleEntities(QorDomainConfig* config);

   // The statistics section of a dump, and its reader (QorException on a
   // damaged section).
   virtual void Dump(FILE* file) const;
   virtual void Load(FILE* file);

   std::map<QorId, Brakvel::Ref<QorHostStats>> _hostStats;
   std::map<QorId, Brakvel::Ref<QorVmStats>> _vmStats;
   // Counts the VM statistics taken out of _vmStats or replaced there: while
   // it stays, a VM's statistics found there are still the ones kept.
   uint64_t _vmStatsRemovals = 0;
   std::map<QorId, StatsHistory<QorDataStoreStats>> _datastoreStats;
   std::map<QorId, StatsHistory<QorTulkStats>> _tulkStats;
   std::map<QorId, Brakvel::Ref<QorVmCpuMemStats>> _vmCpuMemPercentiles;
   Brakvel::Ref<QorTulkStats> _avgTulkStats;
   Brakvel::Ref<RecentStatsCache> _timeStamps;
   int _timeoutSec;
   int _maxHistSize;
   double _avgDatastoreSlope = 0.0;
   double _avgDatastoreIntercept = 0.0;
   // Guards _tulkStats and _avgTulkStats.
   Brakvel::Ref<Brakvel::System::Mutex> _tulkStatsMutex;
   // Guards _vmCpuMemPercentiles.
   Brakvel::Ref<Brakvel::System::Mutex> _vmCpuMemPercentilesMutex;
};
