// The shared vocabulary of the cluster model, the engine and the simulator:
// ids and time, status codes, resource and object kinds, power states,
// automation levels, share levels, the unlimited value and common constants.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

// Id of every model object (host, VM, pool, datastore, disk object,
// recommendation). Dumps write it with "%lu", so none is 18446744073709551615.
typedef uint64_t QorId;
constexpr QorId QOR_INVALID_ID = ~static_cast<QorId>(0);

// Time in microseconds.
typedef uint64_t QorTime;
constexpr QorTime QOR_TIME_INFINITE = ~static_cast<QorTime>(0);

// Result of the engine's entry points and of option setting.
enum QorStatus {
   QOR_OK = 0,
   QOR_FAILURE = 1,
   QOR_FAILURE_INVALID_OPTION_KEY = 2,
   QOR_FAILURE_INVALID_OPTION_VALUE = 3,
   QOR_FAILURE_INVALID_VM_ID = 4,
   QOR_FAILURE_INVALID_HOST_ID = 5,
   QOR_FAILURE_INVALID_STATE = 6,
   QOR_EMPTY_DOMAIN = 7,
   QOR_FAILURE_SHOULD_RETRY = 8,
   QOR_SUCCESS_AT_LEAST_ONE = 9,
};

// Index of every per-resource array. CPU and memory (the first
// QOR_RESOURCE_HOST_NUM) are the host resources that allocations, reservations
// and pool checks cover; per-resource arrays have QOR_RESOURCE_NUM entries.
enum QorResource {
   QOR_RESOURCE_FIRST = 0,
   QOR_RESOURCE_CPU = 0,
   QOR_RESOURCE_MEM = 1,
   QOR_RESOURCE_HOST = 1,
   QOR_RESOURCE_HOST_NUM = 2,
   QOR_RESOURCE_SIO = 2,
   QOR_RESOURCE_RESERV_IOPS = 3,
   QOR_RESOURCE_DISKSPACE = 4,
   QOR_RESOURCE_NUM = 5,
};

// "cpu", "mem", "sio", "reserv_iops", "disk"; "invalid" for any other value.
// Takes an int so that a value outside the enumeration (one read from
// elsewhere) is never converted into it.
const char* QorResourceStr(int rsc);

// What GetObjectType of a model object answers.
enum QorObjectType {
   QOR_OBJECT_TYPE_GROUP = 1,
   QOR_OBJECT_TYPE_VM = 2,
   QOR_OBJECT_TYPE_HOST = 3,
   QOR_OBJECT_TYPE_AFFINGROUP = 4,
   QOR_OBJECT_TYPE_DATASTORE = 5,
   QOR_NUM_OBJECT_TYPES = 6,
};

// Power state of a VM, and also the state of a virtual disk.
enum ZynQorVmState {
   QOR_VM_POWERED_ON = 1,
   QOR_VM_POWERED_OFF = 2,
   QOR_VM_SUSPENDED = 3,
   QOR_VM_HOT_MIGRATING = 4,
   QOR_VM_POWERING_ON = 5,
   QOR_VM_SPARE = 6,
   QOR_VM_STATE_UNKNOWN = 7,
   // A count; passed to QorDomainConfig::GetVmIds it means any state.
   QOR_NUM_VALID_VM_STATES = 8,
};

// State of a host, and also of a datastore.
enum ZynQorHostState {
   QOR_HOST_OK = 1,
   QOR_HOST_GOING_DOWN = 2,
   QOR_HOST_NOT_CONNECTED = 3,
   QOR_HOST_ENTER_STANDBY = 4,
   QOR_HOST_STANDBY = 5,
   QOR_HOST_EXIT_STANDBY = 6,
   QOR_NUM_VALID_HOST_STATES = 7,
};

// "ok", "goingdown", "disconnected", "enterStandby", "standby",
// "exitStandby". Any other value cannot happen inside the program (readers
// check the states they read) and panics.
const char* QorHostStateStr(ZynQorHostState state);

// True for a host that runs VMs or is on its way back to doing so: ok, or
// leaving standby.
inline bool QorIsHostUp(ZynQorHostState state)
{
   return state == QOR_HOST_OK || state == QOR_HOST_EXIT_STANDBY;
}

// True for the states 1 to 6: what readers of dumps and input files accept.
inline bool QorIsValidHostState(long long value)
{
   return value >= QOR_HOST_OK && value < QOR_NUM_VALID_HOST_STATES;
}
// True for the VM states 1 to 7.
inline bool QorIsValidVmState(long long value)
{
   return value >= QOR_VM_POWERED_ON && value < QOR_NUM_VALID_VM_STATES;
}

enum QorAutomationLevel {
   QOR_DISABLED = 0,
   QOR_MANUAL = 1,
   QOR_PARTIALLY_AUTOMATIC = 2,
   QOR_FULLY_AUTOMATIC = 3,
   QOR_AUTO_DEFAULT = 4,
};

enum QorPercentile {
   QOR_PERCENTILE_FIRST = 0,
   QOR_PERCENTILE_50 = 0,
   QOR_PERCENTILE_60 = 1,
   QOR_PERCENTILE_70 = 2,
   QOR_PERCENTILE_80 = 3,
   QOR_PERCENTILE_90 = 4,
   NUM_PERCENTILES = 5,
};

// Switch kind of a VM network port.
enum QorSwitchType {
   QOR_DISTRIBUTED_SWITCH = 0,
   QOR_UNKNOWN_SWITCH = 1,
};

// Backing switch of a vNIC.
enum SwitchType {
   DVS = 0,
   TRZ = 1,
};

