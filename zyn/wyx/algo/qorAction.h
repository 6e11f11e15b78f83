// Actions: the steps a recommendation asks the server to take (live and
// storage migration, resource settings, host power, placement of a VM being
// powered on, host quarantine and maintenance), linked as a dependency graph
// inside their recommendation, compared, matched against ids, cloned,
// converted to managed-object references and written to and read from dumps.
#pragma once

#include "wyx/algo/qorDisk.h"
#include "wyx/algo/qorGraphNode.h"
#include "wyx/algo/qorModelFwd.h"
#include "wyx/algo/base/qorTypes.h"

#include "brakvel/object.h"
#include "kox/cluster.h"
#include "kox/quab.h"

#include <cstdio>
#include <set>
#include <string>
#include <vector>

namespace Nurvo {
class MoRef;
}
namespace Kox {
class ResourceConfigSpec;
}

// The 18 action types. 6 to 12 are the what-if actions of the diagnosis
// program.
enum QorActionType {
   LOWEST_ACTION_UNUSED = 0,
   ZABRIX_ACTION = 1,
   STORAGE_ZABRIX_ACTION = 2,
   CHANGE_RES_SETTINGS_ACTION = 3,
   POWER_ACTION_QOR = 4,
   INIT_PLACE_ACTION = 5,
   DIAG_INC_LIMIT = 6,
   DIAG_INC_SIZE = 7,
   DIAG_INC_SHARES = 8,
   DIAG_INC_RESERVATION = 9,
   DIAG_DEC_OTHERS_RESERVATION = 10,
   DIAG_INC_CLUSTER_CAPACITY = 11,
   DIAG_DEC_MIG_THRESH = 12,
   HOST_MAINT_ACTION = 13,
   STORAGE_PLACEMENT = 14,
   XZABRIX_PLACEMENT = 15,
   INFRA_UPDATE_HA_MODE_ACTION = 16,
   HIGHEST_ACTION_UNUSED = 17,
};

// State of an action and of a recommendation.
enum QorActionState {
   QOR_ACTION_NEW = 0,
   QOR_ACTION_REDUNDANT = 1,
   QOR_ACTION_PENDING = 2,
   QOR_ACTION_EXECUTING = 3,
   QOR_ACTION_EXECUTED = 4,
};

// The role in which MatchId tests an id.
enum QorActionIdType {
   QOR_ACTION_ZABRIX_VM_ID = 0,
   QOR_ACTION_ZABRIX_SRC_ID = 1,
   QOR_ACTION_ZABRIX_DST_ID = 2,
   QOR_ACTION_ALLOC_TARGET_ID = 3,
   QOR_ACTION_ALLOC_HOST_ID = 4,
   QOR_ACTION_POWER_HOST_ID = 5,
   QOR_ACTION_POWERON_HOST_ID = 6,
   QOR_ACTION_POWEROFF_HOST_ID = 7,
   QOR_ACTION_INFRA_UPDATE_HA_MODE_HOST_ID = 8,
   QOR_ACTION_INIT_TARGET_ID = 9,
   QOR_ACTION_INIT_HOST_ID = 10,
   QOR_ACTION_INIT_POOL_ID = 11,
   QOR_ACTION_INIT_REAL_HOST_ID = 12,
   QOR_ACTION_INCALLOC_TARGET_ID = 13,
   QOR_ACTION_MAINT_HOST_ID = 14,
   QOR_ACTION_ANY_ID = 15,
};

enum QorChangeResType {
   QOR_RESOURCE_CHANGE_ADD = 0,
   QOR_RESOURCE_CHANGE_SUBTRACT = 1,
   QOR_RESOURCE_CHANGE_ABSOLUTE = 2,
};

// The type's name for log lines: the management API's action-type texts,
// and the enumerator names for 0, 3 and 17 (and for values outside the
// enumeration, "HIGHEST_ACTION_UNUSED").
std::string GetActionTypeStr(QorActionType type);

// Space and latency figures of a storage move (not dumped).
struct StorageMoveStats {
   float _srcSpaceUtilBefore = 0;
   float _srcSpaceUtilAfter = 0;
   float _dstSpaceUtilBefore = 0;
   float _dstSpaceUtilAfter = 0;
   float _dstSpaceDemandBefore = 0;
   float _dstSpaceDemandAfter = 0;
   float _srcIoLatBefore = 0;
   float _dstIoLatBefore = 0;
};

