// The engine's tuning options: the fixed table of integer, boolean and
// enumerated options with their keys, defaults and ranges, setting an option
// by key and value text, the options section of a dump, and dump file names.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>

#include "brakvel/object.h"
#include "wyx/algo/base/qorTypes.h"

enum QorIntOptionId {
   QOR_OPT_GOODNESS_PER_STAR = 0,
   QOR_OPT_HINT_BONUS_MHZ = 1,
   QOR_OPT_MIN_GOODNESS = 2,
   QOR_OPT_MIN_IMBALANCE = 3,
   QOR_OPT_RELOCATE_THRESH = 4,
   QOR_OPT_SECONDARY_METRIC_WEIGHT = 5,
   QOR_OPT_IDLE_TAX = 6,
   QOR_OPT_AVG_STAT_PERIOD = 7,
   QOR_OPT_DUMP_SPACE = 8,
   QOR_OPT_FAKE_VM_ACTIVE_CPU_PCT = 9,
   QOR_OPT_FAKE_VM_ACTIVE_MEM_PCT = 10,
   QOR_OPT_CPU_ACTIVE_PCT_THRESH = 11,
   QOR_OPT_MAX_MOVES_PER_HOST = 12,
   QOR_OPT_EWMA_WEIGHT = 13,
   QOR_OPT_UTIL_RATIO_TARGET = 14,
   QOR_OPT_UTIL_RATIO_TOLERANCE_HOST = 15,
   QOR_OPT_VM_DEMAND_HISTORY_SECS_HOST_ON = 16,
   QOR_OPT_VM_DEMAND_HISTORY_SECS_HOST_OFF = 17,
   QOR_OPT_VM_DEMAND_HISTORY_NUM_STDDEV = 18,
   QOR_OPT_IGNORE_DOWN_TIME = 19,
   QOR_OPT_NUM_UNRESERVED_SLOTS = 20,
   QOR_OPT_MEM_OVERHEAD_GROWTH = 21,
   QOR_OPT_MEM_OVERHEAD_GROWTH_MAX = 22,
   QOR_OPT_MEM_OVERHEAD_GROWTH_MIN = 23,
   QOR_OPT_MAX_FT_VMS = 24,
   QOR_OPT_MAX_RECURSION_DEPTH = 25,
   QOR_OPT_POWER_STAR_THRESHOLD = 26,
   QOR_OPT_POWER_PERFORMANCE_RATIO = 27,
   QOR_OPT_POWER_PERFORMANCE_PERCENTILE_MULT = 28,
   QOR_OPT_POWER_PERFORMANCE_VM_DEMAND_HISTORY_NUM_STDDEV = 29,
   QOR_OPT_COST_BENEFIT_VM_DEMAND_HISTORY_NUM_STDDEV = 30,
   QOR_OPT_POWER_PERFORMANCE_HISTORY_SECS = 31,
   QOR_OPT_VM_RELOCATION_SECS = 32,
   QOR_OPT_MIN_POWERED_ON_CPU_CAPACITY = 33,
   QOR_OPT_MIN_POWERED_ON_MEM_CAPACITY = 34,
   QOR_OPT_HOSTS_MIN_UPTIME_SECS = 35,
   QOR_OPT_MIN_STARS_FOR_MAND_MOVES = 36,
   QOR_OPT_RAW_CAP_DIFF_PERCENT = 37,
   QOR_OPT_MAX_DCRATIO = 38,
   QOR_OPT_MAX_VCPUS_PER_CORE = 39,
   QOR_OPT_MAX_HOST_MEM_OVERCOMMIT_PCT = 40,
   QOR_OPT_MAX_VCPUS_PER_CLUSTER_PCT = 41,
   QOR_OPT_MAX_CLUSTER_MEM_OVERCOMMIT_PCT = 42,
   QOR_OPT_NUM_AGENT_VMS_REQUIRED = 43,
   QOR_OPT_VM_MAX_DOWNTIME_FT = 44,
   QOR_OPT_VM_MAX_DOWNTIME = 45,
   QOR_OPT_VM_DEMAND_HISTORY_SECS_SOFT_RULES = 46,
   QOR_OPT_MIN_SPACE_UTILIZATION_DIFFERENCE = 47,
   QOR_OPT_IO_LB_IMBL_THRESHOLD = 48,
   QOR_OPT_IO_LB_LAT_THRESHOLD = 49,
   QOR_OPT_SPACE_LB_IMBL_THRESHOLD = 50,
   QOR_OPT_MAX_IO_MODIFICATIONS = 51,
   QOR_OPT_MIN_IO_HIST_SECS = 52,
   QOR_OPT_DEFAULT_MIGRATION_TIME = 53,
   QOR_OPT_DEFAULT_DOWN_TIME = 54,
   QOR_OPT_SPACE_GROWTH_SECS = 55,
   QOR_OPT_DEFAULT_SIO_CAPACITY_IOPS = 56,
   QOR_OPT_DEFAULT_SIO_DEVICE_INTERCEPT = 57,
   QOR_OPT_BASE_GOODNESS_FOR_SPACE_VIOLATION = 58,
   QOR_OPT_IO_LOADBAL_PERCENTILE = 59,
   QOR_OPT_SECONDARY_METRIC_WEIGHT_MULTIPLIER = 60,
   QOR_OPT_IO_STABLE_TIME_SECS = 61,
   QOR_OPT_CORRELATION_FOR_AFFINITY = 62,
   QOR_OPT_SWYX_MAX_NUM_FYX_FILES_ON_DATASTORE = 63,
   QOR_OPT_LOG_WYX_LB_FAULTS = 64,
   QOR_OPT_LIMIT_VMS_PER_OZK_HOST = 65,
   QOR_OPT_MAX_LB_PASSES = 66,
   QOR_OPT_LIMIT_VMS_PER_OZK_HOST_PERCENT = 67,
   QOR_OPT_PERCENT_IDLE_MB_IN_MEM_DEMAND = 68,
   QOR_OPT_PERCENT_IDLE_MB_IN_SPACE_DEMAND = 69,
   QOR_OPT_MAX_WYX_ALGO_THREADS = 70,
   QOR_OPT_CALC_PER_THREAD = 71,
   QOR_OPT_CLUSTER_POWER_CAP = 72,
   QOR_OPT_MAX_FT_VCPUS = 73,
   QOR_OPT_SPACE_FREE_THRESHOLD_GB = 74,
   QOR_OPT_CPU_DEMAND_PERCENTILE_IN_XWYX = 75,
   QOR_OPT_MEM_DEMAND_PERCENTILE_IN_XWYX = 76,
   QOR_OPT_MAX_IO_MOVES = 77,
   QOR_OPT_AGGRESSIVE_CPU_ACTIVE = 78,
   QOR_OPT_VM_DEMAND_PERIOD = 79,
   QOR_OPT_ENFORCE_STORAGE_PROFILES = 80,
   QOR_OPT_INFRA_UPDATE_HA_MAINTENANCE_MODE_TIMEOUT = 81,
   QOR_OPT_PROACTIVE_WYX_LOOKAHEAD_INTERVAL_SECS = 82,
   QOR_OPT_NETWORK_AWARE_WYX_SAT_THRESH_PCT = 83,
   QOR_MAX_INT_OPT_ID = 84,
};

