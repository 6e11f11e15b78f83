// The storage balancing module: a resource module over storage I/O, reserved
// IOPS and disk space. Its record is the module base's. Its entries balance
// the datastores of a configuration (ProposeActions), evacuate datastores
// that enter maintenance (ProposeEvacuations) and place the disks of a VM
// that is being powered on (StorageMapVm).
#pragma once

#include "wyx/algo/qorModule.h"
#include "wyx/algo/qorRecommendation.h"

#include <cstdio>
#include <list>
#include <string>
#include <vector>

class QorSpi;
class QorDomainConfig;
class QorDomainStats;
class QorFaults;
class QorVm;
class QorRebalanceAlgorithm;
class QorResourceConsumerInfo;
class QorRebalDisk;
class QorStorageIOSnapshot;

class QorStorageIOModule : public QorResourceModule {
public:
   // Balances storage I/O, reserved IOPS and disk space (in that order),
   // never network-aware, no placement type.
   explicit QorStorageIOModule(QorSpi* spi) : QorResourceModule(spi)
   {
      _rscVec = {QOR_RESOURCE_SIO, QOR_RESOURCE_RESERV_IOPS, QOR_RESOURCE_DISKSPACE};
      _isNwyxEnabled = false;
   }

   void Dump(FILE* file) override { QorModule::Dump(file); }
   void Load(FILE* file) override { QorModule::Load(file); }

   // The module keeps no entitlement cache: every VM gets its own settings,
   // without the powering-on fix (the module proposes no CPU or memory
   // settings).
   void GetCachedEntitlements(QorVm* vm, QorHost* host, bool fixPoweringOnAlloc, QorAlloc& result) const override;

   // --- the entries; each writes its dump when DumpSpace is not 0.
   // Rule fixes, space and reserved-IOPS threshold fixes, then I/O load
   // balancing. QOR_OK unless the configuration check fails or the option
   // ForceRunWyxSwyxFail is set.
   QorStatus ProposeActions(QorDomainConfig* cfg, QorDomainStats* stats,
                            std::list<Brakvel::Ref<QorRecommendation>>& recs, QorFaults& faults);
   // Moves the disks off the datastores that enter maintenance.
   void ProposeEvacuations(QorDomainConfig* cfg, QorDomainStats* stats,
                           std::list<Brakvel::Ref<QorRecommendation>>& recs, QorFaults& faults);
   // Places the disks of a VM that is being powered on: manual
   // recommendations of reason storagePlacement. QOR_OK,
   // QOR_SUCCESS_AT_LEAST_ONE (some placed, the others each named in a
   // fault) or QOR_FAILURE.
   QorStatus StorageMapVm(QorDomainConfig* cfg, QorDomainStats* stats, QorVm* vm, bool preRequisiteMovesAllowed,
                          std::list<Brakvel::Ref<QorRecommendation>>& recs, QorFaults& faults);

   // --- the placement steps behind StorageMapVm
   QorStatus StorageInitialPlacement(QorRebalanceAlgorithm* algo, const std::vector<QorId>& diskIds,
                                     int preRequisiteLevel, int numPowerOnPrereqs, bool tryWithAffinitySets,
                                     QorFaults& faults);
   // True when the consumer stayed unplaced.
   bool StorageMapVmSingle(QorResourceConsumerInfo* consumer, int preRequisiteLevel, bool multiVms,
                           QorRebalanceAlgorithm* algo, QorFaults& faults);
   void SetAffinityForExpandDisk(QorResourceConsumerInfo* consumer, QorRebalanceAlgorithm* algo,
                                 bool& expand) const;
   bool GetMatchingDiskId(const QorRebalanceAlgorithm* algo, const QorRebalDisk* disk, int diskId,
                          QorId& consumerId) const;
   void FilterInitPlaceActions(QorRebalanceAlgorithm* algo) const;

   // Reloads the process-wide storage tunables from the options.
   void SetAdvConfigFields() const;
   // Stops counting disks' reserved IOPS until the next entry.
   void DisableIOReservationEnforcement() const;

   // Replays of the module's dumped calls (defined by the dump tools,
   // library qortools); true when the replayed results match the recorded.
   static bool ReplayProposeActions(const std::string& dumpFile, bool proposeEvacuations);
   static bool ReplayMapVm(const std::string& dumpFile);

   std::string placementType;
   static inline bool _enabled = false;
};

// Rewrites the host-oriented faults of a storage run into storage faults
// (datastores for hosts, disks for VMs), in place.
void MapWyxFaults(const QorStorageIOSnapshot* snapshot, QorFaults& faults);
