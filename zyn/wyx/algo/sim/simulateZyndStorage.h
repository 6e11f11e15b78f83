// The simulated management server of storage simulation: the simulated
// server extended with datastores and the virtual disks of its VMs. It reads
// them from the datastores and disks files, builds redo-log backing chains,
// carries out storage migrations (a copy at one MB per simulated second that
// mirrors the disk's writes meanwhile) and placements of new disks, applies
// dedupe, device-model changes and disk rules, puts the datastores into every
// new cluster configuration and reports per-datastore totals at the end.
#pragma once

#include "wyx/algo/qorDomainConfig.h"
#include "wyx/algo/sim/qorSimDatastore.h"
#include "wyx/algo/sim/simulateZynd.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

class QorFaults;
class QorStorageIOModule;

// Datastores in id order, so that every walk over them (and every draw of
// their dedupe streams) is the same from run to run.
struct QorSimDataStoreOrder {
   bool operator()(const Brakvel::Ref<QorSimDataStore>& a, const Brakvel::Ref<QorSimDataStore>& b) const
   {
      return a->GetId() < b->GetId();
   }
};
typedef std::set<Brakvel::Ref<QorSimDataStore>, QorSimDataStoreOrder> SimDataStoreSet;

class QorStorageZYNDummyImpl : public QorSimZynd {
public:
   QorStorageZYNDummyImpl(const std::string& hostname, const std::string& resourcefile, const std::string& optfile,
                          const std::string& rulesfile, int numRounds, int migrationThreshold);
   ~QorStorageZYNDummyImpl() override;

   // Disk rules when both names are disks; VM rules otherwise.
   bool AffinSetupInt(const std::string& nameA, const std::string& nameB, bool anti) override;
   bool IsDiskName(const std::string& name) const override { return FindSimDisk(name) != nullptr; }
   // A state change of a datastore, or of a host. A host that crashes
   // stops its VMs: the datastores of their disks are charged up to then at
   // the I/O that held, and hold it without them from then on.
   void HostStateEventHandler(DummyQorHostStateEvent& event) override;
   void SetDeviceModelEventHandler(DummyQorDatastoreModelEvent& event) override;
   void DatastoreSetChangeEventHandler(DummyQorDatastoreSetChangeEvent& event) override;
   void CorrelationEventHandler(DummyCorrelationEvent& event) override;
   void StorageMoveCostEventHandler(DummyQorStorageMoveCostChangeEvent& event) override;
   void ClearMoveCostEventHandler(DummyQorStorageMoveCostClearedEvent& event) override;
   // The VM's state change, with the datastores of its disks charged up to
   // now at the I/O that held: a VM that stops draws no I/O from now on,
   // one that starts draws its disks' I/O from now on.
   void VmStateEventHandler(DummyQorVmStateEvent& event) override;
   // A VM, or a disk by its name. A removed VM's disks go with it: they
   // give back their space, their copies end, and they draw nothing more.
   // A disk that leaves a datastore lets the VMs suspended for lack of
   // space there run again.
   bool RemVmEventHandler(const std::string& name) override;
   // Takes the disks of a removed VM (of id vmId) off their datastores.
   void RemoveDisksOf(QorSimVm& simVm, QorId vmId);
   // The datastore lets the VMs suspended for lack of space on it run
   // again (UnfreezeVms): what they drew up to now (nothing) is charged
   // first, their hosts' CPU and memory and their datastores' I/O, and the
   // datastores hold their I/O with them from now on.
   void UnfreezeVmsOn(QorSimDataStore* ds);
   // The VMs that wait for space on `ds` and on no other datastore, each
   // once: they run again when `ds` unfreezes its VMs. A `leaving` disk that
   // waits counts as waiting on `ds`.
   std::vector<QorSimVm*> VmsFreedBy(const QorSimDataStore& ds, const QorSimVmDisk* leaving) const;
   // Charges the hosts and the datastores of the VMs VmsFreedBy answers up
   // to now, with the VMs still suspended; answers the datastores charged.
   std::vector<QorSimDataStore*> ChargeFreedVms(const QorSimDataStore& ds, const QorSimVmDisk* leaving);
   // Charges the datastores the VMs' disks live on up to `second` at the
   // I/O that held, each once; answers them, for HoldIo once the VMs
   // changed.
   std::vector<QorSimDataStore*> ChargeIoOfVmsUpTo(const std::vector<QorSimVm*>& vms, int64_t second);
   // The datastores hold the I/O of the disks that live on them now.
   void HoldIo(const std::vector<QorSimDataStore*>& datastores);
   // The simulated server's pending recommendations, less the storage
   // migrations under way none of whose copies still runs.
   void GetPendingActions(QorRecList& pending) override;
   // False while a disk of the action still migrates.
   bool HasExecuted(QorActionBase* action) override;
   // Starts the storage migration of every disk of the action; true when
   // every one started.
   bool DoMigrate(QorId vmId, QorId dstId, const Brakvel::Ref<QorActionBase>& action, const QorRecList& recList,
                  int timeLimit) override;
   // Places a disk that waited for its placement; false when it does not fit.
   bool DoLaunchDisk(QorId dstId, QorVm* vm, int diskId) override;
   // Storage migrations need no resource settings on hosts.
   QorStatus GetZabrixResSettings(QorId vmId, QorId hostId, bool preZabrix,
                                  Brakvel::Ref<QorRecommendation>& rec) override;
   // The base refresh, then the disk maps, the datastores' I/O updates and
   // dedupe, and the connected datastores into the new configuration.
   void RefreshDomain(bool processEvents, QorTime now) override;
   // "simdatastores.txt", the datastore sets of the rules file, the
   // simulated server's files, then "simdisks.txt".
   void Init() override;
   // The passes, then one line per datastore and the totals.
   void PollUntil(int intervalSec, int numRounds) override;
   Brakvel::Ref<QorDisk> FindDisk(const std::string& name) override;
   Brakvel::Ref<QorDatastore> FindDataStore(const std::string& name) override;
   void DoMigrateEnd(const Brakvel::Ref<EventQueueObject>& event) override;
   void ParseDisksFile(const std::string& filename) override;
   // Connects each simulated host to the datastores of its datastore set.
   void ConnectHostDatastores(QorSimHost* host, const std::string& dsSetName) override;
   // Places the disks requested for this pass, and evacuates datastores
   // entering maintenance.
   void ProcessInitialPlacementStorage() override;
   void ProcessDatastoreMaintenance() override;
   QorStatus ProposeStorageActions(QorDomainConfig* config, QorRecList& recs, QorFaults& faults) override;

