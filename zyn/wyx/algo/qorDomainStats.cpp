// The statistics container: host and VM series, storage histories, CPU and
// memory percentiles, the check and repair before an engine call, and the
// statistics section of a dump.

#include "wyx/algo/qorDomainStats.h"

#include "wyx/algo/qorDomainConfig.h"
#include "wyx/algo/base/qorDumpIO.h"
#include "wyx/algo/qorHost.h"
#include "wyx/algo/base/qorLog.h"
#include "wyx/algo/qorModule.h"
#include "wyx/algo/qorOptions.h"
#include "wyx/algo/qorVm.h"
#include "wyx/algo/zynQorUtil.h"

#include <algorithm>
#include <vector>

namespace {

// Host statistics always keep these settings (the VM ones follow the
// container's).
constexpr int HOST_STATS_TIMEOUT_SEC = 3600;
// AddNewHost and Load both build host statistics with this pair, so a host read from a dump gets
// the same settings as one made live, whatever time-out and history size the dump's header names.
constexpr int HOST_STATS_HIST_SIZE = 60;
// The largest sample grid a dump may ask for: a real one holds 60 samples.
constexpr int MAX_LOADED_HIST_SIZE = 65536;

// Integer part of a percentage of an amount, computed in double so that
// percentages below 100 do not vanish; beyond the int range, the nearest
// bound (a VM's vCPUs times its host's MHz need not fit).
int PctOf(int pct, double amount)
{
   // For example, 25 percent of 4096 is 0.25 * 4096.0 = 1024, where the integer division 25 / 100
   // would already have given 0.
   return QorSaturateReal<int>(pct / 100.0 * amount);
}

// The statistics of an object: the stored ones (false), or new ones made by
// `make` and stored (true).
template <class T, class Make>
bool FindOrMake(std::map<QorId, Brakvel::Ref<T>>& map, QorId id, Brakvel::Ref<T>& stats, Make make)
{
   // The lookup comes first so that `make` runs only for an id that is not stored yet; `stats` is
   // set on both paths, and the answer only tells which one was taken.
   const auto found = map.find(id);
   if (found != map.end()) {
      stats = found->second;
      return false;
   }
   stats = make();
   map.emplace(id, stats);
   return true;
}

// The statistics of an object when they exist and are available, else null.
template <class T>
Brakvel::Ref<T> AvailableOrNull(const std::map<QorId, Brakvel::Ref<T>>& map, QorId id)
{
   // An entry can be stored and still come back as null: until its _statsAvailable is set, a
   // caller cannot tell it from a missing one.
   const auto it = map.find(id);
   return it != map.end() && it->second->_statsAvailable ? it->second : nullptr;
}

// A section of records by id: the header with the count, then per entry in
// id order the id ("%lu\t") followed by the entry's own records.
template <class Map, class Write>
void DumpById(FILE* file, const char* header, const Map& map, Write write)
{
   // The count goes first because LoadById relies on it alone to know where the section ends.
   QorDumpWrite(file, header, map.size());
   for (const auto& entry : map) {
      QorDumpWrite(file, "%lu\t", entry.first);
      write(entry.second);
   }
}

// Reads such a section: the count, then per entry the id, handed to `read`,
// which reads the entry's records.
template <class Read>
void LoadById(FILE* file, const char* header, Read read)
{
   const size_t n = QorDumpReadCount(file, header);
   for (size_t i = 0; i < n; i++) {
      QorId id = QOR_INVALID_ID;
      QorDumpReadFields(file, {QorDumpAny("QorDomainStats entry id")}, "%lu\t", &id);
      // `read` has to consume exactly the records of this entry, since the next id is read from
      // wherever it leaves the file.
      read(id);
   }
}

} // namespace

