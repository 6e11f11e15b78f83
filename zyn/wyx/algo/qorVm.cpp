// Virtual machines: reservations and memory overhead, state and placement,
// migration estimates, the VM's step of the pool-tree check, and the VM
// records.

#include "wyx/algo/qorVm.h"

#include "wyx/algo/qorDomainConfig.h"
#include "wyx/algo/base/qorDumpIO.h"
#include "wyx/algo/base/qorShortcutCheck.h"
#include "wyx/algo/qorGroup.h"
#include "wyx/algo/qorHost.h"
#include "wyx/algo/qorIdLine.h"
#include "wyx/ruxa/qorNetVm.h"
#include "wyx/algo/zynQorUtil.h"

#include "nurvo/moRef.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>
#include <unordered_set>

// ------------------------------------------------------------ companions

void ZabrixTimes::AddOneZabrixTime(double migrationSec, double downTimeMs, double stunMs, double activeWriteMB)
{
   _avgMigTime = _avgMigTime < 0 ? migrationSec : (migrationSec + _avgMigTime) / 2;
   _avgDownTime = _avgDownTime < 0 ? downTimeMs : (downTimeMs + _avgDownTime) / 2;
   if (activeWriteMB > 0) {
      const double perMB = stunMs / activeWriteMB;
      _downTimePerMB = _downTimePerMB <= 0 ? perMB : (perMB + _downTimePerMB) / 2;
   }
}

// The key texts of the overhead maps, each held once: the host reference
// ids of the cluster, a few per host. Owned by the maps that hold its keys
// (see VmOverheadMap); a text stays put while the table lives, so a map
// holds plain pointers to them.
class VmOverheadKeys {
public:
   // The table the maps share now: the living one, or a new one when none
   // lives.
   static std::shared_ptr<VmOverheadKeys> Current()
   {
      static std::mutex mutex;
      static std::weak_ptr<VmOverheadKeys> current; // never keeps a table alive
      std::lock_guard<std::mutex> lock(mutex);
      std::shared_ptr<VmOverheadKeys> table = current.lock();
      if (table == nullptr) {
         table = std::make_shared<VmOverheadKeys>();
         current = table;
      }
      return table;
   }

   const std::string* Intern(const std::string& key)
   {
      std::lock_guard<std::mutex> lock(_mutex);
      return &*_keys.insert(key).first;
   }

private:
   std::mutex _mutex;
   std::unordered_set<std::string> _keys; // nodes never move
};

std::vector<VmOverheadMap::Entry>::const_iterator VmOverheadMap::LowerBound(const std::string& hostKey) const
{
   return std::lower_bound(_entries.begin(), _entries.end(), hostKey,
                           [](const Entry& entry, const std::string& key) { return *entry.key < key; });
}

void VmOverheadMap::SetOverhead(const std::string& hostKey, uint64_t bytes)
{
   // The simulator sets every host's prediction at every refresh: the keys
   // are there already, and only the value changes.
   const auto it = LowerBound(hostKey);
   if (it != _entries.end() && *it->key == hostKey) {
      _entries[static_cast<size_t>(it - _entries.begin())].bytes = bytes;
      return;
   }
   if (_keys == nullptr) {
      _keys = VmOverheadKeys::Current();
   }
   _entries.insert(_entries.begin() + (it - _entries.begin()), Entry{_keys->Intern(hostKey), bytes});
}

