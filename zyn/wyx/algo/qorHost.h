// The model's hosts: cpu and memory capacity, hypervisor version, network
// ports and connected datastores, the physical NICs for vNIC reservations,
// the engine's per-host fairness cache, and the host's dump records.
#pragma once

#include "wyx/algo/qorModelFwd.h"
#include "wyx/algo/qorObject.h"
#include "wyx/algo/base/qorTypes.h"

#include "brakvel/object.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>

// Totals per resource: cpu MHz, memory MB, then the storage resources.
class QorCapacity {
public:
   void Reset();

   // "QorCapacity\t", the five totals each as "%u\t", a line end.
   void Dump(FILE* file) const;
   void Load(FILE* file);

   uint32_t _total[QOR_RESOURCE_NUM] = {0, 0, 0, 0, 0};
};

// The engine's per-host fairness cache (resource module), per host
// resource.
class QorHostFairness {
public:
   float _normEntitled[QOR_RESOURCE_HOST_NUM] = {0.0f, 0.0f};
   bool _scaled[QOR_RESOURCE_HOST_NUM] = {false, false};
};

class QorHost : public QorObject {
public:
   // The defaults of a new host; id none, no reference, no name.
   QorHost();
   QorHost(QorId id, const Brakvel::Ref<Nurvo::MoRef>& moRef, const std::string& name);
   // A copy shares the net host.
   QorHost(const QorHost& other);
   ~QorHost() override;

   QorObjectType GetObjectType() const override { return QOR_OBJECT_TYPE_HOST; }
   virtual ZynQorHostState GetHostState() const { return _hostState; }
   virtual void SetHostState(ZynQorHostState state) { _hostState = state; }

   // Usable capacity: memory as given; cpu the given cpu lowered by what the
   // caps take off the raw cpu (raw minus uncapped raw), never below 0.
   void SetCapacity(int cpuMhz, int memMB);
   void SetUncapCapacity(int cpuMhz, int memMB);

   // Whether the host could hold the VM's reservations, vCPUs and network
   // ports.
   bool HasCapacityForVmReserve(const QorVm& vm) const;

   // The seven host records (the net host's when it has one, then the
   // object record).
   void Dump(FILE* file) const override;
   void Load(FILE* file) override;

   ZynQorHostState _hostState = QOR_HOST_OK;
   bool _inZabrix = false; // a migration touches the host
   int _numCpuCores = 0;
   int _numCpuThreads = 0;
   int _cpuMhz = 0;
   int _totalPMemCapacityMB = 0;
   int _bootTime = 0;
   int _shutDownTime = 0;
   int64_t _timeSinceLastExitStandby = 0;
   // Major version in bits 16 and up, minor in bits 8 to 15.
   int _ozkVersion = DEFAULT_HOST_VERSION;
   int _rawCap[QOR_RESOURCE_NUM] = {0, 0, 0, 0, 0};
   int _uncapRawCap[QOR_RESOURCE_NUM] = {0, 0, 0, 0, 0};
   QorCapacity _capacity;
   QorCapacity _uncapCapacity;
   QorAutomationLevel _autoLevel = QOR_FULLY_AUTOMATIC;
   bool _supportsHyf = false;
   bool _wakeableNotUsingWol = false;
   bool _isFailoverHost = false;
   std::map<std::string, int> _availPortsPerDvs;          // network name -> free ports
   std::map<std::string, std::string> _network2Switch;    // network name -> switch name
   std::set<QorId> _connectedDatastores;
   int _grumetCapacity = 0; // flash-cache capacity MB
   int _maxVms = -1;        // -1: no limit
   int _maxVcpus = -1;      // -1: no limit
   Brakvel::Ref<QorNetHost> _netHost;
   uint32_t _totalPnicCapacityMbps = 0;
   uint32_t _ftLoggingCapacityMbps = 0;
};