enum QorBoolOptionId {
   QOR_OPT_FORCE_AFFINE_POWERON = 0,
   QOR_OPT_COST_BENEFIT = 1,
   QOR_OPT_DOWN_TIME = 2,
   QOR_OPT_POWER = 3,
   QOR_OPT_ENABLE_POWER_PERFORMANCE = 4,
   QOR_OPT_ENABLE_MINIMAL_DUMPING = 5,
   QOR_OPT_COMPRESS_QORDUMP_FILES = 6,
   QOR_OPT_NETWORK_RESERVATION_RULES = 7,
   QOR_OPT_IO_ALWAYS_USE_CURRENT = 8,
   QOR_OPT_ENABLE_IO_LB = 9,
   QOR_OPT_CAP_RP_RESERVATION = 10,
   QOR_OPT_USE_PEAK_IOPS = 11,
   QOR_OPT_USE_IO_SHARES_FOR_ENT = 12,
   QOR_OPT_IGNORE_AFFINITY_FOR_MAINT = 13,
   QOR_OPT_DISABLE_IO_LB_INTERNAL = 14,
   QOR_OPT_CLEAR_IO_STATS = 15,
   QOR_OPT_DISABLE_IO_FILTERS = 16,
   QOR_OPT_FORCE_RUN_WYX_SWYX_FAIL = 17,
   QOR_OPT_DROP_SOFT_VM_HOST_RULES_OVERUTILIZED = 18,
   QOR_OPT_SEVERE_IMBALANCE_RELAX_MIN_GOODNESS = 19,
   QOR_OPT_SEVERE_IMBALANCE_DROP_COST_BENEFIT = 20,
   QOR_OPT_FIX_SEVERE_IMBALANCE_ONLY = 21,
   QOR_OPT_QOR_DIAGNOSE_DYNAMIC_ENTITLEMENT = 22,
   QOR_OPT_NETWORK_RESERVATION_CORRECTION = 23,
   QOR_OPT_ALLOW_UNLIMITED_CPUMAX = 24,
   QOR_OPT_ENFORCE_IO_RESERVATIONS = 25,
   QOR_OPT_JUX_JOV_CALL = 26,
   QOR_OPT_QORDUMP_RES_ACTIONS = 27,
   QOR_OPT_QORDUMP_MAP_VM = 28,
   QOR_OPT_NETWORK_AWARE_WYX = 29,
   QOR_OPT_INFRA_UPDATE_HA_MAINTENANCE_MODE_REREGISTER_POWERED_OFF_VMS = 30,
   QOR_OPT_FAST_INIT_PLACE = 31,
   QOR_OPT_POK_EXPAND_DISK = 32,
   QOR_OPT_IS_CLUSTER_MANAGED = 33,
   QOR_OPT_CHECK_PAIRWISE_IMBALANCE = 34,
   QOR_OPT_TRY_BALANCE_VMS_PER_HOST = 35,
   QOR_OPT_FAKE_HOST_QUICK_STATS = 36,
   QOR_OPT_SKIP_JOV_UPON_TRUNCATED_LB = 37,
   QOR_OPT_POK_INIT_PLACEMENT = 38,
   QOR_MAX_BOOL_OPT_ID = 39,
};

