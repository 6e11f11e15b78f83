// The diagnosis program's action classes, its fault argument, the targeted
// entitlement kinds, its log line and the helpers that read and write the
// settings of working VMs and pools.

#include "wyx/algo/tools/qorExamineRecords.h"

#include "wyx/algo/base/qorDumpIO.h"
#include "wyx/algo/base/qorLog.h"
#include "wyx/algo/engine/qorConsumer.h"
#include "wyx/algo/engine/qorProvider.h"
#include "wyx/algo/engine/qorRebalanceAlgorithm.h"
#include "wyx/algo/engine/qorSnapshot.h"
#include "wyx/algo/engine/qorSpareVms.h"
#include "wyx/algo/qorDomainConfig.h"
#include "wyx/algo/qorGroup.h"
#include "wyx/algo/qorObject.h"
#include "wyx/algo/qorVm.h"
#include "wyx/algo/zynQorUtil.h"

#include "brakvel/exception.h"
#include "brakvel/log.h"
#include "nurvo/moRef.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <string>

// ------------------------------------------------------------ the actions

QorActionIncAlloc::QorActionIncAlloc(QorActionType type, QorResource rsc, QorId targetId, int delta)
   : QorActionBase(type, false), _rsc(rsc), _targetId(targetId), _delta(delta)
{
}

// The Brakvel::Object base is built fresh instead of being copied from the source, so a clone
// starts as an object of its own. Clone relies on this constructor, so a field added to the class
// has to be added here too, or clones lose it.
QorActionIncAlloc::QorActionIncAlloc(const QorActionIncAlloc& other)
   : Brakvel::Object(), QorActionBase(other), _rsc(other._rsc), _targetId(other._targetId),
     _targetMoRef(other._targetMoRef), _delta(other._delta)
{
}

void QorActionIncAlloc::Dump(FILE* file) const
{
   // The record's first line stays open after the last tab, and the target reference below
   // completes it. Load reads the fields with the same format in the same order, so the two have
   // to change together.
   QorDumpWrite(file, "QorActionIncAlloc\t%d\t%d\t%lu\t%d\t", static_cast<int>(_type), static_cast<int>(_rsc),
                _targetId, _delta);
   // A missing reference is written as a word, so the last field of the line is never left out.
   const std::string moRef = _targetMoRef ? ZynQorUtil::MoRefText(_targetMoRef) : std::string("NULL_MOREF");
   QorDumpWrite(file, "%s\n", moRef.c_str());
   QorActionBase::Dump(file);
}

void QorActionIncAlloc::Load(FILE* file)
{
   // The enum fields are read through plain ints because %d stores an int. They are cast only
   // after the reader has been given the accepted bounds: the type from DIAG_INC_LIMIT to
   // DIAG_INC_CLUSTER_CAPACITY, the resource CPU or memory.
   int type = 0;
   int rsc = 0;
   QorDumpReadFields(file,
                     {{"QorActionIncAlloc type", DIAG_INC_LIMIT, DIAG_INC_CLUSTER_CAPACITY},
                      {"QorActionIncAlloc resource", QOR_RESOURCE_CPU, QOR_RESOURCE_MEM},
                      QorDumpAny("QorActionIncAlloc target"), QorDumpSigned("QorActionIncAlloc delta")},
                     "QorActionIncAlloc\t%d\t%d\t%lu\t%d\t", &type, &rsc, &_targetId, &_delta);
   _type = static_cast<QorActionType>(type);
   _rsc = static_cast<QorResource>(rsc);
   // The field format stops at the tab, so this takes the rest of the same line. The base record
   // follows on its own lines and has to be read last, as Dump writes it last.
   _targetMoRef = ZynQorUtil::MoRefFromText(QorDumpReadLine(file, "QorActionIncAlloc target reference"));
   QorActionBase::Load(file);
}

void QorActionIncAlloc::ConvertIdsToMoRefs(QorDomainConfig* config)
{
   // An action without a valid target keeps whatever reference it already has.
   if (_targetId != QOR_INVALID_ID) {
      _targetMoRef = GetEntityMoRefFromId(config, _targetId);
   }
}

