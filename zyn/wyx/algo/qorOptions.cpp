// The option table (keys, defaults, ranges and value names), setting options
// from key and value text, the options section of a dump and the names of new
// dump files.
#include "wyx/algo/qorOptions.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "brakvel/baseLayer.h"
#include "wyx/algo/base/qorException.h"
#include "wyx/algo/base/qorDumpIO.h"
#include "wyx/algo/base/qorLog.h"

namespace {

struct IntRow {
   const char* key;
   int defi;
   int min;
   int max;
};

// Integer options in id order: key, default, inclusive minimum and maximum.
constexpr IntRow kIntRows[] = {
   {"GoodnessPerStar", 100, 1, 1000}, // QOR_OPT_GOODNESS_PER_STAR
   {"HintBonusMhz", 1000, 0, 10000}, // QOR_OPT_HINT_BONUS_MHZ
   {"MinGoodness", 5, -1000, 1000}, // QOR_OPT_MIN_GOODNESS
   {"MinImbalance", 50, 0, 1000}, // QOR_OPT_MIN_IMBALANCE
   {"RelocateThresh", 1, 0, 5}, // QOR_OPT_RELOCATE_THRESH
   {"SecondaryMetricWeight", 25, 0, 50}, // QOR_OPT_SECONDARY_METRIC_WEIGHT
   {"IdleTax", 75, 0, 99}, // QOR_OPT_IDLE_TAX
   {"AvgStatPeriod", 5, 1, 15}, // QOR_OPT_AVG_STAT_PERIOD
   {"DumpSpace", 20, -1, INT32_MAX}, // QOR_OPT_DUMP_SPACE
   {"PowerOnFakeActiveCpuPct", 100, 0, 100}, // QOR_OPT_FAKE_VM_ACTIVE_CPU_PCT
   {"PowerOnFakeActiveMemPct", 100, 0, 100}, // QOR_OPT_FAKE_VM_ACTIVE_MEM_PCT
   {"CpuActivePctThresh", 125, 80, 125}, // QOR_OPT_CPU_ACTIVE_PCT_THRESH
   {"MaxMovesPerHost", 8, INT32_MIN, INT32_MAX}, // QOR_OPT_MAX_MOVES_PER_HOST
   {"EwmaWeight", 50, 0, 100}, // QOR_OPT_EWMA_WEIGHT
   {"DemandCapacityRatioTarget", 63, 40, 200}, // QOR_OPT_UTIL_RATIO_TARGET
   {"DemandCapacityRatioToleranceHost", 18, 10, 40}, // QOR_OPT_UTIL_RATIO_TOLERANCE_HOST
   {"VmDemandHistorySecsHostOn", 300, 0, 3600}, // QOR_OPT_VM_DEMAND_HISTORY_SECS_HOST_ON
   {"VmDemandHistorySecsHostOff", 2400, 0, 3600}, // QOR_OPT_VM_DEMAND_HISTORY_SECS_HOST_OFF
   {"VmDemandHistoryNumStdDevAboveAve", 2, 0, 5}, // QOR_OPT_VM_DEMAND_HISTORY_NUM_STDDEV
   {"IgnoreDownTimeLessThan", 1, 0, 100}, // QOR_OPT_IGNORE_DOWN_TIME
   {"NumUnreservedSlots", 2, 0, 1024}, // QOR_OPT_NUM_UNRESERVED_SLOTS
   {"MemOverheadGrowth", 4, 1, 50}, // QOR_OPT_MEM_OVERHEAD_GROWTH
   {"MemOverheadGrowthCap", 20, 0, 50}, // QOR_OPT_MEM_OVERHEAD_GROWTH_MAX
   {"MemOverheadGrowthMin", 2, 0, 50}, // QOR_OPT_MEM_OVERHEAD_GROWTH_MIN
   {"MaxFtVmsPerHost", 4, -1, 512}, // QOR_OPT_MAX_FT_VMS
   {"MaxRecursionDepth", 1, 0, 5}, // QOR_OPT_MAX_RECURSION_DEPTH
   {"PowerStarThreshold", 3, 1, 5}, // QOR_OPT_POWER_STAR_THRESHOLD
   {"PowerPerformanceRatio", 40, 0, 500}, // QOR_OPT_POWER_PERFORMANCE_RATIO
   {"PowerPerformancePercentileMultiplier", 10, 0, 100}, // QOR_OPT_POWER_PERFORMANCE_PERCENTILE_MULT
   {"PowerPerformanceVmDemandHistoryNumStdDev", 3, 0, 5}, // QOR_OPT_POWER_PERFORMANCE_VM_DEMAND_HISTORY_NUM_STDDEV
   {"CostBenefitVmDemandHistoryNumStdDev", 2, 0, 3}, // QOR_OPT_COST_BENEFIT_VM_DEMAND_HISTORY_NUM_STDDEV
   {"PowerPerformanceHistorySecs", 3600, 0, 3600}, // QOR_OPT_POWER_PERFORMANCE_HISTORY_SECS
   {"VmRelocationSecs", 6, 0, 100}, // QOR_OPT_VM_RELOCATION_SECS
   {"MinPoweredOnCpuCapacity", 1, 0, INT32_MAX}, // QOR_OPT_MIN_POWERED_ON_CPU_CAPACITY
   {"MinPoweredOnMemCapacity", 1, 0, INT32_MAX}, // QOR_OPT_MIN_POWERED_ON_MEM_CAPACITY
   {"HostsMinUptimeSecs", 600, 0, INT32_MAX}, // QOR_OPT_HOSTS_MIN_UPTIME_SECS
   {"MinStarsForMandMoves", 3, 1, 5}, // QOR_OPT_MIN_STARS_FOR_MAND_MOVES
   {"RawCapDiffPercent", 5, 0, 100}, // QOR_OPT_RAW_CAP_DIFF_PERCENT
   {"MaxDemandToCapacityRatio", 0, 0, 2000}, // QOR_OPT_MAX_DCRATIO
   {"MaxVcpusPerCore", 2048, 4, 2048}, // QOR_OPT_MAX_VCPUS_PER_CORE
   {"MaxHostMemOvercommitPct", -1, -1, 500}, // QOR_OPT_MAX_HOST_MEM_OVERCOMMIT_PCT
   {"MaxVcpusPerClusterPct", -1, -1, 500}, // QOR_OPT_MAX_VCPUS_PER_CLUSTER_PCT
   {"MaxClusterMemOvercommitPct", -1, -1, 500}, // QOR_OPT_MAX_CLUSTER_MEM_OVERCOMMIT_PCT
   {"NumAgentVmsRequired", 0, 0, 1024}, // QOR_OPT_NUM_AGENT_VMS_REQUIRED
   {"VmMaxDownTimeFT", 5, 0, 150}, // QOR_OPT_VM_MAX_DOWNTIME_FT
   {"VmMaxDownTime", 50, 0, 150}, // QOR_OPT_VM_MAX_DOWNTIME
   {"VmDemandHistorySecsSoftRules", 300, 0, 3600}, // QOR_OPT_VM_DEMAND_HISTORY_SECS_SOFT_RULES
   {"MinSpaceUtilizationDifference", 5, 0, 100}, // QOR_OPT_MIN_SPACE_UTILIZATION_DIFFERENCE
   {"IoLoadBalancingImblThreshold", 4, 0, 100}, // QOR_OPT_IO_LB_IMBL_THRESHOLD
   {"IoLoadBalancingLatThreshold", 10, 5, 100}, // QOR_OPT_IO_LB_LAT_THRESHOLD
   {"SpaceLoadBalancingImblThreshold", 80, 0, 100}, // QOR_OPT_SPACE_LB_IMBL_THRESHOLD
   {"IoLoadBalancingMaxMovesPerHost", 3, 0, 10}, // QOR_OPT_MAX_IO_MODIFICATIONS
   {"IoLoadBalancingMinHistSecs", 43200, 0, INT32_MAX}, // QOR_OPT_MIN_IO_HIST_SECS
   {"DefaultMigrationTime", -1, -1, INT32_MAX}, // QOR_OPT_DEFAULT_MIGRATION_TIME
   {"DefaultDownTime", -1, -1, INT32_MAX}, // QOR_OPT_DEFAULT_DOWN_TIME
   {"SpaceGrowthSecs", 108000, 0, 604800}, // QOR_OPT_SPACE_GROWTH_SECS
   {"DefaultSioCapacityInIOPS", 1000, 200, 100000}, // QOR_OPT_DEFAULT_SIO_CAPACITY_IOPS
   {"DefaultSioDeviceIntercept", 5000, 1, 100000}, // QOR_OPT_DEFAULT_SIO_DEVICE_INTERCEPT
   {"SetBaseGoodnessForSpaceViolation", -2, -100, 0}, // QOR_OPT_BASE_GOODNESS_FOR_SPACE_VIOLATION
   {"IoLoadBalancingPercentile", 90, 50, 100}, // QOR_OPT_IO_LOADBAL_PERCENTILE
   {"SecondaryMetricWeightMult", 100, 0, 100}, // QOR_OPT_SECONDARY_METRIC_WEIGHT_MULTIPLIER
   {"IOLBStableTimeSecs", 86400, 0, 2629743}, // QOR_OPT_IO_STABLE_TIME_SECS
   {"EnforceCorrelationForAffinity", 1, 0, 2}, // QOR_OPT_CORRELATION_FOR_AFFINITY
   {"SwyxMaxNumFyxFilesOnDatastore", 2048, 0, INT32_MAX}, // QOR_OPT_SWYX_MAX_NUM_FYX_FILES_ON_DATASTORE
   {"LogWyxLbFaults", 1, 0, 2}, // QOR_OPT_LOG_WYX_LB_FAULTS
   {"LimitVMsPerOZKHost", 0, 0, INT32_MAX}, // QOR_OPT_LIMIT_VMS_PER_OZK_HOST
   {"MaxLBPasses", 500, 0, INT32_MAX}, // QOR_OPT_MAX_LB_PASSES
   {"LimitVMsPerOZKHostPercent", INT32_MAX, 0, INT32_MAX}, // QOR_OPT_LIMIT_VMS_PER_OZK_HOST_PERCENT
   {"PercentIdleMBInMemDemand", 25, 0, 100}, // QOR_OPT_PERCENT_IDLE_MB_IN_MEM_DEMAND
   {"PercentIdleMBInSpaceDemand", 25, 0, 100}, // QOR_OPT_PERCENT_IDLE_MB_IN_SPACE_DEMAND
   {"MaxWyxCalcThreads", 4, 1, 128}, // QOR_OPT_MAX_WYX_ALGO_THREADS
   {"WyxCalcPerThread", 4000, 1, INT32_MAX}, // QOR_OPT_CALC_PER_THREAD
   {"QorClusterPowerCap", -1, -1, INT32_MAX}, // QOR_OPT_CLUSTER_POWER_CAP
   {"MaxFtVcpusPerHost", 8, -1, 512}, // QOR_OPT_MAX_FT_VCPUS
   {"SpaceLoadBalancingFreeThreshold", 0, 0, INT32_MAX}, // QOR_OPT_SPACE_FREE_THRESHOLD_GB
   {"CpuDemandPercentileInXwyx", 4, 0, 4}, // QOR_OPT_CPU_DEMAND_PERCENTILE_IN_XWYX
   {"MemDemandPercentileInXwyx", 4, 0, 4}, // QOR_OPT_MEM_DEMAND_PERCENTILE_IN_XWYX
   {"MaxConcurrentIOMoves", 3, 1, INT32_MAX}, // QOR_OPT_MAX_IO_MOVES
   {"AggressiveCPUActive", 0, 0, 1}, // QOR_OPT_AGGRESSIVE_CPU_ACTIVE
   {"AvgDemandForVM", 15, 1, 120}, // QOR_OPT_VM_DEMAND_PERIOD
   {"EnforceStorageProfiles", 0, 0, 2}, // QOR_OPT_ENFORCE_STORAGE_PROFILES
   {"InfraUpdateHaMaintenanceModeTimeout", 1800, 0, 3600}, // QOR_OPT_INFRA_UPDATE_HA_MAINTENANCE_MODE_TIMEOUT
   {"ProactiveWyxLookaheadIntervalSecs", 3600, 60, 43200}, // QOR_OPT_PROACTIVE_WYX_LOOKAHEAD_INTERVAL_SECS
   {"NetworkAwareWyxSaturationThresholdPercent", 80, 0, 100}, // QOR_OPT_NETWORK_AWARE_WYX_SAT_THRESH_PCT
};
static_assert(std::size(kIntRows) == QOR_MAX_INT_OPT_ID, "one row per integer option");

struct BoolRow {
   const char* key;
   bool def;
};

constexpr BoolRow kBoolRows[] = {
   {"ForceAffinePoweron", false}, // QOR_OPT_FORCE_AFFINE_POWERON
   {"CostBenefit", true}, // QOR_OPT_COST_BENEFIT
   {"UseDownTime", true}, // QOR_OPT_DOWN_TIME
   {"Power", false}, // QOR_OPT_POWER
   {"EnablePowerPerformance", true}, // QOR_OPT_ENABLE_POWER_PERFORMANCE
   {"EnableMinimalDumping", false}, // QOR_OPT_ENABLE_MINIMAL_DUMPING
   {"CompressQordumpFiles", true}, // QOR_OPT_COMPRESS_QORDUMP_FILES
   {"NetworkReservationRules", true}, // QOR_OPT_NETWORK_RESERVATION_RULES
   {"IoLoadBalancingAlwaysUseCurrent", true}, // QOR_OPT_IO_ALWAYS_USE_CURRENT
   {"EnableIoLoadBalancing", true}, // QOR_OPT_ENABLE_IO_LB
   {"CapRpReservationAtDemand", true}, // QOR_OPT_CAP_RP_RESERVATION
   {"UsePeakIOPSCapacity", false}, // QOR_OPT_USE_PEAK_IOPS
   {"UseIoSharesForEntitlement", true}, // QOR_OPT_USE_IO_SHARES_FOR_ENT
   {"IgnoreAffinityRulesForMaintenance", false}, // QOR_OPT_IGNORE_AFFINITY_FOR_MAINT
   {"DisableIoLoadBalancingInternal", false}, // QOR_OPT_DISABLE_IO_LB_INTERNAL
   {"ClearIoStatsOnSwyxRun", false}, // QOR_OPT_CLEAR_IO_STATS
   {"DisableIOLBFilters", false}, // QOR_OPT_DISABLE_IO_FILTERS
   {"ForceRunWyxSwyxFail", false}, // QOR_OPT_FORCE_RUN_WYX_SWYX_FAIL
   {"DropSoftVmHostRulesOverutilized", true}, // QOR_OPT_DROP_SOFT_VM_HOST_RULES_OVERUTILIZED
   {"SevereImbalanceRelaxMinGoodness", true}, // QOR_OPT_SEVERE_IMBALANCE_RELAX_MIN_GOODNESS
   {"SevereImbalanceDropCostBenefit", false}, // QOR_OPT_SEVERE_IMBALANCE_DROP_COST_BENEFIT
   {"FixSevereImbalanceOnly", true}, // QOR_OPT_FIX_SEVERE_IMBALANCE_ONLY
   {"QorDiagnoseDynamicEntitlement", false}, // QOR_OPT_QOR_DIAGNOSE_DYNAMIC_ENTITLEMENT
   {"NetworkReservationCorrection", true}, // QOR_OPT_NETWORK_RESERVATION_CORRECTION
   {"AllowUnlimitedCpuLimitForVms", false}, // QOR_OPT_ALLOW_UNLIMITED_CPUMAX
   {"EnforceIOReservations", false}, // QOR_OPT_ENFORCE_IO_RESERVATIONS
   {"JUXJOVCall", false}, // QOR_OPT_JUX_JOV_CALL
   {"QordumpResActions", false}, // QOR_OPT_QORDUMP_RES_ACTIONS
   {"QordumpMapVm", false}, // QOR_OPT_QORDUMP_MAP_VM
   {"NetworkAwareWyx", true}, // QOR_OPT_NETWORK_AWARE_WYX
   {"InfraUpdateHaMaintenanceModeReregisterPoweredOffVms", true}, // QOR_OPT_INFRA_UPDATE_HA_MAINTENANCE_MODE_REREGISTER_POWERED_OFF_VMS
   {"FastInitPlace", true}, // QOR_OPT_FAST_INIT_PLACE
   {"PokExpandDisk", false}, // QOR_OPT_POK_EXPAND_DISK
   {"IsClusterManaged", false}, // QOR_OPT_IS_CLUSTER_MANAGED
   {"CheckPairwiseImbalance", true}, // QOR_OPT_CHECK_PAIRWISE_IMBALANCE
   {"TryBalanceVmsPerHost", false}, // QOR_OPT_TRY_BALANCE_VMS_PER_HOST
   {"FakeHostQuickStats", false}, // QOR_OPT_FAKE_HOST_QUICK_STATS
   {"SkipJOVUponTruncatedLB", false}, // QOR_OPT_SKIP_JOV_UPON_TRUNCATED_LB
   {"PokInitPlacement", false}, // QOR_OPT_POK_INIT_PLACEMENT
};
static_assert(std::size(kBoolRows) == QOR_MAX_BOOL_OPT_ID, "one row per boolean option");

template <class Row, std::size_t N, class Get, std::size_t... I>
constexpr auto Column(const Row (&rows)[N], Get get, std::index_sequence<I...>)
{
   return std::array<decltype(get(rows[0])), N>{get(rows[I])...};
}

template <class Row, std::size_t N, class Get>
constexpr auto Column(const Row (&rows)[N], Get get)
{
   return Column(rows, get, std::make_index_sequence<N>{});
}

// Parses the whole text as a 64-bit integer with base detection (leading
// white space skipped, a sign allowed, 0 for octal, 0x or 0X for hexadecimal).
// Fails on text left over, on overflow and on values outside the 32-bit
// range: such a value is refused rather than cut to 32 bits.
bool ParseOptionInt(const std::string& text, int& out)
{
   const char* begin = text.c_str();
   char* end = nullptr;
   errno = 0;
   const long long value = std::strtoll(begin, &end, 0);
   if (end == begin || end != begin + text.size() || errno == ERANGE) {
      return false;
   }
   if (value < INT_MIN || value > INT_MAX) {
      return false;
   }
   out = static_cast<int>(value);
   return true;
}

template <std::size_t N>
int FindKeyIn(const std::array<const char*, N>& keys, const std::string& key)
{
   for (std::size_t id = 0; id < N; ++id) {
      if (key == keys[id]) {
         return static_cast<int>(id);
      }
   }
   return -1;
}

// Reads the entry count of one table of the options section. A count above
// the table's size is damage: the entries are still read (and the surplus
// ignored) so that the section ends where the writer ended it.
size_t ReadOptionCount(FILE* file, const char* header, const char* kind, size_t tableSize)
{
   const size_t count = QorDumpReadCount(file, header);
   if (count > tableSize) {
      QOR_LOG(qorLogVar, QorLevel::error,
              "QorOptions::Load: %1 %2 options in the dump, %3 known; the surplus is ignored", count, kind,
              tableSize);
   }
   return count;
}

} // namespace

