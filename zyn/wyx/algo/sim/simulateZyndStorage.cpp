// The storage server: datastores and disks in the inventory and in every
// configuration, redo-log chains, storage migrations and disk placements,
// disk rules and datastore events, and the per-datastore report of the run.
#include "wyx/algo/sim/simulateZyndStorage.h"

#include "wyx/algo/qorAction.h"
#include "wyx/algo/qorDomainStats.h"
#include "wyx/algo/qorGroup.h"
#include "wyx/algo/qorVm.h"
#include "wyx/algo/base/qorLog.h"
#include "wyx/algo/base/qorShortcutCheck.h"
#include "wyx/algo/sim/simInputReport.h"
#include "wyx/algo/sim/simOutputLevel.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <vector>

namespace {
// The placeholder is static because the function returns a reference, which has to stay valid
// after the call. Callers may pass null, as the migration messages do when a disk has no source
// datastore.
const std::string& NameOf(const QorSimDataStore* ds)
{
   static const std::string none = "(none)";
   return ds != nullptr ? ds->QorDatastore::_name : none;
}

// The format must consume exactly one double. Output longer than 63 characters is cut by snprintf,
// which still ends the buffer with a null, so the conversion to a string is well defined.
std::string Format(const char* format, double value)
{
   char buf[64];
   std::snprintf(buf, sizeof buf, format, value);
   return buf;
}

// An event that names an unknown datastore is reported twice with matching words, once in the log
// and once through QorSimInput::Dropped. The caller still has to return by itself, because nothing
// here stops the event.
void DatastoreNotFound(const std::string& file, const DummyQorEvent& event, const std::string& name)
{
   QOR_LOG(qorLogVar, QorLevel::error, "%1 line %2: EVENT: %3: datastore %4 not found, skipping", file, event._line,
           event._keyword, name);
   QorSimInput::Dropped(file, event._line, "EVENT: " + event._keyword + ": datastore " + name + " not found, skipping");
}
} // namespace

QorStorageZYNDummyImpl::QorStorageZYNDummyImpl(const std::string& hostname, const std::string& resourcefile,
                                               const std::string& optfile, const std::string& rulesfile,
                                               int numRounds, int migrationThreshold)
   : QorSimZynd(hostname, resourcefile, optfile, rulesfile, numRounds, migrationThreshold)
{
   // The base constructor has already run when this is set, so code called from that constructor
   // cannot rely on the flag.
   _storageSimulation = true;
}

// A derived destructor runs before that of its base, so the pointers are dropped while the VMs
// they point to still exist.
QorStorageZYNDummyImpl::~QorStorageZYNDummyImpl()
{
   // The datastores only point at the simulated VMs, which the base frees.
   for (const Brakvel::Ref<QorSimDataStore>& ds : _dataStoreSet) {
      ds->_hostVms.clear();
   }
}

// The order matters. SetConnectedDatastores skips ids that belong to no known datastore, and
// ConnectHostDatastores refuses a set name it does not know, so datastores and their sets have to
// be in place before a host is connected. Disks are read last, after the base has set itself up.
void QorStorageZYNDummyImpl::Init()
{
   ParseDSFile("simdatastores.txt");
   ParseDatastoreSets(_rulesFile);
   QorSimZynd::Init();
   ParseDisksFile("simdisks.txt");
}

// ---------------------------------------------------------------- lookups

QorSimDataStore* QorStorageZYNDummyImpl::FindDataStore(QorId id) const
{
   // A linear scan by id. The pointer handed out is borrowed, since the set holds the reference.
   // Ids that belong to hosts also end up here and give null, which callers use to filter mixed
   // sets.
   for (const Brakvel::Ref<QorSimDataStore>& ds : _dataStoreSet) {
      if (ds->GetId() == id) {
         return ds.GetPtr();
      }
   }
   return nullptr;
}

QorSimDataStore* QorStorageZYNDummyImpl::FindSimDataStore(const std::string& name) const
{
   for (const Brakvel::Ref<QorSimDataStore>& ds : _dataStoreSet) {
      if (ds->GetName() == name) {
         return ds.GetPtr();
      }
   }
   return nullptr;
}

Brakvel::Ref<QorDatastore> QorStorageZYNDummyImpl::FindDataStore(const std::string& name)
{
   // An unknown name gives an empty reference, not an error, so the caller has to test the result.
   QorSimDataStore* ds = FindSimDataStore(name);
   return ds != nullptr ? AsDatastoreRef(ds) : nullptr;
}

QorSimVmDisk* QorStorageZYNDummyImpl::FindSimDisk(const std::string& name) const
{
   auto it = _allTulks.find(name);
   return it == _allTulks.end() ? nullptr : it->second.GetPtr();
}

Brakvel::Ref<QorDisk> QorStorageZYNDummyImpl::FindDisk(const std::string& name)
{
   return Brakvel::Ref<QorDisk>(FindSimDisk(name));
}

// The id is fixed at construction because the set is kept in id order, so it has to be known
// before the insert. The server is set before the datastore becomes reachable through the set.
QorId QorStorageZYNDummyImpl::AddDataStore(const std::string& name)
{
   const QorId id = GetHostQORId(name, true);
   Brakvel::Ref<QorSimDataStore> ds = Brakvel::MakeRef<QorSimDataStore>(name, id);
   ds->SetServer(this);
   _dataStoreSet.insert(ds);
   QOR_LOG(qorLogVar, QorLevel::verbose, "added data store %1", name);
   return id;
}

// One datastore over the limit is enough, and the comparison is strict. With a capacity of 1000 MB
// and a ratio of 0.8, 800 MB used does not count as over and 801 MB does. The arithmetic is in
// double, so large sizes do not overflow.
bool QorStorageZYNDummyImpl::NeedStorageWyx(double ratio) const
{
   for (const Brakvel::Ref<QorSimDataStore>& ds : _dataStoreSet) {
      if (static_cast<double>(ds->_usedMB) > static_cast<double>(ds->_capacityMB) * ratio) {
         return true;
      }
   }
   return false;
}

// ---------------------------------------------------------------- connections

void QorStorageZYNDummyImpl::SetConnectedDatastores(QorDirectHost* host, const std::set<QorId>& dsIds)
{
   // The host's list is replaced, not extended, so a later set change also drops the datastores
   // that the new set no longer names.
   host->_connectedDatastores.clear();
   for (const QorId id : dsIds) {
      QorSimDataStore* ds = FindDataStore(id);
      if (ds == nullptr) {
         // A set may also name hosts: host and datastore sets share names.
         continue;
      }
      host->_connectedDatastores.insert(id);
      ds->_connectedHosts.insert(host->GetId());
   }
}

// An unknown set leaves the host's connections untouched. A known set that names only hosts passes
// this test and leaves the host connected to no datastore, because SetConnectedDatastores skips
// those ids.
void QorStorageZYNDummyImpl::ConnectHostDatastores(QorSimHost* host, const std::string& dsSetName)
{
   if (_hostsetMap.count(dsSetName) == 0) {
      QOR_LOG(qorLogVar, QorLevel::error, "simhosts.txt: datastore set %1 of host %2 not found, host not connected",
              dsSetName, host->_hostname);
      QorSimInput::Dropped("simhosts.txt", QorSimInput::DeclaredAt("simhosts.txt", host->_hostname),
                           "datastore set " + dsSetName + " of host " + host->_hostname +
                              " not found, host not connected");
      return;
   }
   std::set<QorId> ids;
   GetDatastoreSet(dsSetName, ids);
   SetConnectedDatastores(host, ids);
}