// The average record starts as an object, not null, and is replaced by ComputeAverageTulkStats.
// The time-stamp cache takes the container's own settings, which is why Load has to build it again
// once it has read other ones.
QorDomainStats::QorDomainStats(int timeoutSec, int maxHistSize)
   : _avgTulkStats(Brakvel::MakeRef<QorTulkStats>()),
     _timeStamps(Brakvel::MakeRef<RecentStatsCache>(maxHistSize, timeoutSec, QOR_STAT_TYPE_TIMESTAMP, true)),
     _timeoutSec(timeoutSec),
     _maxHistSize(maxHistSize),
     _tulkStatsMutex(Brakvel::System::GetSystemFactory()->CreateMutex()),
     _vmCpuMemPercentilesMutex(Brakvel::System::GetSystemFactory()->CreateMutex())
{
}

// ---------------------------------------------------------------------------
// Host and VM series

bool QorDomainStats::AddNewVm(QorId id, Brakvel::Ref<QorVmStats>& stats)
{
   // A VM's values without a time series are initialised before the object is stored, so that no
   // entry made here enters the map without them. The result is true only when the VM was new.
   return FindOrMake(_vmStats, id, stats, [&] {
      Brakvel::Ref<QorVmStats> made =
         Brakvel::MakeRef<QorVmStats>(id, QOR_VM_NUM_BUFFERED_STATS, _timeoutSec, _maxHistSize);
      made->InitNonBufferedStats();
      return made;
   });
}

bool QorDomainStats::AddNewHost(QorId id, Brakvel::Ref<QorHostStats>& stats)
{
   return FindOrMake(_hostStats, id, stats, [id] {
      return Brakvel::MakeRef<QorHostStats>(id, QOR_NUM_HOST_STATS, HOST_STATS_TIMEOUT_SEC, HOST_STATS_HIST_SIZE);
   });
}

void QorDomainStats::GetVmStatsObj(QorId id, Brakvel::Ref<QorVmStats>& stats) const
{
   stats = AvailableOrNull(_vmStats, id);
}

void QorDomainStats::GetHostStatsObj(QorId id, Brakvel::Ref<QorHostStats>& stats) const
{
   stats = AvailableOrNull(_hostStats, id);
}

bool QorDomainStats::PushNewVmStat(QorId vmId, int statId, QorTime time, float value)
{
   // The first sample of an unknown VM creates its statistics, so a caller need not announce the
   // VM beforehand.
   Brakvel::Ref<QorVmStats> stats;
   AddNewVm(vmId, stats);
   PushVmStat(*stats, statId, time, value);
   return true;
}

void QorDomainStats::PushVmStat(QorVmStats& stats, int statId, QorTime time, float value)
{
   // Ids below QOR_VM_NUM_BUFFERED_STATS have a time series of their own. The ids from there on
   // keep one value, so their sample time is dropped.
   if (statId < QOR_VM_NUM_BUFFERED_STATS) {
      stats.PushNewStat(statId, QorStat(time, value), false);
   } else {
      stats.UpdateNonBufferedStat(statId, value);
   }
}

bool QorDomainStats::PushNewHostStat(QorId hostId, int statId, QorTime time, float value)
{
   Brakvel::Ref<QorHostStats> stats;
   AddNewHost(hostId, stats);
   // Host statistics take every id as a time series; there is no branch for single values as in
   // PushVmStat.
   stats->PushNewStat(statId, QorStat(time, value), false);
   return true;
}

// Yields the two factors of the VM's history length: how many samples it has and how many seconds
// each covers. The period comes from the host and stays 0 when the host has no available
// statistics or no period sample yet, so the product is then 0 and FixVmStats treats the VM as
// having no history.
void QorDomainStats::GetVmStatsSamplesPeriod(QorVmStats* vmStats, QorId hostId, int& samples, int& period) const
{
   samples = QorSaturateReal<int>(vmStats->GetLatestStat(QOR_VM_STAT_SAMPLE_COUNT));
   period = 0;
   Brakvel::Ref<QorHostStats> hostStats;
   GetHostStatsObj(hostId, hostStats);
   if (hostStats && hostStats->_statList[QOR_HOST_SAMPLE_PERIOD_SEC]->GetCount() > 0) {
      period = QorSaturateReal<int>(hostStats->GetLatestStat(QOR_HOST_SAMPLE_PERIOD_SEC));
   }
}

