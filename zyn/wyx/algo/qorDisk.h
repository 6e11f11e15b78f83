// Virtual disks of VMs and the files of their backing chains, with the
// enumerations that describe disks and their moves. The disk records are
// part of the VM record.
#pragma once

#include "brakvel/object.h"
#include "wyx/algo/base/qorTypes.h"

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>

enum QorStorageFeature {
   ThinProvisioned = 0,
   DeltaDiskNative = 1,
   SparseDisk = 2,
   SpaceEfficientSparse = 3,
   HomeDiskHAProtected = 4,
   NumStorageFeatures = 5,
};

enum DiskBackingSharingMode {
   SharingNone = 0,
   SharingSelf = 1,
   NumSharingModes = 2,
};

enum QorDiskMoveOption {
   MoveAllDiskBackingsAllowSharing = 0,
   MoveAllDiskBackingsNoSharing = 1,
   MoveChildMostDiskBacking = 2,
   CreateNewChildDiskBacking = 3,
   MoveAllDiskBackingsAndConsolidate = 4,
   NumDiskMoveOptions = 5,
   InvalidMoveOption = 6,
};

// Why storage balancing may not move a disk or VM.
enum QorDisableReason {
   PlaceHolderDisk = 0,
   HiddenFiles = 1,
   HostNotAvailable = 2,
   TemplateVm = 3,
   FaultTolerantVm = 4,
   MultiWriter = 5,
   MethodDisable = 6,
   SwapFiles = 7,
   NotAllowedByHA = 8,
   Layout = 9,
   MountedCDROM = 10,
   NoActiveFile = 11,
   IndependentDisk = 12,
   DiskAcrossMultipleDatastores = 13,
   SharedFiles = 14,
   ManuallyPlaced = 15,
   TuviSnapshot = 16,
   NotAllowedByPyl = 17,
   VmReconfigure = 18,
   NotAllowedByKaslo = 19,
   NoReason = 20,
};

// Cost level of a disk move.
enum QorStorageOverhead {
   COST_VERY_HIGH = 0,
   COST_HIGH = 1,
   COST_MEDIUM = 2,
   COST_TRIVIAL = 3,
   COST_INFO = 4,
   COST_NONE = 5,
   COST_INVALID = 6,
};

// One file of a disk's backing chain. `_parent` is the next older file;
// files shared by several disks count their users in `_children`.
class QorDiskBacking : public Brakvel::ObjectImpl {
public:
   QorDiskBacking();
   // A file on top of `parent` (none for a root file): its depth is the
   // parent's plus 1, and the parent counts one more child.
   QorDiskBacking(std::string contentId, std::string filePath, int sizeMB,
                  Brakvel::Ref<QorDiskBacking> parent = nullptr);
   QorDiskBacking(const QorDiskBacking&) = delete;
   QorDiskBacking& operator=(const QorDiskBacking&) = delete;

   // Creation number: the order of the backing sets of a datastore, so that
   // walks over them never depend on addresses.
   uint64_t GetSeq() const { return _seq; }

   std::string _contentId;
   std::string _filePath;
   int _sizeMB = 0;
   int _children = 0;
   int _depth = 0; // distance from the root file
   Brakvel::Ref<QorDiskBacking> _parent;

private:
   uint64_t _seq;
};

// Orders distinct backing objects by creation.
struct QorDiskBackingOrder {
   bool operator()(const Brakvel::Ref<QorDiskBacking>& a, const Brakvel::Ref<QorDiskBacking>& b) const
   {
      return a->GetSeq() < b->GetSeq();
   }
};
using QorDiskBackingSet = std::set<Brakvel::Ref<QorDiskBacking>, QorDiskBackingOrder>;

// A virtual disk of a VM.
class QorDisk : public Brakvel::ObjectImpl {
public:
   QorDisk() = default;
   QorDisk(int diskId, QorId vmId, QorId id, QorId datastoreId, int diskSizeMB);

   // Holds the backing (the newest file of the chain) and derives the
   // uncommitted size from it: the disk's size less the file's, computed in
   // 64 bits and saturated to the int range.
   void SetDiskBacking(const Brakvel::Ref<QorDiskBacking>& backing);
   // The destination datastore while the disk moves with its VM.
   QorId GetTargetDatastoreId() const;

   // Turns a chain that was just read (root first) back into newest-first
   // order without sharing files: depths and child counts are rebuilt.
   void FixupBackingChains();

   // The six disk records. The reader leaves the chain root first (the
   // newest file is read last); FixupBackingChains or the datastore's
   // AttachDiskBackings turn it back.
   virtual void Dump(FILE* file) const;
   virtual void Load(FILE* file);

   int _diskId = 0; // the VM's device key
   QorId _vmId = QOR_INVALID_ID;
   QorId _id = QOR_INVALID_ID;
   QorId _datastoreId = QOR_INVALID_ID;
   QorId _dstDatastoreId = QOR_INVALID_ID;
   int _committedMB = 0;
   int _uncommittedMB = 0;
   int _diskSizeMB = 0;
   int _hiddenFilesSameDs = 0;
   int _hiddenFilesOtherDs = 0;
   ZynQorVmState _diskState = QOR_NUM_VALID_VM_STATES;
   std::string _name;
   int _shares = 0;
   int _reservedIops = 0;
   std::set<QorId> _affineDisks;
   std::set<QorId> _incompatibleDisks;
   std::set<QorStorageFeature> _requiredFeatures;
   QorId _zaqClusterId = QOR_INVALID_ID;
   QorDisableReason _disableReason = NoReason;
   Brakvel::Ref<QorDiskBacking> _backing; // newest file of the chain
   QorDiskMoveOption _moveOption = InvalidMoveOption;
   std::string _guxDiskId;
   std::string _profileId;
   bool _isGuxDisk = false;
   bool _isQorEnabled = true;
   bool _isInAllDisksAffined = true;
   bool _noProfileChange = false;
};