// ---------------------------------------------------------------- redo-log chains

void QorStorageZYNDummyImpl::GenerateRedoBacking(QorSimDataStore* ds, QorSimVmDisk* disk)
{
   // Builds the disk's chain of backing files, either on top of a chain already on the datastore
   // or from a new base file. The shared length is cut to a whole number: a depth of 5 with a
   // sharing of 0.5 gives 2 shared files and, if a match is found, 3 new ones.
   const int depth = disk->_backingDepth;
   const int size = disk->_diskSizeMB;
   const int shared = static_cast<int>(static_cast<float>(depth) * disk->_backingSharing);
   int bloated = static_cast<int>(RedoChainMB(disk->_backingBloat, size));

   Brakvel::Ref<QorDiskBacking> current = ds->SearchBackings(shared, bloated);
   int newFiles = 0;
   // Only files created here are added to the disk's committed space; shared ones were there
   // before and are not charged again. When the shared length equals the depth, no file is created
   // and the disk simply uses the backing that was found.
   if (current) {
      QOR_LOG(qorLogVar, QorLevel::verbose,
              "GenerateRedoBacking: existing:%1 new:%2 backingSize:%3 tulkSize:%4 sharedLength:%5 chainLength:%6",
              current->_contentId, _contentId, bloated, size, shared, depth);
      newFiles = depth - shared;
   } else {
      QOR_LOG(qorLogVar, QorLevel::verbose, "GenerateRedoBacking: new:%1 backingSize:%2 tulkSize:%3 chainLength:%4",
              _contentId, bloated, size, depth);
      // The base file has no parent and takes the full disk size, which is then taken off the
      // budget for the rest of the chain. With a size of 1000 MB, a budget of 1300 MB and a depth
      // of 4, 300 MB remain for 3 more files. A depth of 1 or less leaves just this file.
      current = Brakvel::MakeRef<QorDiskBacking>(std::to_string(_contentId++), std::string(), size);
      ds->AddDiskBacking(current);
      disk->_committedMB += size;
      bloated -= size;
      newFiles = depth - 1;
   }
   for (int i = 0, n = newFiles; i < n; i++) {
      // The divisor stays fixed while the budget shrinks, so later files are smaller: 300 MB over
      // 3 files gives 100, 66 and 44 MB.
      const int chunk = bloated / n;
      bloated -= chunk;
      // Each new file takes the previous one as its parent, so current is the top of the chain
      // when the loop ends, and that is the one the disk gets.
      current = Brakvel::MakeRef<QorDiskBacking>(std::to_string(_contentId++), std::string(), chunk, current);
      ds->AddDiskBacking(current);
      disk->_committedMB += chunk;
   }
   disk->SetDiskBacking(current);
}

// ---------------------------------------------------------------- refresh

void QorStorageZYNDummyImpl::RefreshDomain(bool processEvents, QorTime now)
{
   // The base refresh comes first, and the configuration is read only afterwards. The disk id
   // maps, the datastores and the stopped VMs are then added to what the base has left in place.
   QorSimZynd::RefreshDomain(processEvents, now);
   QorDomainConfig* config = _domainConfig.GetPtr();
   config->_vmDisk2QorIdMap = _vmDisk2QorIdMap;
   config->_qor2VmDiskIdMap = _qor2VmDiskIdMap;

   // The disks being copied, by the datastore they are copied to. (The
   // datastores' updates below change no disk's copy.)
   std::map<const QorSimDataStore*, std::vector<QorSimVmDisk*>> copiesOnto;
   for (const auto& entry : _allTulks) {
      QorSimVmDisk* disk = entry.second.GetPtr();
      // Both conditions are needed: a destination alone does not mean that a copy is running. The
      // check at the end of this method counts copies by the same pair of tests, so the two have
      // to change together.
      if (disk->_dstDataStore != nullptr && disk->_diskState == QOR_VM_HOT_MIGRATING) {
         copiesOnto[disk->_dstDataStore].push_back(disk);
      }
   }
   for (const Brakvel::Ref<QorSimDataStore>& ds : _dataStoreSet) {
      // Only the update of the host data depends on processEvents. The dedupe step and the entry
      // in the configuration below happen on each refresh.
      if (processEvents) {
         ds->UpdateHostData(this, GetCurrentTime(), true);
      }
      // Every datastore is in the configuration, in the state it is in: the
      // storage engine moves disks off one going down and puts none on one
      // that is not up. One not connected holds nothing to dedupe.
      const bool connected = ds->GetHostState() != QOR_HOST_NOT_CONNECTED;
      // A value of 0, from a missing model, an unconnected datastore or the model itself, leaves
      // the used space as it was. The model is asked for its next value only for a connected
      // datastore, so its sequence does not advance while the datastore is away.
      const int dedupe = connected && ds->_dedupeModel ? ds->_dedupeModel->GetNextVal() : 0;
      if (dedupe > 0) {
         // What the datastore keeps of its disks and of the copies being
         // written to it, each disk's share on its own.
         const auto share = [dedupe](const QorSimVmDisk& disk) {
            // The value is the percentage kept: 40 percent of 1001 MB committed gives 400 MB,
            // rounded down. The product is formed in 64 bits so that a large disk cannot overflow
            // it.
            return static_cast<int>(static_cast<int64_t>(dedupe) * disk._committedMB / 100);
         };
         const int before = ds->_usedMB;
         int64_t used = 0;
         for (const auto& entry : ds->_hostTulks) {
            QorSimVmDisk* disk = entry.second.GetPtr();
            // The share is stored on the disk because it is the amount released when the disk
            // leaves. Summing the rounded shares, instead of taking a share of the sum, keeps the
            // datastore's total equal to what its disks will give back.
            disk->_heldMB = share(*disk);
            used += disk->_heldMB;
         }
         const auto copies = copiesOnto.find(ds.GetPtr());
         if (copies != copiesOnto.end()) {
            for (QorSimVmDisk* disk : copies->second) {
               disk->_copyHeldMB = share(*disk);
               used += disk->_copyHeldMB;
            }
         }
         // The sum was built in 64 bits and has to be narrowed to the int field. The new total
         // replaces the old one entirely, so whatever is not held by a disk or a copy drops out of
         // it.
         ds->_usedMB = QorSaturate<int>(used);
         QOR_LOG(qorLogVar, QorLevel::info, "Datastore %1 dedupe before:%2 after:%3", ds->GetName(), before,
                 ds->_usedMB);
      }
      // The set is in id order: the configuration gets them ascending.
      config->AddNewObject(Brakvel::Ref<QorObject>(static_cast<QorDatastore*>(ds.GetPtr())));
   }
   // A VM whose host is not connected (it stopped with its host) is in no
   // host's share of the configuration, yet its disks still sit on their
   // datastores: they hold their space there and keep their rules, so the
   // VM is in the configuration as it is, stopped (its disks do no I/O).
   std::map<QorId, QorVm*> stoppedAway;
   for (const auto& entry : _allTulks) {
      const QorSimVmDisk* disk = entry.second.GetPtr();
      QorVm* vm = disk->_qorVm;
      // Disks without a VM, without a datastore, or removed along with their VM are passed over.
      // VMs that the base refresh already put in the configuration are passed over too, so that
      // none is entered twice.
      if (vm == nullptr || disk->_dataStore == nullptr || !disk->_removedWithVm.empty() ||
          !QorSimVmStopped(vm->GetVmState()) || config->FindVmWithId(vm->GetId())) {
         continue;
      }
      // Keying by VM id makes a VM with several disks appear once, and makes the loop below add
      // the VMs in ascending id order.
      stoppedAway[vm->GetId()] = vm;
   }
   for (const auto& entry : stoppedAway) {
      config->AddNewObject(Brakvel::RefToThis<QorObject>(entry.second));
   }
   if constexpr (QOR_CHECKING_BUILD) {
      // Kept: what each datastore holds, which is what the disks that live
      // on it hold plus what the copies being written to it hold.
      for (const Brakvel::Ref<QorSimDataStore>& ds : _dataStoreSet) {
         // The total is recomputed from the list of disks, not from the per-datastore maps used
         // above, so a disk missing from such a map shows up as a difference. Code that changes
         // _usedMB therefore has to change a disk's _heldMB or _copyHeldMB by the same amount.
         int64_t full = 0;
         for (const auto& entry : _allTulks) {
            const QorSimVmDisk* disk = entry.second.GetPtr();
            if (disk->_dataStore == ds.GetPtr()) {
               full += disk->_heldMB;
            }
            if (disk->_dstDataStore == ds.GetPtr() && disk->_diskState == QOR_VM_HOT_MIGRATING) {
               full += disk->_copyHeldMB;
            }
         }
         const std::string what = "space held on datastore " + ds->GetName();
         QorCheckShortcut(what.c_str(), static_cast<int64_t>(ds->_usedMB), full);
      }
   }
}

