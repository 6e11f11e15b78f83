// Providers and working pools. A provider is where consumers run: the
// snapshot's working copy of a host (QorRebalHost, on the provider base
// QorResourceProvider, which the storage balancing's datastores share). It
// keeps per-resource sums of what its consumers need, are entitled to and
// load, answers whether a consumer fits, and checks the rules of the VMs it
// holds. A working pool (QorRebalGroup) is a node of the working pool tree
// with the pool's entitlement records.
#pragma once

#include "wyx/algo/engine/qorConsumer.h"
#include "wyx/algo/engine/qorEngineFwd.h"
#include "wyx/algo/engine/qorEntitlements.h"
#include "wyx/algo/engine/wyxConstraintsManager.h"
#include "wyx/algo/qorFaults.h"
#include "wyx/algo/qorModelFwd.h"
#include "wyx/algo/qorObject.h"
#include "wyx/algo/base/qorTypes.h"

#include "brakvel/object.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

class QorResourceProvider : public QorObject {
public:
   typedef std::map<QorId, Brakvel::Ref<QorRebalVm>> VmMap;

   // Id, reference and name of the model object; every sum 0, state ok.
   explicit QorResourceProvider(const QorObject& modelObject);
   QorResourceProvider();
   // Every member; the VM map by value, sharing the VMs.
   QorResourceProvider(const QorResourceProvider& other);
   QorResourceProvider& operator=(const QorResourceProvider&) = delete;
   ~QorResourceProvider() override;

   void Init();
   QorObjectType GetObjectType() const override { return QOR_OBJECT_TYPE_HOST; }

   virtual Brakvel::Ref<QorResourceProvider> Clone() const = 0;
   // The smallest id of the set that runs here, -1 when none.
   virtual QorId FindFirstConsumerInList(const std::set<QorId>& vmIds) const = 0;
   virtual void AddResourceConsumer(QorRebalVm* vm, bool updateEnt, bool updateRealMin) = 0;
   virtual void RemoveResourceConsumer(QorRebalVm* vm, bool updateRealMin) = 0;
   // The hard constraints of the provider.
   virtual bool HasBasicCapacityFor(const QorResourceConsumerInfo& consumer, SingleFault& fault) const = 0;
   virtual QorAutomationLevel GetPowerAutoLevel() const = 0;
   // The provider as a working host, none for other kinds: what a
   // dynamic_cast answers, without its cost on the move evaluation's path.
   virtual const QorRebalHost* AsRebalHost() const { return nullptr; }
   virtual QorRebalHost* AsRebalHost() { return nullptr; }

   // max(0, entitled sum + entBonus) / capacity (raw or measured), 0 for a
   // zero capacity.
   float GetNormEntitled(QorResource rsc, bool useRawCap, int64_t entBonus) const;
   // The capacity GetNormEntitled divides by: raw, or what users may use.
   int GetNormCapacity(QorResource rsc, bool useRawCap) const { return useRawCap ? _rawCap[rsc] : _avgUserAvail[rsc]; }
   // Reservations of the non-spare VMs here.
   void UpdateRealMins();
   // Whether some resource's needed minimums exceed its capacity; with an
   // array, every resource's ratio minimum / capacity is stored.
   bool AdmissionViolated(float* ratios = nullptr) const;
   // The hard constraints, then the reservations and needed minimums of the
   // consumer against what is left; a refusal fills `fault` (none for a
   // storage I/O shortfall).
   bool HasCapacityFor(const QorResourceConsumerInfo& consumer, SingleFault& fault, bool checkRealMin) const;
   // HasCapacityFor's second half: the reservations and needed minimums only.
   bool HasResourceCapacityFor(const QorResourceConsumerInfo& consumer, SingleFault& fault, bool checkRealMin) const;
   // The same with the consumer's CPU and memory minimums on this provider
   // found before (indexed by resource); other resources' are asked for.
   bool HasResourceCapacityFor(const QorResourceConsumerInfo& consumer, const int knownNeededMin[2], SingleFault& fault,
                               bool checkRealMin) const;
   // Whether that check passes for certain without the reservations'
   // check (checkRealMin false): every resource balanced here is CPU or
   // memory and the known minimum fits. False settles nothing.
   bool KnownMinimumsFit(const int knownNeededMin[2]) const
   {
      for (const QorResource r : _rscVec) {
         if ((r != QOR_RESOURCE_CPU && r != QOR_RESOURCE_MEM) ||
             _capacity[r] < static_cast<int64_t>(knownNeededMin[r]) + _minUsed[r]) {
            return false;
         }
      }
      return true;
   }
   std::set<QorId> ListVmIds() const;
   bool AffinityRulesSatisfied() const;
   bool AntiAffinityRulesSatisfied() const;
   bool AllRulesSatisfied(bool affinity) const;
   // Points every entry of the VM map at the snapshot's working VM with that
   // id (entries the snapshot lacks are dropped).
   void RebuildConsumerMap(const QorSnapshot& snapshot);
   // The five capacities.
   void GetHostCapacity(int capacity[QOR_RESOURCE_NUM]) const;

