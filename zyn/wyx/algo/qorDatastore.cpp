// Datastores: the backing files they hold, and the datastore records.

#include "wyx/algo/qorDatastore.h"

#include "wyx/algo/base/qorDumpIO.h"
#include "wyx/algo/qorIdLine.h"

#include <climits>

// Indexes the backing files of a datastore by content id, so that disks with common parent files
// share the same backing objects, and writes and reads the datastore's record as tab-separated
// text. AttachDiskBackings looks up files with HasContentId and adds the missing ones through
// AddDiskBacking. Load reads the fields in exactly the order in which Dump writes them, so a
// change to one needs the same change at the same place in the other. The backing index is not
// written, so a loaded datastore does not get it back from the record.
QorDatastore::QorDatastore() : QorDatastore(QOR_INVALID_ID, nullptr, std::string()) {}

QorDatastore::QorDatastore(QorId id, const Brakvel::Ref<Nurvo::MoRef>& moRef, const std::string& name)
   : QorObject(id, moRef, name), _dedupeBackingId(SWYX_NO_ID), _thinProvBackingId(SWYX_NO_ID)
{
}

QorDatastore::~QorDatastore() = default;

void QorDatastore::AddDiskBacking(const Brakvel::Ref<QorDiskBacking>& backing)
{
   // One content id can stand for several files, so it maps to a collection; HasContentId tells
   // them apart by path.
   _contentIdMap[backing->_contentId].insert(backing);
}

// Both content id and path must match: the same content under another path is a different file.
// backing is written only on a match.
bool QorDatastore::HasContentId(const std::string& contentId, const std::string& filePath,
                                Brakvel::Ref<QorDiskBacking>& backing) const
{
   auto entry = _contentIdMap.find(contentId);
   if (entry == _contentIdMap.end()) {
      return false;
   }
   for (const Brakvel::Ref<QorDiskBacking>& candidate : entry->second) {
      if (candidate->_filePath == filePath) {
         backing = candidate;
         return true;
      }
   }
   return false;
}

// Reverses the chain while attaching it. On entry _parent leads to the newer file, afterwards to
// the older one. For base, snap1, snap2 with base already held at depth 0, snap1 is linked to the
// stored base at depth 1, snap2 to snap1 at depth 2, and the disk ends up on snap2. Call it once
// per disk, since the chain no longer starts at the root afterwards.
void QorDatastore::AttachDiskBackings(QorDisk* disk)
{
   // The chain runs from the root (disk->_backing) towards the newest file.
   Brakvel::Ref<QorDiskBacking> element = disk->_backing;
   Brakvel::Ref<QorDiskBacking> parent;
   Brakvel::Ref<QorDiskBacking> stored;
   // Files this datastore already holds are shared.
   while (element && HasContentId(element->_contentId, element->_filePath, stored)) {
      parent = stored;
      // Steps along the disk's own element, not the stored one, whose _parent already points back
      // towards the root.
      element = element->_parent;
   }
   // From the first file not found onwards, the rest are added without a lookup.
   while (element) {
      // Has to be saved before _parent is overwritten, or the newer files would be lost.
      Brakvel::Ref<QorDiskBacking> next = element->_parent;
      AddDiskBacking(element);
      // Null for the first file when nothing was shared, which makes it the root; its depth is
      // then left as it was.
      element->_parent = parent;
      if (parent) {
         element->_depth = parent->_depth + 1;
         // Counts only links made here. The links between shared files were counted when those
         // files were added.
         parent->_children++;
      }
      parent = element;
      element = std::move(next);
   }
   // Null only for a disk without a backing. If all files were shared, the disk now moves over to
   // the stored objects.
   if (parent) {
      disk->SetDiskBacking(parent);
   }
}

void QorDatastore::Dump(FILE* file) const
{
   // This write and the next form a single line; the newline comes only at the end of the second.
   QorDumpWrite(file, "QorDatastore\t%d\t%d\t%ld\t%d\t%d", _usedMB, _capacityMB, _maxFileSize, _freeSpaceThresholdMB,
                static_cast<int>(_dstate));
   QorDumpWrite(file, "\t%s\t%d\t%d\t%d\t%d\t%d\t%d\t%zu\n", QorDumpReal(_huzoCongestionThreshold).c_str(),
                _useOnlyasSource,
                static_cast<int>(_baseSnapshotPresent), static_cast<int>(_isUsedByPyl),
                static_cast<int>(_isTrackedForAuto), _userReservedIops, _reservedIopsPercent, _vmIds.size());
   QorDumpWrite(file, "QorDatastore::_url\t%s\n", QorDumpStr(_url));
   QorDumpIdLine(file, "QorDatastore::_vmIds\t%zu\t", _vmIds);
   QorDumpWrite(file, "QorDatastore::_dedupeBackingId\t%s\n",
                QorDumpToken("QorDatastore::_dedupeBackingId", _dedupeBackingId));
   QorDumpWrite(file, "QorDatastore::_thinProvBackingId\t%s\n",
                QorDumpToken("QorDatastore::_thinProvBackingId", _thinProvBackingId));
   QorDumpIdLine(file, "QorDatastore::_correlatedDatastores\t%zu\t", _correlatedDatastores);
   QorDumpIdLine(file, "QorDatastore::_connectedHosts\t%zu\t", _connectedHosts);
   QorDumpIdLine(file, "QorDatastore::_haMasters\t%zu\t", _haMasters);
   QorDumpWrite(file, "QorDatastore::_supportedFeatures\t%zu\t", _supportedFeatures.size());
   for (QorStorageFeature feature : _supportedFeatures) {
      QorDumpWrite(file, "%d\t", static_cast<int>(feature));
   }
   QorDumpWrite(file, "\n");
   QorDumpWrite(file, "QorDatastore::_szabrixCostTable\t%zu\n", _szabrixCostTable.size());
   // One row for each cost level: the level, then the number of ids and the ids.
   for (const auto& level : _szabrixCostTable) {
      QorDumpWrite(file, "%d\t", static_cast<int>(level.first));
      QorDumpIdLine(file, "%zu\t", level.second);
   }
   QorDumpWrite(file, "QorDatastore::_supportedProfiles\t%zu\n", _supportedProfiles.size());
   for (const std::string& profile : _supportedProfiles) {
      QorDumpWrite(file, "QorDatastore::profile\t%s\n", QorDumpToken("QorDatastore::profile", profile));
   }
   QorObject::Dump(file);
}