// ---------------------------------------------------------------- storage migrations

QorStatus QorStorageZYNDummyImpl::GetZabrixResSettings(QorId, QorId, bool, Brakvel::Ref<QorRecommendation>& rec)
{
   // Each request succeeds with no recommendation, so a caller has to test the reference and not
   // just the status.
   rec = nullptr;
   return QOR_OK;
}

// Tells whether a storage migration is over by looking at the state of its disks: one disk still
// copying makes it unfinished. Other kinds of action, and a migration whose VM no longer exists,
// count as executed, so nobody waits for them forever.
bool QorStorageZYNDummyImpl::HasExecuted(QorActionBase* action)
{
   QorActionStorageZabrix* mig = dynamic_cast<QorActionStorageZabrix*>(action);
   if (mig == nullptr) {
      return true;
   }
   QorVm* vm = QorVm::FromNode(FindNodeById(mig->_realVmId));
   if (vm == nullptr) {
      return true;
   }
   for (const int diskId : mig->_diskIds) {
      Brakvel::Ref<QorDisk> disk = vm->GetDisk(diskId);
      if (disk && disk->_diskState == QOR_VM_HOT_MIGRATING) {
         return false;
      }
   }
   return true;
}

void QorStorageZYNDummyImpl::GetPendingActions(QorRecList& pending)
{
   QorSimZynd::GetPendingActions(pending);
   // A storage migration under way is pending while one of its copies runs;
   // one whose copies all stopped or failed left its disks where they were,
   // and the engine must see them there. (One none of whose copies began is
   // over at once, TakeAction.)
   std::set<const QorActionBase*> copying;
   // A disk's _copyEnd is set only while its copy runs, and the event behind it carries the
   // action. Collecting these pointers gives the actions that still have at least one copy under
   // way.
   for (const auto& entry : _allTulks) {
      if (entry.second->_copyEnd) {
         copying.insert(entry.second->_copyEnd->_action.GetPtr());
      }
   }
   // Actions are matched by identity, not by VM or disk. One executing storage migration without a
   // running copy removes the whole recommendation from the list, including its other actions.
   pending.remove_if([&copying](const Brakvel::Ref<QorRecommendation>& rec) {
      for (const Brakvel::Ref<QorActionBase>& action : rec->_action) {
         if (action->_type == STORAGE_ZABRIX_ACTION && action->GetState() == QOR_ACTION_EXECUTING &&
             copying.count(action.GetPtr()) == 0) {
            return true;
         }
      }
      return false;
   });
}

// Starts the copy of each disk the action names. A refusal does not stop the loop, so after a
// false result some disks may be copying already, and they go on to their own end events. An
// action with an empty disk list returns true.
bool QorStorageZYNDummyImpl::DoMigrate(QorId vmId, QorId dstId, const Brakvel::Ref<QorActionBase>& action,
                                       const QorRecList& recList, int timeLimit)
{
   QorActionStorageZabrix* mig = dynamic_cast<QorActionStorageZabrix*>(action.GetPtr());
   if (mig == nullptr) {
      QOR_LOG(qorLogVar, QorLevel::error, "storage migration of vm %1: not a storage migration action", vmId);
      return false;
   }
   bool all = true;
   for (const int diskId : mig->_diskIds) {
      if (!DoMigrateWorker(vmId, dstId, action, recList, timeLimit, diskId)) {
         all = false;
      }
   }
   return all;
}