const uint64_t* VmOverheadMap::FindOverhead(const std::string& hostKey) const
{
   // The engine asks every VM's map for the same few host keys, and the maps
   // mostly hold the same keys at the same places: each thread remembers,
   // per key string it was asked with, the interned key and where the last
   // map held it. A remembered place counts only when the interned key's
   // text is the one asked for and the entry there holds that interned key
   // (keys are unique in a map), so a stale or reused slot only costs the
   // search it would have cost anyway.
   struct Remembered {
      const std::string* asked = nullptr;
      const std::string* key = nullptr;
      size_t index = 0;
   };
   constexpr size_t kSlots = 64;
   thread_local std::array<Remembered, kSlots> remembered;
   Remembered& slot = remembered[(reinterpret_cast<uintptr_t>(&hostKey) / alignof(std::string)) % kSlots];
   if (slot.asked == &hostKey && slot.index < _entries.size() && _entries[slot.index].key == slot.key &&
       *slot.key == hostKey) {
      if constexpr (QOR_CHECKING_BUILD) {
         const auto found = LowerBound(hostKey);
         const bool there = found != _entries.end() && *found->key == hostKey;
         QorCheckShortcut("overhead look-up: place of the key", slot.index,
                          there ? static_cast<size_t>(found - _entries.begin()) : _entries.size());
      }
      return &_entries[slot.index].bytes;
   }
   const auto it = LowerBound(hostKey);
   if (it == _entries.end() || *it->key != hostKey) {
      return nullptr;
   }
   slot = Remembered{&hostKey, it->key, static_cast<size_t>(it - _entries.begin())};
   return &it->bytes;
}

uint64_t VmOverheadMap::GetSmallestOverhead() const
{
   uint64_t smallest = OMM_MAX_OVERHEAD_BYTES;
   for (const Entry& entry : _entries) {
      smallest = std::min(smallest, entry.bytes);
   }
   return smallest;
}

bool VmOverheadMap::operator==(const VmOverheadMap& other) const
{
   // Interned keys are equal exactly when their pointers are.
   return std::equal(_entries.begin(), _entries.end(), other._entries.begin(), other._entries.end(),
                     [](const Entry& a, const Entry& b) { return a.key == b.key && a.bytes == b.bytes; });
}

void VmOverheadMap::Dump(FILE* file) const
{
   QorDumpWrite(file, "QorVm::_predictedOverheadMap\t%zu\n", _entries.size());
   for (const Entry& entry : _entries) {
      QorDumpWrite(file, "%lu\t%s\n", entry.bytes, QorDumpStr(*entry.key));
   }
}

void VmOverheadMap::Load(FILE* file)
{
   // Every entry the header announces is read: the writer writes all of
   // them, so a cap would leave entry lines to be misread as the VM's next
   // records.
   const size_t count = QorDumpReadCount(file, "QorVm::_predictedOverheadMap\t%zu\n");
   // The VMs of a dump mostly list the same keys in the same order: the
   // keys of the previous map read on this thread are tried first, which
   // saves interning them again, while their table lives (it is then the
   // table of every map). The entries are gathered apart and the map
   // allocates its storage once. The thread's buffers are as large as the
   // largest map it read.
   thread_local std::vector<const std::string*> previousKeys;
   thread_local std::weak_ptr<VmOverheadKeys> previousTable;
   thread_local std::vector<Entry> entries;
   thread_local std::string key;
   entries.clear();
   std::shared_ptr<VmOverheadKeys> table;
   if (count > 0) {
      table = previousTable.lock();
      if (table == nullptr) {
         previousKeys.clear();
         table = VmOverheadKeys::Current();
         previousTable = table;
      }
   }
   bool ascending = true;
   for (size_t i = 0; i < count; i++) {
      uint64_t bytes = 0;
      // At most the "no prediction" marker, the largest value written: a
      // prediction is rounded up to whole MB, which must not wrap.
      QorDumpReadFields(file,
                        {{"QorVm::_predictedOverheadMap bytes", 0, static_cast<long long>(OMM_MAX_OVERHEAD_BYTES)}},
                        "%lu", &bytes);
      QorDumpReadTab(file, "QorVm::_predictedOverheadMap key");
      QorDumpReadLineInto(file, "QorVm::_predictedOverheadMap key", key);
      // The key is kept as written: an empty key is written as the text
      // "EMPTY_STRING", and keeps that text.
      if (key.empty()) {
         key = QOR_DUMP_EMPTY_STRING;
      }
      const std::string* interned =
         i < previousKeys.size() && *previousKeys[i] == key ? previousKeys[i] : table->Intern(key);
      if (!entries.empty() && !(*entries.back().key < *interned)) {
         ascending = false;
      }
      entries.push_back(Entry{interned, bytes});
   }
   previousKeys.clear();
   for (const Entry& entry : entries) {
      previousKeys.push_back(entry.key);
   }
   if (ascending) {
      _entries.assign(entries.begin(), entries.end());
      _keys = _entries.empty() ? nullptr : table;
      return;
   }
   // Keys out of order or repeated (no writer writes them): the last value
   // of a key counts.
   _entries.clear();
   _keys = table;
   for (const Entry& entry : entries) {
      SetOverhead(*entry.key, entry.bytes);
   }
}