const std::array<const char*, QOR_MAX_INT_OPT_ID> QorIntOption::_keys =
   Column(kIntRows, [](const IntRow& r) { return r.key; });
const std::array<int, QOR_MAX_INT_OPT_ID> QorIntOption::_defis =
   Column(kIntRows, [](const IntRow& r) { return r.defi; });
const std::array<int, QOR_MAX_INT_OPT_ID> QorIntOption::_mins =
   Column(kIntRows, [](const IntRow& r) { return r.min; });
const std::array<int, QOR_MAX_INT_OPT_ID> QorIntOption::_maxes =
   Column(kIntRows, [](const IntRow& r) { return r.max; });

const std::array<const char*, QOR_MAX_BOOL_OPT_ID> QorBoolOption::_keys =
   Column(kBoolRows, [](const BoolRow& r) { return r.key; });
const std::array<bool, QOR_MAX_BOOL_OPT_ID> QorBoolOption::_defs =
   Column(kBoolRows, [](const BoolRow& r) { return r.def; });

const char* const QOR_OPT_GOODNESS_METRIC_VALUES[QOR_GOODNESS_METRIC::_MAXVAL] = {"JAIN", "STDEV", "FREE"};
const char* const QOR_OPT_ENABLE_VM_ACTIVE_ADJUST_VALUES[QOR_ENABLE_VM_ACTIVE_ADJUST::_MAXVAL] = {
   "DISABLE", "ALWAYS", "NEWERBUILDS"};
