// Virtual disks as consumers of the storage balancing: the working copy of
// one disk, or of all disks of a VM that move together (QorRebalDisk), with
// its space, reserved-IOPS and I/O figures and the statistics chosen for it.
#pragma once

#include "wyx/algo/engine/qorConsumer.h"
#include "wyx/algo/qorDisk.h"
#include "wyx/algo/qorHostSet.h"
#include "wyx/algo/qorStorageStats.h"
#include "wyx/algo/base/qorTypes.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

class QorDomainConfig;
class QorRebalDatastore;

// Disk ids within a VM that name no real disk: the VM's system files and a
// disk not specified yet.
constexpr int QOR_DISK_ID_SYSTEM_TYPE = 1000000;
constexpr int QOR_DISK_ID_UNSPECIFIED_TYPE = 1000006;

// True when every needed feature is supported; otherwise the first missing
// one (in the needed set's order) goes to `missing`.
bool AreStorageFeaturesSupported(const std::set<QorStorageFeature>& needed,
                                 const std::set<QorStorageFeature>& supported, QorStorageFeature& missing);

class QorRebalDisk : public QorRebalVm {
public:
   // A placed disk on `datastore`: with `disk` that disk alone, else
   // `diskWithBacking` (when given) and every other disk of the VM.
   QorRebalDisk(QorRebalVm* rebalVm, QorRebalDatastore* datastore, const Brakvel::Ref<QorDisk>& disk,
                const Brakvel::Ref<QorDisk>& diskWithBacking, QorResourceModule* module);
   // A disk that is being placed.
   QorRebalDisk(QorRebalVm* rebalVm, const Brakvel::Ref<QorDisk>& disk, QorResourceModule* module);
   QorRebalDisk(const QorRebalDisk& other);
   ~QorRebalDisk() override;

   void Init(bool representAll);

   // --- the consumer interface
   QorId GetSrcHostId() const override { return _residingDs; }
   // The datastore the disk is on, or the one it is moving or being placed
   // on.
   QorId GetHostId() const override;
   bool AffinityPermitsHost(const QorResourceProvider* provider, const QorRebalanceAlgorithm& algo,
                            SingleFault& fault) const override;
   bool AffinityPermitsHostHelper(const QorResourceProvider* provider, const QorRebalanceAlgorithm& algo,
                                  SingleFault& fault) const override;
   int GetNeededMin(QorResource rsc, const QorResourceProvider* provider) const override;
   using QorRebalVm::GetNeededMin;
   int GetEntitledMin(QorResource rsc) const override { return GetUsedMin(rsc); }
   int GetZeroSharedMB() const override { return -1; }
   int GetCurrentMB() const override { return -1; }
   int GetConsumedOverheadMB() const override { return -1; }
   int GetEntitledResource(QorResource rsc) const override;
   using QorRebalVm::GetEntitledResource;
   int GetMigrationTime() const override { return _migrationTime; }
   int GetDownTime() const override { return 0; }
   int GetConsumedResource(QorResource rsc) const override;
   QorId GetId() const override { return _diskId; }
   const QorHostSet& GetCompatibleHosts() const override { return _compatibleDS; }
   const QorHostSet& GetCompatibleHostsNoHardRules() const override { return _compatibleDS; }
   const QorHostSet& GetPreferredHosts() const override { return _compatibleDS; }
   const std::set<QorId>& GetAffineVms() const override { return _affineDisks; }
   const std::string& GetName() const override { return _diskName; }
   Brakvel::Ref<QorRebalVm> Clone() const override;
   QorId GetDstHostId() const override { return _destDsId; }
   QorAutomationLevel GetAutomationMode() const override { return _diskAutoMode; }
   const std::set<QorId>& GetIncompatibleVms() const override { return _incompatibleDisks; }
   int GetUsedMin(QorResource rsc) const override;

   // --- I/O figures at a percentile (0 without valid statistics)
   virtual float GetOioRead(QorPercentile p) const;
   virtual float GetOioWrite(QorPercentile p) const;
   virtual int GetReadKbps(QorPercentile p) const;
   virtual int GetWriteKbps(QorPercentile p) const;
   virtual int GetwRead(QorPercentile p) const;
   virtual int GetwWrite(QorPercentile p) const;
   int GetIOLoad(QorPercentile p) const;

   // Largest disk size in bytes, -1 without disks.
   int64_t GetMaxFileSize() const;
   // One of its disks holds the VM's system files.
   bool IsFyxFile() const;
   void ComputeMigrationTime(const QorRebalDatastore& datastore);
   // The statistics record used for the disk on the datastore; null without
   // a statistics object.
   Brakvel::Ref<QorTulkStats> GetTulkStatsHistory(const QorDisk& disk, const QorRebalDatastore* datastore) const;
   void PopulateAffinitySet();
   // Adds the disk's own rules with other disks (affine and anti-affine) to
   // the consumer's sets.
   void AddDiskRules(const QorDisk& disk);
   void PopulateCompatibleHosts(const QorDomainConfig* config, QorId hostId);
   // Every disk may move to the datastore under the storage snapshot's
   // active soft constraints; otherwise a StorageZabrixIncompatible fault.
   bool CheckSoftConstraints(const QorResourceProvider* provider, const QorRebalanceAlgorithm& algo,
                             SingleFault& fault) const;

   QorRebalVm* _rebalVm;        // not owned
   QorResourceModule* _module;  // not owned
   Brakvel::Ref<QorDisk> _vdInfo;
   int _entitledMB = 0;
   int _provisionedMB = 0;
   int _entitledWmetric = 0;
   Brakvel::Ref<QorTulkStats> _tulkStats;
   int _committedMBSum = 0;
   std::vector<Brakvel::Ref<QorDisk>> _disks;
   bool _interVmAntiAffinitySet = false;
   int _ioShares = 0;
   int _reservedIops = 0;
   int _hiddenFilesSameDs = 0;
   int _hiddenFilesOtherDs = 0;
   int _vmUsedMin[2] = {0, 0};
   QorDisableReason _disableReason = NoReason;
   std::set<QorId> _affineDisks;
   std::string _diskName;
   QorId _diskId = QOR_INVALID_ID;
   std::set<QorId> _incompatibleDisks;
   QorHostSet _compatibleDS;
   QorId _residingDs = QOR_INVALID_ID;
   QorId _destDsId = QOR_INVALID_ID;
   QorAutomationLevel _diskAutoMode = QOR_FULLY_AUTOMATIC;

private:
   // The committed size of its disks on the datastore that is not shared
   // with files there (MB).
   int64_t GetBackingSpaceNeeded(const QorRebalDatastore& datastore) const;
};