// ---------------------------------------------------------------------------
// Storage history

void QorDomainStats::SetDsStats(QorId dsId, const Brakvel::Ref<QorDataStoreStats>& record)
{
   // The first record of a datastore creates its history. Unlike AddTulkStats this takes no mutex,
   // so callers must not run it alongside other uses of the datastore histories.
   _datastoreStats[dsId].Push(record);
}

Brakvel::Ref<QorDataStoreStats> QorDomainStats::GetDsStats(QorId dsId, int day) const
{
   const auto it = _datastoreStats.find(dsId);
   // Looks up with find, so asking for an unknown datastore gives null and does not create an
   // empty history.
   return it == _datastoreStats.end() ? nullptr : it->second.Get(day);
}

void QorDomainStats::AddTulkStats(QorId diskId, const Brakvel::Ref<QorTulkStats>& record)
{
   // The subscript may insert into the map, which would disturb a lookup running in another
   // thread; GetTulkStats and ComputeAverageTulkStats take the same mutex.
   Brakvel::System::Synchronized lock(_tulkStatsMutex);
   _tulkStats[diskId].Push(record);
}

Brakvel::Ref<QorTulkStats> QorDomainStats::GetTulkStats(QorId diskId, int day) const
{
   Brakvel::System::Synchronized lock(_tulkStatsMutex);
   const auto it = _tulkStats.find(diskId);
   return it == _tulkStats.end() ? nullptr : it->second.Get(day);
}

void QorDomainStats::ComputeAverageTulkStats()
{
   // The average is gathered in a new record that replaces the old one at the end, so whoever
   // still holds the previous average keeps it unchanged. Only disks whose current record exists
   // and is valid count towards n; with two such disks reading 4 and 8 in one percentile, the sum
   // 12 becomes 6.
   Brakvel::System::Synchronized lock(_tulkStatsMutex);
   Brakvel::Ref<QorTulkStats> avg = Brakvel::MakeRef<QorTulkStats>();
   int n = 0;
   for (const auto& entry : _tulkStats) {
      const Brakvel::Ref<QorTulkStats>& cur = entry.second._history[HIST_CURRENT_STATS];
      if (cur && cur->valid) {
         avg->AddStats(*cur);
         n++;
      }
   }
   // With no valid disk there is nothing to divide by, so the record gets the default values.
   if (n > 0) {
      for (int p = 0; p < NUM_PERCENTILES; p++) {
         avg->oioRead[p] /= n;
         avg->oioWrite[p] /= n;
         avg->wRead[p] /= n;
         avg->wWrite[p] /= n;
         avg->readKbps[p] /= n;
         avg->writeKbps[p] /= n;
      }
      avg->spaceCommittedAvgRate /= n;
   } else {
      avg->SetDefaultTulkStats();
   }
   // Set on both paths: an average made of defaults counts as valid too.
   avg->valid = 1;
   _avgTulkStats = avg;
}

void QorDomainStats::ComputeAverageDatastoreModel()
{
   double slope = 0.0;
   double intercept = 0.0;
   int n = 0;
   for (const auto& entry : _datastoreStats) {
      const Brakvel::Ref<QorDataStoreStats>& cur = entry.second._history[HIST_CURRENT_STATS];
      // Only positive slopes enter the sums, so the average slope is above zero whenever at least
      // one datastore has a usable model. GetAverageDatastoreModel depends on this.
      if (cur && cur->valid && cur->slope > 0) {
         slope += cur->slope;
         intercept += cur->intercept;
         n++;
      }
   }
   // With current slopes 2.0, 4.0 and 0.0, the third is left out of both sum and count, and the
   // average is 6.0 / 2 = 3.0. The intercept is averaged over the same datastores.
   _avgDatastoreSlope = n > 0 ? slope / n : 0.0;
   _avgDatastoreIntercept = n > 0 ? intercept / n : 0.0;
}