const char* const
   QOR_OPT_SEVERE_IMBALANCE_RELAX_COST_BENEFIT_VALUES[QOR_SEVERE_IMBALANCE_RELAX_COST_BENEFIT::_MAXVAL] = {
      "DISABLE", "RELAX_CB", "RELAX_DOWNTIME", "RELAX_CB_DOWNTIME"};
const char* const QOR_OPT_INFRA_UPDATE_HA_MAINTENANCE_MODE_QUAB_DECOMMISSION_MODE_VALUES
   [QOR_INFRA_UPDATE_HA_MAINTENANCE_MODE_QUAB_DECOMMISSION_MODE::_MAXVAL] = {
      "NO_ACTION", "ENSURE_OBJECT_ACCESSIBILITY", "EVACUATE_ALL_DATA"};

const std::array<const char*, QOR_MAX_ENUM_OPT_ID> QorEnumOption::_keys = {
   "GoodnessMetric",
   "EnableVmActiveAdjust",
   "SevereImbalanceRelaxCostBenefit",
   "InfraUpdateHaMaintenanceModeQuabDecommissionMode",
};
const std::array<const char* const*, QOR_MAX_ENUM_OPT_ID> QorEnumOption::_vals = {
   QOR_OPT_GOODNESS_METRIC_VALUES,
   QOR_OPT_ENABLE_VM_ACTIVE_ADJUST_VALUES,
   QOR_OPT_SEVERE_IMBALANCE_RELAX_COST_BENEFIT_VALUES,
   QOR_OPT_INFRA_UPDATE_HA_MAINTENANCE_MODE_QUAB_DECOMMISSION_MODE_VALUES,
};
const std::array<int, QOR_MAX_ENUM_OPT_ID> QorEnumOption::_maxes = {
   QOR_GOODNESS_METRIC::_MAXVAL,
   QOR_ENABLE_VM_ACTIVE_ADJUST::_MAXVAL,
   QOR_SEVERE_IMBALANCE_RELAX_COST_BENEFIT::_MAXVAL,
   QOR_INFRA_UPDATE_HA_MAINTENANCE_MODE_QUAB_DECOMMISSION_MODE::_MAXVAL,
};
const std::array<int, QOR_MAX_ENUM_OPT_ID> QorEnumOption::_defis = {
   QOR_GOODNESS_METRIC::STDEV,
   QOR_ENABLE_VM_ACTIVE_ADJUST::DISABLE,
   QOR_SEVERE_IMBALANCE_RELAX_COST_BENEFIT::RELAX_CB_DOWNTIME,
   QOR_INFRA_UPDATE_HA_MAINTENANCE_MODE_QUAB_DECOMMISSION_MODE::ENSURE_OBJECT_ACCESSIBILITY,
};

