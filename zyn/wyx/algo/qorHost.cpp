// Hosts and their capacities: the capacity rules, the reservation check for
// a VM, and the host records.

#include "wyx/algo/qorHost.h"

#include "wyx/algo/base/qorDumpIO.h"
#include "wyx/algo/qorIdLine.h"
#include "wyx/algo/base/qorLog.h"
#include "wyx/ruxa/qorNetHost.h"
#include "wyx/algo/qorVm.h"

#include <algorithm>
#include <climits>

// Sets a host's cpu and memory capacity, decides whether a VM's reservation and networks fit on
// the host, and writes the host to a tab-separated dump and reads it back. SetCapacity derives the
// usable cpu from the raw figures, so _rawCap and _uncapRawCap have to be in place before it runs.
// HasCapacityForVmReserve takes memory from the resulting total, but works cpu out from cores and
// clock speed. Each Dump and its Load are a pair: fields and nested records follow one fixed
// order, so a change to one needs the same change in the other.
void QorCapacity::Reset()
{
   std::fill(std::begin(_total), std::end(_total), 0u);
}

void QorCapacity::Dump(FILE* file) const
{
   QorDumpWrite(file, "QorCapacity\t");
   // The number of totals is not written, so writer and reader must agree on QOR_RESOURCE_NUM and
   // on the order of the resources.
   for (uint32_t total : _total) {
      QorDumpWrite(file, "%u\t", total);
   }
   QorDumpWrite(file, "\n");
}

void QorCapacity::Load(FILE* file)
{
   QorDumpRead(file, "QorCapacity\t");
   // The totals are unsigned, but the engine takes those of cpu and memory
   // as int.
   for (int r = 0; r < QOR_RESOURCE_NUM; r++) {
      const QorDumpField field = r < QOR_RESOURCE_HOST_NUM ? QorDumpNonNegative("QorCapacity cpu or memory total")
                                                           : QorDumpField{"QorCapacity total", 0, UINT32_MAX};
      QorDumpReadFields(file, {field}, "%u\t", &_total[r]);
   }
   QorDumpRead(file, "\n");
}

QorHost::QorHost() : QorHost(QOR_INVALID_ID, nullptr, std::string()) {}

QorHost::QorHost(QorId id, const Brakvel::Ref<Nurvo::MoRef>& moRef, const std::string& name)
   : QorObject(id, moRef, name)
{
}

// Copies member by member: _netHost is copied as a reference, not as a new QorNetHost.
QorHost::QorHost(const QorHost& other) = default;

QorHost::~QorHost() = default;

// Example: cpuMhz 10000 with raw cpu 18000 and uncapped raw cpu 20000 gives 10000 + 18000 - 20000
// = 8000. When the uncapped figure is the smaller one, the sum exceeds cpuMhz and the minimum
// keeps 10000, so the correction never raises the capacity.
void QorHost::SetCapacity(int cpuMhz, int memMB)
{
   _capacity.Reset();
   _capacity._total[QOR_RESOURCE_MEM] = QorSaturate<uint32_t>(memMB);
   // What the caps take off the raw cpu also comes off the usable cpu. In 64
   // bits and clamped at 0: a larger uncapped raw value must not wrap into a
   // huge unsigned capacity.
   const int64_t capped = static_cast<int64_t>(cpuMhz) + _rawCap[QOR_RESOURCE_CPU] - _uncapRawCap[QOR_RESOURCE_CPU];
   _capacity._total[QOR_RESOURCE_CPU] = QorSaturate<uint32_t>(std::min<int64_t>(cpuMhz, capped));
}

// Takes both figures as given, without the raw cpu correction that SetCapacity applies; resources
// other than cpu and memory end up 0.
void QorHost::SetUncapCapacity(int cpuMhz, int memMB)
{
   _uncapCapacity.Reset();
   _uncapCapacity._total[QOR_RESOURCE_CPU] = QorSaturate<uint32_t>(cpuMhz);
   _uncapCapacity._total[QOR_RESOURCE_MEM] = QorSaturate<uint32_t>(memMB);
}

