// Simulated VMs: the divvy entry shared by VMs and pools on a simulated
// host (QorSimEntitled), its priority order, and the VM's workload model
// (phases, CPU, memory and network load streams, memory sharing, usage
// history).
#pragma once

#include "wyx/algo/qorAlloc.h"
#include "wyx/algo/qorDomainStats.h"
#include "wyx/algo/qorStorageStats.h"
#include "wyx/algo/base/qorTypes.h"
#include "wyx/algo/sim/qorSimDist.h"
#include "wyx/algo/sim/qorSimVmDisk.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QorSimDataStore;
class QorSimHost;
class QorVm;
class QorZYNDummyImpl;

class QorSimEntitled {
public:
   QorSimEntitled();
   virtual ~QorSimEntitled() = default;

   // Adds another entry's sizes, usage, demand and effective minimums (a
   // pool summing its children); limits and divvied reservations stay.
   void AddVm(const QorSimEntitled& other);
   // Shares per unit held: memory weighs idle memory quadratically; 100000
   // while nothing is held.
   float GetShareRatio(QorResource rsc) const;
   // Whether GetShareRatio can only stay or fall as the entry holds more,
   // from one unit held on: its shares are not negative and, for memory,
   // its active memory is a number above -1 (so that the weight of idle
   // memory grows with what it holds).
   bool ShareRatioFallsAsHeld(QorResource rsc) const;
   // The entry's shares of the resource: memory's scaled by its memory
   // size, the others' by its vCPUs.
   int32_t SharesOf(QorResource rsc) const;

   int _usedResource[QOR_RESOURCE_NUM];
   int _resourceDemand[QOR_RESOURCE_NUM];
   int _divvyedReservation[QOR_RESOURCE_NUM];
   int _eMin[QOR_RESOURCE_NUM];
   int _max[QOR_RESOURCE_NUM]; // -1: no limit
   int _memMB = 0;
   int _activeMB = 0;
   int _zeroSharedMB = 0;
   int _dynamicOverheadMB = 0;
   bool isGroup = true;
   QorId grpId = QOR_INVALID_ID;
   int _numVcpus = 0;
   float _activeMpn = 0.0f; // MB
   int _nonzeroSharedPct = 0;
   QorAlloc _curAlloc;
};

// Priority of the divvy queue: the highest share ratio first; ratios within
// 0.0001 of each other go by id, the higher id first.
class QorSimVmComparator {
public:
   explicit QorSimVmComparator(QorResource rsc) : _rsc(rsc) {}
   // True when a ranks below b.
   bool operator()(const QorSimEntitled* a, const QorSimEntitled* b) const;

   QorResource _rsc;
};

typedef std::unique_ptr<QorSimDist> QorSimDistPtr;

class QorSimVm : public QorSimEntitled {
public:
   // One VM with its first workload phase. Network streams may be null.
   QorSimVm(const std::string& name, int numVcpus, int memMB, QorSimDistPtr load, QorSimDistPtr period,
            QorSimDistPtr loadMem, QorSimDistPtr periodMem, int workloadPeriod, QorSimDistPtr loadNet,
            QorSimDistPtr periodNet);
   ~QorSimVm() override;
   QorSimVm(const QorSimVm&) = delete;
   QorSimVm& operator=(const QorSimVm&) = delete;

   // One more workload phase; the network streams count only when the
   // network-aware switch is on and both are given.
   void AddWorkload(QorSimDistPtr load, QorSimDistPtr period, QorSimDistPtr loadMem, QorSimDistPtr periodMem,
                    int workloadPeriod, QorSimDistPtr loadNet, QorSimDistPtr periodNet);

   // --- memory model
   void SetMemUsage(int zeroPct, int nonzeroSharedPct);
   void UpdateResourceDemand();
   void UpdateActiveMpn();
   void UpdateMemGranted();
   // 1 - non-zero shared percent / 200: what sharing leaves of the non-zero
   // memory.
   float SharingFactor() const;
   // The zero-page MB of the configured memory (truncated; at most the
   // memory, which the float product may round past the int range).
   int ZeroSharedMB() const;