QorStatus QorIntOption::Set(int value)
{
   if (!InRange(value)) {
      return QOR_FAILURE_INVALID_OPTION_VALUE;
   }
   _value = value;
   return QOR_OK;
}

int QorIntOption::FindKey(const std::string& key)
{
   return FindKeyIn(_keys, key);
}

int QorBoolOption::FindKey(const std::string& key)
{
   return FindKeyIn(_keys, key);
}

QorStatus QorEnumOption::Set(const std::string& text)
{
   for (int i = 0; i < _maxes[_id]; ++i) {
      if (text == _vals[_id][i]) {
         _value = i;
         return QOR_OK;
      }
   }
   return QOR_FAILURE_INVALID_OPTION_VALUE;
}

int QorEnumOption::FindKey(const std::string& key)
{
   return FindKeyIn(_keys, key);
}

QorOptions::QorOptions(std::string qorDumpDir) : _qorDumpDir(std::move(qorDumpDir))
{
   for (int id = 0; id < QOR_MAX_INT_OPT_ID; ++id) {
      _intOpts[id] = QorIntOption(id);
   }
   for (int id = 0; id < QOR_MAX_BOOL_OPT_ID; ++id) {
      _boolOpts[id] = QorBoolOption(id);
   }
   for (int id = 0; id < QOR_MAX_ENUM_OPT_ID; ++id) {
      _enumOpts[id] = QorEnumOption(id);
   }
}