float QorVmFairness::GetDynamicUtilRatio(QorResource rsc) const
{
   if (_dynamic[rsc] == 0) {
      return 0.0f;
   }
   return static_cast<float>(_usage[rsc]) / static_cast<float>(_dynamic[rsc]);
}

void QorVmFtInfo::Dump(FILE* file) const
{
   QorDumpWrite(file, "QorVmFtInfo::_isPrimary\t%d\t\n", static_cast<int>(_isPrimary));
   QorDumpWrite(file, "QorVmFtInfo::_isRr\t%d\t\n", static_cast<int>(_isRr));
   QorDumpWrite(file, "QorVmFtInfo::_forceDisabled\t%d\t\n", static_cast<int>(_forceDisabled));
   QorDumpWrite(file, "QorVmFtInfo::_islands\t%zu\t\n", _islands.size());
   for (const QorHostSet& island : _islands) {
      island.Dump(file);
   }
   QorDumpIdLine(file, "QorVmFtInfo::_enabledVmsInGroup\t%zu\t\n", _enabledVmsInGroup);
   QorDumpWrite(file, "QorVmFtInfo::_hasSetToUse\t%d\t\n", _setToUse ? 1 : 0);
   if (_setToUse) {
      _setToUse->Dump(file, "QorVmFtInfo::_setToUse");
   }
}

void QorVmFtInfo::Load(FILE* file)
{
   _isPrimary = QorDumpReadBool(file, "QorVmFtInfo::_isPrimary\t%d\t\n");
   _isRr = QorDumpReadBool(file, "QorVmFtInfo::_isRr\t%d\t\n");
   _forceDisabled = QorDumpReadBool(file, "QorVmFtInfo::_forceDisabled\t%d\t\n");
   const size_t count = QorDumpReadCount(file, "QorVmFtInfo::_islands\t%zu\t\n");
   _islands.clear();
   for (size_t i = 0; i < count; i++) {
      _islands.emplace_back();
      _islands.back().Load(file);
   }
   QorLoadIdLine(file, "QorVmFtInfo::_enabledVmsInGroup\t%zu\t\n", _enabledVmsInGroup);
   _setToUse.reset();
   if (QorDumpReadBool(file, "QorVmFtInfo::_hasSetToUse\t%d\t\n")) {
      _setToUse.emplace();
      _setToUse->Load(file, "QorVmFtInfo::_setToUse");
   }
}

// ------------------------------------------------------------------ QorVm

QorVm::QorVm() : QorVm(QOR_INVALID_ID, nullptr, std::string(), nullptr) {}

QorVm::QorVm(QorId id, const Brakvel::Ref<Nurvo::MoRef>& moRef, const std::string& name, QorGroup* parent)
   : QorNode(id, moRef, name, parent)
{
}

QorVm::QorVm(const QorVm& other) = default;

QorVm::~QorVm() = default;

int QorVm::GetOverheadLimit() const
{
   const Brakvel::Optional<int32_t>& limit = _curAlloc._resAlloc[QOR_RESOURCE_MEM]._overheadLimit;
   if (limit && *limit != -1 && *limit != QOR_UNLIMITED) {
      return *limit;
   }
   return _ovhdRsvdMB;
}