// Starts one disk's copy in three steps: check that the disk may move, claim its space on the
// destination, and queue the event that DoMigrateEnd handles. Each refusal marks the move as
// failed before returning false. The time limit is not used here.
bool QorStorageZYNDummyImpl::DoMigrateWorker(QorId vmId, QorId dstId, const Brakvel::Ref<QorActionBase>& action,
                                             const QorRecList& recList, int, int diskId)
{
   QorVm* vm = QorVm::FromNode(FindNodeById(vmId));
   QorSimVmDisk* disk = nullptr;
   if (vm != nullptr) {
      Brakvel::Ref<QorDisk> found = vm->GetDisk(diskId);
      disk = dynamic_cast<QorSimVmDisk*>(found.GetPtr());
   }
   QorSimDataStore* dst = FindDataStore(dstId);
   if (vm == nullptr || disk == nullptr || dst == nullptr) {
      QOR_LOG(qorLogVar, QorLevel::error, "cannot migrate disk %1 of vm %2 to datastore %3: %4 not found", diskId,
              vmId, dstId, vm == nullptr ? "vm" : (disk == nullptr ? "disk" : "destination datastore"));
      MarkMoveFailed(action, "the storage move of disk " + std::to_string(diskId) + " of vm " +
                                std::to_string(vmId) + " found nothing to move");
      return false;
   }
   QorSimDataStore* src = FindDataStore(disk->_datastoreId);

   // A disk that is already copying fails the first test, so a disk has at most one copy at a
   // time. The message says SUSPENDED in each of these cases, also when the cause is a running
   // copy or the VM's automation level.
   if (disk->_diskState != QOR_VM_POWERED_ON || disk->_waitingOnIO || vm->_automationLevel != QOR_FULLY_AUTOMATIC) {
      QOR_LOG(qorLogVar, QorLevel::info,
              "FAILED storage migration of vm %1 tulk %2 from DS %3 to DS %4 in pass %5. The disk is SUSPENDED.",
              vm->GetName(), disk->_name, NameOf(src), NameOf(dst), _passNum);
      MarkMoveFailed(action, "the storage move of vm " + vm->GetName() + " tulk " + disk->_name + " from DS " +
                                NameOf(src) + " to DS " + NameOf(dst) + " was refused (the disk is SUSPENDED)");
      return false;
   }
   // The disk's _dataStore and _datastoreId stay at the source until DoMigrateEnd, so during the
   // copy the disk takes up space on both sides: _heldMB on the source and _copyHeldMB on the
   // destination.
   disk->_diskState = QOR_VM_HOT_MIGRATING;
   disk->_dstDataStore = dst;
   disk->_dstDatastoreId = dstId;
   dst->_vmIds.insert(vmId);
   QOR_LOG(qorLogVar, QorLevel::info, "starting storage migration of vm %1 tulk %2 from DS %3 to DS %4 in pass %5",
           vm->GetName(), disk->_name, NameOf(src), NameOf(dst), _passNum);

   // The copy of what the disk holds counts on the destination from its
   // start.
   const int written = dst->WriteToDisk(disk->_committedMB);
   dst->_totalOverheadMB += written;
   disk->_copyHeldMB = written;
   // WriteToDisk returns what it managed to write, so a smaller number means that the destination
   // had no room for the rest. If 300 of 500 MB were written, _copyHeldMB is 300 when the copy is
   // given up.
   if (written < disk->_committedMB) {
      disk->GiveUpCopy(vm);
      QOR_LOG(qorLogVar, QorLevel::info,
              "FAILED storage migration of vm %1 tulk %2 from DS %3 to DS %4 in pass %5. Copying to the destination "
              "failed.",
              vm->GetName(), disk->_name, NameOf(src), NameOf(dst), _passNum);
      MarkMoveFailed(action, "the storage move of vm " + vm->GetName() + " tulk " + disk->_name + " from DS " +
                                NameOf(src) + " to DS " + NameOf(dst) + " failed copying to the destination");
      return false;
   }

   // One MB per simulated second.
   const int64_t end = static_cast<int64_t>(_simulatedTime) + disk->_committedMB;
   // Event times are in microseconds, while the simulated time is in seconds. A copy of 2048 MB
   // started at second 600 ends at second 2648 and is queued for 2648000000. The sum is made in 64
   // bits before the conversion.
   Brakvel::Ref<EventQueueObject> event = Brakvel::MakeRef<EventQueueObject>(
      nullptr, src, dst, vmId, 0, static_cast<QorTime>(end) * 1000000, STORAGE_MIGRATION_END);
   event->_diskId = diskId;
   event->_action = action;
   event->_recList = recList;
   eventQueue.push(event);
   // This has to be the same object that was pushed on the queue. DoMigrateEnd compares the two by
   // identity to tell a copy that still runs from one given up, and GetPendingActions reads the
   // action through it.
   disk->_copyEnd = event;
   return true;
}

// Finishes a copy started by DoMigrateWorker: it settles the I/O up to the end of the copy, turns
// the copy's space into the disk's own, moves the disk to the destination's map and lets VMs that
// waited for space on the source run again.
void QorStorageZYNDummyImpl::DoMigrateEnd(const Brakvel::Ref<EventQueueObject>& event)
{
   QorSimDataStore* src = dynamic_cast<QorSimDataStore*>(event->_host);
   QorSimDataStore* dst = dynamic_cast<QorSimDataStore*>(event->_dstHost);
   // A copy given up meanwhile (stopped, failed, or gone with its VM) let
   // go of its end: the event ends nothing.
   bool running = false;
   // The search goes through the disks and not through the VM, because the VM or the disk may be
   // gone by the time the event fires. An event that no disk points to any more only marks its
   // move as failed.
   for (const auto& entry : _allTulks) {
      running = running || entry.second->_copyEnd == event;
   }
   if (!running) {
      if (event->_action) {
         const QorVm* gone = QorVm::FromNode(FindNodeById(event->_vmId));
         MarkMoveFailed(event->_action, "the storage move of vm " +
                                           (gone != nullptr ? gone->GetName() : std::to_string(event->_vmId)) +
                                           " to DS " + NameOf(dst) + " stopped before its copy ended");
      }
      return;
   }
   QorVm* vm = QorVm::FromNode(FindNodeById(event->_vmId));
   QorSimVmDisk* disk = nullptr;
   if (vm != nullptr) {
      Brakvel::Ref<QorDisk> found = vm->GetDisk(static_cast<int>(event->_diskId));
      disk = dynamic_cast<QorSimVmDisk*>(found.GetPtr());
   }
   if (disk == nullptr || dst == nullptr) {
      QOR_LOG(qorLogVar, QorLevel::error, "end of storage migration of disk %1 of vm %2: %3 is gone", event->_diskId,
              event->_vmId, disk == nullptr ? "the disk" : "the destination");
      return;
   }
   if (disk->_diskState != QOR_VM_HOT_MIGRATING || disk->_copyEnd != event) {
      // The copy this event ends was stopped or failed meanwhile; a copy the
      // disk began since then ends with its own event.
      if (event->_action) {
         MarkMoveFailed(event->_action, "the storage move of vm " + vm->GetName() + " to DS " + NameOf(dst) +
                                           " stopped before its copy ended");
      }
      return;
   }
   disk->_copyEnd = nullptr;
   // The disk's I/O counted on the source up to now; from now on it counts
   // on the destination.
   const int64_t second = static_cast<int64_t>(event->_time / 1000000);
   // Both datastores are settled at the event's own time, before their disk maps change. The
   // source may be null, since a disk's recorded datastore need not have been found when the copy
   // began.
   if (src != nullptr) {
      src->ChargeIoUpTo(second);
   }
   dst->ChargeIoUpTo(second);
   // The amount given back is _heldMB and not _committedMB, because dedupe can make them differ: a
   // disk with 1000 MB committed may hold only 400 MB, and releasing more would take space from
   // other disks.
   if (src != nullptr) {
      // The source gives back what the disk held there.
      src->Release(disk->_heldMB);
      src->ForgetVm(vm, event->_vmId, disk);
   }
   // The destination has counted this space since the copy began, so its _usedMB is not touched
   // here; the amount only changes from the copy's field to the disk's field.
   disk->_heldMB = disk->_copyHeldMB;
   disk->_copyHeldMB = 0;
   disk->_diskState = QOR_VM_POWERED_ON;
   disk->_dstDataStore = nullptr;
   disk->_dataStore = dst;
   disk->_dstDatastoreId = QOR_INVALID_ID;
   disk->_datastoreId = dst->GetId();
   if (src != nullptr) {
      src->RemoveSimDisk(disk);
   }
   dst->_hostTulks[disk->_name] = Brakvel::RefToThis(disk);
   // HoldIo has to follow the changes to both maps, so that each datastore holds the I/O of the
   // disks it has from now on.
   if (src != nullptr) {
      src->HoldIo(_domainStats.GetPtr());
   }
   dst->HoldIo(_domainStats.GetPtr());
   // This comes last because the waiting VMs can only go on once the source has released its space
   // and no longer lists the disk.
   if (src != nullptr) {
      UnfreezeVmsOn(src);
   }
   QOR_LOG(qorLogVar, QorLevel::info, "storage migration COMPLETED vm %1 tulk %2 from DS %3 to DS %4 in pass %5",
           vm->GetName(), disk->_name, NameOf(src), NameOf(dst), _passNum);
}

