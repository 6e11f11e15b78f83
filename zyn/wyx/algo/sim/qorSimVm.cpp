// Simulated VMs: divvy entries, their priority order and the workload model.
#include "wyx/algo/sim/qorSimVm.h"

#include "featureStateSwitch/featureState.h"
#include "wyx/algo/qorDomainConfig.h"
#include "wyx/algo/qorVm.h"
#include "wyx/algo/base/qorLog.h"
#include "wyx/algo/base/qorTypes.h"
#include "wyx/algo/sim/qorSimEventQueue.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

namespace {
// Memory overhead of a VM until the host computes its own (MB).
constexpr int kInitialOverheadMB = 75;
// Ceiling on grown overhead even when a VM's own overhead limit is higher: OverheadGrows takes the
// smaller of the two. It also bounds how long the growth phase in OverheadMBSecsTo can last.
constexpr int kMaxGrownOverheadMB = 150;

// The sum of (a × i + b) / m (integer division) for i from 0 to n - 1, for
// n, m, a and b not negative and m positive: by the reduction of the sum of
// a line's floors to a smaller one, in O(log) steps.
int64_t FloorSum(int64_t n, int64_t m, int64_t a, int64_t b)
{
   int64_t sum = 0;
   for (;;) {
      // Takes the whole part of the slope out of each term. With n = 4, m = 60, a = 90, b = 30 the
      // terms are 0, 2, 3 and 5: this step adds 6 and leaves a = 30, the swap below gives n = 2, m
      // = 30, a = 60, b = 30, and the second turn adds 2 and 2, for 10.
      if (a >= m) {
         sum += (n - 1) * n / 2 * (a / m);
         a %= m;
      }
      if (b >= m) {
         sum += n * (b / m);
         b %= m;
      }
      // The numerator one step past the last term. Once it is below m, each remaining floor is
      // zero and the sum is complete; n = 0 ends here too, with nothing added.
      const int64_t top = a * n + b;
      if (top < m) {
         return sum;
      }
      n = top / m;
      b = top % m;
      std::swap(m, a);
   }
}

bool VmNetworkAware()
{
   return FeatureState_IsOn(FeatureList.NetworkAwareWyx);
}

// A percent as a single-precision fraction, through double as the model does.
float Percent(int pct, double scale)
{
   return static_cast<float>(pct / scale);
}
} // namespace

QorSimEntitled::QorSimEntitled()
{
   for (int r = 0; r < QOR_RESOURCE_NUM; r++) {
      _usedResource[r] = 0;
      _resourceDemand[r] = 0;
      _divvyedReservation[r] = 0;
      _eMin[r] = 0;
      _max[r] = -1;
   }
}

void QorSimEntitled::AddVm(const QorSimEntitled& other)
{
   // Sums of VMs' figures in 64 bits, saturated to the int fields: many
   // VMs of large sizes and loads must not wrap a pool's sum.
   _memMB = QorSaturate<int>(int64_t{_memMB} + other._memMB);
   _activeMB = QorSaturate<int>(int64_t{_activeMB} + other._activeMB);
   _zeroSharedMB = QorSaturate<int>(int64_t{_zeroSharedMB} + other._zeroSharedMB);
   _numVcpus = QorSaturate<int>(int64_t{_numVcpus} + other._numVcpus);
   // A float, so it needs no saturation, unlike the int sums around it.
   _activeMpn += other._activeMpn;
   _dynamicOverheadMB = QorSaturate<int>(int64_t{_dynamicOverheadMB} + other._dynamicOverheadMB);
   for (int r = QOR_RESOURCE_CPU; r < QOR_RESOURCE_HOST_NUM; r++) {
      _usedResource[r] = QorSaturate<int>(int64_t{_usedResource[r]} + other._usedResource[r]);
      _resourceDemand[r] = QorSaturate<int>(int64_t{_resourceDemand[r]} + other._resourceDemand[r]);
      _eMin[r] = QorSaturate<int>(int64_t{_eMin[r]} + other._eMin[r]);
   }
}