   // A datastore of a name alone (no space); answers its id.
   QorId AddDataStore(const std::string& name);
   void ParseDSFile(const std::string& filename);
   bool DoMigrateWorker(QorId vmId, QorId dstId, const Brakvel::Ref<QorActionBase>& action,
                        const QorRecList& recList, int timeLimit, int diskId);
   QorSimDataStore* FindDataStore(QorId id) const;
   QorSimDataStore* FindSimDataStore(const std::string& name) const;
   QorSimVmDisk* FindSimDisk(const std::string& name) const;
   // True when some datastore uses more than `ratio` of its space.
   bool NeedStorageWyx(double ratio) const;
   // Builds the disk's redo-log chain on the datastore, sharing what an
   // existing chain there offers.
   void GenerateRedoBacking(QorSimDataStore* ds, QorSimVmDisk* disk);
   // The size in MB of a disk's whole redo chain, (1 + bloat) x its size in
   // single precision, before it is made an int: the disk reader refuses a
   // chain whose size does not fit.
   static float RedoChainMB(float bloat, int sizeMB)
   {
      return (1.0f + bloat) * static_cast<float>(sizeMB);
   }
   // The host's connected datastores become `dsIds`; each of them counts
   // the host as connected.
   void SetConnectedDatastores(QorDirectHost* host, const std::set<QorId>& dsIds);

   SimDataStoreSet _dataStoreSet;
   SimDataStoreMap _simDataStores;
   SimTulkMap _allTulks;
   std::map<QorDomainConfig::VmDiskKey, QorId> _vmDisk2QorIdMap;
   std::map<QorId, QorDomainConfig::VmDiskKey> _qor2VmDiskIdMap;
   int64_t _contentId = 0;

private:
   // The module's storage entries; null (with an error logged) when the
   // registered module is not the storage module.
   QorStorageIOModule* StorageModule();
   // The resource module whose admission control a host applies to a VM
   // that starts on it (the storage module has none), made on first use.
   QorRebalanceModule* AdmissionModule() override;

   Brakvel::Ref<QorRebalanceModule> _admission;
};

// The storage module's entries as the server calls them (prerequisite moves
// allowed in placements).
QorStatus QorSimStorageProposeActions(QorStorageIOModule* module, QorDomainConfig* config, QorDomainStats* stats,
                                      QorRecList& recs, QorFaults& faults);
QorStatus QorSimStorageMapVm(QorStorageIOModule* module, QorDomainConfig* config, QorDomainStats* stats, QorVm* vm,
                             QorRecList& recs, QorFaults& faults);
void QorSimStorageProposeEvacuations(QorStorageIOModule* module, QorDomainConfig* config, QorDomainStats* stats,
                                     QorRecList& recs, QorFaults& faults);
