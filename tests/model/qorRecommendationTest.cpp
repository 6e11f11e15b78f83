// Recommendations: the record with its actions and positions (golden text,
// write -> read -> write of a whole graph), damaged records, the host-based
// wiring of actions, packing, removal, the recommendation graph, copies,
// equality and the searches over lists.

#include "wyx/algo/qorRecommendation.h"

#include "wyx/algo/base/qorDumpIO.h"
#include "wyx/algo/qorPlacementGroup.h"
#include "wyx/algo/base/qorException.h"

#include "dumpTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using Brakvel::MakeRef;
using Brakvel::Ref;

namespace {

// In the four factories the ids are the only inputs that vary; the trailing flags are fixed. The
// first flag of a power action separates on from off and shows up in the golden text as the 1 or 0
// right after the QorActionPower label.
Ref<QorActionBase> PowerOn(QorId host)
{
   return MakeRef<QorActionPower>(host, true, true);
}
Ref<QorActionBase> PowerOff(QorId host)
{
   return MakeRef<QorActionPower>(host, false, true);
}
Ref<QorActionBase> Migrate(QorId vm, QorId src, QorId dst)
{
   return MakeRef<QorActionZabrix>(vm, src, dst, true);
}
Ref<QorActionBase> HostMode(QorId host)
{
   return MakeRef<QorActionInfraUpdateHa>(host, Kox::Cluster::HostInfraUpdateHaModeAction::enterQuarantine, true);
}

// The constructor takes only the rating and the reason, so the id is set afterwards. The tests
// need explicit ids because links between recommendations are keyed by id: two Rec(10) objects
// count as the same node.
Ref<QorRecommendation> Rec(QorId id, int rating = 3, QorReasonCode reason = powerSaving)
{
   auto rec = MakeRef<QorRecommendation>(rating, reason);
   rec->_id = id;
   return rec;
}

// Compares addresses, not contents. The packing tests depend on this, since they hold two equal
// migrations as separate objects and must tell which of them a link points to.
bool HasPrereq(const QorActionBase& action, const Ref<QorActionBase>& prereq)
{
   for (const auto& p : action.GetPrerequisites()) {
      if (p.GetPtr() == prereq.GetPtr()) {
         return true;
      }
   }
   return false;
}

// Gives the actions in list order, so that tests can index them. The pointers are raw and keep
// nothing alive: an action taken out of its recommendation must be held by a Ref if it is to be
// used afterwards.
std::vector<QorActionBase*> Actions(const QorRecommendation& rec)
{
   std::vector<QorActionBase*> out;
   for (const auto& a : rec._action) {
      out.push_back(a.GetPtr());
   }
   return out;
}

// A node list as the results section writes it: numbered, the count, the
// records.
std::string ListText(const QorRecList& recs)
{
   return QorTest::WriteText([&](FILE* f) {
      // Numbering has to come before writing: it fills _pos and _prereqPos from the links, and the
      // records carry those positions instead of pointers.
      SetPosInList(recs);
      QorDumpWrite(f, "%zu\n", recs.size());
      for (const auto& rec : recs) {
         rec->Dump(f);
      }
   });
}

// Power on host 5, move VM 7 from host 1 to 5, power host 1 off.
Ref<QorRecommendation> ConsolidationRec()
{
   // The order of the calls builds the chain, as AddAction links a new action to those already
   // present. The move waits for the power-on because it lands on host 5, and the power-off waits
   // for the move because VM 7 leaves host 1. Power-on and power-off share no host and get no
   // direct link.
   auto rec = Rec(42);
   rec->AddAction(PowerOn(5));
   rec->AddAction(Migrate(7, 1, 5));
   rec->AddAction(PowerOff(1));
   return rec;
}

// The first line holds rating 3, id 42, state 0, reason 8, warning 40 and the action count 3. Each
// action follows as its type number, its class record, its base record and a graph node with its
// position, the number of prerequisites and their positions. The last node belongs to the
// recommendation itself; its position is -1 because it was not numbered in a list.
const char* const kConsolidationText =
   "QorRecommendation\t3\t42\t0\t8\t40\t3\n"
   "4\tQorActionPower\t1\t5\tNULL_MOREF\n"
   "QorActionBase\t4\t0\t1\n"
   "GraphNode\t0\t0\nGraphNode::_prereqPos\t\n"
   "1\tQorActionZabrix\t7\t1\t5\tNULL_MOREF\tNULL_MOREF\tNULL_MOREF\n"
   "QorActionBase\t1\t0\t1\n"
   "GraphNode\t1\t1\nGraphNode::_prereqPos\t0\t\n"
   "4\tQorActionPower\t0\t1\tNULL_MOREF\n"
   "QorActionBase\t4\t0\t1\n"
   "GraphNode\t2\t1\nGraphNode::_prereqPos\t1\t\n"
   "GraphNode\t-1\t0\nGraphNode::_prereqPos\t\n";

// ------------------------------------------------------------- records

TEST(QorRecommendationRecord, GoldenTextWithActionsAndPositions)
{
   auto rec = ConsolidationRec();
   EXPECT_EQ(QorTest::WriteText([&](FILE* f) { rec->Dump(f); }), kConsolidationText);

   auto loaded = MakeRef<QorRecommendation>();
   QorTest::TextInput in(kConsolidationText);
   loaded->Load(in.File());
   // Nothing may be left over: a loader that stopped early would leave the closing graph node
   // unread, and the next record in a longer dump would start in the wrong place.
   EXPECT_EQ(in.Rest(), "");
   EXPECT_TRUE(*loaded == *rec);
   // Warning and time-out are checked on their own because operator== leaves both out. The warning
   // comes from the record, while the time-out has no field there and stays at its infinite value
   // after loading.
   EXPECT_EQ(loaded->_warning, QOR_WARNING_INVALID);
   EXPECT_EQ(loaded->_timeout, QOR_TIME_INFINITE);
   auto actions = Actions(*loaded);
   ASSERT_EQ(actions.size(), 3u);
   // The loaded links must run between the loaded actions, so the prerequisites are compared by
   // address with the entries of the loaded list. The chain is 0, then 1 waiting for 0, then 2
   // waiting for 1.
   EXPECT_TRUE(actions[0]->GetPrerequisites().empty());
   ASSERT_EQ(actions[1]->GetPrerequisites().size(), 1u);
   EXPECT_EQ(actions[1]->GetPrerequisites().begin()->GetPtr(), actions[0]);
   ASSERT_EQ(actions[2]->GetPrerequisites().size(), 1u);
   EXPECT_EQ(actions[2]->GetPrerequisites().begin()->GetPtr(), actions[1]);
   // The text names prerequisites only, so this back link has to be rebuilt while loading.
   EXPECT_EQ(actions[0]->GetDependents().count(actions[1]), 1u);
   EXPECT_EQ(QorTest::WriteText([&](FILE* f) { loaded->Dump(f); }), kConsolidationText);
}

TEST(QorRecommendationRecord, ActionsWithoutPrerequisitesWriteEmptyPositionLines)
{
   // Every header field differs from the golden record, which pins the order of the fields: rating
   // 1, id 5, state 2 for pending, reason 3, warning 5 and two actions. The migration between
   // hosts 1 and 2 and the mode change of host 3 share no host, so adding them makes no link.
   auto rec = Rec(5, 1, hostMaint);
   rec->_warning = antiAffin;
   rec->_state = QOR_ACTION_PENDING;
   rec->AddAction(Migrate(7, 1, 2));
   rec->AddAction(HostMode(3));
   const std::string text = QorTest::WriteText([&](FILE* f) { rec->Dump(f); });
   EXPECT_EQ(text,
             "QorRecommendation\t1\t5\t2\t3\t5\t2\n"
             "1\tQorActionZabrix\t7\t1\t2\tNULL_MOREF\tNULL_MOREF\tNULL_MOREF\n"
             "QorActionBase\t1\t0\t1\n"
             "GraphNode\t0\t0\nGraphNode::_prereqPos\t\n"
             "16\tQorActionInfraUpdateHa\t0\t3\tNULL_MOREF\n"
             "QorActionBase\t16\t0\t1\n"
             "GraphNode\t1\t0\nGraphNode::_prereqPos\t\n"
             "GraphNode\t-1\t0\nGraphNode::_prereqPos\t\n");
   auto loaded = MakeRef<QorRecommendation>();
   QorTest::TextInput in(text);
   loaded->Load(in.File());
   for (QorActionBase* a : Actions(*loaded)) {
      EXPECT_TRUE(a->GetPrerequisites().empty());
      EXPECT_TRUE(a->GetDependents().empty());
   }
   EXPECT_EQ(loaded->_warning, antiAffin);
}

TEST(QorRecommendationRecord, GraphOfRecommendationsRoundTripsByteForByte)
{
   // The three form a triangle: second waits for first, and third waits for both. That covers a
   // node with several prerequisites as well as one with several dependents.
   QorRecList recs;
   auto first = ConsolidationRec();
   auto second = Rec(43, 2, fairnessCpuAvg);
   second->AddAction(Migrate(8, 2, 3));
   auto third = Rec(44, 5, powerOnVm);
   third->AddAction(MakeRef<QorActionInitPlace>(9, 3, 30, QOR_INVALID_ID, false));
   third->AddPrerequisite(first.GetPtr());
   third->AddPrerequisite(second.GetPtr());
   second->AddPrerequisite(first.GetPtr());
   recs = {first, second, third};

   const std::string text = ListText(recs);
   // This is the node of the third recommendation: position 2, two prerequisites, at positions 0
   // and 1.
   EXPECT_NE(text.find("GraphNode\t2\t2\nGraphNode::_prereqPos\t0\t1\t\n"), std::string::npos);

   QorRecList loaded;
   // The trailing word stands for whatever follows the list in a dump. LoadGraph has to stop after
   // the announced number of records and leave that word unread.
   QorTest::TextInput in(text + "Results");
   LoadGraph(loaded, in.File());
   EXPECT_EQ(in.Rest(), "Results");
   ASSERT_EQ(loaded.size(), 3u);
   std::vector<QorRecommendation*> l;
   for (const auto& r : loaded) {
      l.push_back(r.GetPtr());
   }
   EXPECT_EQ(l[2]->GetPrerequisites().size(), 2u);
   EXPECT_EQ(l[0]->GetDependents().count(l[2]), 1u);
   EXPECT_EQ(l[1]->GetDependents().count(l[2]), 1u);
   EXPECT_TRUE(l[2]->DependsOn(*l[0]));
   EXPECT_FALSE(l[0]->DependsOn(*l[2]));
   auto original = recs.begin();
   for (const auto& r : loaded) {
      EXPECT_TRUE(*r == **original++);
   }

   // The positions are rebuilt from the links when the list is written again.
   for (const auto& r : loaded) {
      // Both values are wrong on purpose. If writing reused stored positions, 17 and 9 would turn
      // up in the text and the comparison below would fail.
      r->_pos = 17;
      r->_prereqPos = {9};
   }
   EXPECT_EQ(ListText(loaded), text);
}

TEST(QorRecommendationRecord, PositionsOutsideTheListAreNotLinked)
{
   // With two records only positions 0 and 1 exist. The first record names -1, itself and 7; the
   // second names 0, which is valid, and 2, which is one past the end. Unusable positions are
   // dropped without an exception, and the valid one next to them is still linked.
   const std::string text =
      "2\n"
      "QorRecommendation\t1\t10\t0\t38\t40\t0\nGraphNode\t0\t3\nGraphNode::_prereqPos\t-1\t0\t7\t\n"
      "QorRecommendation\t1\t11\t0\t38\t40\t0\nGraphNode\t1\t2\nGraphNode::_prereqPos\t0\t2\t\n";
   QorRecList loaded;
   QorTest::TextInput in(text);
   LoadGraph(loaded, in.File());
   ASSERT_EQ(loaded.size(), 2u);
   EXPECT_TRUE(loaded.front()->GetPrerequisites().empty()); // -1, itself and 7 are not linked
   ASSERT_EQ(loaded.back()->GetPrerequisites().size(), 1u);
   EXPECT_EQ(loaded.back()->GetPrerequisites().begin()->GetPtr(), loaded.front().GetPtr());
}

// A dump whose recommendations (or actions, or placement entries) name each
// other as prerequisites, or that holds one recommendation id twice, is
// refused; nothing read stays in a cycle.
TEST(QorRecommendationRecord, CyclesAndRepeatedIdsInADumpAreRefused)
{
   const std::string node = "GraphNode\t-1\t0\nGraphNode::_prereqPos\t\n";
   // Both builders write 0 as the node's own position in every record. The prerequisite positions
   // in the cases therefore count records in the order they are read.
   auto rec = [](int id, const std::string& prereqs, int count) {
      return "QorRecommendation\t1\t" + std::to_string(id) + "\t0\t38\t40\t0\nGraphNode\t0\t" +
             std::to_string(count) + "\nGraphNode::_prereqPos\t" + prereqs + "\n";
   };
   auto power = [&](const std::string& prereqs, int count) {
      return "QorActionPower\t1\t5\tNULL_MOREF\nQorActionBase\t4\t0\t1\nGraphNode\t0\t" + std::to_string(count) +
             "\nGraphNode::_prereqPos\t" + prereqs + "\n";
   };
   // The expected message is part of each case because cycles and repeated ids raise the same
   // exception type. In the case of three, record 0 waits for 2, 1 waits for 0 and 2 waits for 1,
   // so no two of them name each other directly. The case of two actions puts the cycle inside a
   // single recommendation.
   const struct {
      const char* what;
      std::string text;
      const char* message;
   } cases[] = {
      {"two recommendations", "2\n" + rec(10, "1\t", 1) + rec(11, "0\t", 1), "closes a cycle"},
      {"three recommendations", "3\n" + rec(10, "2\t", 1) + rec(11, "0\t", 1) + rec(12, "1\t", 1), "closes a cycle"},
      {"one id twice", "2\n" + rec(10, "", 0) + rec(10, "0\t", 1), "has the id 10 of an earlier node"},
      {"two actions", "1\nQorRecommendation\t1\t10\t0\t38\t40\t2\n4\t" + power("1\t", 1) + "4\t" +
                         power("0\t", 1) + node,
       "closes a cycle"},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      QorRecList recs;
      QorTest::TextInput in(c.text);
      try {
         LoadGraph(recs, in.File());
         // Reached only when LoadGraph returns normally, which means that the cycle or the
         // repeated id was accepted.
         ADD_FAILURE() << "loaded";
      } catch (const QorException& e) {
         EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      }
   }

   QorInitPlaceVmList entries;
   QorTest::TextInput in("2\nQorInitPlaceVm\t20\nGraphNode\t0\t1\nGraphNode::_prereqPos\t1\t\n"
                         "QorInitPlaceVm\t21\nGraphNode\t1\t1\nGraphNode::_prereqPos\t0\t\n");
   EXPECT_THROW(LoadGraph(entries, in.File()), QorException);
}

TEST(QorRecommendationRecord, DamagedRecordsRaiseTheModelException)
{
   const std::string node = "GraphNode\t-1\t0\nGraphNode::_prereqPos\t\n";
   // The type number is left out so that each case can put its own in front. A 4 gives the
   // matching pair, as in the golden text; 6, 99 and 13 give the three mismatches.
   const std::string power = "QorActionPower\t1\t5\tNULL_MOREF\nQorActionBase\t4\t0\t1\n" + node;
   struct Case {
      const char* name;
      std::string text;
   };
   // Each text departs from a well-formed record in one respect, so a failure points to one check.
   // With two actions announced and one written, for example, the loader meets the closing graph
   // node where it expects the next type number.
   const Case cases[] = {
      {"action type without a class (diagnosis)", "QorRecommendation\t1\t1\t0\t8\t40\t1\n6\t" + power + node},
      {"action type outside the enumeration", "QorRecommendation\t1\t1\t0\t8\t40\t1\n99\t" + power + node},
      {"type prefix and record disagree", "QorRecommendation\t1\t1\t0\t8\t40\t1\n13\t" + power + node},
      {"more actions announced than written", "QorRecommendation\t1\t1\t0\t8\t40\t2\n4\t" + power + node},
      {"negative action count", "QorRecommendation\t1\t1\t0\t8\t40\t-1\n" + node},
      {"reason outside the codes", "QorRecommendation\t1\t1\t0\t41\t40\t0\n" + node},
      {"state outside the five", "QorRecommendation\t1\t1\t9\t8\t40\t0\n" + node},
      {"missing graph node", "QorRecommendation\t1\t1\t0\t8\t40\t0\n"},
      {"wrong label", "QorRecommendations\t1\t1\t0\t8\t40\t0\n" + node},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto rec = MakeRef<QorRecommendation>();
      QorTest::TextInput in(c.text);
      EXPECT_THROW(rec->Load(in.File()), QorException);
   }
   // A damaged list keeps the recommendations read before the damage.
   QorRecList recs;
   QorTest::TextInput in("2\nQorRecommendation\t1\t1\t0\t8\t40\t0\n" + node + "QorRecommendation\tx\n");
   EXPECT_THROW(LoadGraph(recs, in.File()), QorException);
   EXPECT_EQ(recs.size(), 1u);
}

// -------------------------------------------------------------- actions

TEST(QorRecommendationActions, InsertActionWiresPrerequisitesByHost)
{
   // One action in the list, a second one inserted ahead of it or appended.
   struct Case {
      const char* name;
      Ref<QorActionBase> present;
      Ref<QorActionBase> inserted;
      bool ahead;
      bool presentWaits;  // the present action gets the inserted one as prerequisite
      bool insertedWaits; // the inserted action gets the present one as prerequisite
   };
   // Each case builds its own actions, so no link carries over from one case to the next. The
   // direction of a migration decides: its target host matters to a power-on, its source host to a
   // power-off. That is why VM 7 moving onto host 5 gets no link with the power-off of host 5,
   // although both name that host.
   const Case cases[] = {
      {"migration to h behind the power-on of h", PowerOn(5), Migrate(7, 1, 5), false, false, true},
      {"power-on of h inserted ahead of a migration to h", Migrate(7, 1, 5), PowerOn(5), true, true, false},
      {"migration off h inserted ahead of the power-off of h", PowerOff(1), Migrate(7, 1, 5), true, true, false},
      {"power-off of h behind a migration off h", Migrate(7, 1, 5), PowerOff(1), false, false, true},
      {"migration onto h ahead of the power-off of h", PowerOff(5), Migrate(7, 1, 5), true, false, false},
      {"unrelated hosts stay unlinked", PowerOn(6), Migrate(7, 1, 5), false, false, false},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto rec = Rec(1);
      rec->AddAction(c.present);
      // Both calls return an iterator to the new entry, and the checks below confirm that it sits
      // at the requested end of the list.
      auto pos = c.ahead ? rec->InsertAction(rec->_action.begin(), c.inserted) : rec->AddAction(c.inserted);
      EXPECT_EQ(pos->GetPtr(), c.inserted.GetPtr());
      EXPECT_EQ((c.ahead ? rec->_action.front() : rec->_action.back()).GetPtr(), c.inserted.GetPtr());
      EXPECT_EQ(HasPrereq(*c.present, c.inserted), c.presentWaits);
      EXPECT_EQ(HasPrereq(*c.inserted, c.present), c.insertedWaits);
   }
}

TEST(QorRecommendationActions, PackActionsMergesEqualActions)
{
   auto rec = Rec(1);
   auto present = Migrate(7, 1, 2);
   present->_state = QOR_ACTION_PENDING;
   rec->AddAction(present);

   auto other = Rec(2);
   auto equal = Migrate(7, 1, 2);
   auto dependent = Migrate(8, 1, 2);
   // Assigning the list directly bypasses the wiring by host that AddAction does, so the link made
   // on the next line is the only one between these actions.
   other->_action = {equal, dependent};
   dependent->AddPrerequisite(equal.GetPtr());

   rec->PackActions(rec->_action.begin(), rec->_action.end(), *other, true);
   ASSERT_EQ(rec->_action.size(), 2u); // the equal action was not added
   // The dependent lands in front of the action it waits for. List order alone therefore does not
   // tell which action has to run first; the prerequisites do.
   EXPECT_EQ(Actions(*rec), (std::vector<QorActionBase*>{dependent.GetPtr(), present.GetPtr()}));
   EXPECT_EQ(present->_state, QOR_ACTION_NEW); // the packed action was new
   // The dependent waited for the equal action, which was merged away. Its link must move to the
   // action that stays, or it would wait for one that is not in the list.
   EXPECT_TRUE(HasPrereq(*dependent, present));
   EXPECT_FALSE(HasPrereq(*dependent, equal));
   EXPECT_TRUE(equal->GetDependents().empty());
}

TEST(QorRecommendationActions, PackActionsPlacesNewActions)
{
   {
      SCOPED_TRACE("flag false: appended behind and waiting for the action at begin");
      auto rec = Rec(1);
      auto first = Migrate(7, 1, 2);
      rec->AddAction(first);
      auto other = Rec(2);
      auto p = PowerOn(9);
      other->_action = {p};
      rec->PackActions(rec->_action.begin(), rec->_action.end(), *other, false);
      EXPECT_EQ(rec->_action.back().GetPtr(), p.GetPtr());
      // Host 9 has nothing to do with the migration from 1 to 2, so this link comes from the
      // position at begin and not from the hosts.
      EXPECT_TRUE(HasPrereq(*p, first));
   }
   {
      SCOPED_TRACE("flag false on an empty list: appended without a prerequisite");
      auto rec = Rec(1);
      auto other = Rec(2);
      auto p = PowerOn(9);
      // VM 7 moves to the host that p powers on, a pair that AddAction would link. On this path no
      // wiring by host takes place, so q stays without a prerequisite.
      auto q = Migrate(7, 1, 9);
      other->_action = {p, q};
      rec->PackActions(rec->_action.begin(), rec->_action.end(), *other, false);
      ASSERT_EQ(rec->_action.size(), 2u);
      EXPECT_TRUE(p->GetPrerequisites().empty());
      EXPECT_TRUE(q->GetPrerequisites().empty());
   }
   {
      SCOPED_TRACE("flag true with a host-mode action at begin: it waits for the packed action");
      auto rec = Rec(1);
      auto mode = HostMode(3);
      rec->AddAction(mode);
      auto other = Rec(2);
      auto p = Migrate(7, 3, 4);
      other->_action = {p};
      rec->PackActions(rec->_action.begin(), rec->_action.end(), *other, true);
      EXPECT_EQ(rec->_action.back().GetPtr(), p.GetPtr());
      EXPECT_TRUE(HasPrereq(*mode, p));
   }
   {
      SCOPED_TRACE("flag true otherwise: inserted before begin, prerequisite of what follows on its hosts");
      auto rec = Rec(1);
      auto off = PowerOff(3);
      auto unrelated = Migrate(8, 5, 6);
      rec->AddAction(off);
      rec->AddAction(unrelated);
      auto other = Rec(2);
      // The packed migration takes VM 7 off host 3, which the power-off must wait for. The
      // migration from host 5 to 6 touches neither of its hosts and stays free.
      auto p = Migrate(7, 3, 4);
      other->_action = {p};
      rec->PackActions(rec->_action.begin(), rec->_action.end(), *other, true);
      EXPECT_EQ(rec->_action.front().GetPtr(), p.GetPtr());
      EXPECT_TRUE(HasPrereq(*off, p));
      EXPECT_FALSE(HasPrereq(*unrelated, p));
   }
}

TEST(QorRecommendationActions, RemoveTransferFindAndSetAuto)
{
   auto rec = ConsolidationRec();
   auto actions = Actions(*rec);
   // Holds the removed action so that its links can still be inspected; the pointers in the vector
   // do not own it.
   Ref<QorActionBase> move(actions[1]);
   rec->RemoveAction(actions[1]);
   EXPECT_EQ(rec->_action.size(), 2u);
   EXPECT_TRUE(move->GetPrerequisites().empty());
   EXPECT_TRUE(move->GetDependents().empty());
   // Removing the middle of the chain cuts both links and does not join the ends: the power-off of
   // host 1 is not made to wait for the power-on of host 5 instead.
   EXPECT_TRUE(actions[0]->GetDependents().empty());
   EXPECT_TRUE(actions[2]->GetPrerequisites().empty());
   // The positions written afterwards hold no trace of the removed link.
   std::string text = QorTest::WriteText([&](FILE* f) { rec->Dump(f); });
   EXPECT_EQ(text.find("GraphNode\t1\t1"), std::string::npos);

   QorActionList found;
   rec->FindActions(POWER_ACTION_QOR, found);
   EXPECT_EQ(found.size(), 2u);
   found.clear();
   // The search runs from the start of the list up to the given iterator, which is excluded. Here
   // it sees only the power-on of host 5; with end() it also reaches the power-off of host 1.
   rec->FindActions(std::next(rec->_action.begin()), QOR_ACTION_ANY_ID, 1, found);
   EXPECT_TRUE(found.empty()); // the power-off of host 1 is not ahead of the end given
   rec->FindActions(rec->_action.end(), QOR_ACTION_ANY_ID, 1, found);
   EXPECT_EQ(found.size(), 1u);

   rec->SetAuto(false);
   for (const auto& a : rec->_action) {
      EXPECT_FALSE(a->_isAuto);
   }
   EXPECT_TRUE(rec->MatchId(QOR_ACTION_POWERON_HOST_ID, 5));
   EXPECT_FALSE(rec->MatchId(QOR_ACTION_ZABRIX_VM_ID, 7));

   QorActionList other{Migrate(9, 1, 2)};
   // The two lists change places: sizes 2 and 1 become 1 and 2. Appending one to the other would
   // give 0 and 3.
   rec->TransferActions(other);
   EXPECT_EQ(rec->_action.size(), 1u);
   EXPECT_EQ(other.size(), 2u);
}

// --------------------------------------------------- recommendation graph

TEST(QorRecommendationGraph, PrerequisitesAreKeyedById)
{
   auto a = Rec(10);
   auto b = Rec(11);
   // A separate object with the same id as a. The prerequisite set treats the two as one entry.
   auto twin = Rec(10);
   b->AddPrerequisite(a.GetPtr());
   b->AddPrerequisite(a.GetPtr());
   b->AddPrerequisite(twin.GetPtr());
   b->AddPrerequisite(b.GetPtr());
   // Of the four calls above only the first makes a link. The second repeats it, the third offers
   // an id already held, and the last would make b wait for itself.
   EXPECT_EQ(b->GetPrerequisites().size(), 1u);
   EXPECT_EQ(a->GetDependents().size(), 1u);
   // No back link where no link was made.
   EXPECT_TRUE(twin->GetDependents().empty());
   b->DeletePrerequisite(a.GetPtr());
   EXPECT_TRUE(b->GetPrerequisites().empty());
   EXPECT_TRUE(a->GetDependents().empty());
}

// The refused link of a recommendation with an id already held left a back
// link to its would-be dependent, which outlived it: walking the twin's
// dependents then read freed memory.
TEST(QorRecommendationGraph, RefusedLinkLeavesNoBackLinkToOutliveItsDependent)
{
   auto a = Rec(10);
   auto twin = Rec(10);
   {
      auto b = Rec(11);
      EXPECT_TRUE(b->AddPrerequisite(a.GetPtr()));
      EXPECT_FALSE(b->AddPrerequisite(twin.GetPtr()));
   }
   // The accepted link has a back link too, and the destruction of b at the end of the block must
   // take it out of a.
   EXPECT_TRUE(a->GetDependents().empty());
   EXPECT_TRUE(twin->GetDependents().empty());
   QorRecList list{a, twin};
   SetPosInList(list); // walks the dependents
   EXPECT_TRUE(a->_prereqPos.empty());
}

// A link that would close a cycle is refused, at any length: the counted
// references would hold each other for ever.
TEST(QorRecommendationGraph, LinksThatCloseACycleAreRefused)
{
   // The chain is c waiting for b and b waiting for a. The three refused links from a would close
   // loops over b, over c and b, and over a itself.
   auto a = Rec(1);
   auto b = Rec(2);
   auto c = Rec(3);
   EXPECT_TRUE(b->AddPrerequisite(a.GetPtr()));
   EXPECT_TRUE(c->AddPrerequisite(b.GetPtr()));
   EXPECT_FALSE(a->AddPrerequisite(b.GetPtr()));
   EXPECT_FALSE(a->AddPrerequisite(c.GetPtr()));
   EXPECT_FALSE(a->AddPrerequisite(a.GetPtr()));
   // A refused link must leave no trace on either side, so both the prerequisites of a and the
   // dependents of c are still empty.
   EXPECT_TRUE(a->GetPrerequisites().empty());
   EXPECT_TRUE(c->GetDependents().empty());
   EXPECT_TRUE(c->AddPrerequisite(a.GetPtr())); // a shortcut is no cycle

   // Actions and placement entries alike.
   auto on = PowerOn(5);
   auto move = Migrate(7, 1, 5);
   auto off = PowerOff(1);
   EXPECT_TRUE(move->AddPrerequisite(on.GetPtr()));
   EXPECT_TRUE(off->AddPrerequisite(move.GetPtr()));
   EXPECT_FALSE(on->AddPrerequisite(off.GetPtr()));
   EXPECT_TRUE(on->GetPrerequisites().empty());
   auto first = MakeRef<QorInitPlaceVm>();
   auto second = MakeRef<QorInitPlaceVm>();
   EXPECT_TRUE(second->AddPrerequisite(first.GetPtr()));
   EXPECT_FALSE(first->AddPrerequisite(second.GetPtr()));
}

TEST(QorRecommendationGraph, DependsOnWalksTheChain)
{
   auto a = Rec(1);
   auto b = Rec(2);
   auto c = Rec(3);
   EXPECT_FALSE(a->DependsOn(*b));
   b->AddPrerequisite(a.GetPtr());
   c->AddPrerequisite(b.GetPtr());
   EXPECT_TRUE(c->DependsOn(*a));
   EXPECT_TRUE(c->DependsOn(*b));
   EXPECT_FALSE(a->DependsOn(*c));
   // The walk starts at the prerequisites, so a recommendation does not count as depending on
   // itself.
   EXPECT_FALSE(c->DependsOn(*c));
}

TEST(QorRecommendationGraph, DestroyedRecommendationsLeaveNoDependents)
{
   auto a = Rec(1);
   QorRecList list{a};
   {
      auto b = Rec(2);
      // Dependents are keyed by id as well, so a records only b although both name it as
      // prerequisite. The copy is destroyed first, as locals go in reverse order, and in the end
      // no entry for either may remain in a.
      auto bCopy = MakeRef<QorRecommendation>(*b); // same id as b
      b->AddPrerequisite(a.GetPtr());
      bCopy->AddPrerequisite(a.GetPtr());
      EXPECT_EQ(a->GetDependents().size(), 1u);
      EXPECT_EQ(*a->GetDependents().begin(), b.GetPtr());
   }
   EXPECT_TRUE(a->GetDependents().empty());
   SetPosInList(list); // walks the dependents
   EXPECT_TRUE(a->_prereqPos.empty());
}

TEST(QorRecommendationGraph, CopyClonesTheActionGraph)
{
   auto rec = ConsolidationRec();
   rec->_warning = jointAffin;
   rec->_timeout = 77;
   auto prereq = Rec(3);
   rec->AddPrerequisite(prereq.GetPtr());
   rec->_pos = 4;

   QorRecommendation copy(*rec);
   EXPECT_TRUE(copy == *rec);
   EXPECT_EQ(copy._id, rec->_id);
   EXPECT_EQ(copy._warning, jointAffin);
   EXPECT_EQ(copy._timeout, 77u);
   // Position and prerequisites describe the place of the original in its list, so the copy starts
   // without them. The equality above holds all the same, which shows that neither takes part in
   // it.
   EXPECT_EQ(copy._pos, -1);
   EXPECT_TRUE(copy.GetPrerequisites().empty());
   auto original = Actions(*rec);
   auto copied = Actions(copy);
   ASSERT_EQ(copied.size(), 3u);
   for (size_t i = 0; i < 3; i++) {
      // The copy owns new action objects, and their links must run among the new objects. The
      // single dependent of the first original action, checked below, shows that no clone attached
      // itself to the original graph.
      EXPECT_NE(copied[i], original[i]);
   }
   ASSERT_EQ(copied[1]->GetPrerequisites().size(), 1u);
   EXPECT_EQ(copied[1]->GetPrerequisites().begin()->GetPtr(), copied[0]);
   EXPECT_EQ(copied[2]->GetPrerequisites().begin()->GetPtr(), copied[1]);
   EXPECT_EQ(original[0]->GetDependents().size(), 1u);
   // The position is written into the node line and would be the one difference between the texts.
   // The original still has a prerequisite, yet the texts agree: Dump writes the stored positions,
   // and SetPosInList, which fills them from the links, has not run here.
   copy._pos = rec->_pos;
   EXPECT_EQ(QorTest::WriteText([&](FILE* f) { copy.Dump(f); }), QorTest::WriteText([&](FILE* f) { rec->Dump(f); }));
}

TEST(QorRecommendationGraph, EqualityIgnoresWarningAndTimeout)
{
   auto base = ConsolidationRec();
   struct Case {
      const char* name;
      void (*change)(QorRecommendation&);
      bool equal;
   };
   const Case cases[] = {
      {"warning", [](QorRecommendation& r) { r._warning = antiAffin; }, true},
      {"time-out", [](QorRecommendation& r) { r._timeout = 5; }, true},
      {"reason", [](QorRecommendation& r) { r._reason = antiAffin; }, false},
      {"rating", [](QorRecommendation& r) { r._rating = 1; }, false},
      {"id", [](QorRecommendation& r) { r._id = 1; }, false},
      {"state", [](QorRecommendation& r) { r._state = QOR_ACTION_EXECUTED; }, false},
      {"one action fewer", [](QorRecommendation& r) { r._action.pop_back(); }, false},
      {"another action", [](QorRecommendation& r) { r._action.back() = PowerOff(2); }, false},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // Each case changes a fresh copy. The copy has its own action list, so dropping or replacing
      // its last action leaves base as it was for the next case.
      QorRecommendation copy(*base);
      c.change(copy);
      EXPECT_EQ(copy == *base, c.equal);
      EXPECT_EQ(copy != *base, !c.equal);
   }
}

// ------------------------------------------------------------------ lists

TEST(QorRecommendationList, MatchIdIgnoreSkipsExecutedAndIgnoredActions)
{
   auto rec = Rec(1);
   auto move = Migrate(7, 1, 2);
   rec->AddAction(move);
   QorRecList recs{rec};
   struct Case {
      QorActionState state;
      QorActionState ignored;
      bool match;
   };
   // An executed action is skipped whatever state the caller asks to ignore, as the third case
   // shows. The last case is the counterpart: an action in progress still matches when a different
   // state is ignored.
   const Case cases[] = {
      {QOR_ACTION_NEW, QOR_ACTION_PENDING, true},
      {QOR_ACTION_PENDING, QOR_ACTION_PENDING, false},
      {QOR_ACTION_EXECUTED, QOR_ACTION_PENDING, false},
      {QOR_ACTION_EXECUTING, QOR_ACTION_REDUNDANT, true},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.state);
      move->_state = c.state;
      EXPECT_EQ(MatchIdIgnore(recs, QOR_ACTION_ZABRIX_VM_ID, 7, c.ignored), c.match);
      // One hit in the set is enough: only 7 matches, while 3 and 9 belong to no action. An empty
      // set, checked at the end, matches nothing.
      EXPECT_EQ(MatchIdsIgnore(recs, QOR_ACTION_ZABRIX_VM_ID, {3, 7, 9}, c.ignored), c.match);
   }
   move->_state = QOR_ACTION_NEW;
   EXPECT_FALSE(MatchIdIgnore(recs, QOR_ACTION_ZABRIX_VM_ID, 8, QOR_ACTION_PENDING));
   EXPECT_FALSE(MatchIdsIgnore(recs, QOR_ACTION_ZABRIX_VM_ID, {}, QOR_ACTION_PENDING));
}

