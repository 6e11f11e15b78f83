// Placement groups: the group record (golden text and write -> read -> write
// of a list of groups), the fault-tolerant pair with its modes, refusals and
// text forms, and links that destroyed entries and groups leave behind.

#include "wyx/algo/qorPlacementGroup.h"

#include "wyx/algo/base/qorDumpIO.h"
#include "wyx/algo/base/qorException.h"
#include "wyx/algo/base/qorLog.h"
#include "wyx/algo/qorVm.h"

#include "kox/faults.h"

#include "dumpTestSupport.h"
#include "logCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using Brakvel::MakeRef;
using Brakvel::Ref;

namespace {

// Leaves _ftInfo unset, so a VM from here is also what the pair constructor must refuse. Only the
// id matters to the group records; the name is derived from it.
Ref<QorVm> Vm(QorId id)
{
   return MakeRef<QorVm>(id, nullptr, "vm" + std::to_string(id), nullptr);
}

// The role flag is the one FT field the tests set. The pair constructor checks it on both sides,
// so a pair needs one VM with true and one with false.
Ref<QorVm> FtVm(QorId id, bool primary)
{
   Ref<QorVm> vm = Vm(id);
   vm->_ftInfo = MakeRef<QorVmFtInfo>();
   vm->_ftInfo->_isPrimary = primary;
   return vm;
}

// Gives indexable raw pointers, so tests can compare entries by identity. They own nothing: the
// group that holds the entries must stay alive while the result is used.
std::vector<QorInitPlaceVm*> Entries(const QorInitPlaceVmList& list)
{
   std::vector<QorInitPlaceVm*> out;
   for (const auto& e : list) {
      out.push_back(e.GetPtr());
   }
   return out;
}

// A node list of groups as the placement input writes it.
std::string GroupListText(const QorInitPlaceGroupList& groups)
{
   return QorTest::WriteText([&](FILE* f) {
      // Records refer to nodes by position, and a group's Dump writes the position it already has,
      // so the groups must be numbered before the first one is written.
      SetPosInList(groups);
      // The count line comes first because LoadGraph takes the number of groups from it.
      QorDumpWrite(f, "%zu\n", groups.size());
      for (const auto& g : groups) {
         g->Dump(f);
      }
   });
}

// Raises the component logger to verbose while it lives; it then follows the
// default logger's level again, as it does in the program.
class VerboseLog {
public:
   VerboseLog()
   {
      WyxCreateLoggers();
      qorLogVar->SetLevel(Brakvel::Service::Logger::trivia);
   }
   ~VerboseLog() { qorLogVar->ClearLevel(); }
};

// The second entry waits for the first, and insertion order puts them at positions 0 and 1. This
// is the same shape as the entries of a fault-tolerant pair, which DumpsAsAPlainGroup relies on.
Ref<QorInitPlaceGroup> PairGroup(QorId first, QorId second)
{
   auto group = MakeRef<QorInitPlaceGroup>();
   auto a = MakeRef<QorInitPlaceVm>(Vm(first));
   auto b = MakeRef<QorInitPlaceVm>(Vm(second));
   b->AddPrerequisite(a.GetPtr());
   group->AddVm(a);
   group->AddVm(b);
   return group;
}

TEST(QorPlacementGroupRecord, GoldenTextOfAGroup)
{
   auto group = PairGroup(12, 13);
   // This group is in no list, so its own position and prerequisite positions are set by hand.
   // Those of the entries are not: Dump numbers them itself, which is why 0 and 1 appear in the
   // text.
   group->_pos = 1;
   group->_prereqPos = {0};
   // The header carries the entry count, the entries follow with their node parts, and the group's
   // own node part comes last. In a node part the position precedes the number of prerequisites:
   // "1 1" followed by "0" is node 1 with one prerequisite, node 0.
   EXPECT_EQ(QorTest::WriteText([&](FILE* f) { group->Dump(f); }),
             "QorInitPlaceGroup\t2\n"
             "QorInitPlaceVm\t12\nGraphNode\t0\t0\nGraphNode::_prereqPos\t\n"
             "QorInitPlaceVm\t13\nGraphNode\t1\t1\nGraphNode::_prereqPos\t0\t\n"
             "GraphNode\t1\t1\nGraphNode::_prereqPos\t0\t\n");
   // The overload without a file gives the short form, where every id is followed by a comma, the
   // last one included.
   EXPECT_EQ(group->Dump(), "[ 12,13,]");
   EXPECT_EQ(MakeRef<QorInitPlaceGroup>()->Dump(), "[ ]");
}

// The groups hold two, one and no entries and have no, one and two prerequisites, so empty and
// filled lists are both covered at either level.
TEST(QorPlacementGroupRecord, ListOfGroupsRoundTripsByteForByte)
{
   auto first = PairGroup(12, 13);
   auto second = MakeRef<QorInitPlaceGroup>();
   second->AddVm(MakeRef<QorInitPlaceVm>(Vm(14)));
   auto third = MakeRef<QorInitPlaceGroup>();
   second->AddPrerequisite(first.GetPtr());
   third->AddPrerequisite(first.GetPtr());
   third->AddPrerequisite(second.GetPtr());
   QorInitPlaceGroupList groups{first, second, third};
   const std::string text = GroupListText(groups);

   QorInitPlaceGroupList loaded;
   // The trailing word stands for whatever follows the list in a larger input. Finding it
   // untouched shows that the loader stops right after the last counted group.
   QorTest::TextInput in(text + "Results");
   LoadGraph(loaded, in.File());
   EXPECT_EQ(in.Rest(), "Results");
   ASSERT_EQ(loaded.size(), 3u);
   std::vector<QorInitPlaceGroup*> l;
   for (const auto& g : loaded) {
      l.push_back(g.GetPtr());
   }
   EXPECT_EQ(l[1]->GetPrerequisites().size(), 1u);
   EXPECT_EQ(l[2]->GetPrerequisites().size(), 2u);
   // Dependents are not written as such; loading rebuilds them from the prerequisites. Both the
   // second and the third group name the first, hence 2.
   EXPECT_EQ(l[0]->GetDependents().size(), 2u);
   auto entries = Entries(l[0]->GetVms());
   ASSERT_EQ(entries.size(), 2u);
   EXPECT_EQ(entries[0]->GetVmId(), 12u);
   EXPECT_FALSE(entries[0]->GetVm()); // a loaded entry has an id but no VM
   ASSERT_EQ(entries[1]->GetPrerequisites().size(), 1u);
   // The link must lead to the loaded entry of this same group, not to a second object with the
   // same id.
   EXPECT_EQ(entries[1]->GetPrerequisites().begin()->GetPtr(), entries[0]);
   EXPECT_TRUE(l[2]->GetVms().empty());

   EXPECT_EQ(GroupListText(loaded), text);
}

TEST(QorPlacementGroupRecord, DamagedRecordsRaiseTheModelException)
{
   // The node part of a node without a position (-1) and without prerequisites. It is well formed,
   // so a case fails only through the damage around it.
   const std::string node = "GraphNode\t-1\t0\nGraphNode::_prereqPos\t\n";
   // In order: a misspelt tag, a negative count, two entries announced but one present, an id that
   // is not a number, and a group whose node part is missing.
   const std::string cases[] = {
      "QorInitPlaceGrup\t0\n" + node,
      "QorInitPlaceGroup\t-2\n" + node,
      "QorInitPlaceGroup\t2\nQorInitPlaceVm\t12\n" + node + node,
      "QorInitPlaceGroup\t1\nQorInitPlaceVm\tvm12\n" + node + node,
      "QorInitPlaceGroup\t0\n",
   };
   for (const std::string& text : cases) {
      SCOPED_TRACE(text);
      auto group = MakeRef<QorInitPlaceGroup>();
      QorTest::TextInput in(text);
      EXPECT_THROW(group->Load(in.File()), QorException);
   }
}

// --------------------------------------------------- fault-tolerant pairs

TEST(QorPlacementFtGroup, ModesAndTextForms)
{
   auto primary = FtVm(12, true);
   auto secondary = FtVm(13, false);
   QorInitPlaceFtGroup group(primary, secondary);

   EXPECT_EQ(group._mode, QorInitPlaceFtGroup::PAIR);
   auto pair = Entries(group.GetVms());
   ASSERT_EQ(pair.size(), 2u);
   EXPECT_EQ(pair[0]->GetVm().GetPtr(), primary.GetPtr());
   EXPECT_EQ(pair[1]->GetVm().GetPtr(), secondary.GetPtr());
   ASSERT_EQ(pair[1]->GetPrerequisites().size(), 1u);
   EXPECT_EQ(pair[1]->GetPrerequisites().begin()->GetPtr(), pair[0]);
   EXPECT_EQ(group.Dump(), "[ P-12,S-13 ]");

   // GetVms and the text form follow _mode at the time of the call, so one group can be switched
   // between modes by plain assignment.
   group._mode = QorInitPlaceFtGroup::PRIMARY_ONLY;
   auto primaryOnly = Entries(group.GetVms());
   ASSERT_EQ(primaryOnly.size(), 1u);
   EXPECT_EQ(primaryOnly[0]->GetVmId(), 12u);
   EXPECT_NE(primaryOnly[0], pair[0]); // an entry of its own
   // The pair's secondary entry is linked to the pair's primary entry. An entry used alone must
   // carry no such link, since its partner is not in the list.
   EXPECT_TRUE(primaryOnly[0]->GetPrerequisites().empty());
   EXPECT_EQ(group.Dump(), "[ P-ONLY-12,S-13 ]");

   group._mode = QorInitPlaceFtGroup::SECONDARY_ONLY;
   auto secondaryOnly = Entries(group.GetVms());
   ASSERT_EQ(secondaryOnly.size(), 1u);
   EXPECT_EQ(secondaryOnly[0]->GetVmId(), 13u);
   EXPECT_TRUE(secondaryOnly[0]->GetPrerequisites().empty());
   // Both VMs are named in every mode; only the ONLY mark moves to the one being placed.
   EXPECT_EQ(group.Dump(), "[ P-12,S-ONLY-13 ]");
}

TEST(QorPlacementFtGroup, DumpsAsAPlainGroup)
{
   auto ft = MakeRef<QorInitPlaceFtGroup>(FtVm(12, true), FtVm(13, false));
   // A mode other than PAIR is chosen on purpose: the record still has to contain both entries
   // with their link.
   ft->_mode = QorInitPlaceFtGroup::PRIMARY_ONLY;
   // Built from VMs without FT information, so equal texts prove that neither the roles nor the
   // mode reach the record.
   Ref<QorInitPlaceGroup> plain = PairGroup(12, 13);
   const std::string text = QorTest::WriteText([&](FILE* f) { ft->Dump(f); });
   EXPECT_EQ(text, QorTest::WriteText([&](FILE* f) { plain->Dump(f); }));

   auto loaded = MakeRef<QorInitPlaceGroup>();
   QorTest::TextInput in(text);
   loaded->Load(in.File());
   // As the record says nothing of fault tolerance, a loaded pair is a plain group and the cast
   // yields an empty reference.
   EXPECT_FALSE(QorInitPlaceFtGroup::CastToFtGroup(loaded));
   auto entries = Entries(loaded->GetVms());
   ASSERT_EQ(entries.size(), 2u);
   EXPECT_EQ(entries[1]->GetPrerequisites().begin()->GetPtr(), entries[0]);

   EXPECT_EQ(QorInitPlaceFtGroup::CastToFtGroup(Ref<QorInitPlaceGroup>(ft)).GetPtr(), ft.GetPtr());
   EXPECT_FALSE(QorInitPlaceFtGroup::CastToFtGroup(nullptr));
}

TEST(QorPlacementFtGroup, RefusesWhatIsNotAPair)
{
   VerboseLog verbose;
   struct Case {
      const char* name;
      Ref<QorVm> primary;
      Ref<QorVm> secondary;
      const char* message;
   };
   // The first two cases lack FT information on one side each and share a message. The last two
   // have it on both sides but with one wrong role, and the message names the parameter at fault.
   const Case cases[] = {
      {"no FT information", Vm(12), FtVm(13, false),
       "[QorInitPlaceFtGroup::QorInitPlaceFtGroup] This group can only contain FT VM"},
      {"secondary without FT information", FtVm(12, true), Vm(13),
       "[QorInitPlaceFtGroup::QorInitPlaceFtGroup] This group can only contain FT VM"},
      {"primary is a secondary", FtVm(12, false), FtVm(13, false),
       "[QorInitPlaceFtGroup::QorInitPlaceFtGroup] Invalid parameter - primary: not really a FT primary"},
      {"secondary is a primary", FtVm(12, true), FtVm(13, true),
       "[QorInitPlaceFtGroup::QorInitPlaceFtGroup] Invalid parameter - secondary: not really a FT secondary"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // A new capture per case keeps the count of 1 from including messages of earlier cases, two
      // of which log the same text.
      QorTest::LogCapture log;
      EXPECT_THROW(QorInitPlaceFtGroup(c.primary, c.secondary), Kox::Fault::InvalidState::Exception);
      EXPECT_EQ(log.Count(c.message), 1);
      EXPECT_EQ(c.primary->GetRefCount(), 1); // nothing was built around it
   }

   QorInitPlaceFtGroup group(FtVm(12, true), FtVm(13, false));
   auto other = MakeRef<QorInitPlaceGroup>();
   QorTest::LogCapture log;
   EXPECT_THROW(group.AddVm(MakeRef<QorInitPlaceVm>(Vm(14))), Kox::Fault::InvalidState::Exception);
   EXPECT_THROW(group.AddPrerequisite(other.GetPtr()), Kox::Fault::InvalidState::Exception);
   EXPECT_EQ(log.Count("[QorInitPlaceFtGroup::addVm] This group can only contain a single VM"), 1);
   EXPECT_EQ(log.Count("[QorInitPlaceFtGroup::AddPrerequisite] Operation not supported"), 1);
   // A refused call must change neither side: the pair keeps its two entries, and the other group
   // gets no dependent from the failed link.
   EXPECT_EQ(group._vms.size(), 2u);
   EXPECT_TRUE(other->GetDependents().empty());
}

TEST(QorPlacementFtGroup, SetsTheCompatibilitySetsOfBothVms)
{
   auto primary = FtVm(12, true);
   auto secondary = FtVm(13, false);
   primary->_compatSet.AddHostId(9);
   // The secondary may run on hosts 1 to 3 when the group is built: it is
   // confined to the given hosts among those, whatever the primary's were.
   for (const QorId host : {1, 2, 3}) {
      secondary->_compatSet.AddHostId(host);
      secondary->_compatSetNoHardRules.AddHostId(host);
   }
   QorInitPlaceFtGroup group(primary, secondary);
   QorHostSet hosts;
   hosts.AddHostId(1);
   hosts.AddHostId(2);
   // The primary's {9} is replaced outright by {1,2}. The secondary gets the common part of
   // {1,2,3} and {1,2}, so both end up with the same sets.
   group.SetCompatHostSets(hosts);
   for (const Ref<QorVm>& vm : {primary, secondary}) {
      EXPECT_EQ(vm->_compatSet, hosts);
      EXPECT_EQ(vm->_compatSetNoHardRules, hosts);
      EXPECT_EQ(vm->_preferredSet, hosts);
   }
   // Hosts beyond the secondary's own are the primary's alone.
   QorHostSet wider = hosts;
   wider.AddHostId(9);
   // With {1,2,9} the results differ: the primary takes all three hosts, while the secondary drops
   // 9, which it could not run on when the group was built, and stays at {1,2}.
   group.SetCompatHostSets(wider);
   EXPECT_EQ(primary->_compatSet, wider);
   EXPECT_EQ(secondary->_compatSet, hosts);
   EXPECT_EQ(secondary->_preferredSet, hosts);
}

// ----------------------------------------------------------------- links

TEST(QorPlacementGroupLinks, DestroyedNodesLeaveNoDependents)
{
   // Declared outside the inner block so that both prerequisites outlive the nodes that depend on
   // them.
   auto group = MakeRef<QorInitPlaceGroup>();
   auto entry = MakeRef<QorInitPlaceVm>(Vm(12));
   {
      auto dependentGroup = MakeRef<QorInitPlaceGroup>();
      dependentGroup->AddPrerequisite(group.GetPtr());
      // A repeated link and a link to itself are both ignored, so three calls leave one
      // prerequisite and one dependent.
      dependentGroup->AddPrerequisite(group.GetPtr());
      dependentGroup->AddPrerequisite(dependentGroup.GetPtr());
      EXPECT_EQ(dependentGroup->GetPrerequisites().size(), 1u);
      EXPECT_EQ(group->GetDependents().size(), 1u);
      auto dependentEntry = MakeRef<QorInitPlaceVm>(Vm(13));
      dependentEntry->AddPrerequisite(entry.GetPtr());
      EXPECT_EQ(entry->GetDependents().size(), 1u);
   }
   // Destroying a dependent has to remove it from its prerequisites; otherwise these would keep
   // links to nodes that no longer exist.
   EXPECT_TRUE(group->GetDependents().empty());
   EXPECT_TRUE(entry->GetDependents().empty());
   QorInitPlaceGroupList list{group};
   // Numbering must still work on the surviving group, which gets position 0 as the only one in
   // its list.
   SetPosInList(list);
   EXPECT_EQ(group->_pos, 0);
}

} // namespace