bool QorActionIncAlloc::MatchId(QorActionIdType kind, QorId id) const
{
   // QOR_ACTION_ANY_ID widens only the kind of id that is asked for; the id itself still has to
   // equal the target's.
   return (kind == QOR_ACTION_INCALLOC_TARGET_ID || kind == QOR_ACTION_ANY_ID) && id == _targetId;
}

Brakvel::Ref<QorActionBase> QorActionIncAlloc::Clone() const
{
   return Brakvel::MakeRef<QorActionIncAlloc>(*this);
}

const char* QorDiagSettingWord(QorActionType type)
{
   // Both reservation actions share one word, since they change the same setting. Every type not
   // listed, DIAG_DEC_MIG_THRESH among them, falls to the default.
   switch (type) {
   case DIAG_INC_LIMIT: return "limit";
   case DIAG_INC_SIZE: return "size";
   case DIAG_INC_SHARES: return "shares";
   case DIAG_INC_RESERVATION:
   case DIAG_DEC_OTHERS_RESERVATION: return "reservation";
   case DIAG_INC_CLUSTER_CAPACITY: return "capacity";
   default: return "migration threshold";
   }
}

void QorActionIncAlloc::PrintNode(const QorDomainConfig* config) const
{
   // Leaving early saves the object lookup and the string work when the line would not be logged.
   if (!QorLogDetail::Get(qorLogVar)->IsEnabled(QorLevel::verbose)) {
      return;
   }
   const char* what = QorDiagSettingWord(_type);
   // "cluster" with an empty name stands when there is no config, when the id finds nothing, or
   // when the object is neither a VM nor a group.
   const char* kind = "cluster";
   std::string name;
   const Brakvel::Ref<QorObject> target =
      config != nullptr ? config->FindQorObjectWithId(_targetId) : Brakvel::Ref<QorObject>();
   if (target && target->GetObjectType() == QOR_OBJECT_TYPE_VM) {
      kind = "VM";
      name = target->GetName();
   } else if (target && target->GetObjectType() == QOR_OBJECT_TYPE_GROUP) {
      kind = "RP";
      name = target->GetName();
   }
   // Shares carry no unit for either resource, and a size change has one only for memory. A limit
   // raised by 512 on a VM named db thus reads "Increase memory limit of VM db by 512 MB", while
   // the same change for CPU ends in MHz.
   const char* unit = "";
   if (_rsc != QOR_RESOURCE_CPU) {
      if (_type == DIAG_INC_LIMIT || _type == DIAG_INC_SIZE || _type == DIAG_INC_RESERVATION ||
          _type == DIAG_DEC_OTHERS_RESERVATION || _type == DIAG_INC_CLUSTER_CAPACITY) {
         unit = "MB";
      }
   } else if (_type == DIAG_INC_LIMIT || _type == DIAG_INC_RESERVATION || _type == DIAG_DEC_OTHERS_RESERVATION ||
              _type == DIAG_INC_CLUSTER_CAPACITY) {
      unit = "MHz";
   }
   QOR_LOG(qorLogVar, QorLevel::verbose, "Increase %1 %2 of %3 %4 by %5 %6",
           _rsc != QOR_RESOURCE_CPU ? "memory" : "CPU", what, kind, name, _delta, unit);
}

QorActionIncCpuCapacity::QorActionIncCpuCapacity(int delta, int numCpus)
   : QorActionBase(DIAG_INC_CLUSTER_CAPACITY, false), _delta(delta), _numCpus(numCpus)
{
}

QorActionIncCpuCapacity::QorActionIncCpuCapacity(const QorActionIncCpuCapacity& other)
   : Brakvel::Object(), QorActionBase(other), _delta(other._delta), _numCpus(other._numCpus)
{
}

void QorActionIncCpuCapacity::Dump(FILE* file) const
{
   QorDumpWrite(file, "QorActionIncCpuCapacity\t%d\t%d\n", _delta, _numCpus);
   QorActionBase::Dump(file);
}

