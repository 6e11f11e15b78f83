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
// The comment above each row of the three tables is the option's meaning as
// the reference docs/options.md gives it; scripts/reference-docs.py
// writes that reference from these tables, and a test fails when it is stale.
constexpr IntRow kIntRows[] = {
   // Goodness or imbalance, in thousandths, per star of a rating: up to r times this rates r stars (r from 1 to
   // 3).
   {"GoodnessPerStar", 100, 1, 1000}, // QOR_OPT_GOODNESS_PER_STAR
   // Read by nothing; no effect.
   {"HintBonusMhz", 1000, 0, 10000}, // QOR_OPT_HINT_BONUS_MHZ
   // Least goodness, in thousandths, a balancing move must bring; a positive value is lowered for large
   // clusters, a negative one is used as its absolute value.
   {"MinGoodness", 5, -1000, 1000}, // QOR_OPT_MIN_GOODNESS
   // Goodness or imbalance, in thousandths, up to which a move or the cluster rates 0 stars.
   {"MinImbalance", 50, 0, 1000}, // QOR_OPT_MIN_IMBALANCE
   // Stars up to which the placement of a VM prefers its hint host (lowered to the migration threshold minus
   // 1).
   {"RelocateThresh", 1, 0, 5}, // QOR_OPT_RELOCATE_THRESH
   // Weight, in percent, of the less overcommitted of CPU and memory when their imbalances are combined.
   {"SecondaryMetricWeight", 25, 0, 50}, // QOR_OPT_SECONDARY_METRIC_WEIGHT
   // Tax, in percent, on the idle part of a VM's allocation when pools divide their resources.
   {"IdleTax", 75, 0, 99}, // QOR_OPT_IDLE_TAX
   // Minutes over which a VM's active memory is averaged for its demand.
   {"AvgStatPeriod", 5, 1, 15}, // QOR_OPT_AVG_STAT_PERIOD
   // Megabytes the dump directory may take (oldest dumps are deleted); 0 writes no dumps, -1 writes them and
   // deletes none.
   {"DumpSpace", 20, -1, INT32_MAX}, // QOR_OPT_DUMP_SPACE
   // CPU a VM being powered on, without statistics, is assumed to use: percent of its vCPUs times the host's
   // MHz.
   {"PowerOnFakeActiveCpuPct", 100, 0, 100}, // QOR_OPT_FAKE_VM_ACTIVE_CPU_PCT
   // Memory a VM being powered on, without statistics, is assumed to use: percent of its memory.
   {"PowerOnFakeActiveMemPct", 100, 0, 100}, // QOR_OPT_FAKE_VM_ACTIVE_MEM_PCT
   // Percent of a VM's CPU maximum above which its active CPU is raised to the maximum (125: off).
   {"CpuActivePctThresh", 125, 80, 125}, // QOR_OPT_CPU_ACTIVE_PCT_THRESH
   // Migrations per host in one call, moves off and onto a host counted together (and at most half this times the
   // number of hosts in all); 0: no limit. A positive value grows with the poll interval over the migration time, a
   // negative one is used as its absolute value.
   {"MaxMovesPerHost", 8, INT32_MIN, INT32_MAX}, // QOR_OPT_MAX_MOVES_PER_HOST
   // Weight, in percent, of the newest sample when the stable duration of a VM's demand is estimated.
   {"EwmaWeight", 50, 0, 100}, // QOR_OPT_EWMA_WEIGHT
   // Host power management: the demand-to-capacity ratio, in percent, that powered-on hosts aim at.
   {"DemandCapacityRatioTarget", 63, 40, 200}, // QOR_OPT_UTIL_RATIO_TARGET
   // Host power management: percent around that target within which a host is neither under- nor over-used.
   {"DemandCapacityRatioToleranceHost", 18, 10, 40}, // QOR_OPT_UTIL_RATIO_TOLERANCE_HOST
   // Seconds of demand history weighed when hosts are powered on (with Power on).
   {"VmDemandHistorySecsHostOn", 300, 0, 3600}, // QOR_OPT_VM_DEMAND_HISTORY_SECS_HOST_ON
   // Seconds of demand history weighed when hosts are powered off (with Power on).
   {"VmDemandHistorySecsHostOff", 2400, 0, 3600}, // QOR_OPT_VM_DEMAND_HISTORY_SECS_HOST_OFF
   // Standard deviations above the average of those two histories taken as a VM's demand.
   {"VmDemandHistoryNumStdDevAboveAve", 2, 0, 5}, // QOR_OPT_VM_DEMAND_HISTORY_NUM_STDDEV
   // Seconds of migration down time below which a move's cost-benefit ignores the down time.
   {"IgnoreDownTimeLessThan", 1, 0, 100}, // QOR_OPT_IGNORE_DOWN_TIME
   // Spare VMs added to keep unreserved capacity for failover; 0 adds none.
   {"NumUnreservedSlots", 2, 0, 1024}, // QOR_OPT_NUM_UNRESERVED_SLOTS
   // Megabytes per minute a VM's memory overhead is allowed to grow over a poll interval.
   {"MemOverheadGrowth", 4, 1, 50}, // QOR_OPT_MEM_OVERHEAD_GROWTH
   // Highest overhead growth rate, in MB per minute, taken from a VM's own rate; with this or
   // MemOverheadGrowthMin at 0, MemOverheadGrowth is used.
   {"MemOverheadGrowthCap", 20, 0, 50}, // QOR_OPT_MEM_OVERHEAD_GROWTH_MAX
   // Lowest overhead growth rate, in MB per minute, taken from a VM's own rate.
   {"MemOverheadGrowthMin", 2, 0, 50}, // QOR_OPT_MEM_OVERHEAD_GROWTH_MIN
   // Fault-tolerant VMs a host may run; 0 or below: no limit.
   {"MaxFtVmsPerHost", 4, -1, 512}, // QOR_OPT_MAX_FT_VMS
   // Depth of the nested moves tried to make room on a host (or a datastore, for a disk) for a VM that must
   // move there. Each level tries every VM of the host on every other host, so the work grows as a power of
   // the cluster with the depth: the first three levels are tried in full, and beyond depth 3 one search (a
   // VM that must move, with every move nested in it) makes at most as many tries as there are pairs of a VM
   // and a host (of a disk and a datastore), then goes on as at depth 3 (the log says `Make-room search: N
   // tries beyond depth 3 made, the limit; it goes on at depth 3`). A count of tries, not time: the answer is
   // the same on every machine. A search that failed is not made again from the same state (the storage
   // steps run again after dropping a soft constraint skip it, unless a constraint dropped since refused one
   // of its moves).
   {"MaxRecursionDepth", 1, 0, 5}, // QOR_OPT_MAX_RECURSION_DEPTH
   // Read by nothing in the engine (the qorlab key of this name sets the host power action rate).
   {"PowerStarThreshold", 3, 1, 5}, // QOR_OPT_POWER_STAR_THRESHOLD
   // Host power management: factor by which a host's capacity over the stable time must exceed the cost of
   // migrations and boot before it is powered off.
   {"PowerPerformanceRatio", 40, 0, 500}, // QOR_OPT_POWER_PERFORMANCE_RATIO
   // Host power management: percentile, per step of (5 minus the migration threshold), of the VMs' stable times
   // taken as the cluster's.
   {"PowerPerformancePercentileMultiplier", 10, 0, 100}, // QOR_OPT_POWER_PERFORMANCE_PERCENTILE_MULT
   // Standard deviations above the average demand in the history of the power cost-benefit; also those of the
   // upper memory bound of a move's cost-benefit.
   {"PowerPerformanceVmDemandHistoryNumStdDev", 3, 0, 5}, // QOR_OPT_POWER_PERFORMANCE_VM_DEMAND_HISTORY_NUM_STDDEV
   // Standard deviations above and below the average CPU demand that bound a move's cost-benefit. Its memory
   // bounds do not read it: the upper one takes PowerPerformanceVmDemandHistoryNumStdDev, the lower one is the
   // least active memory sampled.
   {"CostBenefitVmDemandHistoryNumStdDev", 2, 0, 3}, // QOR_OPT_COST_BENEFIT_VM_DEMAND_HISTORY_NUM_STDDEV
   // Seconds of demand history of the cost-benefit of moves and of host power-off.
   {"PowerPerformanceHistorySecs", 3600, 0, 3600}, // QOR_OPT_POWER_PERFORMANCE_HISTORY_SECS
   // Read by nothing; no effect.
   {"VmRelocationSecs", 6, 0, 100}, // QOR_OPT_VM_RELOCATION_SECS
   // CPU capacity, in MHz, that host power management keeps powered on. While the hosts powered on fall short of
   // it, a host going down or entering standby is not emptied unless standby hosts can be woken to make it up
   // (Power on): its VMs get a fault naming the shortfall instead.
   {"MinPoweredOnCpuCapacity", 1, 0, INT32_MAX}, // QOR_OPT_MIN_POWERED_ON_CPU_CAPACITY
   // Memory capacity, in MB, that host power management keeps powered on. While the hosts powered on fall short
   // of it, a host going down or entering standby is not emptied unless standby hosts can be woken to make it up
   // (Power on): its VMs get a fault naming the shortfall instead.
   {"MinPoweredOnMemCapacity", 1, 0, INT32_MAX}, // QOR_OPT_MIN_POWERED_ON_MEM_CAPACITY
   // Seconds a host must have been up before it may be powered off.
   {"HostsMinUptimeSecs", 600, 0, INT32_MAX}, // QOR_OPT_HOSTS_MIN_UPTIME_SECS
   // Stars added to the rating of a mandatory move that passes its cost-benefit check (the rating stays at most
   // 4).
   {"MinStarsForMandMoves", 3, 1, 5}, // QOR_OPT_MIN_STARS_FOR_MAND_MOVES
   // Percent by which hosts' raw capacities must differ to count as different sizes when a host to power off is
   // chosen.
   {"RawCapDiffPercent", 5, 0, 100}, // QOR_OPT_RAW_CAP_DIFF_PERCENT
   // Read by nothing; no effect.
   {"MaxDemandToCapacityRatio", 0, 0, 2000}, // QOR_OPT_MAX_DCRATIO
   // vCPUs a host may run per physical core.
   {"MaxVcpusPerCore", 2048, 4, 2048}, // QOR_OPT_MAX_VCPUS_PER_CORE
   // Percent by which the configured memory of a host's VMs may exceed the host's memory; -1: no limit.
   {"MaxHostMemOvercommitPct", -1, -1, 500}, // QOR_OPT_MAX_HOST_MEM_OVERCOMMIT_PCT
   // vCPUs the cluster's VMs may have, in percent of the cluster's physical cores; -1: no limit. The spare VMs
   // that hold the unreserved capacity count. Checked when a VM is powered on or forced onto a host; a VM that
   // runs in the cluster already adds nothing when it moves.
   {"MaxVcpusPerClusterPct", -1, -1, 500}, // QOR_OPT_MAX_VCPUS_PER_CLUSTER_PCT
   // Percent by which the configured memory of the cluster's VMs may exceed the cluster's memory; -1: no limit.
   // The spare VMs that hold the unreserved capacity count. Checked when a VM is powered on or forced onto a
   // host; a VM that runs in the cluster already adds nothing when it moves.
   {"MaxClusterMemOvercommitPct", -1, -1, 500}, // QOR_OPT_MAX_CLUSTER_MEM_OVERCOMMIT_PCT
   // Agent VMs a host must run before it takes ordinary VMs.
   {"NumAgentVmsRequired", 0, 0, 1024}, // QOR_OPT_NUM_AGENT_VMS_REQUIRED
   // Seconds of migration down time a fault-tolerant VM may have; longer moves are not proposed.
   {"VmMaxDownTimeFT", 5, 0, 150}, // QOR_OPT_VM_MAX_DOWNTIME_FT
   // Seconds of migration down time any other VM may have; longer moves are not proposed.
   {"VmMaxDownTime", 50, 0, 150}, // QOR_OPT_VM_MAX_DOWNTIME
   // Seconds of demand history weighed when soft VM/host rules are dropped because the cluster is over-used.
   {"VmDemandHistorySecsSoftRules", 300, 0, 3600}, // QOR_OPT_VM_DEMAND_HISTORY_SECS_SOFT_RULES
   // Storage: least difference, in percent, between the space utilization of source and destination of a space
   // move.
   {"MinSpaceUtilizationDifference", 5, 0, 100}, // QOR_OPT_MIN_SPACE_UTILIZATION_DIFFERENCE
   // Storage: I/O imbalance, in percent, from which I/O load balancing runs.
   {"IoLoadBalancingImblThreshold", 4, 0, 100}, // QOR_OPT_IO_LB_IMBL_THRESHOLD
   // Storage: datastore latency, in ms, above which a datastore counts as overloaded.
   {"IoLoadBalancingLatThreshold", 10, 5, 100}, // QOR_OPT_IO_LB_LAT_THRESHOLD
   // Storage: space utilization, in percent, above which a datastore counts as overloaded.
   {"SpaceLoadBalancingImblThreshold", 80, 0, 100}, // QOR_OPT_SPACE_LB_IMBL_THRESHOLD
   // Storage: I/O moves a datastore may take before I/O balancing stops for the call.
   {"IoLoadBalancingMaxMovesPerHost", 3, 0, 10}, // QOR_OPT_MAX_IO_MODIFICATIONS
   // Storage: seconds of current I/O statistics below which the previous day's are used.
   {"IoLoadBalancingMinHistSecs", 43200, 0, INT32_MAX}, // QOR_OPT_MIN_IO_HIST_SECS
   // Seconds a migration is taken to last when the VM has no measured time; -1: unknown.
   {"DefaultMigrationTime", -1, -1, INT32_MAX}, // QOR_OPT_DEFAULT_MIGRATION_TIME
   // Milliseconds of down time taken when the VM has no measured time; -1: unknown.
   {"DefaultDownTime", -1, -1, INT32_MAX}, // QOR_OPT_DEFAULT_DOWN_TIME
   // Storage: seconds ahead for which the growth of disks is projected.
   {"SpaceGrowthSecs", 108000, 0, 604800}, // QOR_OPT_SPACE_GROWTH_SECS
   // Storage: IOPS capacity taken for a datastore without a performance model.
   {"DefaultSioCapacityInIOPS", 1000, 200, 100000}, // QOR_OPT_DEFAULT_SIO_CAPACITY_IOPS
   // Storage: device latency intercept, in microseconds, taken for a datastore without a performance model when
   // the other datastores' models give no average; in an I/O move's cost-benefit it also caps every datastore's
   // own intercept, the source's and the destination's.
   {"DefaultSioDeviceIntercept", 5000, 1, 100000}, // QOR_OPT_DEFAULT_SIO_DEVICE_INTERCEPT
   // Storage: goodness a move starts from when it leaves a datastore's space constraint violated.
   {"SetBaseGoodnessForSpaceViolation", -2, -100, 0}, // QOR_OPT_BASE_GOODNESS_FOR_SPACE_VIOLATION
   // Storage: percentile of the I/O statistics that I/O balancing works on.
   {"IoLoadBalancingPercentile", 90, 50, 100}, // QOR_OPT_IO_LOADBAL_PERCENTILE
   // Read by nothing; no effect.
   {"SecondaryMetricWeightMult", 100, 0, 100}, // QOR_OPT_SECONDARY_METRIC_WEIGHT_MULTIPLIER
   // Storage: seconds an I/O move's benefit is taken to last; moves that take longer are not worth it.
   {"IOLBStableTimeSecs", 86400, 0, 2629743}, // QOR_OPT_IO_STABLE_TIME_SECS
   // Storage: 1 lets the constraint against correlated datastores be dropped when nothing else fits; 0 and 2
   // never drop it.
   {"EnforceCorrelationForAffinity", 1, 0, 2}, // QOR_OPT_CORRELATION_FOR_AFFINITY
   // Storage: system files a datastore may hold; 0: no limit.
   {"SwyxMaxNumFyxFilesOnDatastore", 2048, 0, INT32_MAX}, // QOR_OPT_SWYX_MAX_NUM_FYX_FILES_ON_DATASTORE
   // When the histogram of refused moves is logged: 0 never, 1 when the cluster stays severely imbalanced, 2
   // also when it stays imbalanced.
   {"LogWyxLbFaults", 1, 0, 2}, // QOR_OPT_LOG_WYX_LB_FAULTS
   // VMs a host may run, below the host's own limit; 0: no limit of this option. It only keeps VMs from moving or
   // being placed onto a host at the limit: a host already above it is not relieved.
   {"LimitVMsPerOZKHost", 0, 0, INT32_MAX}, // QOR_OPT_LIMIT_VMS_PER_OZK_HOST
   // Load-balancing passes (one move each) in one call at most.
   {"MaxLBPasses", 500, 0, INT32_MAX}, // QOR_OPT_MAX_LB_PASSES
   // Percent above the cluster's average of VMs per host that a host may run; 2147483647: no limit. Like
   // LimitVMsPerOZKHost, it only keeps VMs from moving or being placed onto a host at the limit.
   {"LimitVMsPerOZKHostPercent", INT32_MAX, 0, INT32_MAX}, // QOR_OPT_LIMIT_VMS_PER_OZK_HOST_PERCENT
   // Percent of a VM's idle memory counted in its memory demand.
   {"PercentIdleMBInMemDemand", 25, 0, 100}, // QOR_OPT_PERCENT_IDLE_MB_IN_MEM_DEMAND
   // Storage: percent of a disk's uncommitted space counted in its space demand.
   {"PercentIdleMBInSpaceDemand", 25, 0, 100}, // QOR_OPT_PERCENT_IDLE_MB_IN_SPACE_DEMAND
   // Work items that search balancing moves in parallel, at most.
   {"MaxWyxCalcThreads", 4, 1, 128}, // QOR_OPT_MAX_WYX_ALGO_THREADS
   // VM-host pairs per work item of the parallel move search.
   {"WyxCalcPerThread", 4000, 1, INT32_MAX}, // QOR_OPT_CALC_PER_THREAD
   // Read by nothing; no effect.
   {"QorClusterPowerCap", -1, -1, INT32_MAX}, // QOR_OPT_CLUSTER_POWER_CAP
   // vCPUs of fault-tolerant VMs a host may run; 0 or below: no limit.
   {"MaxFtVcpusPerHost", 8, -1, 512}, // QOR_OPT_MAX_FT_VCPUS
   // Storage: free space, in GB, a datastore should keep; 0 uses SpaceLoadBalancingImblThreshold instead.
   {"SpaceLoadBalancingFreeThreshold", 0, 0, INT32_MAX}, // QOR_OPT_SPACE_FREE_THRESHOLD_GB
   // Storage: which of a VM's five CPU percentiles (0 to 4) stands for its CPU demand.
   {"CpuDemandPercentileInXwyx", 4, 0, 4}, // QOR_OPT_CPU_DEMAND_PERCENTILE_IN_XWYX
   // Storage: which of a VM's five memory percentiles (0 to 4) stands for its memory demand.
   {"MemDemandPercentileInXwyx", 4, 0, 4}, // QOR_OPT_MEM_DEMAND_PERCENTILE_IN_XWYX
   // Read by nothing; no effect.
   {"MaxConcurrentIOMoves", 3, 1, INT32_MAX}, // QOR_OPT_MAX_IO_MOVES
   // 1: a VM's active CPU is raised to its aggressive estimate.
   {"AggressiveCPUActive", 0, 0, 1}, // QOR_OPT_AGGRESSIVE_CPU_ACTIVE
   // Read by nothing; no effect.
   {"AvgDemandForVM", 15, 1, 120}, // QOR_OPT_VM_DEMAND_PERIOD
   // Storage: 0 ignores disks' storage profiles; 1 keeps disks on datastores of their profile unless nothing
   // else fits; 2 always.
   {"EnforceStorageProfiles", 0, 0, 2}, // QOR_OPT_ENFORCE_STORAGE_PROFILES
   // Seconds of time-out set in the maintenance-mode action that infrastructure-update HA builds for a host
   // entering maintenance mode (the host's evacuations packed into it); the dump does not hold what the action
   // sets, so no replay compares it.
   {"InfraUpdateHaMaintenanceModeTimeout", 1800, 0, 3600}, // QOR_OPT_INFRA_UPDATE_HA_MAINTENANCE_MODE_TIMEOUT
   // Seconds ahead over which predicted demand counts when predictions are available.
   {"ProactiveWyxLookaheadIntervalSecs", 3600, 60, 43200}, // QOR_OPT_PROACTIVE_WYX_LOOKAHEAD_INTERVAL_SECS
   // Percent of a host's NIC capacity above which the host counts as network-saturated.
   {"NetworkAwareWyxSaturationThresholdPercent", 80, 0, 100}, // QOR_OPT_NETWORK_AWARE_WYX_SAT_THRESH_PCT
};
static_assert(std::size(kIntRows) == QOR_MAX_INT_OPT_ID, "one row per integer option");