// Shares per unit held. For memory, idle pages weigh more than used ones: with 1074 held, 75
// overhead and 499 active, idle is 500 and the divisor is 1074 + 4 × 500 × 500 / 500 = 3074, so
// idling cuts the ratio to about a third. An entry holding nothing gets a fixed large ratio
// instead of a division by zero.
float QorSimEntitled::GetShareRatio(QorResource rsc) const
{
   if (rsc == QOR_RESOURCE_MEM) {
      float held = static_cast<float>(_usedResource[QOR_RESOURCE_MEM]);
      if (_usedResource[QOR_RESOURCE_MEM] == 0) {
         return 100000.0f;
      }
      // Clamped at zero because the active part may exceed what is held; squared, that shortage
      // would otherwise count as idle memory.
      float idle = std::max(0.0f, (held - static_cast<float>(_dynamicOverheadMB)) - _activeMpn);
      float shares = static_cast<float>(SharesOf(QOR_RESOURCE_MEM));
      return shares / (held + 4.0f * idle * idle / (_activeMpn + 1.0f));
   }
   if (_usedResource[rsc] == 0) {
      return 100000.0f;
   }
   float shares = static_cast<float>(SharesOf(rsc));
   return shares / static_cast<float>(_usedResource[rsc]);
}

// Tells whether GetShareRatio can only fall or stay level as a non-zero holding grows. Negative
// shares would make the ratio climb towards zero, and an active figure that is not finite or not
// above -1 would spoil the memory divisor.
bool QorSimEntitled::ShareRatioFallsAsHeld(QorResource rsc) const
{
   if (rsc == QOR_RESOURCE_MEM) {
      return SharesOf(QOR_RESOURCE_MEM) >= 0 && std::isfinite(_activeMpn) && _activeMpn + 1.0f > 0.0f;
   }
   return SharesOf(rsc) >= 0;
}

// Memory shares are worked out from the VM's size in MB, those of other resources from its vCPU
// count.
int32_t QorSimEntitled::SharesOf(QorResource rsc) const
{
   return _curAlloc.GetShares(rsc, rsc == QOR_RESOURCE_MEM ? _memMB : _numVcpus);
}

// Ratios within EPSILON of each other count as equal and grpId decides, so entries with near-equal
// ratios get a repeatable order rather than one set by rounding.
bool QorSimVmComparator::operator()(const QorSimEntitled* a, const QorSimEntitled* b) const
{
   float ra = a->GetShareRatio(_rsc);
   float rb = b->GetShareRatio(_rsc);
   if (std::fabs(ra - rb) > EPSILON) {
      return ra < rb;
   }
   return a->grpId < b->grpId;
}

QorSimVm::QorSimVm(const std::string& name, int numVcpus, int memMB, QorSimDistPtr load, QorSimDistPtr period,
                   QorSimDistPtr loadMem, QorSimDistPtr periodMem, int workloadPeriod, QorSimDistPtr loadNet,
                   QorSimDistPtr periodNet)
   : _name(name)
{
   isGroup = false;
   _memMB = memMB;
   _numVcpus = numVcpus;
   AddWorkload(std::move(load), std::move(period), std::move(loadMem), std::move(periodMem), workloadPeriod,
               std::move(loadNet), std::move(periodNet));
   _curWorkload = 0;
   _dynamicOverheadMB = kInitialOverheadMB;
   // -1 means the phase never changes: ResetStats cannot match it and CapAtPhaseChange ignores it.
   _curWorkloadChange = workloadPeriod != 0 ? workloadPeriod : -1;
   _resourceDemand[QOR_RESOURCE_MEM] = QorSaturate<int>(int64_t{_memMB} + kInitialOverheadMB);
}

QorSimVm::~QorSimVm() = default;

// Adds one phase. The CPU, memory and phase-length lists grow together, so one phase number
// indexes them all; ResetStats dereferences their distributions untested, so they must not be
// null. The network pair is optional and is kept only if both parts are present and the feature is
// on.
void QorSimVm::AddWorkload(QorSimDistPtr load, QorSimDistPtr period, QorSimDistPtr loadMem, QorSimDistPtr periodMem,
                           int workloadPeriod, QorSimDistPtr loadNet, QorSimDistPtr periodNet)
{
   _load.push_back(std::move(load));
   _period.push_back(std::move(period));
   _loadMem.push_back(std::move(loadMem));
   _periodMem.push_back(std::move(periodMem));
   _workloadPeriod.push_back(workloadPeriod);
   if (VmNetworkAware() && loadNet && periodNet) {
      _loadNet.push_back(std::move(loadNet));
      _periodNet.push_back(std::move(periodNet));
      _hasNetworkLoad = true;
   }
}

// A shared non-zero page costs half a page, hence the divisor of 200: 50 percent shared gives
// 0.75, and 100 percent gives 0.5.
float QorSimVm::SharingFactor() const
{
   return 1.0f - Percent(_nonzeroSharedPct, 200.0);
}