bool QorDomainStats::GetAverageDatastoreModel(double& slope, double& intercept) const
{
   // A zero slope stands for "no model". The answer is as old as the last
   // ComputeAverageDatastoreModel, which has to run again after SetDsStats for new records to
   // show; on false both outputs are zeroed.
   if (_avgDatastoreSlope != 0.0) {
      slope = _avgDatastoreSlope;
      intercept = _avgDatastoreIntercept;
      return true;
   }
   slope = 0.0;
   intercept = 0.0;
   return false;
}

// ---------------------------------------------------------------------------
// CPU and memory percentiles

void QorDomainStats::GetVmCpuMemPercentiles(QorId vmId, Brakvel::Ref<QorVmCpuMemStats>& record) const
{
   // For a VM without a record, `record` keeps what the caller passed in, so the caller should set
   // it to null first if it wants to detect that case.
   Brakvel::System::Synchronized lock(_vmCpuMemPercentilesMutex);
   const auto it = _vmCpuMemPercentiles.find(vmId);
   if (it != _vmCpuMemPercentiles.end()) {
      record = it->second;
   }
}

void QorDomainStats::AddVmCpuMemPercentiles(QorId vmId, const Brakvel::Ref<QorVmCpuMemStats>& record)
{
   Brakvel::System::Synchronized lock(_vmCpuMemPercentilesMutex);
   _vmCpuMemPercentiles[vmId] = record;
}

Brakvel::Ref<QorVmCpuMemStats> QorDomainStats::GetVmCpuMemStats(QorId vmId)
{
   // Creates a missing record, or one stored as null, under the lock. The caller gets a reference
   // to the stored object, so changes to it show in the map, but they happen after the lock is
   // released.
   Brakvel::System::Synchronized lock(_vmCpuMemPercentilesMutex);
   Brakvel::Ref<QorVmCpuMemStats>& record = _vmCpuMemPercentiles[vmId];
   if (!record) {
      record = Brakvel::MakeRef<QorVmCpuMemStats>();
   }
   return record;
}

// ---------------------------------------------------------------------------
// Check and repair

bool QorDomainStats::CheckSanity(QorDomainConfig* config) const
{
   // GetHostStatsObj also gives null for statistics that are stored but not available, so these
   // fail the check just like missing ones. The first failure ends the check.
   for (const auto& host : config->_hostsWithStats) {
      Brakvel::Ref<QorHostStats> stats;
      GetHostStatsObj(host->GetId(), stats);
      if (!stats) {
         QOR_LOG(qorLogVar, QorLevel::error, "Host stats not found: id %1", host->GetId());
         return false;
      }
   }
   for (const auto& vm : config->_vmsWithStats) {
      Brakvel::Ref<QorVmStats> stats;
      GetVmStatsObj(vm->GetId(), stats);
      if (!stats) {
         QOR_LOG(qorLogVar, QorLevel::error, "VM stats not found: id %1", vm->GetId());
         return false;
      }
   }
   return true;
}

bool QorDomainStats::IsVmOrphaned(QorDomainConfig* config, QorVm* vm) const
{
   // A VM that is migrating or powering on may have no running host yet; its destination is judged
   // instead. In the other states only _runningOn counts.
   QorId host = vm->_runningOn;
   if (host == QOR_INVALID_ID &&
       (vm->_vmState == QOR_VM_HOT_MIGRATING || vm->_vmState == QOR_VM_POWERING_ON)) {
      host = vm->_destHostId;
   }
   return !config->IsCurrentHost(host);
}