struct BoolRow {
   const char* key;
   bool def;
};

constexpr BoolRow kBoolRows[] = {
   // A VM being powered on is not placed at all where its affinity rules would be broken.
   {"ForceAffinePoweron", false}, // QOR_OPT_FORCE_AFFINE_POWERON
   // Weigh each move's cost (migration, down time) against its benefit.
   {"CostBenefit", true}, // QOR_OPT_COST_BENEFIT
   // Count a migration's down time in its cost.
   {"UseDownTime", true}, // QOR_OPT_DOWN_TIME
   // Host power management: hosts are put in standby and powered on again.
   {"Power", false}, // QOR_OPT_POWER
   // Host power management: a host is powered off only when the cost-benefit of doing so is positive.
   {"EnablePowerPerformance", true}, // QOR_OPT_ENABLE_POWER_PERFORMANCE
   // mapVm dumps are written minimal: of the configuration only the VMs being powered on, no hosts, pools or
   // statistics. Such a dump cannot be replayed, viewed or examined.
   {"EnableMinimalDumping", false}, // QOR_OPT_ENABLE_MINIMAL_DUMPING
   // Read by nothing: dumps are always plain text.
   {"CompressQordumpFiles", true}, // QOR_OPT_COMPRESS_QORDUMP_FILES
   // Read by nothing; no effect.
   {"NetworkReservationRules", true}, // QOR_OPT_NETWORK_RESERVATION_RULES
   // Storage: always use the current I/O statistics, never the previous day's.
   {"IoLoadBalancingAlwaysUseCurrent", true}, // QOR_OPT_IO_ALWAYS_USE_CURRENT
   // Storage: balance the datastores' I/O load (space is balanced whatever this says).
   {"EnableIoLoadBalancing", true}, // QOR_OPT_ENABLE_IO_LB
   // A VM's or pool's entitlement from reservations is capped at its demand.
   {"CapRpReservationAtDemand", true}, // QOR_OPT_CAP_RP_RESERVATION
   // Storage: a datastore's capacity is its peak IOPS.
   {"UsePeakIOPSCapacity", false}, // QOR_OPT_USE_PEAK_IOPS
   // Storage: disks' I/O entitlements follow their shares.
   {"UseIoSharesForEntitlement", true}, // QOR_OPT_USE_IO_SHARES_FOR_ENT
   // Storage: an evacuation of datastores that affinity rules hold up is tried again without the rules, and taken
   // when it leaves fewer faults (the evacuation of a host keeps the rules either way).
   {"IgnoreAffinityRulesForMaintenance", false}, // QOR_OPT_IGNORE_AFFINITY_FOR_MAINT
   // Storage: I/O load balancing off, as the engine sets it for itself.
   {"DisableIoLoadBalancingInternal", false}, // QOR_OPT_DISABLE_IO_LB_INTERNAL
   // Read by nothing; no effect.
   {"ClearIoStatsOnSwyxRun", false}, // QOR_OPT_CLEAR_IO_STATS
   // Storage: I/O moves are filtered by their cost-benefit only, not by latency and load.
   {"DisableIOLBFilters", false}, // QOR_OPT_DISABLE_IO_FILTERS
   // Storage: every proposal call fails at once (for tests).
   {"ForceRunWyxSwyxFail", false}, // QOR_OPT_FORCE_RUN_WYX_SWYX_FAIL
   // Soft VM/host rules are dropped while the cluster is over-used.
   {"DropSoftVmHostRulesOverutilized", true}, // QOR_OPT_DROP_SOFT_VM_HOST_RULES_OVERUTILIZED
   // While the cluster is severely imbalanced, moves below MinGoodness may be taken.
   {"SevereImbalanceRelaxMinGoodness", true}, // QOR_OPT_SEVERE_IMBALANCE_RELAX_MIN_GOODNESS
   // While the cluster is severely imbalanced, moves the cost-benefit refuses may be taken.
   {"SevereImbalanceDropCostBenefit", false}, // QOR_OPT_SEVERE_IMBALANCE_DROP_COST_BENEFIT
   // While the cluster is severely imbalanced, balancing stops once the severe imbalance is gone.
   {"FixSevereImbalanceOnly", true}, // QOR_OPT_FIX_SEVERE_IMBALANCE_ONLY
   // qorexamine works on dynamic entitlements (it sets this itself unless -s is given).
   {"QorDiagnoseDynamicEntitlement", false}, // QOR_OPT_QOR_DIAGNOSE_DYNAMIC_ENTITLEMENT
   // Moves repair violated network reservations.
   {"NetworkReservationCorrection", true}, // QOR_OPT_NETWORK_RESERVATION_CORRECTION
   // A VM's CPU maximum is its own limit, not bounded by its vCPUs times the MHz per core.
   {"AllowUnlimitedCpuLimitForVms", false}, // QOR_OPT_ALLOW_UNLIMITED_CPUMAX
   // Storage: disks' IOPS reservations are enforced and never dropped as a soft constraint.
   {"EnforceIOReservations", false}, // QOR_OPT_ENFORCE_IO_RESERVATIONS
   // Host power-off is weighed even when something was powered on, balancing stopped early, hosts are leaving
   // standby or recommendations are pending, and failover hosts may be powered off. Load balancing and host power
   // management also go on when the rules around the pending moves cannot be settled on a clone (as while
   // migrations are under way), where they are skipped otherwise.
   {"JUXJOVCall", false}, // QOR_OPT_JUX_JOV_CALL
   // Also write dumps of proposeResActions calls.
   {"QordumpResActions", false}, // QOR_OPT_QORDUMP_RES_ACTIONS
   // Also write dumps of mapVm calls.
   {"QordumpMapVm", false}, // QOR_OPT_QORDUMP_MAP_VM
   // Network-aware balancing and placement: a VM that sends traffic is not moved onto a host whose NICs are
   // saturated, moves off a saturated host are preferred, and placement weighs network load beside CPU and memory.
   {"NetworkAwareWyx", true}, // QOR_OPT_NETWORK_AWARE_WYX
   // The maintenance-mode action that infrastructure-update HA builds for a host entering maintenance mode
   // re-registers the host's powered-off VMs; the dump does not hold what the action sets, so no replay
   // compares it.
   {"InfraUpdateHaMaintenanceModeReregisterPoweredOffVms", true}, // QOR_OPT_INFRA_UPDATE_HA_MAINTENANCE_MODE_REREGISTER_POWERED_OFF_VMS
   // Read by nothing; no effect.
   {"FastInitPlace", true}, // QOR_OPT_FAST_INIT_PLACE
   // Storage: a disk being expanded in place keeps to its datastore.
   {"PokExpandDisk", false}, // QOR_OPT_POK_EXPAND_DISK
   // Read by nothing; no effect.
   {"IsClusterManaged", false}, // QOR_OPT_IS_CLUSTER_MANAGED
   // Balancing goes on, also while the cluster is within the migration threshold, as long as two hosts between
   // which the last search found a valid move differ in load by at least the imbalance of one star below the
   // threshold; off, only an imbalanced cluster or a host demanding more than its capacity starts it (fewer moves).
   {"CheckPairwiseImbalance", true}, // QOR_OPT_CHECK_PAIRWISE_IMBALANCE
   // Balancing also keeps every host at most at the cluster's average number of VMs, rounded up.
   {"TryBalanceVmsPerHost", false}, // QOR_OPT_TRY_BALANCE_VMS_PER_HOST
   // Read by nothing; no effect.
   {"FakeHostQuickStats", false}, // QOR_OPT_FAKE_HOST_QUICK_STATS
   // Host power management: when balancing stopped early, the demand-capacity check of the hosts is skipped.
   {"SkipJOVUponTruncatedLB", false}, // QOR_OPT_SKIP_JOV_UPON_TRUNCATED_LB
   // Storage: the disk placement of a single VM proposes one datastore, taken at once, instead of several to choose
   // from, and is tried before moving other disks also when the datastores are over-committed.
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

// The id and value of an entry of the options section: any int. The entry
// is checked against its table after the read (Load), and one that the table
// refuses is logged and leaves the table as it was, so no value outside an
// option's range reaches the engine.
constexpr QorDumpField OptionField(const char* name)
{
   return {name, INT_MIN, INT_MAX};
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
   // How the hosts' load is rated: JAIN (Jain's fairness index), STDEV (standard deviation) or FREE. JAIN and
   // STDEV measure the spread of the hosts' normalized entitlements, and a move is as good as it narrows the
   // spread. FREE rates a move by the share of its destination left free after it, times the destination's
   // capacity over the largest host's, minus 0.5 (from -0.5 to 0.5; a host out of service counts no capacity);
   // it measures no imbalance, so it proposes no balancing moves and only chooses where the moves that must be
   // made go (a host going down or to standby, rule fixes, placements): onto the host with the most room left.
   "GoodnessMetric",
   // Correct VMs' active CPU by their run and limited time: DISABLE, ALWAYS or NEWERBUILDS.
   "EnableVmActiveAdjust",
   // What a severe imbalance relaxes: DISABLE, RELAX_CB (the cost-benefit), RELAX_DOWNTIME (the down time) or
   // RELAX_CB_DOWNTIME (both).
   "SevereImbalanceRelaxCostBenefit",
   // What the maintenance-mode action that infrastructure-update HA builds for a host entering maintenance mode
   // does with the host's data: NO_ACTION, ENSURE_OBJECT_ACCESSIBILITY or EVACUATE_ALL_DATA; the dump does not
   // hold what the action sets, so no replay compares it.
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
   return QorBoolOption::Parse(value, _boolOpts[id]._value) ? QOR_OK : QOR_FAILURE_INVALID_OPTION_VALUE;
}

bool QorIntOption::Parse(const std::string& text, int& value)
{
   return !text.empty() && ParseOptionInt(text, value);
}

bool QorBoolOption::Parse(const std::string& text, bool& on)
{
   int parsed = 0;
   if (text.empty() || !ParseOptionInt(text, parsed)) {
      return false;
   }
   on = parsed != 0;
   return true;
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
      QorDumpReadFields(file,
                        {OptionField("QorOptions integer option id"), OptionField("QorOptions integer option value")},
                        "%d\t%d\n", &id, &value);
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
      QorDumpReadFields(file,
                        {OptionField("QorOptions boolean option id"), OptionField("QorOptions boolean option value")},
                        "%d\t%d\n", &id, &value);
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
      QorDumpReadFields(file,
                        {OptionField("QorOptions enumerated option id"),
                         OptionField("QorOptions enumerated option value")},
                        "%d\t%d\n", &id, &value);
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