enum QorEnumOptionId {
   QOR_OPT_GOODNESS_METRIC = 0,
   QOR_OPT_ENABLE_VM_ACTIVE_ADJUST = 1,
   QOR_OPT_SEVERE_IMBALANCE_RELAX_COST_BENEFIT = 2,
   QOR_OPT_INFRA_UPDATE_HA_MAINTENANCE_MODE_QUAB_DECOMMISSION_MODE = 3,
   QOR_MAX_ENUM_OPT_ID = 4,
};

// Value lists of the enumerated options, in index order.
struct QOR_GOODNESS_METRIC {
   enum VAL { JAIN = 0, STDEV = 1, FREE = 2, _MAXVAL };
};
struct QOR_ENABLE_VM_ACTIVE_ADJUST {
   enum VAL { DISABLE = 0, ALWAYS = 1, NEWERBUILDS = 2, _MAXVAL };
};
struct QOR_SEVERE_IMBALANCE_RELAX_COST_BENEFIT {
   enum VAL { DISABLE = 0, RELAX_CB = 1, RELAX_DOWNTIME = 2, RELAX_CB_DOWNTIME = 3, _MAXVAL };
};
struct QOR_INFRA_UPDATE_HA_MAINTENANCE_MODE_QUAB_DECOMMISSION_MODE {
   enum VAL { NO_ACTION = 0, ENSURE_OBJECT_ACCESSIBILITY = 1, EVACUATE_ALL_DATA = 2, _MAXVAL };
};

// The value names of each enumerated option (index = value).
extern const char* const QOR_OPT_GOODNESS_METRIC_VALUES[QOR_GOODNESS_METRIC::_MAXVAL];
extern const char* const QOR_OPT_ENABLE_VM_ACTIVE_ADJUST_VALUES[QOR_ENABLE_VM_ACTIVE_ADJUST::_MAXVAL];
extern const char* const
   QOR_OPT_SEVERE_IMBALANCE_RELAX_COST_BENEFIT_VALUES[QOR_SEVERE_IMBALANCE_RELAX_COST_BENEFIT::_MAXVAL];
extern const char* const QOR_OPT_INFRA_UPDATE_HA_MAINTENANCE_MODE_QUAB_DECOMMISSION_MODE_VALUES
   [QOR_INFRA_UPDATE_HA_MAINTENANCE_MODE_QUAB_DECOMMISSION_MODE::_MAXVAL];

// One integer option. A default-built entry has id -1; the table gives every
// entry its id and default.
struct QorIntOption {
   QorIntOption() = default;
   explicit QorIntOption(int id) : _id(id), _value(_defis[id]) {}

   // Stores the value when it lies within the option's inclusive range, else
   // answers QOR_FAILURE_INVALID_OPTION_VALUE and keeps the value.
   QorStatus Set(int value);
   bool InRange(int value) const { return value >= _mins[_id] && value <= _maxes[_id]; }

   // The id of the option with this key (case-sensitive), or -1.
   static int FindKey(const std::string& key);
   // The one reading of an integer value, of the options and of the
   // simulator's own integer keys alike: a whole number in decimal, 0x
   // hexadecimal or 0 octal, within the int range. False for any other
   // text ("3x", "2147483648").
   static bool Parse(const std::string& text, int& value);