bool QorDomainStats::CheckAndFix(QorModule* module, QorDomainConfig* config)
{
   // The check comes before any repair, so a false answer leaves the statistics and the
   // configuration untouched.
   if (!CheckSanity(config)) {
      return false;
   }
   // Orphans are gathered first and removed after the loop, because RemoveVm changes the
   // configuration whose VM set is being walked.
   std::vector<Brakvel::Ref<QorVm>> orphans;
   for (const auto& vm : config->_vms) {
      const ZynQorVmState state = vm->_vmState;
      if (state == QOR_VM_POWERED_OFF || state == QOR_VM_POWERING_ON || state == QOR_VM_SPARE) {
         continue;
      }
      if (IsVmOrphaned(config, vm.GetPtr())) {
         orphans.push_back(vm);
         continue;
      }
      Brakvel::Ref<QorVmStats> stats;
      const auto it = _vmStats.find(vm->GetId());
      if (it != _vmStats.end()) {
         stats = it->second;
      } else if (state == QOR_VM_POWERED_ON || state == QOR_VM_HOT_MIGRATING) {
         // A VM that is powered on or migrating gets statistics even if no sample ever arrived. In
         // the remaining states a VM is repaired only when it already has some.
         AddNewVm(vm->GetId(), stats);
      } else {
         continue;
      }
      FixVmStats(module, config, vm.GetPtr(), stats.GetPtr());
   }
   for (const auto& vm : orphans) {
      config->RemoveVm(vm);
   }
   // Runs after the repairs, which add VMs to _vmsWithStats, and after the orphans are gone, so
   // that both steps below work on the final configuration.
   Coalesce(config);
   return RemoveStaleEntities(config);
}

void QorDomainStats::FixEmptyVmStats(QorDomainConfig* config, QorVm* vm, QorVmStats* vmStats)
{
   const QorTime now = ZynQorUtil::GetCurrentTime();
   for (int id = 0; id < static_cast<int>(vmStats->_statList.size()); id++) {
      // The two predicted series may stay empty; a zero here would look like a real prediction.
      if (id == QOR_VM_CPU_PREDICTED || id == QOR_VM_MEM_PREDICTED) {
         continue;
      }
      // An empty float series gets one zero sample at the current time, so that the GetLatestStat
      // calls in FixVmStats have a sample to read.
      if (vmStats->_statList[id]->GetType() == QOR_STAT_TYPE_FLOAT && vmStats->_statList[id]->GetCount() == 0) {
         vmStats->PushNewStat(id, QorStat(now, 0.0f), true);
      }
   }
   // From here on GetVmStatsObj returns these statistics, and the VM joins the objects with
   // statistics, which keeps to what CheckSanity demands: every VM in that set has available
   // statistics.
   vmStats->_statsAvailable = true;
   config->AddObjectWithStats(Brakvel::Ref<QorObject>(vm));
}

