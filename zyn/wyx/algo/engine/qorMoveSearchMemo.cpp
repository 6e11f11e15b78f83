// The best-move search's memory of candidate moves from pass to pass.

#include "wyx/algo/engine/qorMoveSearchMemo.h"

#include "wyx/algo/engine/qorConsumer.h"
#include "wyx/algo/engine/qorMoveProp.h"
#include "wyx/algo/engine/qorProvider.h"
#include "wyx/algo/engine/qorRebalanceAlgorithm.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>

namespace {

class SignatureMix {
public:
   void Add(uint64_t value)
   {
      _hash ^= value + 0x9e3779b97f4a7c15ULL + (_hash << 6) + (_hash >> 2);
   }
   void Add(int64_t value) { Add(static_cast<uint64_t>(value)); }
   void Add(int value) { Add(static_cast<uint64_t>(static_cast<int64_t>(value))); }
   void Add(float value)
   {
      uint32_t bits = 0;
      std::memcpy(&bits, &value, sizeof(bits));
      Add(static_cast<uint64_t>(bits));
   }
   uint64_t Get() const { return _hash; }

private:
   uint64_t _hash = 0xcbf29ce484222325ULL;
};

// Everything of a host that an evaluation of a move from or to it reads,
// besides the VMs it holds (which the moves noted account for): a host
// whose figures change by any other way counts as changed too.
uint64_t HostSignature(const QorResourceProvider& provider)
{
   SignatureMix mix;
   mix.Add(static_cast<int>(provider._state));
   mix.Add(static_cast<uint64_t>(provider._vms.size()));
   for (int r = 0; r < QOR_RESOURCE_NUM; ++r) {
      mix.Add(provider._entitledSum[r]);
      mix.Add(provider._minLoad[r]);
      mix.Add(provider._maxLoad[r]);
      mix.Add(provider._capacity[r]);
      mix.Add(provider._minUsed[r]);
      mix.Add(provider._realMinUsed[r]);
      mix.Add(provider._avgUserAvail[r]);
      mix.Add(provider._rawCap[r]);
   }
   if (const QorRebalHost* host = provider.AsRebalHost()) {
      for (int r = 0; r < QOR_RESOURCE_NUM; ++r) {
         mix.Add(host->_minStableDur[r]);
      }
      const WyxConstraintsManager& mgr = host->_wyxConstraintsMgr;
      mix.Add(mgr._numVms);
      mix.Add(mgr._numVcpus);
      mix.Add(mgr._numAgentVms);
      mix.Add(mgr._numFtVms);
      mix.Add(mgr._numFtVcpus);
      mix.Add(mgr._grumetCapacity);
      mix.Add(mgr._totalVmMem);
      mix.Add(host->_availPMemCapacityMB);
      mix.Add(static_cast<uint64_t>(host->_netTxMbps));
      mix.Add(static_cast<uint64_t>(host->_netRxMbps));
   }
   return mix.Get();
}

static_assert(std::is_trivially_destructible<QorCandidateMemo>::value, "cells are freed unconstructed");

void FreeCells(QorCandidateMemo* cells)
{
   ::operator delete(cells);
}

// The storage of the largest memo that went, for the next one: bounded to
// that one block (a memo that goes keeps the larger of its own and the
// spare, and frees the other), and freed when the program ends.
struct SpareCells {
   SpareCells() = default;
   SpareCells(const SpareCells&) = delete;
   SpareCells& operator=(const SpareCells&) = delete;
   ~SpareCells() { FreeCells(cells); }

   std::mutex lock;
   QorCandidateMemo* cells = nullptr;
   size_t capacity = 0;
};
SpareCells gSpare;

} // namespace

QorMoveSearchMemo::~QorMoveSearchMemo()
{
   if (_cells == nullptr) {
      return;
   }
   QorCandidateMemo* dropped = _cells;
   {
      const std::lock_guard<std::mutex> lock(gSpare.lock);
      if (_capacity > gSpare.capacity) {
         std::swap(dropped, gSpare.cells);
         gSpare.capacity = _capacity;
      }
   }
   FreeCells(dropped);
}

void QorMoveSearchMemo::TakeStorage(size_t cells)
{
   if (cells <= _capacity) {
      return;
   }
   FreeCells(_cells);
   _cells = nullptr;
   _capacity = 0;
   {
      const std::lock_guard<std::mutex> lock(gSpare.lock);
      if (gSpare.capacity >= cells) {
         _cells = gSpare.cells;
         _capacity = gSpare.capacity;
         gSpare.cells = nullptr;
         gSpare.capacity = 0;
      }
   }
   if (_cells == nullptr) {
      _cells = static_cast<QorCandidateMemo*>(::operator new(cells * sizeof(QorCandidateMemo)));
      _capacity = cells;
   }
}

