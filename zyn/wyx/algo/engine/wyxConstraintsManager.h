// The hard constraints of one working host: what is placed on it (VMs,
// vCPUs, agent and fault-tolerant VMs, flash cache, memory, switch ports,
// network reservations), the limits the options and the host impose, and the
// checks a consumer must pass before it may be put on the host.
#pragma once

#include "wyx/algo/engine/qorConsumer.h"
#include "wyx/algo/engine/qorEngineFwd.h"
#include "wyx/algo/qorAction.h"
#include "wyx/algo/qorFaults.h"
#include "wyx/algo/qorModelFwd.h"
#include "wyx/algo/base/qorTypes.h"

#include "brakvel/object.h"

#include <cstdint>
#include <map>
#include <string>

// What the host checks read of one consumer alone, found once and used for
// every host the consumer is checked against while nothing changes it or
// its VMs. A figure only lets a check pass without reading the consumer
// again: a check it does not settle runs in full.
struct WyxConsumerFigures {
   bool spare = false;
   bool agent = false;
   bool ft = false;
   bool anyNetworks = false;   // a VM of it uses a network (takes ports)
   bool anyNetVm = false;      // a VM of it has a network reservation
   bool singleCpuNeed = false; // one plain VM: cpuNeededMhz and its vCPUs hold
   bool plainVm = false;       // the consumer is a plain VM: cpuNeededMhz is its CPU minimum on any host
   int size = 0;
   int totalVcpus = 0;
   int totalFtVms = 0;
   int maxVcpus = 0;           // the most vCPUs of one of its VMs (the least int without VMs)
   int singleVcpus = 0;
   int64_t cpuNeededMhz = 0;
   int64_t nvmNeededMB = 0;    // persistent memory and its overhead
   int64_t memMB = 0;          // configured memory of its VMs
   int64_t grumetMB = 0;       // flash cache reservations of its VMs
   QorVmMemNeed memNeed;       // a plain VM's memory minimum but for the host's part

   void Fill(const QorResourceConsumerInfo& consumer);
};

// The checking build's long way for the host checks of one candidate move:
// the full hard constraints and the full reservations' check of the
// consumer on the host, compared with the verdicts (`basic`: the hard
// constraints passed; `fits`: so did the reservations' check) and the fault
// that the consumer's kept figures and known minimums gave, and the known
// CPU and memory minimums (`neededMin`, when the caller used them) with the
// consumer's own answers. Stops the program on a difference.
void WyxCheckCandidateHostChecks(const QorRebalHost& host, const QorResourceConsumerInfo& consumer, bool checkRealMin,
                                 bool basic, bool fits, const int* neededMin, const SingleFault& fault);

// Embedded by value in every working host and copied with it when the
// algorithm object is cloned. A copy holds its own network-reservation
// record, so bookings in a clone never reach the host it was copied from.
class WyxConstraintsManager {
public:
   // Defined with the network record's class at hand.
   WyxConstraintsManager();
   WyxConstraintsManager(const WyxConstraintsManager& other);
   WyxConstraintsManager& operator=(const WyxConstraintsManager& other);
   ~WyxConstraintsManager();

   // Counters to 0, free flash and ports and a copy of the network record
   // from the host, then the limits. Called once per connected host before
   // any VM is added; vmsPerHost is the snapshot's average.
   void Init(const QorHost* host, const QorOptions& options, float vmsPerHost);
   void SetConstraintThresholds(const QorHost* host, float vmsPerHost, const QorOptions& options);

   // Counts the VM on the host. `update` also takes its ports and flash
   // (VMs the host already reported are added without); a spare VM counts
   // only against the fault-tolerance limits; an active VM's memory counts
   // against the overcommit limit.
   void AddOneVm(const QorVm& vm, bool update, bool isSpare, bool isActive);
   // The inverse; ports and flash are always given back.
   void RemoveOneVm(const QorVm& vm, bool isSpare, bool isActive);
   // Takes (QOR_RESOURCE_CHANGE_SUBTRACT) or gives back (otherwise) the
   // ports of each of the VM's networks in `ports`. A network the map lacks
   // and a count that drops below 0 are logged; the count stays as it is.
   void UpdateAvailPorts(const QorVm& vm, QorChangeResType change, std::map<std::string, int>& ports) const;