// ---------------------------------------------------------------- placement of a waiting disk

bool QorStorageZYNDummyImpl::DoLaunchDisk(QorId dstId, QorVm* vm, int diskId)
{
   // The simulated VM is found by name, and the disk is then looked up in that VM's own list,
   // because disk ids are matched per VM here and not across the inventory.
   QorSimVm* simVm = vm != nullptr ? FindSimVm(vm->GetName()) : nullptr;
   QorSimDataStore* ds = FindDataStore(dstId);
   QorSimVmDisk* disk = nullptr;
   if (simVm != nullptr) {
      for (const Brakvel::Ref<QorSimVmDisk>& d : simVm->_disks) {
         if (d->_diskId == diskId) {
            disk = d.GetPtr();
            break;
         }
      }
   }
   if (simVm == nullptr || ds == nullptr || disk == nullptr) {
      QOR_LOG(qorLogVar, QorLevel::error, "cannot place disk %1 of vm %2 on datastore %3: %4 not found", diskId,
              vm != nullptr ? vm->GetName() : std::string("(none)"), dstId,
              simVm == nullptr ? "simulated vm" : (ds == nullptr ? "datastore" : "disk"));
      return false;
   }
   // Nothing has been changed up to this point, so a refusal leaves the disk waiting as it was.
   // With a capacity of 1000 MB and 700 MB used, a disk of 300 MB fits and one of 301 MB does not.
   if (static_cast<int64_t>(disk->_committedMB) > static_cast<int64_t>(ds->_capacityMB) - ds->_usedMB) {
      QOR_LOG(qorLogVar, QorLevel::error, "Failed to create vm %1 disk %2 (diskId %3, QorId %4) on datastore %5",
              vm->GetName(), disk->_name, disk->_diskId, disk->_id, ds->GetName());
      return false;
   }
   const QorTime now = GetCurrentTime();
   const int second = static_cast<int>(now / 1000000);
   disk->_diskState = QOR_VM_POWERED_ON;
   simVm->SetLoadChangeTime(now);
   disk->_loadChangeTime = second;
   disk->_ioLoadChangeTime = second;
   ds->AddSimVm(simVm);
   // The datastore's I/O is settled before the disk enters its map and held again afterwards. In
   // another order, the time before the launch would be charged with the new disk's I/O.
   ds->ChargeIoUpTo(second);
   ds->_hostTulks[disk->_name] = Brakvel::RefToThis(disk);
   ds->HoldIo(_domainStats.GetPtr());
   ds->_vmIds.insert(vm->GetId());
   // The amount actually written is what the disk must later give back, so it is taken from the
   // return value.
   disk->_heldMB = ds->WriteToDisk(disk->_committedMB);
   disk->_dataStore = ds;
   disk->_datastoreId = ds->GetId();
   QOR_LOG(qorLogVar, QorLevel::info, "Launching vm %1 disk %2 diskId %3 QorId %4 on datastore %5", vm->GetName(),
           disk->_name, disk->_diskId, disk->_id, ds->GetName());
   return true;
}

// ---------------------------------------------------------------- disk rules and events

bool QorStorageZYNDummyImpl::AffinSetupInt(const std::string& nameA, const std::string& nameB, bool anti)
{
   // If either name is not a disk, the rule is passed to the base class unchanged. The base also
   // gets a pair in which just one name is a disk.
   QorSimVmDisk* a = FindSimDisk(nameA);
   QorSimVmDisk* b = FindSimDisk(nameB);
   if (a == nullptr || b == nullptr) {
      return QorSimZynd::AffinSetupInt(nameA, nameB, anti);
   }
   if (anti) {
      // The engine moves the disks of a VM that keeps them together as one:
      // it cannot keep two of them apart. The rule is set all the same (it
      // acts once the VM stops keeping its disks together), but this run
      // does not keep it: input left out.
      const QorVm* vm = a->_vmId == b->_vmId ? QorVm::FromNode(FindNodeById(a->_vmId)) : nullptr;
      if (vm != nullptr && vm->_disksAffined) {
         QorSimInput::Dropped(_rulesFile, _ruleLine,
                              "antiAffineDisk " + nameA + " " + nameB + ": both disks are of vm " + vm->GetName() +
                                 ", which keeps its disks together: the rule is not kept");
      }
      // The rule is stored on both disks, so it can be read from either side. It covers just this
      // pair and is not extended to the disks kept together with them.
      a->_incompatibleDisks.insert(b->_id);
      b->_incompatibleDisks.insert(a->_id);
      return true;
   }
   // Keeping together is transitive, so the groups of both disks are merged. If A is already with
   // B, and C with D, a rule for A and C makes one group of four, and A's own set becomes B, C and
   // D.
   std::set<QorId> group = a->_affineDisks;
   group.insert(a->_id);
   group.insert(b->_id);
   group.insert(b->_affineDisks.begin(), b->_affineDisks.end());
   // The group is a set of ids, so its members are found by going through the disks. Each gets the
   // full group without itself, which keeps the sets of all members in step.
   for (const auto& entry : _allTulks) {
      QorSimVmDisk* disk = entry.second.GetPtr();
      if (group.count(disk->_id) == 0) {
         continue;
      }
      disk->_affineDisks = group;
      disk->_affineDisks.erase(disk->_id);
   }
   return true;
}

// The same event serves datastores and hosts. The name is tried as a datastore first, and only an
// unknown one goes on to the base class as a host.
void QorStorageZYNDummyImpl::HostStateEventHandler(DummyQorHostStateEvent& event)
{
   QorSimDataStore* ds = FindSimDataStore(event.hostName);
   if (ds == nullptr) {
      // A host that crashes stops the VMs it runs: the datastores of their
      // disks are charged up to now at the I/O that held, and hold it
      // without them from now on.
      QorSimHost* host = FindSimHost(event.hostName);
      std::vector<QorSimDataStore*> holding;
      // Only the change from connected to not connected needs this. A host that is already away
      // has nothing more to stop, and then the list stays empty and the later HoldIo does nothing.
      if (host != nullptr && event.newState == QOR_HOST_NOT_CONNECTED &&
          host->GetHostState() != QOR_HOST_NOT_CONNECTED) {
         // Load changes that are already due are made first; otherwise the charge below would run
         // up to now at outdated loads.
         ApplyDueEvents();
         std::vector<QorSimVm*> stopping;
         for (const auto& entry : host->_hostVms) {
            const QorVm* vm = QorVm::FromNode(GetNodeByName(entry.first));
            if (vm != nullptr && QorSimVmKeepsHostBusy(vm->GetVmState())) {
               stopping.push_back(entry.second);
            }
         }
         // The datastores have to be collected and charged before the base handler runs, while the
         // VMs still count as running. HoldIo after it then sees them stopped.
         holding = ChargeIoOfVmsUpTo(stopping, _simulatedTime);
      }
      QorSimZynd::HostStateEventHandler(event);
      HoldIo(holding);
      return;
   }
   // For a datastore the new state is only recorded. RefreshDomain reads it on its next run, when
   // it decides whether to dedupe, and passes the datastore on in that state.
   const ZynQorHostState old = ds->GetHostState();
   ds->SetHostState(event.newState);
   QOR_LOG(qorLogVar, QorLevel::verbose, "EVENT: HostStateChange: %1 oldstate %2, newstate %3", event.hostName,
           static_cast<int>(old), static_cast<int>(event.newState));
}