void QorMoveSearchMemo::BeginPass(const QorRebalanceAlgorithm& algo,
                                  const std::vector<std::pair<QorId, QorRebalVm*>>& vms)
{
   bool same = _hosts.size() == algo._resourceProviders.size() && _vmIds.size() == vms.size();
   if (same) {
      size_t i = 0;
      for (const auto& entry : algo._resourceProviders) {
         if (_hosts[i] != entry.second.GetPtr() || _hostIds[i] != entry.first) {
            same = false;
            break;
         }
         ++i;
      }
   }
   // Compared with the list as taken, not with the rows: a row that no pass
   // asked for (a VM the searches skip) has no VM, and would otherwise make
   // every pass start over.
   for (size_t i = 0; same && i < vms.size(); ++i) {
      same = _vmIds[i] == vms[i].first && _vms[i] == vms[i].second;
   }
   _changedHosts.clear();
   if (!same) {
      // Another set of hosts or VMs: nothing known holds.
      _hosts.clear();
      _hostIds.clear();
      for (const auto& entry : algo._resourceProviders) {
         _hosts.push_back(entry.second.GetPtr());
         _hostIds.push_back(entry.first);
      }
      _vmIds.clear();
      _vms.clear();
      _rows.assign(vms.size(), VmRow());
      for (const auto& entry : vms) {
         _vmIds.push_back(entry.first);
         _vms.push_back(entry.second);
      }
      // Each row's cells are set when the row is first asked for (its VM
      // is none until then).
      TakeStorage(_rows.size() * _hosts.size());
      _signatures.assign(_hosts.size(), 0);
      for (size_t h = 0; h < _hosts.size(); ++h) {
         _signatures[h] = HostSignature(*_hosts[h]);
      }
      _hostChanged.assign(_hosts.size(), 0);
      _notedHosts.clear();
      _notedVms.clear();
      return;
   }
   _hostChanged.assign(_hosts.size(), 0);
   for (const QorId id : _notedHosts) {
      const int h = HostIndex(id);
      if (h >= 0) {
         _hostChanged[static_cast<size_t>(h)] = 1;
      }
   }
   for (size_t h = 0; h < _hosts.size(); ++h) {
      const uint64_t signature = HostSignature(*_hosts[h]);
      if (signature != _signatures[h]) {
         _signatures[h] = signature;
         _hostChanged[h] = 1;
      }
      if (_hostChanged[h] != 0) {
         _changedHosts.push_back(static_cast<int>(h));
      }
   }
   for (VmRow& row : _rows) {
      if (!row.used) {
         // The last pass skipped the row, and with it the pass's changes.
         row.vm = nullptr;
      }
      row.used = false;
   }
   for (const QorId id : _notedVms) {
      const auto found = std::lower_bound(_vmIds.begin(), _vmIds.end(), id);
      if (found != _vmIds.end() && *found == id) {
         _rows[static_cast<size_t>(found - _vmIds.begin())].moved = true;
      }
   }
   _notedHosts.clear();
   _notedVms.clear();
}

void QorMoveSearchMemo::NoteMove(const QorMoveProp& move)
{
   if (!move.IsValid()) {
      return;
   }
   _notedHosts.push_back(move._dest->GetId());
   _notedHosts.push_back(move._target->GetHostId());
   for (const QorRebalVm* vm : move._target->GetVmSet()) {
      _notedVms.push_back(vm->GetId());
      _notedHosts.push_back(vm->GetHostId());
   }
}

int QorMoveSearchMemo::HostIndex(QorId hostId) const
{
   const auto found = std::lower_bound(_hostIds.begin(), _hostIds.end(), hostId);
   return found != _hostIds.end() && *found == hostId ? static_cast<int>(found - _hostIds.begin()) : -1;
}

QorCandidateMemo* QorMoveSearchMemo::Row(size_t vmIndex, const QorRebalVm* vm, const QorResourceConsumerInfo* consumer,
                                         int& hostIndex)
{
   const QorId hostId = consumer->GetHostId();
   if (vmIndex >= _rows.size()) {
      hostIndex = HostIndex(hostId);
      return nullptr;
   }
   VmRow& row = _rows[vmIndex];
   QorCandidateMemo* cells = _cells + vmIndex * _hosts.size();
   hostIndex = row.vm != nullptr && row.hostId == hostId ? row.hostIndex : HostIndex(hostId);
   row.hostIndex = hostIndex;
   row.used = true;
   if (row.vm != vm || row.consumer != consumer || row.hostId != hostId || row.moved || hostIndex < 0 ||
       _hostChanged[static_cast<size_t>(hostIndex)] != 0) {
      row.vm = vm;
      row.consumer = consumer;
      row.hostId = hostId;
      row.moved = false;
      std::uninitialized_fill(cells, cells + _hosts.size(), QorCandidateMemo());
      return cells;
   }
   for (const int h : _changedHosts) {
      const int8_t compatible = cells[h].compatible;
      cells[h] = QorCandidateMemo();
      cells[h].compatible = compatible;
   }
   return cells;
}