QorStatus QorOptions::SetOption(const std::string& key, const std::string& value)
{
   if (SetIntOption(key, value) == QOR_OK || SetBoolOption(key, value) == QOR_OK ||
       SetEnumOption(key, value) == QOR_OK) {
      return QOR_OK;
   }
   return QOR_FAILURE_INVALID_OPTION_KEY;
}

QorStatus QorOptions::SetIntOption(const std::string& key, const std::string& value)
{
   if (value.empty()) {
      return QOR_FAILURE_INVALID_OPTION_VALUE;
   }
   const int id = QorIntOption::FindKey(key);
   if (id < 0) {
      return QOR_FAILURE_INVALID_OPTION_KEY;
   }
   int parsed = 0;
   if (!ParseOptionInt(value, parsed)) {
      return QOR_FAILURE_INVALID_OPTION_VALUE;
   }
   return _intOpts[id].Set(parsed);
}

QorStatus QorOptions::SetBoolOption(const std::string& key, const std::string& value)
{
   if (value.empty()) {
      return QOR_FAILURE_INVALID_OPTION_VALUE;
   }
   const int id = QorBoolOption::FindKey(key);
   if (id < 0) {
      return QOR_FAILURE_INVALID_OPTION_KEY;
   }
   int parsed = 0;
   if (!ParseOptionInt(value, parsed)) {
      return QOR_FAILURE_INVALID_OPTION_VALUE;
   }
   _boolOpts[id]._value = parsed != 0;
   return QOR_OK;
}