void QorDomainStats::FixVmStats(QorModule* module, QorDomainConfig* config, QorVm* vm, QorVmStats* vmStats)
{
   FixEmptyVmStats(config, vm, vmStats);
   // The running host is preferred, the destination is the fallback. The host may still be null,
   // and the estimates that need its CPU speed are then skipped.
   const QorId hostId = vm->_runningOn != QOR_INVALID_ID ? vm->_runningOn : vm->_destHostId;
   const Brakvel::Ref<QorHost> host = config->FindHostWithId(hostId);
   const QorOptions* options = module->GetOptions();

   int samples = 0;
   int period = 0;
   GetVmStatsSamplesPeriod(vmStats, hostId, samples, period);
   // The history in seconds, multiplied in 64 bits because the product of two large ints need not
   // fit an int.
   const int64_t history = static_cast<int64_t>(samples) * period;
   // Below 900 seconds the history counts as short, and the nested limits decide what is replaced.
   // Ten samples of 20 seconds give 200: memory and one-minute values stay, five-minute values are
   // filled in. Twenty samples give 400: nothing is replaced here, but `fake` is still passed to
   // the adjustment at the end.
   const bool fake = history <= 899;
   if (fake) {
      if (samples == 0) {
         const int memPct = options->GetIntOption(QOR_OPT_FAKE_VM_ACTIVE_MEM_PCT);
         // Without any sample, granted and active memory are both set to the configured share of
         // the VM's memory: at 25 percent, a VM of 4096 MB gets 1024. The other memory values
         // become zero.
         const float mem = static_cast<float>(PctOf(memPct, vm->_memMB));
         vmStats->UpdateNonBufferedStat(QOR_VM_MEM_SHARED_ZERO, 0.0f);
         vmStats->UpdateNonBufferedStat(QOR_VM_MEM_SHARED, 0.0f);
         vmStats->UpdateNonBufferedStat(QOR_VM_MEM_GRANTED, mem);
         vmStats->UpdateLatestStat(QOR_VM_MEM_ACTIVE, mem, true);
         vmStats->UpdateNonBufferedStat(QOR_VM_MEM_OVERHEAD, 0.0f);
         vmStats->UpdateNonBufferedStat(QOR_VM_MEM_BALLOON, 0.0f);
         vmStats->UpdateNonBufferedStat(QOR_VM_MEM_SWAP_PLUS_ZIPPED, 0.0f);
      }
      if (history <= 59 && host != nullptr) {
         const int cpuPct = options->GetIntOption(QOR_OPT_FAKE_VM_ACTIVE_CPU_PCT);
         // The estimate is a share of the VM's full demand, computed in double: 4 vCPUs at 2600
         // MHz make 10400, of which 25 percent is 2600.
         const double mhz = static_cast<double>(host->_cpuMhz) * vm->_numVcpus;
         vmStats->UpdateLatestStat(QOR_VM_CPU_ACT_AVG_ONE_MIN, static_cast<float>(PctOf(cpuPct, mhz)), true);
      }
      if (history <= 299) {
         // The one-minute values stand in for the five-minute ones. This has to follow the
         // one-minute estimate above, or the copy would take the value from before it.
         const float active = vmStats->GetLatestStat(QOR_VM_CPU_ACT_AVG_ONE_MIN);
         vmStats->UpdateLatestStat(QOR_VM_CPU_ACT_AVG_FIVE_MIN, active, true);
         vmStats->UpdateNonBufferedStat(QOR_VM_CPU_ACT_PEAK_FIVE_MIN, active);
         vmStats->UpdateNonBufferedStat(QOR_VM_CPU_RUN_AVG_FIVE_MIN,
                                        vmStats->GetLatestStat(QOR_VM_CPU_RUN_AVG_ONE_MIN));
         vmStats->UpdateNonBufferedStat(QOR_VM_CPU_MAX_LIMITED_FIVE_MIN,
                                        vmStats->GetLatestStat(QOR_VM_CPU_MAX_LIMITED_ONE_MIN));
      }
   }

   if (options->GetEnumOption(QOR_OPT_ENABLE_VM_ACTIVE_ADJUST) != QOR_ENABLE_VM_ACTIVE_ADJUST::DISABLE &&
       host != nullptr) {
      // Idle CPU: the active value is moved towards the run value by how
      // little headroom the host leaves the VM.
      static const int triples[2][3] = {
         {QOR_VM_CPU_ACT_AVG_ONE_MIN, QOR_VM_CPU_RUN_AVG_ONE_MIN, QOR_VM_CPU_MAX_LIMITED_ONE_MIN},
         {QOR_VM_CPU_ACT_AVG_FIVE_MIN, QOR_VM_CPU_RUN_AVG_FIVE_MIN, QOR_VM_CPU_MAX_LIMITED_FIVE_MIN},
      };
      // A VM cannot use more cores than the host has: 8 vCPUs on a host with 4 cores count as 4.
      const double capacity =
         static_cast<double>(std::min(host->_numCpuCores, vm->_numVcpus)) * static_cast<double>(host->_cpuMhz);
      // Each row names the active, run and max-limited statistic of one time span. The rows are
      // independent; where the five-minute values were copied above, both start from equal inputs.
      for (const auto& t : triples) {
         const double a = vmStats->GetLatestStat(t[0]);
         const double r = vmStats->GetLatestStat(t[1]);
         const double m = vmStats->GetLatestStat(t[2]);
         double h = capacity - a - m;
         const double rp = std::max(r, 0.0);
         // With neither run time nor headroom the divisor h + rp below would be zero, so the
         // active value is left alone.
         if (rp == 0 && h <= 0) {
            continue;
         }
         // Active plus limited time may exceed the capacity; a negative headroom would shrink the
         // divisor or turn its sign.
         h = std::max(h, 0.0);
         // With capacity 2000, a = 1000, r = 600 and m = 200, h is 800 and the result is 400 * 600
         // / 1400 + 600, about 771. With no headroom the same VM would keep its 1000; the more
         // headroom there is, the closer the result comes to the run value.
         const double adjusted = (a - r) * rp / (h + rp) + rp;
         vmStats->UpdateLatestStat(t[0], static_cast<float>(adjusted), fake);
      }
   }
}

