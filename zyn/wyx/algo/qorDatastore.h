// The model's datastores: space, state and connectivity, the VMs and the
// disk backing files they hold, storage features and profiles, the cost
// table of disk moves, and the datastore's dump records.
#pragma once

#include "wyx/algo/qorDisk.h"
#include "wyx/algo/qorModelFwd.h"
#include "wyx/algo/qorObject.h"
#include "wyx/algo/base/qorTypes.h"

#include "brakvel/object.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>

class QorDatastore : public QorObject {
public:
   // The defaults of a new datastore; id none, no reference, no name.
   QorDatastore();
   QorDatastore(QorId id, const Brakvel::Ref<Nurvo::MoRef>& moRef, const std::string& name);
   ~QorDatastore() override;

   QorObjectType GetObjectType() const override { return QOR_OBJECT_TYPE_DATASTORE; }

   // Adds the backing to the set of its content id; one object is stored
   // once.
   void AddDiskBacking(const Brakvel::Ref<QorDiskBacking>& backing);
   // True, with the backing, when a backing with that content id and file
   // path is held (the first in set order).
   bool HasContentId(const std::string& contentId, const std::string& filePath,
                     Brakvel::Ref<QorDiskBacking>& backing) const;
   // Attaches a chain that was just read (root first) to the datastore:
   // files already held (same content id and path) are shared, the others
   // are entered; the chain is turned back newest first, with depths and
   // child counts, and becomes the disk's backing.
   void AttachDiskBackings(QorDisk* disk);

   // The eight datastore records; the content-id map is not written.
   void Dump(FILE* file) const override;
   void Load(FILE* file) override;

   std::string _url;
   std::set<QorId> _vmIds;
   int _usedMB = -1;
   int _capacityMB = -1;
   int _freeSpaceThresholdMB = -1;
   int _useOnlyasSource = 0;
   double _huzoCongestionThreshold = 0.0;
   std::set<QorId> _correlatedDatastores;
   ZynQorHostState _dstate = QOR_HOST_OK;
   std::set<QorId> _connectedHosts;
   std::set<QorId> _haMasters;
   std::set<QorStorageFeature> _supportedFeatures;
   std::map<std::string, QorDiskBackingSet> _contentIdMap;
   std::set<std::string> _supportedProfiles;
   bool _baseSnapshotPresent = false;
   int64_t _maxFileSize = -1;
   std::string _dedupeBackingId;
   std::string _thinProvBackingId;
   bool _isUsedByPyl = false;
   bool _isTrackedForAuto = false;
   int _userReservedIops = 0;
   int _reservedIopsPercent = DEFAULT_RESERVED_IOPS_PERCENT;
   std::map<QorStorageOverhead, std::set<QorId>> _szabrixCostTable;
};
