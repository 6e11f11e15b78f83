// The simulated management server's base: the inventory of hosts and the
// resource-pool tree, host and datastore names and ids, named host sets, the
// hosts, resources and options files, the run's totals and tunables, and the
// virtual hooks through which the pass loop and the execution of
// recommendations act on the simulated world. Also the simulator's host
// (QorDirectHost) and the node functions over the pool tree.
#pragma once

#include "brakvel/object.h"
#include "wyx/algo/qorAction.h"
#include "wyx/algo/qorAlloc.h"
#include "wyx/algo/qorDomainConfig.h"
#include "wyx/algo/qorHost.h"
#include "wyx/algo/qorObject.h"
#include "wyx/algo/qorRecommendation.h"
#include "wyx/algo/qorSpi.h"
#include "wyx/algo/qorVm.h"
#include "wyx/algo/base/qorShortcutCheck.h"
#include "wyx/algo/base/qorTypes.h"
#include "wyx/algo/sim/dummyQorEvent.h"

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

class QorActionBase;
class QorDatastore;
class QorDisk;
class QorFaults;
class QorGroup;
class QorRebalanceModule;
class QorSimScanner;
class QorSimTreeIndex;
struct QorSimKeptTreeIndex;
class QorZYNDummyImpl;

// VMs by id: the resident VMs of a host.
typedef std::set<QorVm*, QorObjectSmaller> QorDirectHostVmSet;

class QorSimVm;

// A resident VM of a host and the simulated VM behind it (null where the host
// simulates none).
struct QorResidentVm {
   QorVm* vm;
   QorSimVm* simVm;
};

class QorDirectHost : public QorHost {
public:
   // The host of that name and id; reference "host-<id>".
   QorDirectHost(const std::string& hostname, QorId id);
   ~QorDirectHost() override;

   virtual void UpdateHostData(QorZYNDummyImpl* server, QorTime now, bool resetAll);
   virtual void VerifyGroupAllocations();
   virtual QorDirectHostVmSet GetResidentVmData();
   // Appends the VMs GetResidentVmData holds, in its order (by id, one per
   // id), each with its simulated VM.
   virtual void AppendResidentVms(std::vector<QorResidentVm>& out);
   // Only the simulated host changes pool allocations; reaching this is a
   // programming error.
   virtual bool DoAllocChange(QorGroup* pool, const QorAlloc& alloc, QorChangeResType type);
   virtual size_t GetNumResidentVms() const;
   virtual void GetResourceUsage(QorTime now, int64_t& payload, int64_t& overhead, int64_t& idle,
                                 int64_t& payloadMem, int64_t& overheadMem, int64_t& idleMem, int64_t& powerCost);
   virtual void PrintTotalVmResourceUsage();
   virtual void ShowGroupAllocs() const;
   virtual void VerifyGroupAllocations() const;

   std::string _hostname;
   QorDirectHostVmSet _vms;
   std::map<QorId, std::string> _vmLocalNames;
};

// One deferred placement of the rules file.
struct DummyQorInitPlaceRequest {
   std::string vmName;
   int period = 0; // the pass to place it in
   std::string hostName;
   int line = 0; // of the rules file, for the messages about it
   // Taken up by a pass once (placed, or told as dropped): a run without -n
   // takes the placements of pass 0 up again in every pass.
   bool takenUp = false;
};

// A function applied to every node of a pool tree.
class QORNodeFunction {
public:
   virtual ~QORNodeFunction() = default;
   virtual void operator()(QorNode* node) = 0;
};

// Applies the function to `start` and, for a pool, to every node below it,
// depth first and pre-order, children in the pool's child order.
void QORForAllNodesDo(QorNode* start, QORNodeFunction& function);

// First node of the tree below `root` (the root included) with that name or
// id, pre-order; null when there is none.
QorNode* QorFindObjectDFS(QorGroup* root, const std::string& name);
QorNode* QorFindObjectDFS(QorGroup* root, QorId id);
bool operator==(const QorNode& node, const std::string& name);

