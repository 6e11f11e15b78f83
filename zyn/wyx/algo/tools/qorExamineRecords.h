// The diagnosis program's own records: the what-if actions that a diagnosis
// proposes, the fault argument naming a forbidden action type, the health
// record that ranks distressed VMs, the entitlement kinds a diagnosis
// targets, and the small helpers the greedy and fair searches share.
#pragma once

#include "wyx/algo/engine/qorEntitlements.h"
#include "wyx/algo/qorAction.h"
#include "wyx/algo/qorFaults.h"
#include "wyx/algo/base/qorTypes.h"

#include "brakvel/object.h"

#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

class QorDomainConfig;
class QorNode;
class QorRebalanceAlgorithm;
class QorRebalGroup;
class QorRebalVm;
class QorSnapshot;
class QorVm;

// Raises (or, for type DIAG_DEC_OTHERS_RESERVATION, lowers) one resource
// setting of a VM or pool, or adds memory capacity to the whole cluster
// (target -1).
class QorActionIncAlloc : public QorActionBase {
public:
   QorActionIncAlloc(QorActionType type, QorResource rsc, QorId targetId, int delta);
   QorActionIncAlloc(const QorActionIncAlloc& other);

   void Dump(FILE* file) const override;
   void Load(FILE* file) override;
   void ConvertIdsToMoRefs(QorDomainConfig* config) override;
   bool MatchId(QorActionIdType kind, QorId id) const override;
   Brakvel::Ref<QorActionBase> Clone() const override;
   virtual bool IsValid() const { return true; }
   // Logs the action in words at the verbose level.
   virtual void PrintNode(const QorDomainConfig* config) const;

   QorResource _rsc;
   QorId _targetId;
   Brakvel::Ref<Nurvo::MoRef> _targetMoRef;
   int _delta; // MHz, MB, virtual CPUs or shares, by type and resource
};

// Adds CPU capacity (MHz) to the cluster for a VM of _numCpus virtual CPUs.
class QorActionIncCpuCapacity : public QorActionBase {
public:
   QorActionIncCpuCapacity(int delta, int numCpus);
   QorActionIncCpuCapacity(const QorActionIncCpuCapacity& other);

   void Dump(FILE* file) const override;
   void Load(FILE* file) override;
   void ConvertIdsToMoRefs(QorDomainConfig*) override {}
   bool MatchId(QorActionIdType, QorId) const override { return false; }
   Brakvel::Ref<QorActionBase> Clone() const override;
   virtual bool IsValid() const { return true; }
   virtual void PrintNode(const QorDomainConfig* config) const;

   int _delta;
   int _numCpus;
};

// The setting a what-if action of the type changes: "limit", "size",
// "shares", "reservation", "capacity" or "migration threshold".
const char* QorDiagSettingWord(QorActionType type);

// The action type that the command line forbade.
class QorActionTypeArgument : public FaultArgument {
public:
   explicit QorActionTypeArgument(QorActionType type) : _type(type) {}
   void Print(int componentLevel) const override;

   QorActionType _type;
};

// One distressed VM: the resource it lacks most and by how much, as a
// fraction of its demand.
class QorVMHealthStat : public Brakvel::ObjectImpl {
public:
   QorVm* vm = nullptr; // not owned: the configuration holds it
   QorResource distressedRes = QOR_RESOURCE_CPU;
   float distressedPct = 0.0f;
   int memEnt = 0;
   int memDemand = 0;
   int cpuEnt = 0;
   int cpuDemand = 0;
};

// Highest shortfall first.
struct QorVMHealthStatComp {
   bool operator()(const Brakvel::Ref<QorVMHealthStat>& a, const Brakvel::Ref<QorVMHealthStat>& b) const
   {
      return a->distressedPct > b->distressedPct;
   }
};

// The entitlement kinds of a diagnosis, by resource (CPU and memory only).
extern const QorEntitled::RscType dynamicEntType[QOR_RESOURCE_NUM];
extern const QorEntitled::RscType staticEntType[QOR_RESOURCE_NUM];
extern const QorEntitled::RscType maxEntType[QOR_RESOURCE_NUM];
// The kinds the current diagnosis reads: a copy of the dynamic or static
// table, chosen by each diagnosis entry.
extern QorEntitled::RscType targetEntType[QOR_RESOURCE_NUM];
// Copies the dynamic or the static kinds into targetEntType.
void SelectTargetEntType(bool dynamic);

// The word of a VM state ("poweredOn", ..., "invalid").
const char* QorVmStateStr(int state);

// One line of the diagnosis on the component's main logger at the platform
// level, prefixed "[Qor] " and formatted printf-style into 4096 bytes; a line
// that does not fit raises a non-fatal warning and is logged cut.
void DiagnoseMsg(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Recomputes every entitlement of the algorithm object; current becomes the
// VM's entitlement of the targeted kind. True when it reaches `required`.
bool CheckAndSetEnt(QorRebalanceAlgorithm& algo, const QorRebalVm& vm, QorResource rsc, int required,
                    int& current);

// The node's shares of the resource at its own share scale.
int GetNodeShares(const QorNode& node, QorResource rsc);
// The child's fraction of the pool's shares as the pool's last divide saw
// them; 1/n of the pool's n working children when they summed to 0.
double GetSharesPercent(const QorRebalGroup& pool, const QorNode& child, QorResource rsc);
// The node's limit (100000000 when unset); a VM's memory limit counts its
// memory overhead limit on top.
int GetExplicitLimit(const QorNode& node, QorResource rsc);
// The inverse of GetExplicitLimit.
void SetExplicitLimit(QorNode& node, QorResource rsc, int64_t value);
// The memory overhead limit of the model VM behind the working copy.
int GetOverheadLimit(const QorRebalVm& vm);
// The memory overhead a VM that reserves memory is sure to have on top of
// its reservation: its overhead limit, or the overhead it reserves where
// that is set and less (its host may count only that once it reserves).
int GetReservedOverhead(const QorVm& vm);
// The most the VM's size allows: every virtual CPU at maxMhz, or its memory
// size with the overhead limit.
int GetImplicitLimit(const QorRebalVm& vm, QorResource rsc, int maxMhz);
// The spare VMs as the engine sizes them at its next call: the default
// rule's size (QorDefaultSpareSize) taken from every VM of the
// configuration, each VM's used minimum by the model's own rule with its
// working copy's reservation in place of the model's, put into the working
// copies of the spare VMs, whose limit is their reservation. The engine
// takes the VMs before it adds the spare VMs, so these are not among them.
class QorSpareSizer {
public:
   QorSpareSizer(const QorRebalanceAlgorithm& algo, const std::vector<QorResource>& resources);

   // The working spare VMs.
   size_t Count() const { return _spares.size(); }
   // What each spare VM reserves, per resource.
   void Min(int min[QOR_RESOURCE_NUM]) const;
   // Sizes the working spare VMs' reservation of rsc; answers what each
   // reserves.
   int Apply(QorResource rsc);

private:
   const std::vector<QorResource>& _resources;
   std::vector<std::pair<QorVm*, const QorRebalVm*>> _vms;
   std::vector<QorRebalVm*> _spares;
};

// The working pool with the id, or null.
QorRebalGroup* FindRebalGroup(const QorSnapshot& snapshot, QorId id);