void QorDomainStats::Coalesce(QorDomainConfig* config)
{
   // Only objects with statistics in this configuration are coalesced; stored series of other ids
   // are left as they are until RemoveStaleEntities prunes them.
   for (const auto& host : config->_hostsWithStats) {
      const auto it = _hostStats.find(host->GetId());
      if (it != _hostStats.end()) {
         it->second->Coalesce();
      }
   }
   for (const auto& vm : config->_vmsWithStats) {
      const auto it = _vmStats.find(vm->GetId());
      if (it != _vmStats.end()) {
         it->second->Coalesce();
      }
   }
   _timeStamps->Coalesce();
}

bool QorDomainStats::RemoveStaleEntities(QorDomainConfig* config)
{
   // One time for the whole pass, so that all series are pruned against the same moment.
   const QorTime now = ZynQorUtil::GetCurrentTime();
   for (auto it = _hostStats.begin(); it != _hostStats.end();) {
      // An object still in the configuration keeps its entry whatever Prune answers. The entry of
      // one that is gone is erased only when Prune returns true, so its statistics can outlive it
      // for a while.
      if (config->IsCurrentHost(it->first)) {
         it->second->Prune(now, false);
         ++it;
      } else if (it->second->Prune(now, true)) {
         it = _hostStats.erase(it);
      } else {
         ++it;
      }
   }
   for (auto it = _vmStats.begin(); it != _vmStats.end();) {
      if (config->FindVmWithId(it->first) != nullptr) {
         it->second->Prune(now, false);
         ++it;
      } else if (it->second->Prune(now, true)) {
         it = _vmStats.erase(it);
         // Counted here and in Load, where a stored VM record may be replaced. Host entries have
         // no such count.
         _vmStatsRemovals++;
      } else {
         ++it;
      }
   }
   _timeStamps->Prune(now, false);
   // Always true, so a false from CheckAndFix can come only from CheckSanity.
   return true;
}

// ---------------------------------------------------------------------------
// Dump section

void QorDomainStats::Dump(FILE* file) const
{
   // Load reads the sections in exactly this order, and the two settings must come first because
   // it builds the VM series and the time-stamp cache from them. The averages are not written;
   // they have to be computed again after a load. No mutex is taken, so no other thread may add
   // records meanwhile.
   QorDumpWrite(file, "QorDomainStats\t%d\t%d\n", _timeoutSec, _maxHistSize);
   DumpById(file, "QorDomainStats::_hostStats\t%zu\n", _hostStats,
            [file](const Brakvel::Ref<QorHostStats>& stats) { stats->Dump(file); });
   DumpById(file, "QorDomainStats::_vmStats\t%zu\n", _vmStats,
            [file](const Brakvel::Ref<QorVmStats>& stats) { stats->Dump(file); });
   DumpById(file, "QorDomainStats::_datastoreStats\t%zu\n", _datastoreStats,
            [file](const StatsHistory<QorDataStoreStats>& history) { history.Dump(file); });
   DumpById(file, "QorDomainStats::_tulkStats\t%zu\n", _tulkStats,
            [file](const StatsHistory<QorTulkStats>& history) { history.Dump(file); });
   DumpById(file, "QorDomainStats::_vmCpuMemPercentiles\t%zu\n", _vmCpuMemPercentiles,
            [file](const Brakvel::Ref<QorVmCpuMemStats>& record) { record->Dump(file); });
   _timeStamps->Dump(file);
}