int QorSimVm::ZeroSharedMB() const
{
   return QorSaturateReal<int>(Percent(_zeroSharedPct, 100.0) * static_cast<float>(_memMB));
}

// The percentages are stored first because both helpers read them. For 4096 MB with 25 percent
// zero and 50 percent shared pages, 1024 MB are zero pages, the other 3072 shrink to 2304
// consumed, and the demand is 2379 with the initial overhead.
void QorSimVm::SetMemUsage(int zeroPct, int nonzeroSharedPct)
{
   _zeroSharedPct = zeroPct;
   _nonzeroSharedPct = nonzeroSharedPct;
   _zeroSharedMB = ZeroSharedMB();
   _maxConsumed = QorSaturateReal<int>(static_cast<float>(int64_t{_memMB} - _zeroSharedMB) * SharingFactor());
   _resourceDemand[QOR_RESOURCE_MEM] = QorSaturate<int>(int64_t{_maxConsumed} + kInitialOverheadMB);
}

// Has to run again after the overhead changes, or the memory demand keeps the old overhead.
void QorSimVm::UpdateResourceDemand()
{
   _resourceDemand[QOR_RESOURCE_MEM] = QorSaturate<int>(int64_t{_dynamicOverheadMB} + _maxConsumed);
}

// Activity is capped at the non-zero pages, then scaled by sharing to the memory that really backs
// it.
void QorSimVm::UpdateActiveMpn()
{
   _activeMpn = static_cast<float>(std::min(_memMB - _zeroSharedMB, _activeMB)) * SharingFactor();
}

void QorSimVm::UpdateMemGranted()
{
   _zeroSharedMB = ZeroSharedMB();
   // Saturated: with the memory near the int range, the backed MB (up to
   // twice what the VM holds) plus the zero pages may pass it.
   float backed = static_cast<float>(_usedResource[QOR_RESOURCE_MEM] - _dynamicOverheadMB) / SharingFactor();
   _grantedMB = QorSaturateReal<int>(backed + static_cast<float>(_zeroSharedMB));
   _swappedMB = QorSaturate<int>(int64_t{_memMB} - _grantedMB);
}

// A period below 1 is raised so that the next change lies after the present second; ResetStats
// would otherwise schedule a change for a time already handled. The caller's flag limits the
// warning to one per stream.
int QorSimVm::NextPeriod(QorSimDist& dist, const char* what, bool& warned)
{
   int period = dist.GetNextVal();
   if (period < 1) {
      if (!warned) {
         QOR_LOG(qorLogVar, QorLevel::warning, "%1 period of VM %2 drew %3; periods below 1 second count as 1",
                 what, _name, period);
         warned = true;
      }
      period = 1;
   }
   return period;
}

// Cuts a load period short at the phase change, so that the stream falls due in that same second
// and draws from the new phase. At second 900 with a period of 600 and a phase change at 1200, the
// next draw comes at 1200, not 1500.
int QorSimVm::CapAtPhaseChange(int changeTime) const
{
   if (_curWorkloadChange >= 1) {
      return std::min(changeTime, _curWorkloadChange);
   }
   return changeTime;
}