   int _entitledSum[QOR_RESOURCE_NUM];
   int _minLoad[QOR_RESOURCE_NUM];
   int _maxLoad[QOR_RESOURCE_NUM];
   int _capacity[QOR_RESOURCE_NUM];
   int _minUsed[QOR_RESOURCE_NUM];
   int _userSetMin[QOR_RESOURCE_NUM];
   int _realMinUsed[QOR_RESOURCE_NUM];
   int _avgUserAvail[QOR_RESOURCE_NUM];
   int _rawCap[QOR_RESOURCE_NUM];
   // The part of _minUsed that consumers which left by a move of this call
   // still hold here until their move ends (datastores only; 0 on hosts). A
   // move onto the provider counts it; AdmissionViolated, which asks whether
   // what stays here fits, and so whether the moves that make room here for a
   // move depending on them did so, leaves it out.
   int _minLeaving[QOR_RESOURCE_NUM];
   std::vector<QorResource> _rscVec;
   VmMap _vms;
   QorResourceModule* _module = nullptr; // not owned
   QorSnapshot* _qorSnapshot = nullptr;  // the snapshot that holds this provider
   ZynQorHostState _state = QOR_HOST_OK;
};

class QorRebalHost : public QorResourceProvider {
public:
   QorRebalHost(QorHost* host, QorResourceModule* module, QorSnapshot* snapshot);
   QorRebalHost(const QorRebalHost& other);
   ~QorRebalHost() override;

   Brakvel::Ref<QorResourceProvider> Clone() const override;
   QorId FindFirstConsumerInList(const std::set<QorId>& vmIds) const override;
   void AddResourceConsumer(QorRebalVm* vm, bool updateEnt, bool updateRealMin) override;
   void RemoveResourceConsumer(QorRebalVm* vm, bool updateRealMin) override;
   bool HasBasicCapacityFor(const QorResourceConsumerInfo& consumer, SingleFault& fault) const override;
   // The same with the consumer's figures found before; `memNeededMin`
   // receives the consumer's memory minimum on this host once the checks
   // have found it (left alone otherwise).
   bool HasBasicCapacityFor(const QorResourceConsumerInfo& consumer, const WyxConsumerFigures& figures,
                            SingleFault& fault, int* memNeededMin) const
   {
      if (_wyxConstraintsMgr.CheckAllConstraints(*this, consumer, figures, fault, memNeededMin)) {
         return true;
      }
      LogNoCapacity();
      return false;
   }
   // The verbose line of a consumer refused by the hard constraints.
   void LogNoCapacity() const;
   QorAutomationLevel GetPowerAutoLevel() const override;
   const QorRebalHost* AsRebalHost() const override { return this; }
   QorRebalHost* AsRebalHost() override { return this; }

   // Measured capacity from the host's statistics; false when there are no
   // usable statistics.
   bool SetupRealHost(const QorSnapshot& snapshot);
   // Memory a full evacuation copies: current + overhead - zero-shared MB of
   // the non-spare VMs.
   int GetEvacuateOverhead() const;
   // Demand of the running VMs under the history, per resource.
   void GetHostDemand(DemandHistory history, int demand[QOR_RESOURCE_NUM]) const;
   // Needed minimums and entitlements of the VMs here.
   void SumVmEntitlements();

   QorHost* _snapshotHost; // not owned: the configuration keeps it
   WyxConstraintsManager _wyxConstraintsMgr;
   float _minStableDur[QOR_RESOURCE_NUM]; // shortest stable duration of its VMs; -1 none
   bool _scaled[QOR_RESOURCE_NUM];
   int _availPMemCapacityMB = 0;
   uint32_t _netTxMbps = 0;
   uint32_t _netRxMbps = 0;
   std::atomic<bool> _hasValidMoves{false}; // set by the parallel best-move search

private:
   // The host's shortest stable duration of the resource over the non-spare
   // VMs here, from -1.
   void RecomputeMinStableDur(QorResource rsc);
};

// Hosts by load: a before b when b's weighted normalized entitlement is the
// larger (the algorithm's weights over its maximum demand-to-capacity
// ratios, its raw-capacity flag, no bonus).
struct QorRebalHostSmaller {
   explicit QorRebalHostSmaller(const QorRebalanceAlgorithm& algo);
   bool operator()(const QorRebalHost* a, const QorRebalHost* b) const;

   float _weights[QOR_RESOURCE_NUM];
   std::vector<QorResource> _rscVec;
   bool _useRawCap;
};

class QorRebalGroup : public QorNode {
public:
   // The pool's node part, zero records, no children.
   explicit QorRebalGroup(const Brakvel::Ref<QorGroup>& pool);
   ~QorRebalGroup() override;

   QorObjectType GetObjectType() const override { return QOR_OBJECT_TYPE_GROUP; }
   int GetShareScale(QorResource rsc) const override;
   int GetUsedMin(QorResource rsc) const override;
   virtual QorId GetHostId() const { return QOR_INVALID_ID; }

   // A child that is already there changes nothing.
   void AddChild(const Brakvel::Ref<QorNode>& child) { _rebalChildren.insert(child); }

   // What the last finite divide of each kind started from: the children's
   // summed shares (index 0 for the CPU kinds, 1 for memory) and their
   // summed entitlement of the kind before anything was handed out. Read by
   // the what-if diagnosis of the dump tools; the engine itself never reads
   // them.
   int _childrenSharesSum[QOR_RESOURCE_HOST_NUM] = {0, 0};
   int _childrenMinSum[QorEntitled::NUM_ENTITLED_RSC] = {};
   QorEntitlements _entitlements;
   QorIdSet<QorNode> _rebalChildren; // working pools and VMs, ascending id
   Brakvel::Ref<QorGroup> _snapshotRP;
};