   // Whether the consumer may be placed on rebalHost (the host that embeds
   // this manager): host state, failover host, persistent memory (while that
   // feature is on), then the twelve checks below in order. The first
   // refusal fills `fault` and answers false. The options are not read: the
   // limits were set by Init.
   bool CheckAllConstraints(const QorRebalHost& rebalHost, const QorResourceConsumerInfo& consumer,
                            const QorOptions& options, SingleFault& fault) const;
   // The same checks with the consumer's figures found before (Fill): the
   // same verdict and fault. `memNeededMin`, when given, receives the
   // consumer's memory minimum on the host once the memory check has
   // found it.
   bool CheckAllConstraints(const QorRebalHost& rebalHost, const QorResourceConsumerInfo& consumer,
                            const WyxConsumerFigures& figures, SingleFault& fault, int* memNeededMin = nullptr) const;

   // Each check answers true and leaves `fault` alone, or fills it and
   // answers false.
   bool CheckConstraintMaxVms(const QorResourceConsumerInfo& consumer, SingleFault& fault) const;
   bool CheckConstraintMaxVcpus(const QorResourceConsumerInfo& consumer, SingleFault& fault) const;
   bool CheckConstraintAgentVms(const QorResourceConsumerInfo& consumer, SingleFault& fault) const;
   bool CheckConstraintFtVms(const QorResourceConsumerInfo& consumer, SingleFault& fault) const;
   bool CheckConstraintFtVcpus(const QorResourceConsumerInfo& consumer, SingleFault& fault) const;
   bool CheckConstraintHostMem(const QorResourceConsumerInfo& consumer, SingleFault& fault) const;
   bool CheckConstraintPorts(const QorResourceConsumerInfo& consumer, SingleFault& fault) const;
   bool CheckConstraintNetwork(const QorResourceConsumerInfo& consumer, SingleFault& fault) const;
   bool CheckConstraintHostMemOvercommit(const QorResourceConsumerInfo& consumer, SingleFault& fault) const;
   bool CheckConstraintNumCpus(const QorResourceConsumerInfo& consumer, SingleFault& fault) const;
   bool CheckConstraintPerCpuCapacity(const QorResourceConsumerInfo& consumer, SingleFault& fault) const;
   bool CheckConstraintGrumetCapacity(const QorResourceConsumerInfo& consumer, SingleFault& fault) const;
   // The persistent-memory test of CheckAllConstraints: the consumer's
   // persistent memory and its overhead against the host's free MB.
   static bool CheckPMemCapacity(int availPMemMB, const QorResourceConsumerInfo& consumer, SingleFault& fault);

   // Whether the host as it stands breaks its fault-tolerance limits
   // (ftConstraints) or its balancing VM-count limit (any other reason).
   bool ConstraintViolated(QorReasonCode reason) const;
   // Whether the VM's network reservation is broken on this host, as this
   // manager's own booking of the VM says (false when it is not booked).
   bool VmNetReservationViolated(QorId vmId) const;

   const QorHost* _host = nullptr; // not owned; null until Init
   int _numVms = 0;                // spare VMs not counted
   int _numVcpus = 0;
   int _numAgentVms = 0;
   int _numFtVms = 0; // spare or not
   int _numFtVcpus = 0;
   int _grumetCapacity = 0; // free flash cache, MB
   int64_t _totalVmMem = 0; // configured MB of the active VMs
   std::map<std::string, int> _availPortsPerDvs; // network name -> free ports
   Brakvel::Ref<QorNetHost> _netHost;            // own copy of the host's record; may be null
   // The manager's own copies of the network records of the VMs booked into
   // _netHost, by VM id: booking writes violation flags into the records,
   // which must not reach the model VMs or the manager this one was copied
   // from.
   std::map<QorId, Brakvel::Ref<QorNetVm>> _netVmBookings;
   int _maxVms = -1;                             // negative: no limit
   int _maxVcpus = 0;                            // below 1: no limit
   int _requiredAgentVms = 0;
   int _maxFtVms = 0;   // 0 or below: no limit
   int _maxFtVcpus = 0; // 0 or below: no limit
   int _numCpuThreads = 0;
   uint64_t _maxMemWithOvercommit = ~static_cast<uint64_t>(0); // MB; all bits set: no limit
   int _maxVmsLBLimit = 2147483647; // VM count where load balancing stops adding VMs

private:
   // A copy of the record and of the VM records it holds, or null.
   static Brakvel::Ref<QorNetHost> CopyNetHost(const Brakvel::Ref<QorNetHost>& netHost);
   // _netHost and _netVmBookings as deep copies of the other's.
   void CopyNetBookings(const WyxConstraintsManager& other);
   // For log lines: the host's id, -1 before Init.
   QorId GetHostId() const;
};