   // Advances the workload to second `now` on a host of `hostMhz` per CPU.
   void ResetStats(int hostMhz, int now);
   // Ends the down time of a migration, as the migration ends on a host of
   // `hostMhz` per CPU: the loads drawn during it become the VM's loads.
   void EndDownTime(int hostMhz);
   // Records the CPU of the divvy just made at `now` in the usage history.
   void RecordCurUsage(int now);
   // Adds `seconds` of what the VM holds to its CPU, memory and idle memory
   // counters, its memory overhead as `overheadMBSecs` (MB × s: the
   // overhead as it grew over those seconds, OverheadMBSecsTo).
   void ChargeUsage(int seconds, int64_t overheadMBSecs);

   // --- memory overhead
   // The overhead starts at 75 MB. While the VM's allocation sets an
   // overhead limit, it grows by `growth` MB a minute (the server's
   // OverheadGrowth) from its last restart, with the time that passed
   // alone, up to that limit and to 150 MB: at `second`, in whole MB.
   int OverheadMBAt(int second, int growth) const;
   // The MB × s of overhead from the last restart up to `second`, each
   // second at OverheadMBAt (negative before the restart): a stretch of
   // seconds is charged the difference of its two ends, whatever divides
   // it.
   int64_t OverheadMBSecsTo(int second, int growth) const;
   // Restarts the growth at `second` from the overhead reached then (a new
   // allocation of the VM).
   void RestartOverheadGrowth(int second, int growth);

   bool GetCurCpuLoad(int hostMhz, int& run, int& ready) const;
   void GetHistoricalUsage(int& minUsed, int& maxUsed, int& avgUsed) const;
   // Reads and clears the counters since the last read.
   void GetPayload(int64_t& cpu, int64_t& mem, int64_t& idleMem);

   // --- load-change events (the event queue)
   void InsertEvent(int eventType, double timeSec);
   void SetLoadChangeTime(QorTime now);
   // A VM launched at this second (powered on by its placement) starts its
   // workload then: a phase whose end has already come while it waited
   // starts anew, so that no load change falls before the launch.
   void StartWorkloadAt(int second);

   size_t NumPhases() const { return _load.size(); }

   // --- virtual disks (storage simulation)
   // A new disk appended to _disks, on the datastore or (none) not placed
   // yet; with a datastore the committed size is what fits on it.
   QorSimVmDisk* AddDisk(const std::string& name, int sizeMB, int committedMB, QorSimDistPtr writeLoad,
                         QorSimDistPtr writePeriod, QorSimDistPtr ioLoad, QorSimDistPtr ioPeriod,
                         QorSimDataStore* dataStore);
   // Makes the disks' write and I/O changes that are due at `now`
   // (microseconds). A write that finds its datastore full suspends the VM
   // from that second on: its host and its disks' datastores are charged up
   // to then with the VM drawing, and hold their I/O without it from then.
   void ResetStorageStats(QorTime now, QorVm* qorVm, QorZYNDummyImpl* server);
   // The datastores the VM's disks live on, each once, in the disks' order:
   // those whose I/O changes when the VM starts or stops drawing.
   std::vector<QorSimDataStore*> DiskDatastores() const;