QorStatus QorOptions::SetEnumOption(const std::string& key, const std::string& value)
{
   const int id = QorEnumOption::FindKey(key);
   if (id < 0) {
      return QOR_FAILURE_INVALID_OPTION_KEY;
   }
   return _enumOpts[id].Set(value);
}

void QorOptions::GetNewDumpFile(QorTime timeStampUs, const std::string& callType, std::string& path,
                                unsigned sequence) const
{
   // The file part is bounded to 64 bytes with its terminator; the directory is not.
   char filePart[64];
   const unsigned long ms = static_cast<unsigned long>(timeStampUs / 1000);
   if (sequence <= 1) {
      Str_Sprintf(filePart, sizeof filePart, "/%010lu-%s.dump", ms, callType.c_str());
   } else {
      Str_Sprintf(filePart, sizeof filePart, "/%010lu-%u-%s.dump", ms, sequence, callType.c_str());
   }
   // Without a dump directory the dump goes to the working directory, not
   // to the root of the file system.
   path = _qorDumpDir.empty() ? std::string(filePart + 1) : _qorDumpDir + filePart;
}

void QorOptions::Dump(FILE* file) const
{
   QorDumpWrite(file, "QorOptions::_intOpts\t%zu\n", _intOpts.size());
   for (const QorIntOption& opt : _intOpts) {
      QorDumpWrite(file, "%d\t%d\n", opt._id, opt._value);
   }
   QorDumpWrite(file, "QorOptions::_boolOpts\t%zu\n", _boolOpts.size());
   for (const QorBoolOption& opt : _boolOpts) {
      QorDumpWrite(file, "%d\t%d\n", opt._id, opt._value ? 1 : 0);
   }
   QorDumpWrite(file, "QorOptions::_enumOpts\t%zu\n", _enumOpts.size());
   for (const QorEnumOption& opt : _enumOpts) {
      QorDumpWrite(file, "%d\t%d\n", opt._id, opt._value);
      QorDumpWrite(file, "%s\n", QorDumpStr(opt._valueStr));
   }
}