int QorVm::GetUsedMinOn(QorResource rsc) const
{
   switch (rsc) {
   case QOR_RESOURCE_CPU:
      return _qorAlloc._resAlloc[QOR_RESOURCE_CPU].GetReservationOr0();
   case QOR_RESOURCE_MEM:
      // Both may be as large as an int holds: summed wide.
      return QorSaturate<int>(static_cast<int64_t>(_qorAlloc._resAlloc[QOR_RESOURCE_MEM].GetReservationOr0()) +
                              GetOverheadLimit());
   default:
      return 0;
   }
}

int QorVm::GetUsedMin(QorResource rsc) const
{
   switch (_vmState) {
   case QOR_VM_POWERED_ON:
   case QOR_VM_HOT_MIGRATING:
   case QOR_VM_POWERING_ON:
   case QOR_VM_SPARE:
      return GetUsedMinOn(rsc);
   default:
      return IsInactiveAgentVm() ? GetUsedMinOn(rsc) : 0;
   }
}

int QorVm::GetShareScale(QorResource rsc) const
{
   return rsc == QOR_RESOURCE_CPU ? _numVcpus : _memMB;
}

int QorVm::GetOverheadMBOnHost(const QorHost* host) const
{
   if (host == nullptr || !host->_moRef) {
      return _ovhdRsvdMB;
   }
   const uint64_t* bytes = _predictedOverheadMap.FindOverhead(host->_moRef->GetId());
   if (bytes == nullptr || *bytes == OMM_MAX_OVERHEAD_BYTES) {
      return _ovhdRsvdMB;
   }
   // Rounded up to whole MB.
   return QorSaturate<int>((*bytes + ZynQorUtil::MB - 1) / ZynQorUtil::MB);
}

int QorVm::GetExtraOverheadMB(const QorHost* host) const
{
   if (host == nullptr) {
      return 0;
   }
   return _ovhdRsvdMB - GetOverheadMBOnHost(host);
}

bool QorVm::SimulateDstOverheadMB(const QorHost* dstHost, int extraMB, bool beforeStorageZabrix)
{
   // The growth is taken from the parent pool's reservation: a VM outside
   // the pool tree has none to take from.
   if (_parent == nullptr) {
      return false;
   }
   const Brakvel::Optional<int32_t>& limit = _curAlloc._resAlloc[QOR_RESOURCE_MEM]._overheadLimit;
   int64_t extra = extraMB;
   int64_t floor = QOR_UNLIMITED;
   int64_t start;
   if (limit && *limit != -1) {
      floor = *limit;
      if (beforeStorageZabrix && floor != QOR_UNLIMITED) {
         start = floor;
      } else {
         start = GetOverheadMBOnHost(dstHost);
         if (floor == QOR_UNLIMITED && extra < 0) {
            extra = 0;
         }
      }
   } else {
      extra = std::max<int64_t>(extra, 0);
      start = GetOverheadMBOnHost(dstHost);
   }
   int64_t newOverhead = floor < QOR_UNLIMITED && start + extra < floor ? floor : start + extra;
   const int64_t growth = newOverhead - _ovhdRsvdMB;
   if (growth > 0) {
      const int64_t available = _parent->GetAvailableMin(QOR_RESOURCE_MEM, false);
      if (available <= 0) {
         return false;
      }
      if (available < growth) {
         if (beforeStorageZabrix) {
            return false;
         }
         newOverhead = _ovhdRsvdMB + available;
      }
   }
   _ovhdRsvdMB = QorSaturate<int>(newOverhead);
   _curAlloc._resAlloc[QOR_RESOURCE_MEM]._overheadLimit.reset();
   return true;
}

bool QorVm::IsOnHost(QorId hostId) const
{
   switch (_vmState) {
   case QOR_VM_HOT_MIGRATING:
      return hostId == _runningOn || hostId == _destHostId;
   case QOR_VM_POWERING_ON:
      return hostId == _destHostId;
   case QOR_VM_POWERED_ON:
      return hostId == _runningOn;
   default:
      return false;
   }
}