   const std::string _name;
   int _maxLimitedPct = 0;
   int _zeroSharedPct = 0;
   int _grantedMB = 0;
   int _swappedMB = 0;
   int _maxConsumed = 0;
   int _numPasses = 0;
   int _maxUsed = -1;
   int _minUsed = -1;
   // The sum of the CPU used over the recorded passes, in 64 bits: a host of
   // billions of MHz gives a VM more than the int range in a few passes.
   int64_t _totalUsed = 0;
   bool _hasNetworkLoad = false;
   int _startTime = 0;
   std::vector<QorSimDistPtr> _load;
   std::vector<QorSimDistPtr> _period;
   std::vector<QorSimDistPtr> _loadMem;
   std::vector<QorSimDistPtr> _periodMem;
   std::vector<QorSimDistPtr> _loadNet;
   std::vector<QorSimDistPtr> _periodNet;
   std::vector<int> _workloadPeriod;
   int _curWorkload = 0;
   int _curWorkloadChange = -1;
   int _loadChangeTime = 0;
   int _loadChangeTimeMem = 0;
   int _loadChangeTimeNet = 0;
   int _curLoadMhz = 0;
   int _lastUpdateTime = -1;
   int64_t _usedMegaCycles = 0;
   int64_t _usedMegaMem = 0;
   int64_t _idleMegaMem = 0;
   QorSimHost* host = nullptr;
   int _downTimeStatus = 0;
   int _downTime = 0;
   // Loads drawn during a migration's down time. The stunned VM runs on as
   // the stun leaves it (no CPU from a new CPU load on, the memory it had
   // active, no network); from the migration's end on these are its loads.
   std::optional<int> _stunDrawnMhz;
   std::optional<int> _stunDrawnActiveMB;
   std::optional<uint32_t> _stunDrawnNetMbps;
   int _ovdResetTime = 0;
   // The overhead at _ovdResetTime, in sixtieths of a MB: the growth of a
   // second (MB a minute) is whole in them, so a restart loses none of it.
   int64_t _ovdBaseSixtieths = 75 * 60;
   // Whether the VM drew at its host's last division, and each change of
   // that since its last samples: the second it took effect and whether
   // the VM draws from then on (QorSimHost::Divide). The samples of the
   // seconds a VM was stopped say it drew nothing.
   bool _drew = true;
   std::vector<std::pair<int, bool>> _drawChanges;
   int64_t _totalCpuPayload = 0;
   int64_t _totalMemPayload = 0;
   uint32_t _netTxMbps = 0;
   uint32_t _netRxMbps = 0;
   QorTime _prevStatTime = 0;
   std::vector<Brakvel::Ref<QorSimVmDisk>> _disks;
   // What the VM's host did last with the VM's model VM, so that it need
   // not do it again (QorSimHost::UpdateVmData): set its predicted
   // overheads for a list of hosts; put it into a configuration's VMs with
   // statistics.
   const QorVm* _overheadVm = nullptr;
   QorId _overheadVmId = QOR_INVALID_ID;
   uint64_t _overheadHostsSerial = 0;
   // Notes that the model VM's id is in the configuration's VMs with
   // statistics.
   void NoteWithStats(const QorVm* vm, const QorDomainConfig& config);
   const QorVm* _withStatsVm = nullptr;
   QorId _withStatsVmId = QOR_INVALID_ID;
   uint64_t _withStatsConfig = 0;
   uint64_t _withStatsRemovals = 0;
   // The statistics the VM's samples went to last (held, so that no other
   // statistics come to their address) and what the host found there for
   // the VM's id: its statistics, with the count of removals then, and its
   // CPU and memory percentiles (QorSimHost::SetupVmStats).
   Brakvel::Ref<QorDomainStats> _statsOwner;
   QorId _statsVmId = QOR_INVALID_ID;
   Brakvel::Ref<QorVmStats> _statsRecord;
   uint64_t _statsRecordRemovals = 0;
   Brakvel::Ref<QorVmCpuMemStats> _percentiles;

private:
   // The next period of a stream; a draw below 1 counts as 1 (a period of 0
   // would queue the next change at the same second for ever), logged once
   // per VM and stream.
   int NextPeriod(QorSimDist& dist, const char* what, bool& warned);
   int CapAtPhaseChange(int changeTime) const;
   // Whether the overhead grows (OverheadMBAt), and up to what.
   bool OverheadGrows(int growth, int& cap) const;
   // The overhead at `second` in sixtieths of a MB, and what it grows up to.
   int64_t OverheadSixtiethsAt(int second, int growth, int& cap) const;
   // The CPU demand of the current load, and how far the CPU limit holds it
   // back on a host of `hostMhz` per CPU.
   void UpdateCpuDemand(int hostMhz);

   bool _warnedPeriod = false;
   bool _warnedPeriodMem = false;
   bool _warnedPeriodNet = false;
};