// Compares the VM with the host's whole cpu and memory; what other VMs reserve is not subtracted
// here. Only the network ports are checked against what is still free.
bool QorHost::HasCapacityForVmReserve(const QorVm& vm) const
{
   if (_numCpuThreads < vm._numVcpus) {
      return false;
   }
   // Threads decide whether the vCPUs can be placed, but only cores add MHz. With 4 cores, 8
   // threads and 2500 MHz, a VM of 8 vCPUs passes the thread check and may reserve up to 4 * 2500
   // = 10000. The cast comes before the multiplication so that the product is formed in 64 bits.
   const int64_t usableCpu = static_cast<int64_t>(std::min(vm._numVcpus, _numCpuCores)) * _cpuMhz;
   if (vm.GetUsedMin(QOR_RESOURCE_CPU) > usableCpu) {
      return false;
   }
   // The total is unsigned; widening the int first keeps a negative value from turning into a huge
   // one in the comparison.
   if (static_cast<int64_t>(vm.GetUsedMin(QOR_RESOURCE_MEM)) > _capacity._total[QOR_RESOURCE_MEM]) {
      return false;
   }
   for (const QorVmNetwork& port : vm._networks) {
      auto avail = _availPortsPerDvs.find(port._name);
      // A network missing from the map refuses the VM however few ports it asks for, and is
      // logged; a mere shortage of ports below refuses it silently.
      if (avail == _availPortsPerDvs.end()) {
         QOR_LOG(qorLogVar, QorLevel::warning, "VM %1 requires network %2. However, it is not accessible on host %3",
                 vm.GetName(), port._name, GetName());
         return false;
      }
      if (avail->second < port._numPorts) {
         return false;
      }
   }
   return true;
}

void QorHost::Dump(FILE* file) const
{
   QorDumpWrite(file,
                "QorHost\t%u\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%ld\t%d\t%d\t%d\t%d\t%d\t%u\t%u\t%d.%d\t%d\t%d\t%d\t%u\t%u\n",
                static_cast<unsigned>(_inZabrix), static_cast<int>(_hostState), _numCpuCores, _numCpuThreads, _cpuMhz,
                _totalPMemCapacityMB, _bootTime, _shutDownTime, _timeSinceLastExitStandby, _rawCap[QOR_RESOURCE_CPU],
                _rawCap[QOR_RESOURCE_MEM], _uncapRawCap[QOR_RESOURCE_CPU], _uncapRawCap[QOR_RESOURCE_MEM],
                static_cast<int>(_autoLevel), static_cast<unsigned>(_supportsHyf),
                static_cast<unsigned>(_wakeableNotUsingWol), _ozkVersion >> 16, (_ozkVersion >> 8) & 0xff, _maxVms,
                _maxVcpus, _grumetCapacity, static_cast<unsigned>(_netHost ? 1 : 0), _totalPnicCapacityMbps);

   QorDumpWrite(file, "QorHost::_availPortsPerDvs\t%d\n", static_cast<int>(_availPortsPerDvs.size()));
   for (const auto& entry : _availPortsPerDvs) {
      // The count comes first so that the name can be read back as the rest of the line.
      QorDumpWrite(file, "%d\t%s\n", entry.second, QorDumpStr(entry.first));
   }
   // The switch name (the value) comes first: it is read as a token, the
   // network name as the rest of the line.
   QorDumpWrite(file, "QorHost::_network2Switch\t%d\n", static_cast<int>(_network2Switch.size()));
   for (const auto& entry : _network2Switch) {
      QorDumpWrite(file, "%s\t%s\n", QorDumpToken("QorHost::_network2Switch switch", entry.second),
                   QorDumpStr(entry.first));
   }
   QorDumpIdLine(file, "QorHost::_connectedDatastores\t%zu\t", _connectedDatastores);
   _capacity.Dump(file);
   _uncapCapacity.Dump(file);
   // Written only when present; the flag near the end of the QorHost line tells Load whether to
   // expect this record.
   if (_netHost) {
      _netHost->Dump(file);
   }
   QorObject::Dump(file);
}