// How a host enters maintenance (not dumped).
struct MaintenanceModeOptions {
   int _timeout = 0;
   bool _reregisterPoweredOffVms = false;
   Kox::Quab::Host::DecommissionMode::ObjectAction _decommissionMode =
      Kox::Quab::Host::DecommissionMode::noAction;
};

class QorActionBase : public GraphNode {
public:
   // Prerequisites are held; dependents are plain pointers, removed from
   // their prerequisites when they are destroyed. Both in creation order.
   typedef std::set<Brakvel::Ref<QorActionBase>, GraphNodeSeqLess> PrereqSet;
   typedef std::set<QorActionBase*, GraphNodeSeqLess> DependentSet;

   QorActionBase(QorActionType type, bool isAuto);
   ~QorActionBase() override;

   // "QorActionBase\t%d\t%d\t%u\n" (type, state, automatic flag), then the
   // GraphNode record. Derived classes write their records first.
   void Dump(FILE* file) const override;
   // The type must lie in the enumeration and the state among the five; the
   // flag is true when not 0.
   void Load(FILE* file) override;

   virtual void ConvertIdsToMoRefs(QorDomainConfig* config) = 0;
   virtual bool MatchId(QorActionIdType kind, QorId id) const = 0;
   // Equality of the engine's merge: false for an action of another exact
   // class; the base itself answers true.
   virtual bool operator==(const QorActionBase& other) const;
   virtual bool operator!=(const QorActionBase& other) const { return !(*this == other); }
   // The host that must be ready before the action can run, -1 for none.
   virtual QorId GetPrerequisiteHostId() const { return QOR_INVALID_ID; }
   // A new action of the same class equal to this one (see CloneQorAction).
   virtual Brakvel::Ref<QorActionBase> Clone() const = 0;

   // Holds `other` as a prerequisite and records this action among its
   // dependents; answers whether the link was made. Refused (false): itself,
   // an action already held, and one that depends on this one (a cycle).
   bool AddPrerequisite(QorActionBase* other);
   // Removes this action from other's dependents, then releases other.
   void DeletePrerequisite(QorActionBase* other);
   const PrereqSet& GetPrerequisites() const { return _prerequisite; }
   const DependentSet& GetDependents() const { return _dependency; }

   QorActionType GetType() const { return _type; }
   void SetType(QorActionType type) { _type = type; }
   QorActionState GetState() const { return _state; }
   void SetState(QorActionState state) { _state = state; }
   bool IsAuto() const { return _isAuto; }
   void SetAuto(bool isAuto) { _isAuto = isAuto; }

   // The reference of the configuration's object with that id; for a VM only
   // while it is powered on. Null otherwise, logged at info level.
   static Brakvel::Ref<Nurvo::MoRef> GetEntityMoRefFromId(const QorDomainConfig* config, QorId id);

   QorActionState _state;
   bool _isAuto; // may run without the user's approval
   QorActionType _type;

protected:
   // A copy keeps type, state and flag; it has no links and a new position.
   QorActionBase(const QorActionBase& other);

private:
   PrereqSet _prerequisite;
   DependentSet _dependency;
};

// Live migration of a VM (type 1).
class QorActionZabrix : public QorActionBase {
public:
   QorActionZabrix(QorId vmId, QorId srcId, QorId dstId, bool isAuto);
   QorActionZabrix(const QorActionZabrix& other);

   // "QorActionZabrix\t%lu\t%lu\t%lu\t%s\t%s\t%s\n": VM, source and
   // destination ids and references; then the base records.
   void Dump(FILE* file) const override;
   void Load(FILE* file) override;
   void ConvertIdsToMoRefs(QorDomainConfig* config) override;
   bool MatchId(QorActionIdType kind, QorId id) const override;
   bool operator==(const QorActionBase& other) const override;
   // The destination.
   QorId GetPrerequisiteHostId() const override { return _dstId; }
   Brakvel::Ref<QorActionBase> Clone() const override;

   virtual void SetVmId(QorId id) { _vmId = id; }
   virtual QorId GetVmId() const { return _vmId; }
   virtual void SetDstId(QorId id) { _dstId = id; }
   virtual QorId GetDstId() const { return _dstId; }
   virtual void SetSrcId(QorId id) { _srcId = id; }
   virtual QorId GetSrcId() const { return _srcId; }