// Share multipliers of the levels low, normal and high. For a level other
// than custom the shares of a resource are the multiplier times the node's
// share scale.
constexpr int CPU_SHARE_LEVEL_LOW = 500;
constexpr int CPU_SHARE_LEVEL_NORMAL = 1000;
constexpr int CPU_SHARE_LEVEL_HIGH = 2000;
constexpr int MEM_SHARE_LEVEL_LOW = 5;
constexpr int MEM_SHARE_LEVEL_NORMAL = 10;
constexpr int MEM_SHARE_LEVEL_HIGH = 20;
constexpr int DISK_SHARE_LEVEL_MIN = 200;
constexpr int DISK_SHARE_LEVEL_LOW = 500;
constexpr int DISK_SHARE_LEVEL_NORMAL = 1000;
constexpr int DISK_SHARE_LEVEL_HIGH = 2000;
// Share scale of a resource pool for cpu and for memory.
constexpr int CPU_MAX_SCALING_FACTOR = 4;
constexpr int MEM_MAX_SCALING_FACTOR = 16384;

// A limit (cpu MHz, memory MB, overhead limit) of this value means no limit;
// an unset optional limit counts as this value. It is also the upper clamp
// of a limit after a change.
constexpr int QOR_UNLIMITED = 100000000;
// The management API's value for unlimited: it makes a limit unset when a
// limit is taken over or set.
constexpr int64_t YENDL_UNLIMITED_MAX = -1;

// Hypervisor version of a new host: 0x40000, version 4.0.
constexpr int DEFAULT_HOST_VERSION = 262144;
// Share of a new datastore's IOPS that may be reserved, percent.
constexpr int DEFAULT_RESERVED_IOPS_PERCENT = 60;
// Marker of a missing overhead prediction, bytes.
constexpr uint64_t OMM_MAX_OVERHEAD_BYTES = 0x3FFFFFFF80000ULL;
// History length and time-out of statistics.
constexpr int DEFAULT_MAX_NUMBER_OF_STAT_SAMPLES = 60;
constexpr int DEFAULT_MAX_STAT_TIME_SEC = 3600;
// Capacity of the predicted-demand series.
constexpr int NUMBER_OF_PROACTIVE_WYX_STAT_SAMPLES = 256;
// Tolerance of float comparisons.
constexpr double EPSILON = 0.0001;

// Process-wide string constants: the name GetObjectNameWithId gives for an
// unknown id, and the no-backing placeholder of a datastore's backing ids.
extern const std::string NOT_FOUND_OBJECT; // "NotFoundObject"
extern const std::string SWYX_NO_ID;       // "SwyxNoId"

// The one saturating conversion between integer widths: a value outside the
// target's range becomes the target's nearest bound instead of wrapping.
// Used wherever the management API's 64-bit values meet the model's 32-bit
// fields.
template <class To, class From>
constexpr To QorSaturate(From value)
{
   static_assert(std::is_integral_v<To> && std::is_integral_v<From>, "integers only");
   using ToLimits = std::numeric_limits<To>;
   if constexpr (std::is_signed_v<From>) {
      if (value < 0) {
         if constexpr (std::is_unsigned_v<To>) {
            return 0;
         } else if (static_cast<intmax_t>(value) < static_cast<intmax_t>(ToLimits::min())) {
            return ToLimits::min();
         }
         return static_cast<To>(value);
      }
   }
   if (static_cast<uintmax_t>(value) > static_cast<uintmax_t>(ToLimits::max())) {
      return ToLimits::max();
   }
   return static_cast<To>(value);
}

// Saturating 64-bit arithmetic for totals and products of input values (an
// energy over a run, a power × a day of cycles): a result beyond the range
// becomes its nearest bound instead of wrapping.
constexpr int64_t QorSaturatingAdd(int64_t a, int64_t b)
{
   if (b > 0 && a > std::numeric_limits<int64_t>::max() - b) {
      return std::numeric_limits<int64_t>::max();
   }
   if (b < 0 && a < std::numeric_limits<int64_t>::min() - b) {
      return std::numeric_limits<int64_t>::min();
   }
   return a + b;
}
// a × b / d, truncated, for 0 <= a <= INT32_MAX, b >= 0 and 0 < d <=
// INT32_MAX: exact whenever the result fits in 64 bits (then the same as
// a * b / d where a * b fits), else INT64_MAX. a × b / d = a × (b / d) +
// a × (b % d) / d, and the second product stays below 2^62.
constexpr int64_t QorSaturatingMulDiv(int64_t a, int64_t b, int64_t d)
{
   const int64_t whole = b / d;
   const int64_t rest = b % d;
   if (whole > 0 && a > std::numeric_limits<int64_t>::max() / whole) {
      return std::numeric_limits<int64_t>::max();
   }
   return QorSaturatingAdd(a * whole, a * rest / d);
}

// The saturating conversion of a real to an integer: truncates toward zero
// as static_cast does, but a value beyond the target's range becomes the
// nearest bound and NaN becomes 0, where static_cast has no defined result.
// Statistics and option-derived reals meet integer fields through it.
template <class To>
constexpr To QorSaturateReal(double value)
{
   static_assert(std::is_integral_v<To>, "integers only");
   using ToLimits = std::numeric_limits<To>;
   if (!(value == value)) {
      return 0;
   }
   // The bounds as doubles: min() is a power of two (exact), and max() + 1
   // is the first value that does not fit.
   if (value <= static_cast<double>(ToLimits::min())) {
      return ToLimits::min();
   }
   if (value >= static_cast<double>(ToLimits::max()) + 1.0) {
      return ToLimits::max();
   }
   return static_cast<To>(value);
}