// Must be called at exactly the seconds for which changes are due, since the clocks are tested for
// equality; the events inserted here mark those seconds. The phase advances first, so that streams
// due now draw from the new phase.
void QorSimVm::ResetStats(int hostMhz, int now)
{
   size_t numPhases = _load.size();
   if (now == _curWorkloadChange && now > 0 && numPhases > 0) {
      _curWorkload = static_cast<int>((static_cast<size_t>(_curWorkload) + 1) % numPhases);
      _curWorkloadChange = now + _workloadPeriod[static_cast<size_t>(_curWorkload)];
   }
   size_t phase = static_cast<size_t>(_curWorkload);

   if (now == _loadChangeTime) {
      const int drawn = _load[phase]->GetNextVal();
      // In 64 bits, saturated: a long period must not wrap the clock.
      _loadChangeTime = QorSaturate<int>(int64_t{_loadChangeTime} + NextPeriod(*_period[phase], "cpu", _warnedPeriod));
      _loadChangeTime = CapAtPhaseChange(_loadChangeTime);
      InsertEvent(LOAD_CHANGE, _loadChangeTime);
      // During down time the draw is set aside for EndDownTime, so the load schedule runs on while
      // the VM uses no CPU.
      if (_downTimeStatus) {
         _stunDrawnMhz = drawn;
         _curLoadMhz = 0;
      } else {
         _curLoadMhz = drawn;
      }
   }

   if (now == _loadChangeTimeMem) {
      const int drawn = std::min(_loadMem[phase]->GetNextVal(), _memMB);
      _loadChangeTimeMem = QorSaturate<int>(int64_t{_loadChangeTimeMem} +
                                            NextPeriod(*_periodMem[phase], "memory", _warnedPeriodMem));
      _loadChangeTimeMem = CapAtPhaseChange(_loadChangeTimeMem);
      QOR_LOG(qorLogVar, QorLevel::verbose, "set Mem load of VM %1 to %2 ", _name, drawn);
      InsertEvent(LOAD_CHANGE, _loadChangeTimeMem);
      // Unlike the CPU load, the active memory keeps its last value during down time.
      if (_downTimeStatus) {
         _stunDrawnActiveMB = drawn;
      } else {
         _activeMB = drawn;
      }
   }

   if (VmNetworkAware() && _hasNetworkLoad && now == _loadChangeTimeNet) {
      if (phase < _loadNet.size()) {
         uint32_t net = static_cast<uint32_t>(_loadNet[phase]->GetNextVal());
         _netTxMbps = net;
         _netRxMbps = net;
         _loadChangeTimeNet = QorSaturate<int>(int64_t{_loadChangeTimeNet} +
                                               NextPeriod(*_periodNet[phase], "network", _warnedPeriodNet));
         _loadChangeTimeNet = CapAtPhaseChange(_loadChangeTimeNet);
         QOR_LOG(qorLogVar, QorLevel::verbose, "set net load of VM %1 tx: %2 Mbps, rx: %3 Mbps", _name, _netTxMbps,
                 _netRxMbps);
         InsertEvent(LOAD_CHANGE, _loadChangeTimeNet);
      } else {
         // A phase whose line carried no network fields has no network
         // load; the streams start again at the next phase change.
         _netTxMbps = 0;
         _netRxMbps = 0;
         _loadChangeTimeNet = _curWorkloadChange >= 1 ? _curWorkloadChange : -1;
      }
      // Transmit and receive were set to the same figure, so one saved value restores both.
      if (_downTimeStatus) {
         _stunDrawnNetMbps = _netTxMbps;
         _netTxMbps = 0;
         _netRxMbps = 0;
      }
   }
   UpdateCpuDemand(hostMhz);
}

// Applies what was drawn during the down time. A stream with no draw keeps its present value,
// while a drawn load of 0 still counts. The saved draws are then cleared so that a later down time
// cannot replay them.
void QorSimVm::EndDownTime(int hostMhz)
{
   _downTimeStatus = 0;
   if (_stunDrawnMhz) {
      _curLoadMhz = *_stunDrawnMhz;
   }
   if (_stunDrawnActiveMB) {
      _activeMB = *_stunDrawnActiveMB;
   }
   if (_stunDrawnNetMbps) {
      _netTxMbps = *_stunDrawnNetMbps;
      _netRxMbps = *_stunDrawnNetMbps;
   }
   _stunDrawnMhz.reset();
   _stunDrawnActiveMB.reset();
   _stunDrawnNetMbps.reset();
   UpdateCpuDemand(hostMhz);
}

void QorSimVm::UpdateCpuDemand(int hostMhz)
{
   // Products of input values in 64 bits, saturated to the int fields:
   // large vCPU counts and loads must not wrap.
   _resourceDemand[QOR_RESOURCE_CPU] = QorSaturate<int>(int64_t{_numVcpus} * _curLoadMhz);
   const QorResourceAllocInfo& cpu = _curAlloc._resAlloc[QOR_RESOURCE_CPU];
   int limit = cpu._limit.has_value() ? *cpu._limit : QOR_UNLIMITED;
   // Demand is first capped at what the vCPUs can run on this host. For 4 vCPUs at 1500 MHz each,
   // a 2000 MHz host and a limit of 3000, m is 6000 and the result is 3000 × 100 / 2000 = 150
   // percent of one CPU.
   const int64_t m = std::min<int64_t>(_resourceDemand[QOR_RESOURCE_CPU], int64_t{hostMhz} * _numVcpus);
   _maxLimitedPct = (m > limit && hostMhz > 0) ? QorSaturate<int>((m - limit) * 100 / hostMhz) : 0;
}