   int _id = -1;
   int _value = 0;

   static const std::array<const char*, QOR_MAX_INT_OPT_ID> _keys;
   static const std::array<int, QOR_MAX_INT_OPT_ID> _defis;
   static const std::array<int, QOR_MAX_INT_OPT_ID> _mins;
   static const std::array<int, QOR_MAX_INT_OPT_ID> _maxes;
};

struct QorBoolOption {
   QorBoolOption() = default;
   explicit QorBoolOption(int id) : _id(id), _value(_defs[id]) {}

   static int FindKey(const std::string& key);
   // The one reading of a boolean value, of the options and of the
   // simulator's own boolean keys alike: a whole number as the integer
   // options read it (decimal, 0x hexadecimal or 0 octal, within the int
   // range), on when not 0. False for any other text ("yes", "2147483648").
   static bool Parse(const std::string& text, bool& on);

   int _id = -1;
   bool _value = false;

   static const std::array<const char*, QOR_MAX_BOOL_OPT_ID> _keys;
   static const std::array<bool, QOR_MAX_BOOL_OPT_ID> _defs;
};

// One enumerated option: the index of its value in the option's value list.
// _valueStr is only filled by a dump reader; setting by name leaves it.
struct QorEnumOption {
   QorEnumOption() = default;
   explicit QorEnumOption(int id) : _id(id), _value(_defis[id]) {}

   // Stores the index of the first value name equal to the text
   // (case-sensitive); QOR_FAILURE_INVALID_OPTION_VALUE when none is.
   QorStatus Set(const std::string& text);
   // The name of the current value.
   const char* GetValueName() const { return _vals[_id][_value]; }

   static int FindKey(const std::string& key);

   int _id = -1;
   int _value = 0;
   std::string _valueStr;

   static const std::array<const char*, QOR_MAX_ENUM_OPT_ID> _keys;
   static const std::array<const char* const*, QOR_MAX_ENUM_OPT_ID> _vals;
   static const std::array<int, QOR_MAX_ENUM_OPT_ID> _maxes;
   static const std::array<int, QOR_MAX_ENUM_OPT_ID> _defis;
};

// The option table of one engine and its dump directory. The engine reads the
// entries by id (_intOpts[QOR_OPT_DUMP_SPACE]._value).
class QorOptions : public Brakvel::ObjectImpl {
public:
   explicit QorOptions(std::string qorDumpDir = std::string());

   // Tries the integer, then the boolean, then the enumerated options.
   // QOR_OK when one accepted; otherwise QOR_FAILURE_INVALID_OPTION_KEY, also
   // for a known key with a bad value (callers report that status as is).
   QorStatus SetOption(const std::string& key, const std::string& value);
   QorStatus SetIntOption(const std::string& key, const std::string& value);
   QorStatus SetBoolOption(const std::string& key, const std::string& value);
   QorStatus SetEnumOption(const std::string& key, const std::string& value);

   int GetIntOption(QorIntOptionId id) const { return _intOpts[id]._value; }
   bool GetBoolOption(QorBoolOptionId id) const { return _boolOpts[id]._value; }
   int GetEnumOption(QorEnumOptionId id) const { return _enumOpts[id]._value; }

   const std::string& GetQorDumpDir() const { return _qorDumpDir; }
   void SetQorDumpDir(const std::string& dir) { _qorDumpDir = dir; }

   // The path of a new dump file: the dump directory, then
   // "/<milliseconds, at least ten digits>-<call type>.dump"; the part after
   // the directory keeps at most 63 characters. A later call of the same
   // kind at the same millisecond (sequence 2, 3, ...) writes
   // "/<milliseconds>-<sequence>-<call type>.dump", so that every name
   // still ends in "-<call type>.dump".
   void GetNewDumpFile(QorTime timeStampUs, const std::string& callType, std::string& path,
                       unsigned sequence = 1) const;

   // The options section of a dump. Load raises QorException on a malformed
   // record; entries with an unknown id or a value outside the option's range
   // are logged and leave the table as it was.
   void Dump(FILE* file) const;
   void Load(FILE* file);

   std::string ToString() const override { return "QorOptions"; }

   std::array<QorIntOption, QOR_MAX_INT_OPT_ID> _intOpts;
   std::array<QorBoolOption, QOR_MAX_BOOL_OPT_ID> _boolOpts;
   std::array<QorEnumOption, QOR_MAX_ENUM_OPT_ID> _enumOpts;
   std::string _qorDumpDir;
};