void QorActionIncCpuCapacity::Load(FILE* file)
{
   // The change may be negative, but a negative number of CPUs is refused.
   QorDumpReadFields(file,
                     {QorDumpSigned("QorActionIncCpuCapacity delta"),
                      QorDumpNonNegative("QorActionIncCpuCapacity CPUs")},
                     "QorActionIncCpuCapacity\t%d\t%d\n", &_delta, &_numCpus);
   QorActionBase::Load(file);
}

Brakvel::Ref<QorActionBase> QorActionIncCpuCapacity::Clone() const
{
   return Brakvel::MakeRef<QorActionIncCpuCapacity>(*this);
}

void QorActionIncCpuCapacity::PrintNode(const QorDomainConfig*) const
{
   QOR_LOG(qorLogVar, QorLevel::verbose, "Increase CPU capacity of cluster by %1 MHz on %2 CPUs", _delta,
           _numCpus);
}

void QorActionTypeArgument::Print(int componentLevel) const
{
   const int level = ConvertQorLogLevel(componentLevel);
   BRAKVEL_LOG(Brakvel::Service::GetDefaultLogger(), level, "QorActionTypeArgument: %1", static_cast<int>(_type));
}

// ------------------------------------------------------ entitlement kinds

const QorEntitled::RscType dynamicEntType[QOR_RESOURCE_NUM] = {
   QorEntitled::CPU_MHZ, QorEntitled::MEM_MB, QorEntitled::CPU_MHZ, QorEntitled::CPU_MHZ, QorEntitled::CPU_MHZ};
const QorEntitled::RscType staticEntType[QOR_RESOURCE_NUM] = {
   QorEntitled::CPU_BASE, QorEntitled::MEM_BASE, QorEntitled::CPU_BASE, QorEntitled::CPU_BASE, QorEntitled::CPU_BASE};
const QorEntitled::RscType maxEntType[QOR_RESOURCE_NUM] = {
   QorEntitled::CPU_BASE, QorEntitled::MEM_BASE, QorEntitled::CPU_BASE, QorEntitled::CPU_BASE, QorEntitled::CPU_BASE};
// Process-wide and changeable, unlike the tables above. It starts with the dynamic kinds, and
// CheckAndSetEnt reads it, so a switch through SelectTargetEntType affects every later check.
QorEntitled::RscType targetEntType[QOR_RESOURCE_NUM] = {
   QorEntitled::CPU_MHZ, QorEntitled::MEM_MB, QorEntitled::CPU_MHZ, QorEntitled::CPU_MHZ, QorEntitled::CPU_MHZ};

void SelectTargetEntType(bool dynamic)
{
   const QorEntitled::RscType* from = dynamic ? dynamicEntType : staticEntType;
   for (int r = 0; r < QOR_RESOURCE_NUM; ++r) {
      targetEntType[r] = from[r];
   }
}

const char* QorVmStateStr(int state)
{
   switch (state) {
   case QOR_VM_POWERED_ON: return "poweredOn";
   case QOR_VM_POWERED_OFF: return "poweredOff";
   case QOR_VM_SUSPENDED: return "suspended";
   case QOR_VM_HOT_MIGRATING: return "hotMigrating";
   case QOR_VM_POWERING_ON: return "poweringOn";
   case QOR_VM_SPARE: return "spare";
   default: return "invalid";
   }
}

void DiagnoseMsg(int level, const char* format, ...)
{
   const Brakvel::Service::Logger* logger = QorLogDetail::Get(qorLogVar);
   if (!logger->IsEnabled(level)) {
      return;
   }
   static constexpr size_t kSize = 4096;
   static constexpr char kPrefix[] = "[Qor] ";
   char buffer[kSize];
   std::strcpy(buffer, kPrefix);
   // sizeof counts the terminating null, hence the minus one: the prefix takes 6 characters, which
   // leaves 4090 bytes for the text and its null.
   const size_t used = sizeof(kPrefix) - 1;
   va_list args;
   va_start(args, format);
   const int n = vsnprintf(buffer + used, kSize - used, format, args);
   va_end(args);
   // vsnprintf returns the length the full text would have had, so a result equal to the remaining
   // space already means that the end was cut. A cut text is still terminated and gets logged
   // after the alert; after a negative result only the prefix is kept.
   if (n < 0 || static_cast<size_t>(n) >= kSize - used) {
      if (n < 0) {
         buffer[used] = '\0';
      }
      Brakvel::Service::Alert("DiagnoseMsg: Failed to format message (too long?)\n", __FILE__, __LINE__);
   }
   // The finished text goes in as an argument, not as the format, so a percent sign in a VM name
   // or path is not read as a placeholder.
   BRAKVEL_LOG(logger, level, "%1", static_cast<const char*>(buffer));
}