   Brakvel::Ref<Nurvo::MoRef> _vmMoRef;
   QorId _vmId;
   Brakvel::Ref<Nurvo::MoRef> _srcHostMoRef;
   Brakvel::Ref<Nurvo::MoRef> _dstHostMoRef;
   QorId _dstId;
   QorId _srcId;

protected:
   // The fields of a migration for a derived type (storage migration).
   QorActionZabrix(QorActionType type, QorId vmId, QorId srcId, QorId dstId, bool isAuto);
   // The migration record without the base records.
   void DumpZabrixRecord(FILE* file) const;
   void LoadZabrixRecord(FILE* file);
};

// Migration of a VM's disks to another datastore (type 2). The VM id is the
// disk object's id, source and destination are datastores.
class QorActionStorageZabrix : public QorActionZabrix {
public:
   // Empty, for the dump reader: ids -1, no disks.
   QorActionStorageZabrix();
   // The disk object `diskObjectId` of VM `realVmId` (its device ids
   // `diskIds`, in order) from datastore `srcDsId` to `dstDsId`; automatic
   // when the disks' automation level is fully automatic.
   QorActionStorageZabrix(QorId diskObjectId, QorId realVmId, QorId srcDsId, QorId dstDsId,
                          const std::vector<int>& diskIds, QorAutomationLevel diskAutoMode);
   QorActionStorageZabrix(const QorActionStorageZabrix& other);

   // "QorActionStorageZabrix\t%d\t%lu\t%zu\n" and the device ids on the next
   // line, the collection id line, the replication disk-id line, then the
   // migration records. The move statistics and move option are not dumped.
   void Dump(FILE* file) const override;
   void Load(FILE* file) override;
   // _vmId becomes the owning VM's id first, then as a migration.
   void ConvertIdsToMoRefs(QorDomainConfig* config) override;
   // The same owning VM and equal device ids, in order; nothing else.
   bool operator==(const QorActionBase& other) const override;
   Brakvel::Ref<QorActionBase> Clone() const override;

   QorId _realVmId; // the VM that owns the disks
   StorageMoveStats _sMoveStats;
   std::vector<int> _diskIds;
   QorDiskMoveOption _diskMoveOption;
   bool _isPylAction; // requested for the replication service
   std::string _collectionId;
   std::vector<std::string> _guxDiskIds;
};

// New resource settings of a VM or pool (type 3), always automatic.
class QorActionChangeResourceSettings : public QorActionBase {
public:
   // Empty, for the dump reader: ids -1, change absolute, an empty spec.
   QorActionChangeResourceSettings();
   // The settings of `alloc` in the server's form (unlimited as -1).
   QorActionChangeResourceSettings(QorId target, const std::string& targetName, QorId parentId,
                                   QorId host, QorChangeResType changeType, const QorAlloc& alloc,
                                   bool isVm, bool empty);
   // Shares the resource spec.
   QorActionChangeResourceSettings(const QorActionChangeResourceSettings& other);

   void Dump(FILE* file) const override;
   void Load(FILE* file) override;
   void ConvertIdsToMoRefs(QorDomainConfig* config) override;
   bool MatchId(QorActionIdType kind, QorId id) const override;
   bool operator==(const QorActionBase& other) const override;
   Brakvel::Ref<QorActionBase> Clone() const override;

   Brakvel::Ref<Nurvo::MoRef> _entityMoRef;
   Brakvel::Ref<Nurvo::MoRef> _hostMoRef;
   Brakvel::Ref<Kox::ResourceConfigSpec> _resSettings; // never null
   QorId _target;   // VM or pool
   QorId _host;     // -1 for none
   bool _isVm;
   bool _empty;     // the target's allocation is empty; not dumped
   QorId _parentId; // -1 for none
   Brakvel::Ref<Nurvo::MoRef> _parentMoRef;
   std::string _targetName;
   QorChangeResType _resSettingsType;
};

// Power a host on or off (type 4); also the host-maintenance action (type
// 13).
class QorActionPower : public QorActionBase {
public:
   // Off, for the dump reader: host -1, type 4 until Load sets it.
   QorActionPower();
   QorActionPower(QorId hostId, bool on, bool isAuto, QorActionType type = POWER_ACTION_QOR);
   QorActionPower(const QorActionPower& other);

   // "QorActionPower\t%u\t%lu\t%s\n" (flag, host id, reference), then the
   // base records; the type read must be 4 or 13.
   void Dump(FILE* file) const override;
   void Load(FILE* file) override;
   void ConvertIdsToMoRefs(QorDomainConfig* config) override;
   bool MatchId(QorActionIdType kind, QorId id) const override;
   bool operator==(const QorActionBase& other) const override;
   // The host when powering off, -1 when powering on.
   QorId GetPrerequisiteHostId() const override { return _on ? QOR_INVALID_ID : _hostId; }
   Brakvel::Ref<QorActionBase> Clone() const override;