bool QorVm::IsInactiveAgentVm() const
{
   return _isAgentVm && (_vmState == QOR_VM_POWERED_OFF || _vmState == QOR_VM_SUSPENDED);
}

void QorVm::SetMemMB(int memMB)
{
   _memMB = memMB;
   const Brakvel::Optional<int32_t>& limit = _qorAlloc._resAlloc[QOR_RESOURCE_MEM]._limit;
   if (!limit || *limit == QOR_UNLIMITED || *limit > memMB) {
      _qorAlloc.SetLimit(QOR_RESOURCE_MEM, static_cast<int64_t>(memMB));
   }
}

void QorVm::SetAllCompatibilitySets(const QorHostSet& hosts)
{
   _compatSet = hosts;
   _compatSetNoHardRules = hosts;
   _preferredSet = hosts;
}

void QorVm::AddNetworkPort(QorSwitchType type, const std::string& networkName, const std::string& deviceName)
{
   for (QorVmNetwork& network : _networks) {
      if (network._type == type && network._name == networkName) {
         network._numPorts++;
         return;
      }
   }
   _networks.emplace_back(type, networkName, deviceName, 1);
}

int QorVm::GetTotalNetReservationMbps() const
{
   return _netVm ? _netVm->GetTotalReservationMbps() : 0;
}

Brakvel::Ref<QorDisk> QorVm::GetDisk(int diskId) const
{
   for (const Brakvel::Ref<QorDisk>& disk : _disks) {
      if (disk->_diskId == diskId) {
         return disk;
      }
   }
   return nullptr;
}

void QorVm::RemoveDisk(int diskId)
{
   auto it = std::find_if(_disks.begin(), _disks.end(),
                          [diskId](const Brakvel::Ref<QorDisk>& disk) { return disk->_diskId == diskId; });
   if (it != _disks.end()) {
      _disks.erase(it);
   }
}

int QorVm::AddZabrixEstimate(int grantedMB, int sharedZeroMB, int activeMB, int timeLimitSec, int writePercentage,
                             int& downTime)
{
   const float w = static_cast<float>(writePercentage) / 100.0f;
   // The memory to copy, in single precision, at 32 MB per second.
   const float toCopy =
      static_cast<float>(grantedMB - sharedZeroMB) + static_cast<float>(activeMB) * (2.0f * w + 0.15f);
   int migrationSec = static_cast<int>(toCopy * 0.03125f);
   if (timeLimitSec > 0 && migrationSec > timeLimitSec) {
      migrationSec = timeLimitSec;
   }
   downTime = static_cast<int>(static_cast<float>(migrationSec) * w);
   // The down time in ms splits into the part up to 900 ms and the stun time
   // above it.
   const int64_t downMs = static_cast<int64_t>(downTime) * 1000;
   const int64_t upTo900 = std::min<int64_t>(downMs, 900);
   const int64_t above900 = std::max<int64_t>(downMs - 900, 0);
   _zabrixTm.AddOneZabrixTime(migrationSec, static_cast<double>(upTo900), static_cast<double>(above900),
                              static_cast<int>(static_cast<float>(activeMB) * w));
   return migrationSec;
}

void QorVm::CheckAndFix(QorSanityContext& context)
{
   FixMin();
   for (QorResource rsc : {QOR_RESOURCE_CPU, QOR_RESOURCE_MEM}) {
      const int used = GetUsedMin(rsc);
      QorSanityAdd(context.usedMin[rsc], used);
      QorSanityAdd(context.requiredMin[rsc], used);
   }
   if (_vmState == QOR_VM_POWERING_ON && _destHostId == QOR_INVALID_ID) {
      context.newVms.push_back(Brakvel::RefToThis(this));
   }
}

// --------------------------------------------------------------- records

