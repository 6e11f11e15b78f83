// Placement groups: entries, groups and fault-tolerant pairs, their links,
// text forms and dump records.

#include "wyx/algo/qorPlacementGroup.h"

#include "wyx/algo/base/qorLog.h"
#include "wyx/algo/qorVm.h"

#include "brakvel/exception.h"
#include "kox/faults.h"

using Brakvel::MakeRef;
using Brakvel::Ref;

namespace {

// The refusals of the fault-tolerant group: a verbose line, then the
// management API's invalid-state fault as an exception.
[[noreturn]] void ThrowInvalidState(const char* message)
{
   // The exception below carries only the fault, so this log line is the one place where the
   // message ends up.
   QOR_LOG(qorLogVar, QorLevel::verbose, "%1", message);
   throw Kox::Fault::InvalidState::Exception(MakeRef<Kox::Fault::InvalidState>());
}

} // namespace

// ------------------------------------------------------------------- entry

QorInitPlaceVm::QorInitPlaceVm() : _vmId(QOR_INVALID_ID)
{
}

// A null `vm` is accepted and gives the entry the invalid id. The id is copied here and does not
// follow later changes of `_vm`.
QorInitPlaceVm::QorInitPlaceVm(const Ref<QorVm>& vm) : _vm(vm), _vmId(vm ? vm->GetId() : QOR_INVALID_ID)
{
}

QorInitPlaceVm::~QorInitPlaceVm()
{
   // Prerequisites know this entry by plain pointer only. One that outlives the entry would keep a
   // dangling pointer in its `_dependency` without this step.
   GraphUnlinkFromPrerequisites(this, _prerequisite, &QorInitPlaceVm::_dependency);
}

void QorInitPlaceVm::Dump(FILE* file) const
{
   QorDumpWrite(file, "QorInitPlaceVm\t%lu\n", _vmId);
   GraphNode::Dump(file);
}

void QorInitPlaceVm::Load(FILE* file)
{
   // Only the id comes back. `_vm` is left alone, so the VM has to be attached afterwards with
   // SetVm.
   QorDumpReadFields(file, {QorDumpAny("QorInitPlaceVm::_vmId")}, "QorInitPlaceVm\t%lu\n", &_vmId);
   GraphNode::Load(file);
}

bool QorInitPlaceVm::AddPrerequisite(QorInitPlaceVm* other)
{
   // The counted reference runs from the dependent to its prerequisite, and the way back is a
   // plain pointer, so a linked pair does not keep itself alive.
   return GraphAddPrerequisite(this, _prerequisite, &QorInitPlaceVm::_dependency, other);
}

void QorInitPlaceVm::SetVm(const Ref<QorVm>& vm)
{
   // An entry built for VM 12 and then given null still dumps and prints as 12.
   _vm = vm;
}

// ------------------------------------------------------------------- group

QorInitPlaceGroup::QorInitPlaceGroup() = default;

QorInitPlaceGroup::~QorInitPlaceGroup()
{
   GraphUnlinkFromPrerequisites(this, _prerequisite, &QorInitPlaceGroup::_dependency);
}

void QorInitPlaceGroup::Dump(FILE* file) const
{
   QorDumpWrite(file, "QorInitPlaceGroup\t");
   // Numbering comes before the loop because each entry's GraphNode record is written inside it.
   SetPosInList(_vms);
   QorDumpWrite(file, "%zu\n", _vms.size());
   for (const auto& entry : _vms) {
      entry->Dump(file);
   }
   GraphNode::Dump(file);
}

void QorInitPlaceGroup::Load(FILE* file)
{
   QorDumpRead(file, "QorInitPlaceGroup\t");
   // Only the label has been consumed so far. The count line that Dump writes after it is left for
   // LoadGraph.
   LoadGraph(_vms, file);
   GraphNode::Load(file);
}

void QorInitPlaceGroup::AddVm(const Ref<QorInitPlaceVm>& entry)
{
   _vms.push_back(entry);
}

bool QorInitPlaceGroup::AddPrerequisite(QorInitPlaceGroup* other)
{
   return GraphAddPrerequisite(this, _prerequisite, &QorInitPlaceGroup::_dependency, other);
}

std::string QorInitPlaceGroup::Dump() const
{
   std::string text = "[ ";
   // The ids come from the entries rather than their VMs, so a group loaded from a dump prints
   // too. An empty group gives "[ ]".
   for (const auto& entry : _vms) {
      text += std::to_string(entry->GetVmId());
      text += ',';
   }
   text += ']';
   return text;
}

// ------------------------------------------------------ fault-tolerant pair