// An input file that cannot be used at all (it cannot be opened, or it names
// what the run cannot do without): the run stops with its message.
class QorSimInputError : public Brakvel::Exception {
public:
   explicit QorSimInputError(std::string message) : Brakvel::Exception(std::move(message)) {}
};

// A value of an input file that no simulation can run with (a size of zero,
// one whose arithmetic overflows, NaN or infinity): unless `ok`, stops the
// run (QorSimInputError) with "<file> <unit> <number>: <what>", the unit
// being "line" or, in the stream files, "record".
void QorSimRequire(bool ok, const std::string& file, const char* unit, int number, const std::string& what);

// Why a limit of `what` ("CPU", "memory") is refused against the reservation
// beside it: "<what> limit <limit> is below its reservation <reservation> (a
// limit is unlimited or from the reservation to 2147483647)"; "" when the
// limit is unlimited or not below. The rule of resources.txt, which the
// allocation edits of rules.txt share.
std::string QorSimLimitBelowReservation(const Brakvel::Optional<int64_t>& limit, int64_t reservation,
                                        const char* what);

// Hosts in id order, so that every walk of the inventory is the same from
// run to run.
typedef QorIdSet<QorDirectHost> QorDirectHostSet;

class QorZYNDummyImpl : public QorSpi {
public:
   // The hosts, resources, options and rules file names and the migration
   // threshold. Creates the statistics (3600 s, 60 samples) and the root
   // pool "user".
   QorZYNDummyImpl(const std::string& hostname, const std::string& resourcefile, const std::string& optfile,
                   const std::string& rulesfile, int migrationThreshold);
   ~QorZYNDummyImpl() override;

   // --- virtual hooks (the simulated servers override them)
   QorTime GetCurrentTime() override;
   virtual void SetRootCapacity();
   // A new host of that name; null when the server cannot simulate it.
   virtual Brakvel::Ref<QorDirectHost> NewHostInstance(const std::string& hostname);
   // Removes the VM (or, in storage simulation, the disk) of that name;
   // false when it removed nothing.
   virtual bool RemVmEventHandler(const std::string& name);
   virtual void GetPendingActions(QorRecList& pending);
   virtual bool HasExecuted(QorActionBase* action);
   virtual bool DoMigrate(QorId vmId, QorId destId, const Brakvel::Ref<QorActionBase>& action,
                          const QorRecList& recList, int timeLimit);
   virtual bool DoLaunch(QorDirectHost* host, QorVm* vm);
   // Hands the placement action and the recommendations to the migration
   // off the host that ends first, to be carried out again when it ends (or
   // is cut off); false when no VM is migrating off the host.
   virtual bool WaitForMoveOff(QorId hostId, const Brakvel::Ref<QorActionBase>& placement,
                               const QorRecList& recList);
   virtual bool DoLaunchDisk(QorId dstId, QorVm* vm, int dskId);
   virtual bool DoPower(QorId dstHostId, bool on);
   virtual bool DoAllocChange(QorVm* vm, const QorAlloc& newAlloc);
   virtual void PowerOnImmediately(QorId hostId);
   virtual void UpdateHostsData(QorZYNDummyImpl* spiInst);
   virtual void Sleep(int intervalSec);
   virtual void RegisterQORModule(const Brakvel::Ref<QorModule>& module, bool storageSimulator);
   virtual void RefreshDomain(bool processEvents, QorTime now);
   virtual int GetSimulatedTime() const;
   virtual void Init();
   virtual Brakvel::Ref<QorDisk> FindDisk(const std::string& name);
   virtual Brakvel::Ref<QorDatastore> FindDataStore(const std::string& name);

   // --- hosts file and ids
   // A hosts file that cannot be opened, or that names a host the server
   // cannot make, stops the run (QorSimInputError).
   void ReadHostnamesFile(const std::string& filename);
   // False, with an error logged, when NewHostInstance makes no host.
   bool AddHost(const std::string& hostname);
   QorId GetHostQORId(const std::string& hostname, bool insertIfMissing);

