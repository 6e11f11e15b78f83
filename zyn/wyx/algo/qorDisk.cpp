// Virtual disks and their backing chains, and the disk records.

#include "wyx/algo/qorDisk.h"

#include "wyx/algo/base/qorDumpIO.h"
#include "wyx/algo/qorIdLine.h"

#include <atomic>
#include <cstdint>

namespace {

std::atomic<uint64_t> gNextBackingSeq{0};

} // namespace

QorDiskBacking::QorDiskBacking() : _seq(gNextBackingSeq.fetch_add(1, std::memory_order_relaxed)) {}

QorDiskBacking::QorDiskBacking(std::string contentId, std::string filePath, int sizeMB,
                               Brakvel::Ref<QorDiskBacking> parent)
   : _contentId(std::move(contentId)), _filePath(std::move(filePath)), _sizeMB(sizeMB), _parent(std::move(parent)),
     _seq(gNextBackingSeq.fetch_add(1, std::memory_order_relaxed))
{
   if (_parent) {
      _depth = _parent->_depth + 1;
      _parent->_children++;
   }
}

QorDisk::QorDisk(int diskId, QorId vmId, QorId id, QorId datastoreId, int diskSizeMB)
   : _diskId(diskId), _vmId(vmId), _id(id), _datastoreId(datastoreId), _diskSizeMB(diskSizeMB)
{
}

void QorDisk::SetDiskBacking(const Brakvel::Ref<QorDiskBacking>& backing)
{
   _backing = backing;
   if (_backing) {
      _uncommittedMB = QorSaturate<int>(static_cast<int64_t>(_diskSizeMB) - _backing->_sizeMB);
   }
}

QorId QorDisk::GetTargetDatastoreId() const
{
   if (_diskState == QOR_VM_HOT_MIGRATING || _diskState == QOR_VM_POWERING_ON) {
      return _dstDatastoreId;
   }
   return _datastoreId;
}

void QorDisk::FixupBackingChains()
{
   Brakvel::Ref<QorDiskBacking> previous;
   Brakvel::Ref<QorDiskBacking> current = _backing;
   while (current) {
      Brakvel::Ref<QorDiskBacking> next = current->_parent;
      current->_parent = previous;
      if (previous) {
         current->_depth = previous->_depth + 1;
         previous->_children++;
      }
      previous = current;
      current = next;
   }
   if (previous) {
      _backing = previous;
   }
}

void QorDisk::Dump(FILE* file) const
{
   QorDumpWrite(file, "QorDisk\t%d\t%lu\t%lu\t%lu\t%lu\t%d\t%d\t%d\t%d\t%lu\t%u\t%u\t%d\t%d\t%d\t%d\t%s\n", _diskId,
                _vmId, _id, _datastoreId, _dstDatastoreId, _committedMB, _uncommittedMB, _diskSizeMB,
                static_cast<int>(_diskState), _zaqClusterId, static_cast<unsigned>(_isQorEnabled),
                static_cast<unsigned>(_isInAllDisksAffined), _shares, _reservedIops, _hiddenFilesSameDs,
                _hiddenFilesOtherDs, QorDumpStr(_name));
   QorDumpIdList(file, "QorDisk::_affineDisks\t%zu\n", _affineDisks, QorIdListLayout::kTabThenIdNoLineEnd);
   QorDumpIdList(file, "QorDisk::_incompatibleDisks\t%zu\n", _incompatibleDisks, QorIdListLayout::kTabThenIdNoLineEnd);
   QorDumpWrite(file, "QorDisk::_requiredFeatures\t%zu\n", _requiredFeatures.size());
   for (QorStorageFeature feature : _requiredFeatures) {
      QorDumpWrite(file, "\t%d", static_cast<int>(feature));
   }
   QorDumpWrite(file, "QorDisk::_moveOption\t%d\n", static_cast<int>(_moveOption));

   // The chain from the newest file to the root. The count is the number of
   // files written, which is the newest file's depth plus 1 whenever the
   // depths are consistent (a chain just read has not had its depths
   // rebuilt, and a count that disagrees with the files would make the dump
   // unreadable).
   int length = 0;
   for (const QorDiskBacking* b = _backing.GetPtr(); b != nullptr; b = b->_parent.GetPtr()) {
      length++;
   }
   QorDumpWrite(file, "QorDisk::_backing\t%d\n", length);
   for (const QorDiskBacking* b = _backing.GetPtr(); b != nullptr; b = b->_parent.GetPtr()) {
      QorDumpWrite(file, "QorDiskBacking\t%d\t%s\n", b->_sizeMB, QorDumpStr(b->_contentId));
      QorDumpWrite(file, "%s\n", QorDumpStr(b->_filePath));
   }

   QorDumpWrite(file, "QorDisk::_isProfileChange\t%d\n", static_cast<int>(_noProfileChange));
   QorDumpWrite(file, "QorDisk::_isGuxDisk\t%d\n", static_cast<int>(_isGuxDisk));
   QorDumpWrite(file, "QorDisk::_guxDiskId\t%s\n", QorDumpStr(_guxDiskId));
   QorDumpWrite(file, "QorDisk::_profileId\t%s\n", QorDumpStr(_profileId));
}