// Entries are stored by the id they carry. The writer never writes more
// entries than the table holds, nor an id or a value the table would refuse;
// such entries are damage: they are logged, consumed and leave the table as
// it was, so that no value outside an option's range reaches the engine.
void QorOptions::Load(FILE* file)
{
   size_t count = ReadOptionCount(file, "QorOptions::_intOpts\t%d\n", "integer", _intOpts.size());
   for (size_t i = 0; i < count; ++i) {
      int id = -1;
      int value = 0;
      QorDumpRead(file, "%d\t%d\n", &id, &value);
      if (i >= _intOpts.size()) {
         continue;
      }
      if (id < 0 || id >= QOR_MAX_INT_OPT_ID) {
         QOR_LOG(qorLogVar, QorLevel::error,
                 "QorOptions::Load: integer option id %1 out of range, entry ignored", id);
      } else if (_intOpts[id].Set(value) != QOR_OK) {
         QOR_LOG(qorLogVar, QorLevel::error,
                 "QorOptions::Load: value %1 of option %2 out of range [%3, %4], kept %5",
                 value, QorIntOption::_keys[id], QorIntOption::_mins[id], QorIntOption::_maxes[id],
                 _intOpts[id]._value);
      }
   }

   count = ReadOptionCount(file, "QorOptions::_boolOpts\t%d\n", "boolean", _boolOpts.size());
   for (size_t i = 0; i < count; ++i) {
      int id = -1;
      int value = 0;
      QorDumpRead(file, "%d\t%d\n", &id, &value);
      if (i >= _boolOpts.size()) {
         continue;
      }
      if (id < 0 || id >= QOR_MAX_BOOL_OPT_ID) {
         QOR_LOG(qorLogVar, QorLevel::error,
                 "QorOptions::Load: boolean option id %1 out of range, entry ignored", id);
      } else {
         _boolOpts[id]._value = value != 0;
      }
   }

   count = ReadOptionCount(file, "QorOptions::_enumOpts\t%d\n", "enumerated", _enumOpts.size());
   for (size_t i = 0; i < count; ++i) {
      int id = -1;
      int value = 0;
      QorDumpRead(file, "%d\t%d\n", &id, &value);
      std::string valueStr = QorDumpReadLine(file, "QorOptions::_enumOpts value text");
      if (i >= _enumOpts.size()) {
         continue;
      }
      if (id < 0 || id >= QOR_MAX_ENUM_OPT_ID) {
         QOR_LOG(qorLogVar, QorLevel::error,
                 "QorOptions::Load: enumerated option id %1 out of range, entry ignored", id);
      } else if (value < 0 || value >= QorEnumOption::_maxes[id]) {
         QOR_LOG(qorLogVar, QorLevel::error,
                 "QorOptions::Load: value index %1 of option %2 out of range [0, %3), kept %4",
                 value, QorEnumOption::_keys[id], QorEnumOption::_maxes[id], _enumOpts[id]._value);
      } else {
         _enumOpts[id]._value = value;
         _enumOpts[id]._valueStr = std::move(valueStr);
      }
   }
}