void QorVm::Dump(FILE* file) const
{
   QorDumpWrite(file, "QorVm\t%d\t%lu\t%lu\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%u\t%u\t%u\t%u\n",
                static_cast<int>(_automationLevel), _destHostId, _runningOn, static_cast<int>(_vmState), _numVcpus,
                _memMB, _nvmMB, _ovhdRsvdMB, _fyxSwappedOverhead, _grumetReservation,
                static_cast<unsigned>(_isAgentVm), static_cast<unsigned>(_isTemplateVm),
                static_cast<unsigned>(_disksAffined), static_cast<unsigned>(_netVm ? 1 : 0));
   _compatSet.Dump(file, "QorVm::_compatibleHosts");
   _compatSetNoHardRules.Dump(file, "QorVm::_compatibleHostsNoHardRules");
   _preferredSet.Dump(file, "QorVm::_preferredHosts");
   QorDumpIdLine(file, "QorVm::_incompatibleVMs\t%zu\t", _incompatibleVMs);
   QorDumpIdLine(file, "QorVm::_affineVMs\t%zu\t", _affineVMs);
   _curAlloc.Dump(file);
   QorDumpWrite(file, "QorVm::zabrixTimes\t%s\t%s\t%s\n", QorDumpReal(_zabrixTm._avgDownTime).c_str(),
                QorDumpReal(_zabrixTm._downTimePerMB).c_str(), QorDumpReal(_zabrixTm._avgMigTime).c_str());
   _predictedOverheadMap.Dump(file);

   QorDumpWrite(file, "QorVm::_networks\t%d\n", static_cast<int>(_networks.size()));
   for (const QorVmNetwork& network : _networks) {
      QorDumpWrite(file, "QorVmNetwork\t%d\t%d\t%s\t%s\n", static_cast<int>(network._type), network._numPorts,
                   QorDumpStr(network._name), QorDumpStr(network._deviceName));
   }

   QorDumpWrite(file, "QorVm::_ftInfo\t%d\n", _ftInfo ? 1 : 0);
   if (_ftInfo) {
      _ftInfo->Dump(file);
   }

   QorDumpWrite(file, "QorVm::_disks\t%zu\n", _disks.size());
   for (const Brakvel::Ref<QorDisk>& disk : _disks) {
      disk->Dump(file);
   }

   QorDumpWrite(file, "QorVm::_isPylCollection\t%d\n", static_cast<int>(_isPylCollection));
   QorDumpWrite(file, "QorVm::_collectionId\t%s\n", QorDumpStr(_collectionId));
   QorDumpWrite(file, "QorVm::_childForkGroupId\t%s\n", QorDumpStr(_childForkGroupId));
   QorDumpWrite(file, "QorVm::_parentForkGroupId\t%s\n", QorDumpStr(_parentForkGroupId));
   QorNode::Dump(file);
   if (_netVm) {
      _netVm->Dump(file);
   }
}