// Reads into an object that may already hold data, so the containers filled in loops here are
// cleared first.
void QorDatastore::Load(FILE* file)
{
   // The enum and the flags pass through ints because %d stores a full int, which a bool has no
   // room for.
   int dstate = 0;
   int baseSnapshotPresent = 0;
   int isUsedByPyl = 0;
   int isTrackedForAuto = 0;
   int vmCount = 0; // repeated by the id list below
   // Sizes of -1 are "not known"; the reserved IOPS are a share in percent
   // of the datastore's peak.
   QorDumpReadFields(file,
                     {{"QorDatastore::_usedMB", -1, QOR_DUMP_INT_MAX}, {"QorDatastore::_capacityMB", -1, QOR_DUMP_INT_MAX},
                      {"QorDatastore::_maxFileSize", -1, LLONG_MAX},
                      {"QorDatastore::_freeSpaceThresholdMB", -1, QOR_DUMP_INT_MAX},
                      {"QorDatastore::_dstate", QOR_HOST_OK, QOR_NUM_VALID_HOST_STATES - 1},
                      QorDumpFinite("QorDatastore::_huzoCongestionThreshold"), QorDumpAny("QorDatastore::_useOnlyasSource"),
                      QorDumpAny("QorDatastore::_baseSnapshotPresent"), QorDumpAny("QorDatastore::_isUsedByPyl"),
                      QorDumpAny("QorDatastore::_isTrackedForAuto"), QorDumpNonNegative("QorDatastore::_userReservedIops"),
                      {"QorDatastore::_reservedIopsPercent", 0, 100}, QorDumpNonNegative("QorDatastore VM count")},
                     "QorDatastore\t%d\t%d\t%ld\t%d\t%d\t%lf\t%d\t%d\t%d\t%d\t%d\t%d\t%d\n", &_usedMB, &_capacityMB,
                     &_maxFileSize, &_freeSpaceThresholdMB, &dstate, &_huzoCongestionThreshold, &_useOnlyasSource,
                     &baseSnapshotPresent, &isUsedByPyl, &isTrackedForAuto, &_userReservedIops, &_reservedIopsPercent,
                     &vmCount);
   // The field table above limits dstate to the valid host states, which this cast relies on.
   _dstate = static_cast<ZynQorHostState>(dstate);
   _baseSnapshotPresent = baseSnapshotPresent != 0;
   _isUsedByPyl = isUsedByPyl != 0;
   _isTrackedForAuto = isTrackedForAuto != 0;

   _url = QorDumpReadLabeledLine(file, "QorDatastore::_url");
   QorLoadIdLine(file, "QorDatastore::_vmIds\t%d\t", _vmIds);
   QorDumpRead(file, "QorDatastore::_dedupeBackingId\t");
   _dedupeBackingId = QorDumpReadToken(file, "QorDatastore::_dedupeBackingId");
   QorDumpRead(file, "QorDatastore::_thinProvBackingId\t");
   _thinProvBackingId = QorDumpReadToken(file, "QorDatastore::_thinProvBackingId");
   QorLoadIdLine(file, "QorDatastore::_correlatedDatastores\t%d\t", _correlatedDatastores);
   QorLoadIdLine(file, "QorDatastore::_connectedHosts\t%d\t", _connectedHosts);
   QorLoadIdLine(file, "QorDatastore::_haMasters\t%d\t", _haMasters);
   size_t count = QorDumpReadCount(file, "QorDatastore::_supportedFeatures\t%d\t");
   _supportedFeatures.clear();
   for (size_t i = 0; i < count; i++) {
      // The two bounds are the lowest and highest feature accepted; a feature added beyond them
      // needs a wider range here.
      _supportedFeatures.insert(QorDumpReadEnum(file, "%d\t", ThinProvisioned, HomeDiskHAProtected));
   }
   // Consumes the newline that Dump writes after the last feature's tab, so that the next label
   // matches.
   QorDumpRead(file, "\n");

   count = QorDumpReadCount(file, "QorDatastore::_szabrixCostTable\t%zu\n");
   _szabrixCostTable.clear();
   for (size_t i = 0; i < count; i++) {
      const QorStorageOverhead level = QorDumpReadEnum(file, "%d\t", COST_VERY_HIGH, COST_INVALID);
      // The subscript creates the level's entry, so a level with no ids is kept as well.
      QorLoadIdLine(file, "%zu\t", _szabrixCostTable[level]);
   }

   count = QorDumpReadCount(file, "QorDatastore::_supportedProfiles\t%zu\n");
   _supportedProfiles.clear();
   for (size_t i = 0; i < count; i++) {
      QorDumpRead(file, "QorDatastore::profile\t");
      _supportedProfiles.insert(QorDumpReadToken(file, "QorDatastore::profile"));
   }
   // The base part comes last, as in Dump.
   QorObject::Load(file);
}