QorInitPlaceFtGroup::QorInitPlaceFtGroup(const Ref<QorVm>& primary, const Ref<QorVm>& secondary)
   : _primaryQorVm(nullptr), _secondaryQorVm(nullptr), _mode(PAIR)
{
   // The null tests stand first, so `_ftInfo` is read only through a VM that exists. All three
   // checks run before any entry is made.
   if (!primary || !secondary || !primary->_ftInfo || !secondary->_ftInfo) {
      ThrowInvalidState("[QorInitPlaceFtGroup::QorInitPlaceFtGroup] This group can only contain FT VM");
   }
   if (!primary->_ftInfo->_isPrimary) {
      ThrowInvalidState("[QorInitPlaceFtGroup::QorInitPlaceFtGroup] Invalid parameter - primary: not really a FT "
                        "primary");
   }
   if (secondary->_ftInfo->_isPrimary) {
      ThrowInvalidState("[QorInitPlaceFtGroup::QorInitPlaceFtGroup] Invalid parameter - secondary: not really a "
                        "FT secondary");
   }
   _primaryQorVm = primary.GetPtr();
   _secondaryQorVm = secondary.GetPtr();
   _secondaryCompatSet = secondary->_compatSet;
   _secondaryCompatSetNoHardRules = secondary->_compatSetNoHardRules;

   Ref<QorInitPlaceVm> primaryEntry = MakeRef<QorInitPlaceVm>(primary);
   Ref<QorInitPlaceVm> secondaryEntry = MakeRef<QorInitPlaceVm>(secondary);
   // Only the entries of the pair are linked. The one-VM lists below get separate entries without
   // prerequisites, so a secondary placed alone does not wait for a primary entry that is not in
   // its list.
   secondaryEntry->AddPrerequisite(primaryEntry.GetPtr());
   _vms.push_back(primaryEntry);
   _vms.push_back(secondaryEntry);
   _vmsPrimaryOnly.push_back(MakeRef<QorInitPlaceVm>(primary));
   _vmsSecondaryOnly.push_back(MakeRef<QorInitPlaceVm>(secondary));
}

void QorInitPlaceFtGroup::AddVm(const Ref<QorInitPlaceVm>&)
{
   // The base version would extend `_vms` alone and leave the one-VM lists out of step with it.
   ThrowInvalidState("[QorInitPlaceFtGroup::addVm] This group can only contain a single VM");
}

bool QorInitPlaceFtGroup::AddPrerequisite(QorInitPlaceGroup*)
{
   // An ordinary group can still take this one as its prerequisite, because that call runs on the
   // other group.
   ThrowInvalidState("[QorInitPlaceFtGroup::AddPrerequisite] Operation not supported");
}

const QorInitPlaceVmList& QorInitPlaceFtGroup::GetVms() const
{
   // The result refers to the list of the current mode. After a change of `_mode`, call again to
   // get the matching list.
   switch (_mode) {
   case PAIR: return _vms;
   case PRIMARY_ONLY: return _vmsPrimaryOnly;
   case SECONDARY_ONLY: return _vmsSecondaryOnly;
   }
   NOT_REACHED();
}

std::string QorInitPlaceFtGroup::Dump() const
{
   // Both ids are printed in every mode: VMs 12 and 13 in SECONDARY_ONLY give "[ P-12,S-ONLY-13
   // ]".
   return Brakvel::MessageFormatter::ASPrint("[ P-%1%2,S-%3%4 ]", _mode == PRIMARY_ONLY ? "ONLY-" : "",
                                             _primaryQorVm->GetId(), _mode == SECONDARY_ONLY ? "ONLY-" : "",
                                             _secondaryQorVm->GetId());
}

Ref<QorInitPlaceFtGroup> QorInitPlaceFtGroup::CastToFtGroup(const Ref<QorInitPlaceGroup>& group)
{
   return Brakvel::Narrow<QorInitPlaceFtGroup>(group);
}

void QorInitPlaceFtGroup::SetCompatHostSets(const QorHostSet& hosts)
{
   _primaryQorVm->_compatSet = hosts;
   _primaryQorVm->_compatSetNoHardRules = hosts;
   _primaryQorVm->_preferredSet = hosts;

   QorVm* secondary = _secondaryQorVm;
   // Intersecting with the sets saved at construction keeps one call from narrowing the next. With
   // saved hosts {2,3,4}, a call with {1,2,3} leaves {2,3}, and a later call with {4} still gives
   // {4}.
   secondary->_compatSet.Clear();
   secondary->_compatSet.AddIntersection(hosts, _secondaryCompatSet);
   secondary->_compatSetNoHardRules.Clear();
   secondary->_compatSetNoHardRules.AddIntersection(hosts, _secondaryCompatSetNoHardRules);
   // This has to follow the intersection above, since it copies the narrowed set.
   secondary->_preferredSet = secondary->_compatSet;
}