void QorVm::Load(FILE* file)
{
   int automationLevel = 0;
   int vmState = 0;
   int isAgentVm = 0;
   int isTemplateVm = 0;
   int disksAffined = 0;
   int hasNetVm = 0;
   QorDumpReadFields(file,
                     {{"QorVm::_automationLevel", QOR_DISABLED, QOR_AUTO_DEFAULT}, QorDumpAny("QorVm::_destHostId"),
                      QorDumpAny("QorVm::_runningOn"), {"QorVm::_vmState", QOR_VM_POWERED_ON, QOR_NUM_VALID_VM_STATES},
                      QorDumpNonNegative("QorVm::_numVcpus"), QorDumpNonNegative("QorVm::_memMB"),
                      QorDumpNonNegative("QorVm::_nvmMB"), QorDumpNonNegative("QorVm::_ovhdRsvdMB"),
                      QorDumpNonNegative("QorVm::_fyxSwappedOverhead"), QorDumpNonNegative("QorVm::_grumetReservation"),
                      QorDumpAny("QorVm::_isAgentVm"), QorDumpAny("QorVm::_isTemplateVm"),
                      QorDumpAny("QorVm::_disksAffined"), QorDumpAny("QorVm::_netVm")},
                     "QorVm\t%d\t%lu\t%lu\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\n", &automationLevel,
                     &_destHostId, &_runningOn, &vmState, &_numVcpus, &_memMB, &_nvmMB, &_ovhdRsvdMB,
                     &_fyxSwappedOverhead, &_grumetReservation, &isAgentVm, &isTemplateVm, &disksAffined, &hasNetVm);
   _automationLevel = static_cast<QorAutomationLevel>(automationLevel);
   _vmState = static_cast<ZynQorVmState>(vmState);
   _isAgentVm = isAgentVm == 1;
   _isTemplateVm = isTemplateVm == 1;
   _disksAffined = disksAffined == 1;

   _compatSet.Load(file, "QorVm::_compatibleHosts");
   _compatSetNoHardRules.Load(file, "QorVm::_compatibleHostsNoHardRules");
   _preferredSet.Load(file, "QorVm::_preferredHosts");
   QorLoadIdLine(file, "QorVm::_incompatibleVMs\t%zu\t", _incompatibleVMs);
   QorLoadIdLine(file, "QorVm::_affineVMs\t%zu\t", _affineVMs);
   _curAlloc.Load(file);
   QorDumpReadFields(file,
                     {QorDumpFinite("QorVm::zabrixTimes average down time"),
                      QorDumpFinite("QorVm::zabrixTimes down time per MB"),
                      QorDumpFinite("QorVm::zabrixTimes average migration time")},
                     "QorVm::zabrixTimes\t%lf\t%lf\t%lf\n", &_zabrixTm._avgDownTime, &_zabrixTm._downTimePerMB,
                     &_zabrixTm._avgMigTime);
   _predictedOverheadMap.Load(file);

   size_t count = QorDumpReadCount(file, "QorVm::_networks\t%zu\n");
   _networks.clear();
   for (size_t i = 0; i < count; i++) {
      int type = 0;
      QorVmNetwork network;
      QorDumpReadFields(file,
                        {{"QorVmNetwork::_type", QOR_DISTRIBUTED_SWITCH, QOR_UNKNOWN_SWITCH},
                         QorDumpNonNegative("QorVmNetwork::_numPorts")},
                        "QorVmNetwork\t%d\t%d", &type, &network._numPorts);
      network._type = static_cast<QorSwitchType>(type);
      // The name runs up to the next tab, the device name to the line end.
      QorDumpReadTab(file, "QorVmNetwork::_name");
      network._name = QorDumpReadField(file, "QorVmNetwork::_name");
      QorDumpReadTab(file, "QorVmNetwork::_deviceName");
      network._deviceName = QorDumpReadLine(file, "QorVmNetwork::_deviceName");
      _networks.push_back(std::move(network));
   }

   if (QorDumpReadBool(file, "QorVm::_ftInfo\t%d\n")) {
      _ftInfo = Brakvel::MakeRef<QorVmFtInfo>();
      _ftInfo->Load(file);
   } else {
      _ftInfo = nullptr;
   }

   count = QorDumpReadCount(file, "QorVm::_disks\t%zu\n");
   _disks.clear();
   for (size_t i = 0; i < count; i++) {
      Brakvel::Ref<QorDisk> disk = Brakvel::MakeRef<QorDisk>();
      disk->Load(file);
      _disks.push_back(std::move(disk));
   }

   _isPylCollection = QorDumpReadBool(file, "QorVm::_isPylCollection\t%d\n");
   _collectionId = QorDumpReadLabeledLine(file, "QorVm::_collectionId");
   _childForkGroupId = QorDumpReadLabeledLine(file, "QorVm::_childForkGroupId");
   _parentForkGroupId = QorDumpReadLabeledLine(file, "QorVm::_parentForkGroupId");
   QorNode::Load(file);
   if (hasNetVm == 1) {
      _netVm = Brakvel::MakeRef<QorNetVm>();
      _netVm->Load(file);
   } else {
      _netVm = nullptr;
   }
}
