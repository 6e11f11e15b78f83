// Groups of a placement call: the VMs being powered on that must be placed
// together, each group a small dependency graph of entries (a VM is placed
// only after its prerequisites), groups depending on groups, and the
// fault-tolerant pair, which may also be placed as primary only or secondary
// only; with their dump records.
#pragma once

#include "wyx/algo/qorAction.h"
#include "wyx/algo/qorGraphNode.h"
#include "wyx/algo/qorHostSet.h"
#include "wyx/algo/qorModelFwd.h"
#include "wyx/algo/base/qorTypes.h"

#include "brakvel/object.h"

#include <cstdio>
#include <list>
#include <set>
#include <string>

// One VM of a group.
class QorInitPlaceVm : public GraphNode {
public:
   typedef std::set<Brakvel::Ref<QorInitPlaceVm>, GraphNodeSeqLess> PrereqSet;
   typedef std::set<QorInitPlaceVm*, GraphNodeSeqLess> DependentSet;

   // For the dump reader: no VM, id -1.
   QorInitPlaceVm();
   // Holds the VM and copies its id.
   explicit QorInitPlaceVm(const Brakvel::Ref<QorVm>& vm);
   QorInitPlaceVm(const QorInitPlaceVm&) = delete;
   QorInitPlaceVm& operator=(const QorInitPlaceVm&) = delete;
   ~QorInitPlaceVm() override;

   // "QorInitPlaceVm\t%lu\n" (the VM id), then the GraphNode record. A loaded
   // entry has an id but no VM.
   void Dump(FILE* file) const override;
   void Load(FILE* file) override;

   // Holds `other` as a prerequisite and records this entry among its
   // dependents; answers whether the link was made (not for itself, an entry
   // already held, or one that depends on this one).
   bool AddPrerequisite(QorInitPlaceVm* other);
   const PrereqSet& GetPrerequisites() const { return _prerequisite; }
   const DependentSet& GetDependents() const { return _dependency; }

   QorId GetVmId() const { return _vmId; }
   // The VM (may be null); the id stays.
   void SetVm(const Brakvel::Ref<QorVm>& vm);
   const Brakvel::Ref<QorVm>& GetVm() const { return _vm; }

   Brakvel::Ref<QorVm> _vm; // null after loading from a dump
   QorId _vmId;
   Brakvel::Ref<QorActionBase> _action; // the placement chosen, null until then

private:
   PrereqSet _prerequisite;
   DependentSet _dependency;
};

typedef std::list<Brakvel::Ref<QorInitPlaceVm>> QorInitPlaceVmList;

class QorInitPlaceGroup : public GraphNode {
public:
   typedef std::set<Brakvel::Ref<QorInitPlaceGroup>, GraphNodeSeqLess> PrereqSet;
   typedef std::set<QorInitPlaceGroup*, GraphNodeSeqLess> DependentSet;

   QorInitPlaceGroup();
   QorInitPlaceGroup(const QorInitPlaceGroup&) = delete;
   QorInitPlaceGroup& operator=(const QorInitPlaceGroup&) = delete;
   ~QorInitPlaceGroup() override;

   // "QorInitPlaceGroup\t", the entries numbered in list order, "%zu\n" with
   // their number and each entry's records, then the group's GraphNode
   // record. A fault-tolerant group writes the same (its mode and one-VM
   // lists are not dumped).
   void Dump(FILE* file) const override;
   // The label, the entries (LoadGraph), the GraphNode record.
   void Load(FILE* file) override;
   // Appends the entry.
   virtual void AddVm(const Brakvel::Ref<QorInitPlaceVm>& entry);
   // The entries to place.
   virtual const QorInitPlaceVmList& GetVms() const { return _vms; }
   // Holds `other` as a prerequisite group and records this group among its
   // dependents; answers whether the link was made (not for itself, a group
   // already held, or one that depends on this one).
   virtual bool AddPrerequisite(QorInitPlaceGroup* other);
   // For log lines: "[ 12,13,]".
   virtual std::string Dump() const;

   const PrereqSet& GetPrerequisites() const { return _prerequisite; }
   const DependentSet& GetDependents() const { return _dependency; }

   QorInitPlaceVmList _vms;

private:
   PrereqSet _prerequisite;
   DependentSet _dependency;
};

typedef std::list<Brakvel::Ref<QorInitPlaceGroup>> QorInitPlaceGroupList;

// A fault-tolerant primary and its secondary.
class QorInitPlaceFtGroup : public QorInitPlaceGroup {
public:
   enum MODE { PAIR = 0, PRIMARY_ONLY = 1, SECONDARY_ONLY = 2 };

   // Both VMs must carry fault-tolerance information, the primary marked
   // primary and the secondary not; else a verbose log line and the
   // invalid-state fault's exception. Mode PAIR: an entry per VM, the
   // secondary's depending on the primary's; separate one-entry lists for
   // the primary-only and secondary-only modes.
   QorInitPlaceFtGroup(const Brakvel::Ref<QorVm>& primary, const Brakvel::Ref<QorVm>& secondary);

   using QorInitPlaceGroup::Dump;
   // Refused: verbose log line and the invalid-state fault's exception.
   void AddVm(const Brakvel::Ref<QorInitPlaceVm>& entry) override;
   bool AddPrerequisite(QorInitPlaceGroup* other) override;
   // The pair in mode PAIR, else the one-entry list of the mode.
   const QorInitPlaceVmList& GetVms() const override;
   // "[ P-12,S-13 ]", with "ONLY-" before the id of the VM a one-VM mode
   // places.
   std::string Dump() const override;

   // The group as a fault-tolerant group when it is one, else null.
   static Brakvel::Ref<QorInitPlaceFtGroup> CastToFtGroup(const Brakvel::Ref<QorInitPlaceGroup>& group);

   // The primary's three compatibility sets become `hosts`. The secondary's
   // compatible sets (with and without hard rules) become `hosts` among its
   // own ones of when the group was built, and its preferred set its new
   // compatible set: it is never offered a host it may not run on.
   void SetCompatHostSets(const QorHostSet& hosts);

   QorVm* _primaryQorVm;   // held by the entries
   QorVm* _secondaryQorVm; // held by the entries
   MODE _mode;
   QorInitPlaceVmList _vmsPrimaryOnly;
   QorInitPlaceVmList _vmsSecondaryOnly;
   // The secondary's own compatible sets when the group was built: the
   // placement passes overwrite the VM's sets, each from these.
   QorHostSet _secondaryCompatSet;
   QorHostSet _secondaryCompatSetNoHardRules;
};