void QorStorageZYNDummyImpl::SetDeviceModelEventHandler(DummyQorDatastoreModelEvent& event)
{
   QorSimDataStore* ds = FindSimDataStore(event.datastoreName);
   if (ds == nullptr) {
      DatastoreNotFound(_rulesFile, event, event.datastoreName);
      return;
   }
   // The values stay in force until another event overwrites them; this handler does not check
   // their range.
   ds->_passComputedDeviceModel = true;
   ds->_computedSlope = event.computedSlope;
   ds->_computedIntercept = event.computedIntercept;
   QOR_LOG(qorLogVar, QorLevel::verbose, "EVENT: Setting DeviceModel for datastore: %1slope: %2  intercept: %3",
           event.datastoreName, event.computedSlope, event.computedIntercept);
}

void QorStorageZYNDummyImpl::DatastoreSetChangeEventHandler(DummyQorDatastoreSetChangeEvent& event)
{
   Brakvel::Ref<QorDirectHost> host = FindHost(_hostSet, event.hostName);
   if (!host) {
      QOR_LOG(qorLogVar, QorLevel::error, "%1 line %2: EVENT: %3: host %4 not found, skipping", _rulesFile,
              event._line, event._keyword, event.hostName);
      QorSimInput::Dropped(_rulesFile, event._line,
                           "EVENT: " + event._keyword + ": host " + event.hostName + " not found, skipping");
      return;
   }
   // The set replaces the host's present connections. If none of its ids belongs to a datastore,
   // the host ends up connected to none.
   std::set<QorId> ids;
   GetDatastoreSet(event.dssetName, ids);
   SetConnectedDatastores(host.GetPtr(), ids);
   QOR_LOG(qorLogVar, QorLevel::verbose, "DatastoreSetChange: host %1 newset %2", event.hostName, event.dssetName);
}

void QorStorageZYNDummyImpl::CorrelationEventHandler(DummyCorrelationEvent& event)
{
   QOR_LOG(qorLogVar, QorLevel::verbose, "processing correlations %1:%2", event.datastoreName, event.corrSetName);
   QorSimDataStore* ds = FindSimDataStore(event.datastoreName);
   if (ds == nullptr) {
      DatastoreNotFound(_rulesFile, event, event.datastoreName);
      return;
   }
   std::set<QorId> named;
   GetDatastoreSet(event.corrSetName, named);
   // A copy is needed because the loop below clears the sets of the datastores it visits. The
   // datastore's own id may be among them, and clearing the set being walked would invalidate the
   // loop.
   std::set<QorId> cleared = ds->_correlatedDatastores;
   cleared.insert(named.begin(), named.end());
   for (const QorId id : cleared) {
      if (QorSimDataStore* other = FindDataStore(id)) {
         other->_correlatedDatastores.clear();
         QOR_LOG(qorLogVar, QorLevel::verbose, "removed correlations for datastore %1", id);
      }
   }
   ds->_correlatedDatastores.clear();
   QOR_LOG(qorLogVar, QorLevel::verbose, "removed correlations for datastore %1", ds->GetId());
   ds->_correlatedDatastores = named;
   for (const QorId id : named) {
      QOR_LOG(qorLogVar, QorLevel::verbose, "processed correlation %1 <-> %2", ds->GetId(), id);
   }
   for (const QorId id : named) {
      QorSimDataStore* member = FindDataStore(id);
      if (member == nullptr) {
         continue;
      }
      // Each member gets the complete named set, its own id included: for a set of 3 and 5, both
      // datastores end up holding 3 and 5. Ids that belong to no datastore were skipped as members
      // just before.
      for (const QorId other : named) {
         member->_correlatedDatastores.insert(other);
         QOR_LOG(qorLogVar, QorLevel::verbose, "processed correlation %1 <-> %2", id, other);
      }
   }
}

void QorStorageZYNDummyImpl::StorageMoveCostEventHandler(DummyQorStorageMoveCostChangeEvent& event)
{
   QOR_LOG(qorLogVar, QorLevel::verbose, "Processing storage move cost change, cost: %1, set1: %2, set2: %3",
           event.moveCost, event.moveCostSet[0], event.moveCostSet[1]);
   // Both ends of the range are accepted. The test has to precede the cast to the enum, because
   // the cast itself would let an arbitrary number through to the cost table.
   if (event.moveCost < COST_VERY_HIGH || event.moveCost > COST_INVALID) {
      QOR_LOG(qorLogVar, QorLevel::error, "%1 line %2: EVENT: %3: invalid move cost %4, skipping", _rulesFile,
              event._line, event._keyword, event.moveCost);
      QorSimInput::Dropped(_rulesFile, event._line,
                           "EVENT: " + event._keyword + ": invalid move cost " + std::to_string(event.moveCost) +
                              ", skipping");
      return;
   }
   const QorStorageOverhead cost = static_cast<QorStorageOverhead>(event.moveCost);
   std::set<QorId> sets[2];
   GetDatastoreSet(event.moveCostSet[0], sets[0]);
   GetDatastoreSet(event.moveCostSet[1], sets[1]);
   // Two passes make the cost hold both ways. With set 1 holding datastore 1 and set 2 holding 2
   // and 3, the first pass records 1 to 2 and 1 to 3, the second 2 to 1 and 3 to 1. A datastore in
   // both sets also gets an entry for itself.
   for (int direction = 0; direction < 2; direction++) {
      for (const QorId srcId : sets[direction]) {
         QorSimDataStore* src = FindDataStore(srcId);
         if (src == nullptr) {
            continue;
         }
         for (const QorId dstId : sets[1 - direction]) {
            if (FindDataStore(dstId) == nullptr) {
               continue;
            }
            src->_szabrixCostTable[cost].insert(dstId);
            QOR_LOG(qorLogVar, QorLevel::verbose, "[StorageMoveCostHandler] move cost %1 for DS: %2 to DS: %3",
                    event.moveCost, srcId, dstId);
         }
      }
   }
}

// Move cost events only add entries to the tables, and this event empties them. It reaches the
// datastores named by the set allDS; ids in it that are not datastores are skipped.
void QorStorageZYNDummyImpl::ClearMoveCostEventHandler(DummyQorStorageMoveCostClearedEvent&)
{
   QOR_LOG(qorLogVar, QorLevel::verbose, "Processing clear move cost event");
   std::set<QorId> all;
   GetDatastoreSet("allDS", all);
   for (const QorId id : all) {
      if (QorSimDataStore* ds = FindDataStore(id)) {
         ds->_szabrixCostTable.clear();
      }
   }
}