   Brakvel::Ref<Nurvo::MoRef> _hostMoRef;
   QorId _hostId;
   bool _on;
};

// Placement of a VM being powered on (type 5); also the storage placement
// (14) and cross-cluster placement (15) of a disk object, whose target id is
// first the disk object's id.
class QorActionInitPlace : public QorActionBase {
public:
   // Empty, for the dump reader: ids -1, type 5 until Load sets it.
   QorActionInitPlace();
   QorActionInitPlace(QorId targetId, QorId hostId, QorId poolId, QorId realHostId, bool isAuto,
                      QorActionType type = INIT_PLACE_ACTION);
   // Copies every member but the real-host reference, which the copy leaves
   // null (ConvertIdsToMoRefs fills it again from the id), and the reset
   // flag, which the copy starts false.
   QorActionInitPlace(const QorActionInitPlace& other);

   // "QorActionInitPlace\t%lu\t%lu\t%lu\t%lu\t%s\t%s\t%s\t%s\n": target, host,
   // pool and real-host ids and references, then the base records; the type
   // read must be 5, 14 or 15. The reset flag, statistics, device ids, move
   // option and entitlement are not dumped.
   void Dump(FILE* file) const override;
   void Load(FILE* file) override;
   void ConvertIdsToMoRefs(QorDomainConfig* config) override;
   bool MatchId(QorActionIdType kind, QorId id) const override;
   bool operator==(const QorActionBase& other) const override;
   // The host.
   QorId GetPrerequisiteHostId() const override { return _hostId; }
   Brakvel::Ref<QorActionBase> Clone() const override;

   bool _placementResetNeeded;
   Brakvel::Ref<Nurvo::MoRef> _targetMoRef;
   QorId _targetId;
   Brakvel::Ref<Nurvo::MoRef> _hostMoRef;
   QorId _hostId;
   Brakvel::Ref<Nurvo::MoRef> _poolMoRef;
   QorId _poolId;
   Brakvel::Ref<Nurvo::MoRef> _realHostMoRef;
   QorId _realHostId;
   StorageMoveStats _sInitplaceStats;
   std::vector<int> _diskIds;
   QorDiskMoveOption _diskMoveOption;
   float _maxRscNormEntitled;
};

// A host enters or leaves quarantine, or enters maintenance (type 16).
class QorActionInfraUpdateHa : public QorActionBase {
public:
   typedef Kox::Cluster::HostInfraUpdateHaModeAction::OperationType OperationType;

   // For the dump reader: host -1, enter quarantine.
   QorActionInfraUpdateHa();
   QorActionInfraUpdateHa(QorId hostId, OperationType operation, bool isAuto);
   QorActionInfraUpdateHa(const QorActionInfraUpdateHa& other);

   // "QorActionInfraUpdateHa\t%u\t%lu\t%s\n" (operation, host id,
   // reference), then the base records; the maintenance options are not
   // dumped.
   void Dump(FILE* file) const override;
   void Load(FILE* file) override;
   void ConvertIdsToMoRefs(QorDomainConfig* config) override;
   bool MatchId(QorActionIdType kind, QorId id) const override;
   bool operator==(const QorActionBase& other) const override;
   Brakvel::Ref<QorActionBase> Clone() const override;

   // How the host enters maintenance.
   void SetMaintenanceModeOptions(int timeout, bool reregisterPoweredOffVms,
                                  Kox::Quab::Host::DecommissionMode::ObjectAction decommissionMode);

   Brakvel::Ref<Nurvo::MoRef> _hostMoRef;
   QorId _hostId;
   OperationType _operationType;
   MaintenanceModeOptions _maintenanceModeOptions;
};

// A new empty action of the class that the dump records of `type` belong
// to, for the dump reader, which then calls Load: 1 migration, 2 storage
// migration, 3 resource settings, 4 and 13 power, 5, 14 and 15 placement,
// 16 host mode. Null for every other type: the reader refuses the record.
Brakvel::Ref<QorActionBase> CreateQorAction(int type);

// A new action equal to `action`, of its own class: same type, state and
// flag, no links, a new position (a placement without its real-host
// reference, see QorActionInitPlace).
Brakvel::Ref<QorActionBase> CloneQorAction(const QorActionBase& action);

// The copy that CloneGraph makes of an action.
inline Brakvel::Ref<QorActionBase> CloneGraphNode(const QorActionBase& action)
{
   return CloneQorAction(action);
}