   // --- resources and options files
   // One record of the resources file as its ten conversions read it.
   struct ResourceRecord {
      std::string type, name, parent, cpuMax, memMax, flag;
      // As written (a sign allowed); the reader holds them to their ranges.
      int64_t cpuShares = 0, cpuMin = 0, memShares = 0, memMin = 0;
      // The words of those four numbers, in that order, for the messages.
      std::string numberWords[4];
      bool tooLong = false; // a word longer than 99 characters
      bool closed = false;  // a "]" of its own followed the flag word
   };
   // Reads the next record; answers the number of fields converted (10 for a
   // whole record), -1 at the end of the input. The next read starts at the
   // first token this one did not consume.
   static int ReadResourceRecord(QorSimScanner& in, ResourceRecord& rec);
   // A resources file that cannot be opened stops the run.
   void ReloadResourceConfig();
   void AddNewNode(const std::string& name, QorGroup* parentGroup, const QorAlloc& newAlloc, bool isVm);
   // A missing options file counts as empty (warning); an entry that does
   // not read or that the option table refuses stops the run.
   void ReloadOptionFile();
   // Answers false, having logged the error, when the engine's option table
   // rejects the option.
   bool SetAdvancedOption(const std::string& optname, const std::string& optStr);
   // The same, telling in `reason` why a value was refused: a simulator key
   // whose value is not an integer within its range, or an engine option the
   // table refuses.
   bool SetAdvancedOption(const std::string& optname, const std::string& optStr, std::string& reason);
   // Sets the module's network-aware flag from the option table as it holds
   // the options now: the feature switch and NetworkAwareWyx, as installing
   // a configuration does. Called after the options file is read and after
   // a setadvoption rule.
   void FollowNetworkAwareOption();
   bool ConfigFileChanged();

   // Adds every host's usage since the last call to the run's totals.
   void SnapshotResourceUsage();

   // --- pass loop and proposal step (dummyZyndPoll.cpp)
   // Runs pass 0 (outside storage simulation) and then numRounds passes,
   // each advancing the virtual clock by intervalSec, and logs the run's
   // summary; with numRounds 0 the passes never end.
   virtual void PollUntil(int intervalSec, int numRounds);
   // One proposal: the engine's resource-settings entry and, unless
   // allocOnly, its non-resource entry; then the allocations are put back and
   // every recommendation is executed.
   void ProposeAndLogActions(bool allocOnly);
   // Adds one proposal time (microseconds) to the run's proposal statistics.
   void TrackProposalTimes(QorTime thisTime);
   void ShowFairness(std::map<QorId, QorHostFairness> hfair, std::map<QorId, QorVmFairness> vfair);
   void ShowHostState();
   // The allocation snapshot around engine calls: stores the node's
   // allocation; puts the stored one back when the engine changed it (a node
   // never stored gets the default allocation).
   void RefreshSnapshotAlloc(QorNode* node);
   void RestoreAllocFromSnapshot(QorNode* node);

   // --- named host and datastore sets
   void AddHostset(const std::string& hostsetName, const std::set<QorId>& hostset);
   // The set of that name; an unknown name gives an empty set (and leaves an
   // empty entry).
   void GetHostset(const std::string& hostsetName, QorHostSet& hostset);

   // --- lookups
   QorNode* GetNodeByName(const std::string& name) const;
   // While one lives, GetNodeByName and the reading of the resources file
   // look names up in an index of the pool tree (the first node of each name
   // in pre-order, as the walk finds it), which AddNewNode keeps up to date;
   // nothing may leave the tree meanwhile. Reading files of thousands of VMs
   // then costs one walk instead of one per name. Scopes nest; the outermost
   // one builds the index.
   class NameIndexScope {
   public:
      explicit NameIndexScope(QorZYNDummyImpl& server);
      ~NameIndexScope();
      NameIndexScope(const NameIndexScope&) = delete;
      NameIndexScope& operator=(const NameIndexScope&) = delete;