// ------------------------------------------------------------ the helpers

bool CheckAndSetEnt(QorRebalanceAlgorithm& algo, const QorRebalVm& vm, QorResource rsc, int required,
                    int& current)
{
   // The setup has to run before the read, or the entitlement would be the one left by an earlier
   // setup. The caller gets the value in `current` whether or not it meets the requirement.
   algo.EntitlementSetup(false);
   current = vm.GetEntitledResource(targetEntType[rsc]);
   return current >= required;
}

int GetNodeShares(const QorNode& node, QorResource rsc)
{
   return node._qorAlloc.GetShares(rsc, node.GetShareScale(rsc));
}

double GetSharesPercent(const QorRebalGroup& pool, const QorNode& child, QorResource rsc)
{
   // The result is a fraction, not a percentage: 1000 shares out of a sum of 4000 give 0.25. With
   // a sum of zero the children count as equal, so four of them get 0.25 each, and an empty pool
   // yields 1.0; neither case divides by zero.
   const int sum = pool._childrenSharesSum[rsc == QOR_RESOURCE_CPU ? 0 : 1];
   if (sum == 0) {
      const size_t n = pool._rebalChildren.size();
      return n == 0 ? 1.0 : 1.0 / static_cast<double>(n);
   }
   return static_cast<double>(GetNodeShares(child, rsc)) / static_cast<double>(sum);
}

namespace {

// The memory overhead limit that a VM node (working or model) adds to its
// memory settings; 0 for a pool.
int VmOverheadOf(const QorNode& node)
{
   if (const QorRebalVm* working = dynamic_cast<const QorRebalVm*>(&node)) {
      return GetOverheadLimit(*working);
   }
   if (const QorVm* model = dynamic_cast<const QorVm*>(&node)) {
      return model->GetOverheadLimit();
   }
   return 0;
}

} // namespace

int GetExplicitLimit(const QorNode& node, QorResource rsc)
{
   // The sum is made in 64 bits and then clamped to int, so adding the overhead to a very large
   // limit cannot wrap around. A VM with a memory limit of 2048 and an overhead of 100 reports
   // 2148.
   const int64_t limit = node._qorAlloc._resAlloc[rsc].GetLimitOrUnlimited();
   const int64_t overhead = rsc == QOR_RESOURCE_MEM ? VmOverheadOf(node) : 0;
   return QorSaturate<int>(limit + overhead);
}

void SetExplicitLimit(QorNode& node, QorResource rsc, int64_t value)
{
   // The inverse of GetExplicitLimit: the value includes the VM's overhead, which is taken off
   // before storing, so 2148 with an overhead of 100 stores 2048. Changing only one of the two
   // would shift the limit on each read and write back.
   const int64_t overhead = rsc == QOR_RESOURCE_MEM ? VmOverheadOf(node) : 0;
   node._qorAlloc.SetLimit(rsc, Brakvel::Optional<int64_t>(value - overhead));
}

int GetOverheadLimit(const QorRebalVm& vm)
{
   return vm._snapshotVm ? vm._snapshotVm->GetOverheadLimit() : 0;
}