// The first pass is left out of the minimum, maximum and total, which is why GetHistoricalUsage
// divides by the passes less one. Setting the update time also lets GetCurCpuLoad start to report.
void QorSimVm::RecordCurUsage(int now)
{
   int used = _usedResource[QOR_RESOURCE_CPU];
   if (_numPasses >= 1) {
      if (_minUsed == -1 || _minUsed > used) {
         _minUsed = used;
      }
      if (_maxUsed == -1 || _maxUsed < used) {
         _maxUsed = used;
      }
      _totalUsed += used;
   }
   _numPasses++;
   _lastUpdateTime = now;
}

// Splits the memory held into used and idle MB-seconds without losing any. For 10 seconds with
// 1100 MB held, 100 of it overhead, 400 active and 950 MB-seconds of overhead, used gains 950 +
// 4000 and idle 6000 + 50, together 10 × 1100.
void QorSimVm::ChargeUsage(int seconds, int64_t overheadMBSecs)
{
   _usedMegaCycles += static_cast<int64_t>(seconds) * _usedResource[QOR_RESOURCE_CPU];
   int idle = _usedResource[QOR_RESOURCE_MEM] - _dynamicOverheadMB;
   int usedPart = 0;
   // In down time nothing beyond the overhead counts as used.
   if (!_downTimeStatus) {
      usedPart = std::min(idle, static_cast<int>(_activeMpn));
      idle -= usedPart;
   }
   // The overhead is charged as it grew over the seconds; what the division
   // holds for it beyond that was idle.
   const int64_t held = static_cast<int64_t>(seconds) * _dynamicOverheadMB;
   _usedMegaMem += overheadMBSecs + static_cast<int64_t>(seconds) * usedPart;
   _idleMegaMem += static_cast<int64_t>(seconds) * idle + (held - overheadMBSecs);
}

// Writes cap only when it returns true; the caller has to supply its own value otherwise.
bool QorSimVm::OverheadGrows(int growth, int& cap) const
{
   const Brakvel::Optional<int32_t>& limit = _curAlloc._resAlloc[QOR_RESOURCE_MEM]._overheadLimit;
   if (growth == 0 || !limit.has_value() || *limit == -1 || *limit == QOR_UNLIMITED) {
      return false;
   }
   cap = std::min(*limit, kMaxGrownOverheadMB);
   return true;
}

// Growth is in MB a minute, so each second adds exactly `growth` sixtieths of a MB and no fraction
// is lost. From 75 MB (4500 sixtieths) at 6 a minute, 100 seconds give 5100, or 85 MB; a limit of
// 120 MB is reached after 450 seconds.
int64_t QorSimVm::OverheadSixtiethsAt(int second, int growth, int& cap) const
{
   if (!OverheadGrows(growth, cap)) {
      cap = kInitialOverheadMB;
      return int64_t{kInitialOverheadMB} * 60;
   }
   const int64_t top = int64_t{cap} * 60;
   // A base above the present cap is cut to it, so a lowered limit takes effect at once.
   const int64_t base = std::min(_ovdBaseSixtieths, top);
   const int64_t elapsed = std::max<int64_t>(0, int64_t{second} - _ovdResetTime);
   // Seconds and MB a minute are each within 31 bits: the product fits.
   return elapsed * growth >= top - base ? top : base + elapsed * growth;
}

int QorSimVm::OverheadMBAt(int second, int growth) const
{
   int cap = 0;
   return static_cast<int>(OverheadSixtiethsAt(second, growth, cap) / 60);
}

// Adds up whole MB second by second from the restart, `second` itself excluded. From 75 MB at 30 a
// minute with a cap of 77, six seconds hold 75, 75, 76, 76, 77 and 77: FloorSum gives 302 for the
// four growing ones and the cap adds 154.
int64_t QorSimVm::OverheadMBSecsTo(int second, int growth) const
{
   int cap = 0;
   const int64_t k = int64_t{second} - _ovdResetTime;
   const int64_t base = OverheadSixtiethsAt(_ovdResetTime, growth, cap);
   const int64_t top = int64_t{cap} * 60;
   if (base >= top || k <= 0) {
      return base / 60 * k;
   }
   // Second j after the restart holds (base + j × growth) / 60 MB, base in
   // sixtieths of a MB, until that reaches the cap, from second
   // ceil((top - base) / growth) on: at most 150 × 60 seconds of growth.
   const int64_t growing = std::min(k, (top - base + growth - 1) / growth);
   return FloorSum(growing, 60, growth, base) + (k - growing) * cap;
}