   private:
      QorZYNDummyImpl& _server;
      std::unique_ptr<std::unordered_map<std::string, QorNode*>> _index;
   };
   // The node of that id in the pool tree (as QorFindObjectDFS finds it),
   // else the host of that id, else null.
   Brakvel::Ref<QorObject> GetObject(QorId id) const;
   // The node of that id in the pool tree, or null: QorFindObjectDFS's
   // answer. Looks the id up in an index of the tree and checks that the
   // node is still in it, linked by the children sets from the root down
   // (node ids are unique: the tree's nodes draw theirs from
   // GetNewUniqueId); indexes the tree afresh only for an id whose node
   // left the tree, or that it does not know once a tree changed
   // (QorGroup::TreeChangeCount), so that ids of hosts cost no walk either.
   // Executing the recommendations of a pass then costs about one walk of
   // the tree instead of one per lookup.
   QorNode* FindNodeById(QorId id) const;
   // FindNodeById's answer from the index alone.
   QorNode* FindNodeByIdIndexed(QorId id) const;
   // Forgets the index (and the nodes it kept alive); the pass loop calls it
   // at the start of every pass.
   void ClearNodeIdIndex();
   static Brakvel::Ref<QorDirectHost> FindHost(const QorDirectHostSet& hset, QorId hostId);
   static Brakvel::Ref<QorDirectHost> FindHost(const QorDirectHostSet& hset, const std::string& name);

   // --- rules file and scripted events (dummyZyndRules.cpp)
   // A rules file that cannot be opened stops the run.
   void ReloadRulesConfig();
   void ProcessScheduledEvents(bool postRefreshDomain);
   void ParseDatastoreSets(const std::string& filename);
   bool ParseHostset(const std::string& hostsetName, const std::string& hostsInSet);
   void GetDatastoreSet(const std::string& dsSetName, std::set<QorId>& dsSet);
   virtual bool AffinSetupInt(const std::string& vmA, const std::string& vmB, bool anti);
   // Whether the name is a disk's, for the refusal of a rule that names a
   // disk where it needs a VM (only the storage server has disks).
   virtual bool IsDiskName(const std::string&) const { return false; }
   bool SetupVmAffin(const std::string& vmA, const std::string& vmB) { return AffinSetupInt(vmA, vmB, false); }
   bool SetupAntiAffin(const std::string& vmA, const std::string& vmB) { return AffinSetupInt(vmA, vmB, true); }
   bool BindToHost(const std::string& vmname, const std::string& hostname);
   bool SetManualMode(const std::string& vmname);
   bool PlacementRequest(const std::string& vmname, const std::string& roundStr, const std::string& hostname);
   virtual void HostStateEventHandler(DummyQorHostStateEvent& event);
   void ResPoolEditEventHandler(DummyQorResPoolEditEvent& event);
   void SetAdvOptionEventHandler(DummyQorSetAdvOptionEvent& event);
   void VmEditEventHandler(DummyQorEditVmEvent& event);
   void HostsetChangeEventHandler(DummyQorHostsetChangeEvent& event);
   void TulkAffinityEventHandler(DummyTulkAffineEvent& event);
   void AgentVmTagEventHandler(DummyQorAgentVmTagEvent& event);
   virtual void VmStateEventHandler(DummyQorVmStateEvent& event);
   void HostAutoChangeEventHandler(DummyQorHostAutoLevelEvent& event);
   // Datastore events: the storage server overrides these; a normal run has
   // no datastores and logs them as not applicable.
   virtual void DatastoreSetChangeEventHandler(DummyQorDatastoreSetChangeEvent& event);
   virtual void SetDeviceModelEventHandler(DummyQorDatastoreModelEvent& event);
   virtual void CorrelationEventHandler(DummyCorrelationEvent& event);
   virtual void StorageMoveCostEventHandler(DummyQorStorageMoveCostChangeEvent& event);
   virtual void ClearMoveCostEventHandler(DummyQorStorageMoveCostClearedEvent& event);