namespace {

// The VM's used minimum by the model's own rule, with the working copy's
// reservation in place of the model's.
int UsedMinWithWorkingReservation(QorVm& model, const QorRebalVm* working, QorResource r)
{
   if (working == nullptr) {
      return model.GetUsedMin(r);
   }
   // The model's reservation is swapped for the duration of one call and then put back, because
   // GetUsedMin reads it from the model itself. The model is therefore briefly modified even
   // though QorSpareSizer::Min is const.
   QorResourceAllocInfo& alloc = model._qorAlloc._resAlloc[r];
   const Brakvel::Optional<int32_t> kept = alloc._reservation;
   alloc._reservation = working->_qorAlloc._resAlloc[r]._reservation;
   const int used = model.GetUsedMin(r);
   alloc._reservation = kept;
   return used;
}

} // namespace

QorSpareSizer::QorSpareSizer(const QorRebalanceAlgorithm& algo, const std::vector<QorResource>& resources)
   : _resources(resources)
{
   // Without a config both lists stay empty, and Apply then returns 0 and changes nothing. The
   // lists hold plain pointers, so the sizer must not outlive the algorithm's working VMs or the
   // config's models.
   const QorDomainConfig* config = algo._config;
   if (config == nullptr) {
      return;
   }
   for (const auto& spare : config->_spareVms) {
      if (QorRebalVm* working = algo.FindRebalVm(spare->GetId())) {
         _spares.push_back(working);
      }
   }
   // Spares are left out because their size is what gets computed from the others. A VM without a
   // working copy stays in with a null partner and counts with its model's own reservation.
   for (const auto& model : config->_vms) {
      if (model->GetVmState() != QOR_VM_SPARE) {
         _vms.emplace_back(model.GetPtr(), algo.FindRebalVm(model->GetId()));
      }
   }
}

void QorSpareSizer::Min(int min[QOR_RESOURCE_NUM]) const
{
   QorDefaultSpareSize size;
   for (const auto& vm : _vms) {
      // Resources outside the list given to the constructor count as zero use.
      int used[QOR_RESOURCE_NUM] = {0, 0, 0, 0, 0};
      for (const QorResource r : _resources) {
         used[r] = UsedMinWithWorkingReservation(*vm.first, vm.second, r);
      }
      size.Add(used, vm.first->_numVcpus, _resources);
   }
   size.GetMin(min);
}

int QorSpareSizer::Apply(QorResource rsc)
{
   if (_spares.empty()) {
      return 0;
   }
   // The minimum is computed afresh on each call, so it follows reservations changed on the
   // working VMs since the last one. Reservation and limit get the same value, which pins each
   // spare to exactly that size, and only for `rsc`.
   int min[QOR_RESOURCE_NUM];
   Min(min);
   for (QorRebalVm* spare : _spares) {
      QorResourceAllocInfo& alloc = spare->_qorAlloc._resAlloc[rsc];
      alloc._reservation = min[rsc];
      alloc._limit = min[rsc];
   }
   return min[rsc];
}

int GetReservedOverhead(const QorVm& vm)
{
   // A reserved overhead of zero or less counts as not set, and the whole limit is used. With a
   // limit of 100, a reservation of 60 gives 60, while 150 or 0 gives 100.
   const int limit = vm.GetOverheadLimit();
   return vm._ovhdRsvdMB > 0 ? std::min(limit, vm._ovhdRsvdMB) : limit;
}

int GetImplicitLimit(const QorRebalVm& vm, QorResource rsc, int maxMhz)
{
   // The VM must have its snapshot model, which is dereferenced here without the null case that
   // GetOverheadLimit handles.
   const QorVm& model = *vm._snapshotVm;
   if (rsc == QOR_RESOURCE_CPU) {
      // Widening before the multiplication keeps a large product from overflowing int: 4 CPUs at
      // 2600 MHz give 10400, and anything past the int range is clamped.
      return QorSaturate<int>(static_cast<int64_t>(model._numVcpus) * maxMhz);
   }
   return QorSaturate<int>(static_cast<int64_t>(model._memMB) + model.GetOverheadLimit());
}

QorRebalGroup* FindRebalGroup(const QorSnapshot& snapshot, QorId id)
{
   const auto it = snapshot._rebalGroups.find(id);
   // The snapshot keeps ownership of the group, so the pointer is good only while the snapshot
   // holds it; an unknown id gives null.
   return it == snapshot._rebalGroups.end() ? nullptr : it->second.GetPtr();
}