void QorDomainStats::Load(FILE* file)
{
   // The history size is bounded before it is used to build any series. The maps are not cleared:
   // entries with the same id are replaced, others stay, so a container meant to equal the dump
   // has to be empty beforehand.
   QorDumpReadFields(file,
                     {QorDumpNonNegative("QorDomainStats time-out"),
                      {"QorDomainStats history size", 1, MAX_LOADED_HIST_SIZE}},
                     "QorDomainStats\t%d\t%d\n", &_timeoutSec, &_maxHistSize);

   LoadById(file, "QorDomainStats::_hostStats\t%d\n", [&](QorId id) {
      // Made with no series, since Load brings them from the dump. Their number is checked before
      // the entry is stored, because other methods index _statList by statistic id without looking
      // at its size.
      Brakvel::Ref<QorHostStats> stats =
         Brakvel::MakeRef<QorHostStats>(id, 0, HOST_STATS_TIMEOUT_SEC, HOST_STATS_HIST_SIZE);
      stats->Load(file);
      if (stats->_statList.size() != QOR_NUM_HOST_STATS) {
         throw QorException::AtFile(file, "QorObjectStats:", "host statistics need 6 series");
      }
      _hostStats[id] = stats;
   });
   LoadById(file, "QorDomainStats::_vmStats\t%d\n", [&](QorId id) {
      Brakvel::Ref<QorVmStats> stats = Brakvel::MakeRef<QorVmStats>(id, 0, _timeoutSec, _maxHistSize);
      // As in AddNewVm, the values without a series are set up first; the object is stored only
      // after it has been read and checked.
      stats->InitNonBufferedStats();
      stats->Load(file);
      if (stats->_statList.size() != QOR_VM_NUM_BUFFERED_STATS) {
         throw QorException::AtFile(file, "QorObjectStats:", "VM statistics need 11 series");
      }
      _vmStats[id] = stats;
      // Counted even for a new id, because the assignment above may have replaced a record that
      // was already stored.
      _vmStatsRemovals++;
   });
   LoadById(file, "QorDomainStats::_datastoreStats\t%d\n", [&](QorId id) {
      StatsHistory<QorDataStoreStats> history;
      // Read into a local history first, so a record that fails to read leaves no half-filled
      // entry in the map.
      history.Load(file);
      _datastoreStats[id] = std::move(history);
   });
   LoadById(file, "QorDomainStats::_tulkStats\t%d\n", [&](QorId id) {
      StatsHistory<QorTulkStats> history;
      history.Load(file);
      _tulkStats[id] = std::move(history);
   });
   LoadById(file, "QorDomainStats::_vmCpuMemPercentiles\t%d\n", [&](QorId id) {
      Brakvel::Ref<QorVmCpuMemStats> record = Brakvel::MakeRef<QorVmCpuMemStats>();
      record->Load(file);
      _vmCpuMemPercentiles[id] = record;
   });

   // The cache from the constructor was made with the old settings, so a new one is built with
   // those just read before its samples are loaded.
   _timeStamps = Brakvel::MakeRef<RecentStatsCache>(_maxHistSize, _timeoutSec, QOR_STAT_TYPE_TIMESTAMP, true);
   _timeStamps->Load(file);
}