// The base is computed before the reset time moves, because it is measured from the old one.
// OverheadMBSecsTo counts from the new second afterwards, so the sum for the finished stretch has
// to be taken first.
void QorSimVm::RestartOverheadGrowth(int second, int growth)
{
   int cap = 0;
   _ovdBaseSixtieths = OverheadSixtiethsAt(second, growth, cap);
   _ovdResetTime = second;
}

// Gives zeros and false until RecordCurUsage has run once. Ready time is unmet demand, bounded by
// the capacity left: 2 vCPUs at 2000 MHz using 3000 of a demand of 5000 give run 3000 and ready
// 1000.
bool QorSimVm::GetCurCpuLoad(int hostMhz, int& run, int& ready) const
{
   if (_lastUpdateTime == -1) {
      run = 0;
      ready = 0;
      return false;
   }
   // vCPUs × MHz per CPU in 64 bits: both are ints of the input files.
   const int64_t cap = int64_t{hostMhz} * _numVcpus;
   run = static_cast<int>(std::min<int64_t>(_usedResource[QOR_RESOURCE_CPU], cap));
   ready = static_cast<int>(std::min<int64_t>(
      int64_t{_resourceDemand[QOR_RESOURCE_CPU]} - _usedResource[QOR_RESOURCE_CPU], cap - run));
   return true;
}

void QorSimVm::GetHistoricalUsage(int& minUsed, int& maxUsed, int& avgUsed) const
{
   if (_numPasses > 1) {
      minUsed = _minUsed;
      maxUsed = _maxUsed;
      // The mean of ints is an int.
      avgUsed = static_cast<int>(_totalUsed / (_numPasses - 1));
   } else {
      minUsed = 0;
      maxUsed = 0;
      avgUsed = 0;
   }
}

// Reading clears the counters ChargeUsage fills, so a second call before the next charge returns
// zeros. Idle memory is handed out but not added to the run's totals.
void QorSimVm::GetPayload(int64_t& cpu, int64_t& mem, int64_t& idleMem)
{
   cpu = _usedMegaCycles;
   mem = _usedMegaMem;
   idleMem = _idleMegaMem;
   _usedMegaCycles = 0;
   _usedMegaMem = 0;
   _idleMegaMem = 0;
   // The run's totals: a day of 2^31 MHz a pass fills 63 bits in some 50000
   // passes, so they stop at the largest value.
   _totalCpuPayload = QorSaturatingAdd(_totalCpuPayload, cpu);
   _totalMemPayload = QorSaturatingAdd(_totalMemPayload, mem);
}

// Records the serial and the removal count as they stand at this call, beside the pointer and its
// id. vm must not be null, since its id is read here.
void QorSimVm::NoteWithStats(const QorVm* vm, const QorDomainConfig& config)
{
   _withStatsVm = vm;
   _withStatsVmId = vm->GetId();
   _withStatsConfig = config._serial;
   _withStatsRemovals = config._vmsWithStatsRemovals;
}

// Takes seconds and queues microseconds, the unit SetLoadChangeTime divides back: second 300
// becomes 300000000.
void QorSimVm::InsertEvent(int eventType, double timeSec)
{
   QorTime time = static_cast<QorTime>(timeSec * 1000000.0);
   eventQueue.push(Brakvel::MakeRef<EventQueueObject>(this, nullptr, nullptr, QOR_INVALID_ID, 0, time,
                                                     static_cast<EventType>(eventType)));
}

// A phase change due at or before the start second would never match in ResetStats, so the current
// phase restarts at full length: a change due at 600, a start at 900 and a length of 600 give
// 1500. Changes still ahead are left alone.
void QorSimVm::StartWorkloadAt(int second)
{
   if (_curWorkloadChange >= 1 && _curWorkloadChange <= second && !_workloadPeriod.empty()) {
      const int length = _workloadPeriod[static_cast<size_t>(_curWorkload)];
      _curWorkloadChange = length != 0 ? QorSaturate<int>(int64_t{second} + length) : -1;
   }
}

// Sets the CPU stream's clock only. The fraction of a second is dropped before the event is
// queued, so that the event and the clock name the same whole second.
void QorSimVm::SetLoadChangeTime(QorTime now)
{
   _loadChangeTime = static_cast<int>(now / 1000000);
   InsertEvent(LOAD_CHANGE, _loadChangeTime);
}