   // --- deferred initial placement (dummyZyndPlacement.cpp)
   void ProcessInitialPlacementGroupPowerOn();
   // A placement its pass drops (`why`: "vm vm1 not found"): logged as
   // `logged`, and, the first time the request is taken up, told with its
   // line and counted as left out.
   void DropPlacement(DummyQorInitPlaceRequest& request, const std::string& why, const std::string& logged);
   // The atomic group of the j-th of n VMs placed in k groups:
   // floor(j / (n / k)).
   static size_t AtomicGroupIndex(size_t j, size_t n, size_t k);
   // Storage simulation only: the storage server places the requested disks
   // and evacuates datastores entering maintenance.
   virtual void ProcessInitialPlacementStorage() {}
   virtual void ProcessDatastoreMaintenance() {}
   // Storage simulation only: the storage module's proposal of the pass.
   // The base has none and throws.
   virtual QorStatus ProposeStorageActions(QorDomainConfig* config, QorRecList& recs, QorFaults& faults);

   // --- execution of recommendations (dummyZyndExecute.cpp)
   bool ExecuteRecommendation(const Brakvel::Ref<QorRecommendation>& rec, bool allowPending, const QorRecList& recList);
   bool TakeAction(const Brakvel::Ref<QorActionBase>& act, const QorRecList& recList, bool allowPending);
   void ContinueExecution(const Brakvel::Ref<QorActionBase>& act, const QorRecList& recList);
   // Puts a VM that the settings proposal marked as migrating to the host
   // back to running where it is, for a migration that did not start.
   void UndoMigratingMark(QorId vmId, QorId hostId);
   // A move or placement of the VM onto the host that waited for a
   // migration, taken up when that ends: when the host no longer takes VMs,
   // the VM may no longer run there or (a move) no longer runs or is
   // removed, tells why, marks the action over (executed) and answers true:
   // it is never carried out, and a dropped move is one that did not do its
   // job (MarkMoveFailed), so that what waits for it is dropped in turn.
   // False when the action goes on. `stopped`: a migration stopped short
   // of its end, taken up at once, which its line says.
   bool DropsWaitedAction(const Brakvel::Ref<QorActionBase>& act, QorId vmId, QorId hostId, bool stopped = false);
   // An action one of whose prerequisite actions did not do its job: over
   // without being carried out, told, and itself one that did not do its
   // job, as a recommendation that waited for such a move is. A placement
   // so dropped leaves its VM powered off and out of the configuration.
   void DropWaitingAction(const Brakvel::Ref<QorActionBase>& act, const std::string& why);
   // A recommendation that waited for one that did not do its job: told,
   // and every action of it not yet over is over and did not do its job
   // (the VMs of its placements back to powered off).
   void DropWaitingRecommendation(const Brakvel::Ref<QorRecommendation>& rec, const std::string& why);
   // A placement that did not start its VM on the host: dropped (how
   // "dropped") after it waited, or refused or not launched when its turn
   // came (how "refused", "not carried out"), for the reason told. It is one
   // that did not do its job (MarkMoveFailed), as a dropped move is: what
   // waits for it (the placement of another entry of its placement group,
   // a recommendation that waits for its own) counted on the VM starting
   // there, and is dropped in turn, and told.
   void MarkPlacementFailed(const Brakvel::Ref<QorActionBase>& act, const std::string& vmName,
                            const std::string& hostName, const std::string& how, const std::string& why);
   // The VM of a placement dropped without being carried out, still
   // waiting to be placed (powering on in the configuration): back to
   // powered off and out of the configuration.
   void TakeBackDroppedPlacement(const QorActionBase& act);
   // The names of the VMs removed by remVm, by id: a move of one that waited
   // names it when it is dropped.
   std::map<QorId, std::string> _removedVmNames;
   // A VM the engine did not place, or whose placement did not start it,
   // back to powered off and out of the configuration (not out of its pool).
   void TakeBackUnplacedVm(QorVm* vm);
   // The VM out of the configuration, kept in its pool.
   void LeaveConfiguration(QorVm* vm);
   // A placement whose host's admission control does not take the VM's
   // reservation, with no migration off the host to wait for: told, named
   // in a powerOnVm fault (InsufficientResourcesFault), and the VM taken
   // back as one not placed.
   // The engine's delta allocation for a VM that starts on a host: asks the
   // host's admission, and when it admits the VM, the resource settings that
   // make room for it in the host's and its pools' allocations (asked on the
   // allocations as they stand, restored after). Returns whether admitted.
   bool ProposeStartAlloc(QorVm* vm, QorId hostId, Brakvel::Ref<QorRecommendation>& settings);
   void ApplyStartAlloc(QorVm* vm, const Brakvel::Ref<QorRecommendation>& settings);
   void RefuseUnadmittedPlacement(QorVm* vm, const QorDirectHost& host);
   // Moves that did not do their job: a storage move whose disk was
   // refused, whose copy could not begin, or stopped or failed; a host move
   // that waited and was dropped (DropsWaitedAction); a placement that did
   // not start its VM (MarkPlacementFailed). They are over
   // (executed) like a move that ended, but what waits for them counted on
   // what they were to do (the room they were to free, the VM where they
   // were to put it): ExecuteRecommendation and TakeAction drop it, and
   // tell why.
   void MarkMoveFailed(const Brakvel::Ref<QorActionBase>& act, const std::string& why);
   // Why the recommendation's move did not do its job, "" when it did (or is
   // not over yet).
   std::string WhyMoveFailed(const QorRecommendation& rec) const;
   // Why one of the action's prerequisite actions did not do its job, "".
   std::string WhyPrerequisiteFailed(const QorActionBase& act) const;
   std::map<const QorActionBase*, std::pair<Brakvel::Ref<QorActionBase>, std::string>> _failedMoves;
   // Whether the host the VM is registered on admits its reservation as
   // the VM powers on again there (its state, off or suspended, is kept
   // whatever the answer). A host that admits books the reservation, as
   // for a placement. True when there is no engine to ask or no host.
   bool HostAdmitsPowerOn(QorVm* vm);
   // The line of a VM its host does not admit: a powerOnVm fault
   // (InsufficientResourcesFault) naming the VM and the host.
   void TellUnadmitted(const QorVm* vm, QorId hostId);
   // The resource module whose admission control a host applies to a VM
   // that starts on it: the registered module.
   virtual QorRebalanceModule* AdmissionModule();
   virtual QorStatus GetZabrixResSettings(QorId vmId, QorId hostId, bool preZabrix,
                                          Brakvel::Ref<QorRecommendation>& rec);
   QorStatus GetZabrixResSettingsProposeAction(QorId vmId, QorId hostId, bool preZabrix,
                                               Brakvel::Ref<QorRecommendation>& rec);