// Follows the pattern used for changes to I/O: make the due load changes, charge the datastores up
// to now, let the base change the VM, then hold the new I/O. The list of datastores is taken
// before the change, so the same ones are charged and held.
void QorStorageZYNDummyImpl::VmStateEventHandler(DummyQorVmStateEvent& event)
{
   // The datastores the VM's disks live on.
   std::vector<QorSimDataStore*> holding;
   if (const QorSimVm* simVm = FindSimVm(event.vmName)) {
      holding = simVm->DiskDatastores();
   }
   if (!holding.empty()) {
      // The I/O up to now is the I/O with the VM as it was.
      ApplyDueEvents();
      for (QorSimDataStore* ds : holding) {
         ds->ChargeIoUpTo(_simulatedTime);
      }
   }
   QorSimZynd::VmStateEventHandler(event);
   HoldIo(holding);
}

// Several VMs may share a datastore, so each is charged once and then remembered. The list is
// returned so that the caller can pass it to HoldIo after making its change; skipping that second
// step would leave the old I/O in force.
std::vector<QorSimDataStore*> QorStorageZYNDummyImpl::ChargeIoOfVmsUpTo(const std::vector<QorSimVm*>& vms,
                                                                        int64_t second)
{
   std::vector<QorSimDataStore*> charged;
   for (const QorSimVm* simVm : vms) {
      for (QorSimDataStore* ds : simVm->DiskDatastores()) {
         if (std::find(charged.begin(), charged.end(), ds) == charged.end()) {
            ds->ChargeIoUpTo(second);
            charged.push_back(ds);
         }
      }
   }
   return charged;
}

void QorStorageZYNDummyImpl::HoldIo(const std::vector<QorSimDataStore*>& datastores)
{
   for (QorSimDataStore* ds : datastores) {
      ds->HoldIo(_domainStats.GetPtr());
   }
}

// Finds the VMs that could run again if the given datastore stopped holding them back, without
// changing anything. The leaving disk is passed separately because it may already be out of the
// datastore's map while its VM still waits on it.
std::vector<QorSimVm*> QorStorageZYNDummyImpl::VmsFreedBy(const QorSimDataStore& ds,
                                                          const QorSimVmDisk* leaving) const
{
   std::vector<const QorSimVmDisk*> waiting;
   for (const auto& entry : ds._hostTulks) {
      if (entry.second->_waitingOnIO) {
         waiting.push_back(entry.second.GetPtr());
      }
   }
   if (leaving != nullptr && leaving->_waitingOnIO) {
      waiting.push_back(leaving);
   }
   std::vector<QorSimVm*> freed;
   for (const QorSimVmDisk* disk : waiting) {
      const QorVm* vm = disk->_qorVm;
      QorSimVm* simVm = vm != nullptr ? FindSimVm(vm->GetName()) : nullptr;
      // A VM with several waiting disks turns up more than once in the list, so repeats are
      // dropped here along with disks whose VM cannot be found.
      if (simVm == nullptr || std::find(freed.begin(), freed.end(), simVm) != freed.end()) {
         continue;
      }
      // A disk of the VM that waits on another datastore keeps it suspended.
      if (!QorSimVmWaitsForSpace(*vm, &ds, leaving)) {
         freed.push_back(simVm);
      }
   }
   return freed;
}

std::vector<QorSimDataStore*> QorStorageZYNDummyImpl::ChargeFreedVms(const QorSimDataStore& ds,
                                                                     const QorSimVmDisk* leaving)
{
   // The result covers the datastores of all disks of the freed VMs, not just the given one,
   // because a resumed VM also does I/O again on its other datastores. The hosts are charged as
   // well, since the VMs start to use them again.
   const std::vector<QorSimVm*> freed = VmsFreedBy(ds, leaving);
   for (QorSimVm* simVm : freed) {
      if (simVm->host != nullptr) {
         simVm->host->ChargeUpTo(_simulatedTime);
      }
   }
   return ChargeIoOfVmsUpTo(freed, _simulatedTime);
}

// ChargeFreedVms has to run before UnfreezeVms, because it finds the VMs by their disks' waiting
// marks and has to charge them as still suspended.
void QorStorageZYNDummyImpl::UnfreezeVmsOn(QorSimDataStore* ds)
{
   const std::vector<QorSimDataStore*> charged = ChargeFreedVms(*ds, nullptr);
   ds->UnfreezeVms();
   HoldIo(charged);
}

// Detaches the disks of a VM that has just been removed. The id is passed in because the caller
// reads it before the removal, and it may be QOR_INVALID_ID if the VM had no node.
void QorStorageZYNDummyImpl::RemoveDisksOf(QorSimVm& simVm, QorId vmId)
{
   // The VM's due load changes were made (QorSimZynd::RemVmEventHandler):
   // its disks' I/O counted up to now, and counts nowhere from now on.
   const int64_t second = _simulatedTime;
   QorDomainStats* stats = _domainStats.GetPtr();
   for (const Brakvel::Ref<QorSimVmDisk>& ref : simVm._disks) {
      QorSimVmDisk* disk = ref.GetPtr();
      if (QorSimDataStore* dst = disk->_dstDataStore; dst != nullptr && disk->_diskState == QOR_VM_HOT_MIGRATING) {
         // The copy ends with the disk: its destination gives back the copy.
         disk->GiveUpCopy(nullptr);
         dst->_vmIds.erase(vmId);
         QOR_LOG(qorLogVar, QorLevel::info,
                 "storage migration of vm %1 tulk %2 from DS %3 to DS %4 ends with its removal", simVm._name,
                 disk->_name, NameOf(disk->_dataStore), NameOf(dst));
      }
      if (QorSimDataStore* ds = disk->_dataStore) {
         // The disk goes with its VM and gives back what it held.
         ds->ChargeIoUpTo(second);
         // The I/O is settled first, while the disk still counts. Then the space is released and
         // the disk taken out, and only after that can VMs waiting for space go on.
         ds->Release(disk->_heldMB);
         disk->_heldMB = 0;
         ds->RemoveSimDisk(disk);
         ds->_vmIds.erase(vmId);
         ds->HoldIo(stats);
         UnfreezeVmsOn(ds);
      }
      // The disk can still be reached through _allTulks, so its fields are reset to keep later
      // scans from counting it. RefreshDomain, for example, skips a disk without a VM or with a
      // name in _removedWithVm.
      disk->_diskState = QOR_VM_POWERED_OFF;
      disk->_dataStore = nullptr;
      disk->_datastoreId = QOR_INVALID_ID;
      disk->_waitingOnIO = false;
      disk->_qorVm = nullptr;
      disk->_removedWithVm = simVm._name;
   }
   // A disk of the VM removed on its own before (still counted where it
   // left until the pass's refresh) points at the VM no more either.
   for (const auto& entry : _allTulks) {
      QorSimVmDisk* disk = entry.second.GetPtr();
      // Without the test for an invalid id, removing a VM that had no node could match disks whose
      // own _vmId is invalid and mark them as gone with that VM.
      if (disk->_qorVm != nullptr && vmId != QOR_INVALID_ID && disk->_vmId == vmId) {
         disk->_qorVm = nullptr;
         disk->_removedWithVm = simVm._name;
      }
   }
}