TEST(QorRecommendationList, FindAndMapActionsOverAList)
{
   auto place = Rec(1, 1, powerOnVm);
   place->AddAction(MakeRef<QorActionInitPlace>(7, 2, 30, QOR_INVALID_ID, true));
   auto move = Rec(2, 1, fairnessCpuAvg);
   move->AddAction(Migrate(8, 1, 2));
   move->AddAction(MakeRef<QorActionInitPlace>(9, 2, 30, QOR_INVALID_ID, true));
   QorRecList recs{place, move};

   QorActionList found;
   FindActions(recs, INIT_PLACE_ACTION, found);
   EXPECT_EQ(found.size(), 2u);

   // The reason selects the recommendations and the type selects the actions inside them. The
   // second recommendation also holds an initial placement, but its reason is fairnessCpuAvg, so
   // both its reason and that action's type stay as they were.
   MapRecommendations(recs, powerOnVm, storagePlacement, INIT_PLACE_ACTION, STORAGE_PLACEMENT);
   EXPECT_EQ(place->_reason, storagePlacement);
   EXPECT_EQ(place->_action.front()->_type, STORAGE_PLACEMENT);
   EXPECT_EQ(move->_reason, fairnessCpuAvg);
   EXPECT_EQ(move->_action.back()->_type, INIT_PLACE_ACTION);
}

} // namespace