   QorGroup* GetRootGroup() const { return _qorRootGroup; }
   QorOptions* GetModuleOptions() const;

   std::map<std::string, QorId> _hostIdMap;
   std::map<std::string, std::set<QorId>> _hostsetMap;
   std::string _resFile;
   std::string _hnameFile;
   std::string _optFile;
   std::string _rulesFile;
   // The line of rules.txt whose rule AffinSetupInt sets up (0 when none),
   // for what it tells of that rule.
   int _ruleLine = 0;
   int64_t _resFileChanged = 0;
   int64_t _rulesFileChanged = 0;
   int64_t _optFileChanged = 0;
   std::list<DummyQorInitPlaceRequest> _placementsTodo;
   QorTime _totalPropTime = 0;
   QorTime _minPropTime = 0;
   QorTime _maxPropTime = 0;
   int _numPropPass = 0;
   int _numAtomicGroups = 0;
   int _ftAtomicGroups = 0;
   int64_t _totalPayload = 0;
   int64_t _totalOverhead = 0;
   int64_t _totalIdle = 0;
   int64_t _totalPayloadMem = 0;
   int64_t _totalOverheadMem = 0;
   int64_t _totalIdleMem = 0;
   int64_t _totalPowerCost = 0;
   float _totalLoad[QOR_RESOURCE_NUM] = {0, 0, 0, 0, 0};
   float _totalFairness[QOR_RESOURCE_NUM] = {0, 0, 0, 0, 0};
   bool _pendingActions = true;
   int _overheadGrowth = 0;
   int _capZabrixTime = -1;
   int _zabrixTimeLimit = -1;
   QorDirectHostSet _hostSet;
   int _passNum = 0;
   bool _storageSimulation = false;
   QorGroup* _qorRootGroup;
   // The simulated hosts' index of the pool tree (QorSimTreeIndex): the one
   // open for this server, and what the last outermost one built, kept for
   // the next while the tree stays the same; freed with the server.
   QorSimTreeIndex* _openTreeIndex = nullptr;
   std::unique_ptr<QorSimKeptTreeIndex> _keptTreeIndex;
   // The managed-object ids of the configuration's hosts with statistics as
   // the simulated hosts last saw them, and a serial, unique in the run,
   // that changes whenever they do: the hosts set each VM's predicted
   // overheads for these hosts once per serial.
   std::vector<std::string> _overheadHostKeys;
   uint64_t _overheadHostsSerial = 0;
   std::map<QorId, QorAlloc> _allocSnapshot;
   int _memWritePct = 25;
   int _availPortsPerSwitch = 4096;
   int _migrationThreshold;
   int _hostPowerActionRate = 3;
   int _pollIntervalWyx = -1;
   bool _affineAllDisksDefault = true;
   bool _requireMinCapOnStrictHA = false;
   std::list<Brakvel::Ref<DummyQorEvent>> _eventList; // file order, never removed
   // The VMs that a vmStateChange suspended and no later one changed. Each
   // refresh shows a VM that neither runs nor migrates as powered off, but
   // for the scenario such a VM is still suspended: its next state change
   // tells that as its old state.
   std::set<QorId> _suspendedByRule;

protected:
   // Keeps the root pool alive for the server's life (the configurations
   // hold it too).
   Brakvel::Ref<QorGroup> _rootHolder;

private:
   // The index of the open NameIndexScope, or null.
   std::unordered_map<std::string, QorNode*>* _nodesByName = nullptr;
   // FindNodeById's index: the last node found for each id, and every node
   // it has seen, held so that the checks may read them even after they
   // left the tree.
   mutable std::unordered_map<QorId, QorNode*> _nodesById;
   mutable std::unordered_map<const QorNode*, Brakvel::Ref<QorNode>> _nodesSeen;
   // Whether _nodesById holds every node of the tree under
   // _nodesIndexedRoot as it was when QorGroup::TreeChangeCount was
   // _nodesIndexedAt.
   mutable bool _nodesIndexed = false;
   mutable const QorGroup* _nodesIndexedRoot = nullptr;
   mutable uint64_t _nodesIndexedAt = 0;
   // The steps InPoolTree walked since the tree was last indexed.
   mutable size_t _stepsSinceIndexed = 0;
   // The lookups by id and by name that the checking build checks.
   mutable QorCheckSample _idLookupsChecked;
   mutable QorCheckSample _nameLookupsChecked;
   // Whether the node is in the tree under the root: every parent on the way
   // up is a node the index holds and has it among its children.
   bool InPoolTree(QorNode* node) const;
};

// Node functions of the refresh and of the allocation snapshot around engine
// calls.
class QORResetVmDynamicStatsFunc : public QORNodeFunction {
public:
   void operator()(QorNode* node) override;
};

class QORObjectAdder : public QORNodeFunction {
public:
   explicit QORObjectAdder(QorResGroupMap& map) : _map(map) {}
   void operator()(QorNode* node) override;

   QorResGroupMap& _map;
};

// Saves every allocation of the tree into the server's snapshot, and puts
// them back after an engine call, so that only executed actions change the
// simulated world. The server is the registered service interface unless
// one is given.
class QORSnapshotAllocs : public QORNodeFunction {
public:
   explicit QORSnapshotAllocs(QorZYNDummyImpl* server = nullptr);
   void operator()(QorNode* node) override;

   QorZYNDummyImpl* _server;
};

class QORRestoreAllocsFromSnapshot : public QORNodeFunction {
public:
   explicit QORRestoreAllocsFromSnapshot(QorZYNDummyImpl* server = nullptr);
   void operator()(QorNode* node) override;

   QorZYNDummyImpl* _server;
};