// The name may be that of a VM or of a single disk. On each host the VM names are tried before the
// disk names, and the first match decides the result.
bool QorStorageZYNDummyImpl::RemVmEventHandler(const std::string& name)
{
   for (const auto& entry : _simHosts) {
      QorSimHost* host = entry.second.GetPtr();
      if (auto found = host->_hostVms.find(name); found != host->_hostVms.end()) {
         QorSimVm* simVm = found->second;
         // The id is read before the base handler runs, because the VM may no longer be found by
         // name afterwards. If the base refuses the removal, the disks are left alone.
         const QorVm* vm = QorVm::FromNode(GetNodeByName(name));
         const QorId vmId = vm != nullptr ? vm->GetId() : QOR_INVALID_ID;
         if (!QorSimZynd::RemVmEventHandler(name)) {
            return false;
         }
         RemoveDisksOf(*simVm, vmId);
         return true;
      }
      for (const auto& vmEntry : host->_hostVms) {
         QorSimVm* simVm = vmEntry.second;
         for (auto it = simVm->_disks.begin(); it != simVm->_disks.end(); ++it) {
            // This reference keeps the disk alive after it is erased from the VM's list further
            // down, where its fields are still needed.
            Brakvel::Ref<QorSimVmDisk> disk = *it;
            if (disk->_name != name) {
               continue;
            }
            // A disk being copied is refused before anything is changed, so its destination and
            // its end event stay consistent. The caller gets false and the disk stays.
            if (disk->_diskState != QOR_VM_POWERED_ON && disk->_diskState != QOR_VM_SUSPENDED) {
               QOR_LOG(qorLogVar, QorLevel::info, "Couldn't delete TULK: %1 as it is migrating", name);
               return false;
            }
            disk->_diskState = QOR_VM_POWERED_OFF;
            QorSimDataStore* ds = disk->_dataStore;
            std::vector<QorSimDataStore*> charged;
            if (ds != nullptr) {
               // The disk takes away what it held on the datastore. It leaves
               // before the load changes due since the last refresh are made,
               // as every event of a pass does, and makes none of them; its
               // I/O counts there at its last draw up to the pass's refresh.
               ds->Release(disk->_heldMB);
               disk->_heldMB = 0;
               ds->RemoveSimDisk(disk.GetPtr());
               ds->ForgetVm(disk->_qorVm, disk->_vmId, disk.GetPtr());
               ds->_leftTulks.push_back(disk);
               // The VMs suspended for lack of space there (the disk's own
               // among them while the disk waits) run again from now: the
               // changes due up to now are made first, and what they drew
               // until now is charged with them suspended.
               if (ds->HasWaitingDisks() || disk->_waitingOnIO) {
                  ApplyDueEvents();
                  charged = ChargeFreedVms(*ds, disk.GetPtr());
               }
            }
            // A disk that leaves waits for nothing.
            const bool waited = disk->_waitingOnIO;
            // The old value was saved because the VM's automation level is restored below only if
            // this disk was one of the reasons for the wait.
            disk->_waitingOnIO = false;
            simVm->_disks.erase(std::find(simVm->_disks.begin(), simVm->_disks.end(), disk));
            QorVm* owner = disk->_qorVm;
            if (owner != nullptr) {
               owner->RemoveDisk(disk->_diskId);
            }
            if (ds != nullptr) {
               ds->UnfreezeVms();
               // The disk is already out of the datastore's map when UnfreezeVms runs, so its own
               // VM is handled here. The VM becomes fully automatic again only if no other disk of
               // it waits for space; until then DoMigrateWorker refuses to move its disks.
               if (owner != nullptr && waited && !QorSimVmWaitsForSpace(*owner)) {
                  owner->_automationLevel = QOR_FULLY_AUTOMATIC;
               }
               HoldIo(charged);
            }
            QOR_LOG(qorLogVar, QorLevel::info, "Deleted TULK: %1 from cluster", name);
            return true;
         }
      }
   }
   QOR_LOG(qorLogVar, QorLevel::error, "Couldn't find VM: %1 to power down", name);
   return false;
}

// ---------------------------------------------------------------- end of run

void QorStorageZYNDummyImpl::PollUntil(int intervalSec, int numRounds)
{
   // The base call carries out the whole run, so the totals below are read only once it has
   // returned.
   QorSimZynd::PollUntil(intervalSec, numRounds);
   // The datastores' summary is written at every output level.
   QorSimSummaryScope summary;

   int64_t writes = 0;
   int64_t capacity = 0;
   int64_t overhead = 0;
   int64_t used = 0;
   int64_t iops = 0;
   double latency = 0.0;
   for (const Brakvel::Ref<QorSimDataStore>& ds : _dataStoreSet) {
      writes += ds->_totalWriteMB;
      capacity += ds->_capacityMB;
      overhead += ds->_totalOverheadMB;
      used += ds->_usedMB;
      iops += ds->_totalIops;
      // Despite its name, the field holds a running sum; the average comes from dividing it by the
      // number of I/Os. A sum of 5000 over 1000 I/Os gives 5.
      latency += ds->_avgLatency;
      // These tests also protect the divisions below. The rate is spread over one interval fewer
      // than there are rounds: 360000 I/Os with an interval of 300 seconds and 5 rounds give 300
      // per second, as a whole number rounded down.
      if (numRounds > 1 && ds->_totalIops > 0 && intervalSec > 0) {
         const double util =
            ds->_capacityMB != 0 ? static_cast<double>(ds->_usedMB) / static_cast<double>(ds->_capacityMB) : 0.0;
         QOR_LOG(qorLogVar, QorLevel::info,
                 "Datastore: %1 usedSpace %2, capacity %3 spaceUtil %4 writes %5, overhead %6 Iops %7 avgLatency %8",
                 ds->GetName(), ds->_usedMB, ds->_capacityMB, util, ds->_totalWriteMB, ds->_totalOverheadMB,
                 ds->_totalIops / intervalSec / (numRounds - 1),
                 ds->_avgLatency / static_cast<double>(ds->_totalIops));
      }
   }
   double rate = 0.0;
   if (iops > 0 && numRounds > 1) {
      // The run's length is multiplied in 64 bits so that many long rounds do not overflow.
      // Dividing in double keeps the fraction that the per-datastore figure drops.
      rate = static_cast<double>(iops) / static_cast<double>(static_cast<int64_t>(numRounds - 1) * intervalSec);
      latency /= static_cast<double>(iops);
   }
   const float cap = static_cast<float>(capacity);
   // Sums are given as fractions of the capacity of all datastores together, so 500 MB out of 2000
   // MB prints as 0.2500. Without any capacity the result is 0, which avoids a division by zero.
   auto share = [cap](int64_t value) { return cap != 0.0f ? static_cast<float>(value) / cap : 0.0f; };
   QOR_LOG(qorLogVar, QorLevel::info, "TotalPayload %1 TotalOverhead %2 UtilAtEnd %3 Iops %4 avgLatency %5",
           Format("%.4f", share(writes)), Format("%.4f", share(overhead)), Format("%.4f", share(used)),
           Format("%.4f", rate), Format("%.2f", latency));
   QOR_LOG(qorLogVar, QorLevel::info, "totalWrites %1 totalOverhead %2 totalUsed %3 totalCapacity %4 totalIops %5",
           writes, overhead, used, capacity, iops);
}