void QorHost::Load(FILE* file)
{
   // Flags, enums and the version parts are read into plain ints first, and reach the members only
   // after the field ranges have been applied.
   int inZabrix = 0;
   int hostState = 0;
   int autoLevel = 0;
   int supportsHyf = 0;
   int wakeable = 0;
   int major = 0;
   int minor = 0;
   int hasNetHost = 0;
   // -1 is "no limit" for the VM and vCPU limits; the version's patch byte is
   // not written.
   QorDumpReadFields(file,
                     {QorDumpAny("QorHost::_inZabrix"),
                      {"QorHost::_hostState", QOR_HOST_OK, QOR_NUM_VALID_HOST_STATES - 1},
                      QorDumpNonNegative("QorHost::_numCpuCores"), QorDumpNonNegative("QorHost::_numCpuThreads"),
                      QorDumpNonNegative("QorHost::_cpuMhz"), QorDumpNonNegative("QorHost::_totalPMemCapacityMB"),
                      QorDumpSigned("QorHost::_bootTime"), QorDumpSigned("QorHost::_shutDownTime"),
                      {"QorHost::_timeSinceLastExitStandby", -LLONG_MAX, LLONG_MAX}, QorDumpNonNegative("QorHost raw cpu"),
                      QorDumpNonNegative("QorHost raw mem"), QorDumpNonNegative("QorHost uncapped raw cpu"),
                      QorDumpNonNegative("QorHost uncapped raw mem"),
                      {"QorHost::_autoLevel", QOR_DISABLED, QOR_AUTO_DEFAULT}, QorDumpAny("QorHost::_supportsHyf"),
                      QorDumpAny("QorHost::_wakeableNotUsingWol"), {"QorHost version major", 0, 32767},
                      {"QorHost version minor", 0, 255}, {"QorHost::_maxVms", -1, QOR_DUMP_INT_MAX},
                      {"QorHost::_maxVcpus", -1, QOR_DUMP_INT_MAX}, QorDumpNonNegative("QorHost::_grumetCapacity"),
                      QorDumpAny("QorHost::_netHost"), QorDumpNonNegative("QorHost::_totalPnicCapacityMbps")},
                     "QorHost\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%ld\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d.%d\t%d\t%d\t%d\t%d\t%u\n",
                     &inZabrix, &hostState, &_numCpuCores, &_numCpuThreads, &_cpuMhz, &_totalPMemCapacityMB, &_bootTime,
                     &_shutDownTime, &_timeSinceLastExitStandby, &_rawCap[QOR_RESOURCE_CPU], &_rawCap[QOR_RESOURCE_MEM],
                     &_uncapRawCap[QOR_RESOURCE_CPU], &_uncapRawCap[QOR_RESOURCE_MEM], &autoLevel, &supportsHyf,
                     &wakeable, &major, &minor, &_maxVms, &_maxVcpus, &_grumetCapacity, &hasNetHost,
                     &_totalPnicCapacityMbps);
   _inZabrix = inZabrix != 0;
   _hostState = static_cast<ZynQorHostState>(hostState);
   _autoLevel = static_cast<QorAutomationLevel>(autoLevel);
   _supportsHyf = supportsHyf != 0;
   _wakeableNotUsingWol = wakeable != 0;
   // Version 0x00070203 is dumped as 7.2 and comes back as 0x00070200. The bounds on the parts
   // keep this within int: 32767 * 65536 + 255 * 256 = 2147483392.
   _ozkVersion = major * 65536 + minor * 256;

   size_t count = QorDumpReadCount(file, "QorHost::_availPortsPerDvs\t%d\n");
   // Loading into a host already in use replaces its entries instead of merging with them; if a
   // name occurs twice in the dump, the later line wins.
   _availPortsPerDvs.clear();
   for (size_t i = 0; i < count; i++) {
      int ports = 0;
      // Free ports may have gone below 0 (a shortfall); the constraints
      // manager adds and subtracts them in 64 bits and saturates.
      QorDumpReadFields(file, {QorDumpSigned("QorHost::_availPortsPerDvs ports")}, "%d", &ports);
      QorDumpReadTab(file, "QorHost::_availPortsPerDvs network");
      _availPortsPerDvs[QorDumpReadLine(file, "QorHost::_availPortsPerDvs network")] = ports;
   }
   count = QorDumpReadCount(file, "QorHost::_network2Switch\t%d\n");
   _network2Switch.clear();
   for (size_t i = 0; i < count; i++) {
      std::string switchName = QorDumpReadField(file, "QorHost::_network2Switch switch");
      QorDumpReadTab(file, "QorHost::_network2Switch network");
      _network2Switch[QorDumpReadLine(file, "QorHost::_network2Switch network")] = std::move(switchName);
   }
   QorLoadIdLine(file, "QorHost::_connectedDatastores\t%d\t", _connectedDatastores);
   _capacity.Load(file);
   _uncapCapacity.Load(file);
   // Only the value 1 announces a record; anything else drops a network host left from before. A
   // new object is filled rather than the old one, so other holders of the old reference do not
   // see it change.
   if (hasNetHost == 1) {
      _netHost = Brakvel::MakeRef<QorNetHost>();
      _netHost->Load(file);
   } else {
      _netHost = nullptr;
   }
   QorObject::Load(file);
}