void QorDisk::Load(FILE* file)
{
   int diskState = 0;
   int qorEnabled = 0;
   int inAllDisksAffined = 0;
   // Sizes are megabytes: a negative one is damage (and the uncommitted size
   // is their difference). Reserved IOPS take part in the datastore's sums
   // and ratios, made wide.
   QorDumpReadFields(file,
                     {QorDumpAny("QorDisk::_diskId"), QorDumpAny("QorDisk::_vmId"), QorDumpAny("QorDisk id"),
                      QorDumpAny("QorDisk::_datastoreId"), QorDumpAny("QorDisk::_dstDatastoreId"),
                      QorDumpNonNegative("QorDisk::_committedMB"), QorDumpSigned("QorDisk::_uncommittedMB"),
                      QorDumpNonNegative("QorDisk::_diskSizeMB"),
                      {"QorDisk::_diskState", QOR_VM_POWERED_ON, QOR_NUM_VALID_VM_STATES},
                      QorDumpAny("QorDisk::_zaqClusterId"), QorDumpAny("QorDisk::_isQorEnabled"),
                      QorDumpAny("QorDisk::_isInAllDisksAffined"), QorDumpNonNegative("QorDisk::_shares"),
                      QorDumpNonNegative("QorDisk::_reservedIops"), QorDumpNonNegative("QorDisk::_hiddenFilesSameDs"),
                      QorDumpNonNegative("QorDisk::_hiddenFilesOtherDs")},
                     "QorDisk\t%d\t%lu\t%lu\t%lu\t%lu\t%d\t%d\t%d\t%d\t%lu\t%d\t%d\t%d\t%d\t%d\t%d", &_diskId,
                     &_vmId, &_id, &_datastoreId, &_dstDatastoreId, &_committedMB, &_uncommittedMB, &_diskSizeMB,
                     &diskState, &_zaqClusterId, &qorEnabled, &inAllDisksAffined, &_shares, &_reservedIops,
                     &_hiddenFilesSameDs, &_hiddenFilesOtherDs);
   _diskState = static_cast<ZynQorVmState>(diskState);
   _isQorEnabled = qorEnabled == 1;
   _isInAllDisksAffined = inAllDisksAffined == 1;
   QorDumpReadTab(file, "QorDisk name");
   _name = QorDumpReadLine(file, "QorDisk name");

   QorLoadIdList(file, "QorDisk::_affineDisks\t%d\n", _affineDisks, QorIdListLayout::kTabThenIdNoLineEnd);
   QorLoadIdList(file, "QorDisk::_incompatibleDisks\t%d\n", _incompatibleDisks, QorIdListLayout::kTabThenIdNoLineEnd);
   const size_t features = QorDumpReadCount(file, "QorDisk::_requiredFeatures\t%d\n");
   _requiredFeatures.clear();
   for (size_t i = 0; i < features; i++) {
      _requiredFeatures.insert(QorDumpReadEnum(file, "\t%d", ThinProvisioned, HomeDiskHAProtected));
   }
   _moveOption = QorDumpReadEnum(file, "QorDisk::_moveOption\t%d\n", MoveAllDiskBackingsAllowSharing, InvalidMoveOption);

   // Each file read goes in front of the ones read before it: the chain was
   // written newest first, so after reading _backing is the root file and
   // the parent links lead towards the newest (depths all 0). The readers of
   // whole dumps turn it back (AttachDiskBackings, FixupBackingChains).
   const size_t length = QorDumpReadCount(file, "QorDisk::_backing\t%d\n");
   _backing = nullptr;
   for (size_t i = 0; i < length; i++) {
      Brakvel::Ref<QorDiskBacking> backing = Brakvel::MakeRef<QorDiskBacking>();
      QorDumpReadFields(file, {QorDumpNonNegative("QorDiskBacking::_sizeMB")}, "QorDiskBacking\t%d",
                        &backing->_sizeMB);
      QorDumpReadTab(file, "QorDiskBacking content id");
      backing->_contentId = QorDumpReadLine(file, "QorDiskBacking content id");
      backing->_filePath = QorDumpReadLine(file, "QorDiskBacking file path");
      backing->_parent = _backing;
      _backing = std::move(backing);
   }

   _noProfileChange = QorDumpReadBool(file, "QorDisk::_isProfileChange\t%d\n");
   _isGuxDisk = QorDumpReadBool(file, "QorDisk::_isGuxDisk\t%d\n");
   _guxDiskId = QorDumpReadLabeledLine(file, "QorDisk::_guxDiskId");
   _profileId = QorDumpReadLabeledLine(file, "QorDisk::_profileId");
}
