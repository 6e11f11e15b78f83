// The indexed recommendation list: every look-up answers what a walk of the
// list answers (same recommendations, list order, the first of equal ids)
// while recommendations are added, inserted, removed and edited, when a
// recommendation sits in two lists, and after the list falls back to walking.

#include "wyx/algo/qorIndexedRecList.h"

#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <random>
#include <vector>

using Brakvel::MakeRef;
using Brakvel::Ref;

namespace {

// A migration of a class the index does not know.
class IndexTestOddMigration : public QorActionZabrix {
public:
   IndexTestOddMigration(QorId vm, QorId src, QorId dst) : QorActionZabrix(vm, src, dst, true) {}
};

Ref<QorRecommendation> IndexTestRec(std::vector<Ref<QorActionBase>> actions)
{
   Ref<QorRecommendation> rec = MakeRef<QorRecommendation>(3, fairnessCpuAvg);
   for (const auto& action : actions) {
      rec->AddAction(action);
   }
   return rec;
}

Ref<QorActionBase> IndexTestMove(QorId vm, QorId src, QorId dst)
{
   return MakeRef<QorActionZabrix>(vm, src, dst, true);
}

Ref<QorActionBase> IndexTestPower(QorId host, bool on)
{
   return MakeRef<QorActionPower>(host, on, true);
}

// The answers of walking the list, as the engine did before the index.
std::vector<const QorRecommendation*> WalkedParents(const QorRecList& list, QorRecList::const_iterator end,
                                                    QorId host, bool checkPower)
{
   QorRecommendation::PrereqSet parents;
   for (auto it = list.begin(); it != end; ++it) {
      if ((*it)->MatchId(QOR_ACTION_ZABRIX_SRC_ID, host) ||
          (checkPower && (*it)->MatchId(QOR_ACTION_POWER_HOST_ID, host))) {
         parents.insert(*it);
      }
   }
   std::vector<const QorRecommendation*> out;
   for (const auto& rec : parents) {
      out.push_back(rec.GetPtr());
   }
   return out;
}

std::vector<const QorRecommendation*> IndexedParents(const QorIndexedRecList& list,
                                                     QorRecList::const_iterator end, QorId host, bool checkPower)
{
   QorRecommendation::PrereqSet parents;
   list.FindHostParents(end, host, checkPower, parents);
   std::vector<const QorRecommendation*> out;
   for (const auto& rec : parents) {
      out.push_back(rec.GetPtr());
   }
   return out;
}

// Every look-up over every host, VM, id and end position against the walk.
void ExpectSameAsWalk(const QorIndexedRecList& list, const std::string& when)
{
   const QorRecList& plain = list.List();
   for (QorId host = 1; host <= 4; ++host) {
      for (auto end = plain.begin();; ++end) {
         for (const bool checkPower : {false, true}) {
            const std::vector<const QorRecommendation*> walked = WalkedParents(plain, end, host, checkPower);
            EXPECT_EQ(IndexedParents(list, end, host, checkPower), walked)
               << when << ": host " << host << " end " << std::distance(plain.begin(), end);
            EXPECT_EQ(list.HasHostParent(end, host, checkPower), !walked.empty())
               << when << ": host " << host << " end " << std::distance(plain.begin(), end);
         }
         if (end == plain.end()) {
            break;
         }
      }
   }
   for (QorId vm = 10; vm <= 14; ++vm) {
      for (const std::vector<QorId>& vms : {std::vector<QorId>{vm}, std::vector<QorId>{vm, vm + 1}}) {
         std::vector<QorRecList::const_iterator> walked;
         for (auto it = plain.begin(); it != plain.end(); ++it) {
            for (const QorId id : vms) {
               if ((*it)->MatchId(QOR_ACTION_ZABRIX_VM_ID, id)) {
                  walked.push_back(it);
                  break;
               }
            }
         }
         std::vector<QorRecList::const_iterator> found;
         list.FindVmMoves(vms, found);
         EXPECT_EQ(found, walked) << when << ": vm " << vm;
      }
   }
   for (auto it = plain.begin(); it != plain.end(); ++it) {
      const auto first = std::find_if(plain.begin(), plain.end(),
                                      [&it](const Ref<QorRecommendation>& r) { return r->GetId() == (*it)->GetId(); });
      EXPECT_EQ(list.FindById((*it)->GetId()), first) << when;
      const auto same = std::find(plain.begin(), plain.end(), *it);
      EXPECT_EQ(const_cast<QorIndexedRecList&>(list).Find(it->GetPtr()), same) << when;
   }
   EXPECT_EQ(list.FindById(999999999), plain.end()) << when;
}

TEST(QorIndexedRecList, LookUpsFollowAddsRemovesAndActionEdits)
{
   // A seeded sequence of every kind of change, checked after each one.
   std::mt19937 rng(20261215);
   auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
   auto randomAction = [&]() -> Ref<QorActionBase> {
      switch (pick(4)) {
      case 0: return IndexTestPower(1 + pick(4), pick(2) == 0);
      case 1: return MakeRef<QorActionPower>(1 + pick(4), true, true, HOST_MAINT_ACTION);
      default: return IndexTestMove(10 + pick(5), 1 + pick(4), 1 + pick(4));
      }
   };
   QorIndexedRecList list;
   std::vector<Ref<QorRecommendation>> made;
   for (int step = 0; step < 300; ++step) {
      const std::string when = "step " + std::to_string(step);
      const int kind = pick(10);
      if (kind <= 2 || list.empty()) {
         Ref<QorRecommendation> rec = IndexTestRec({randomAction()});
         made.push_back(rec);
         if (kind == 0) {
            list.push_back(rec);
         } else {
            list.insert(std::next(list.begin(), pick(static_cast<int>(list.size()) + 1)), rec);
         }
      } else if (kind == 3) {
         list.erase(std::next(list.begin(), pick(static_cast<int>(list.size()))));
      } else if (kind == 4) {
         // A copy shares the original's id.
         const Ref<QorRecommendation> original = *std::next(list.begin(), pick(static_cast<int>(list.size())));
         list.insert(std::next(list.begin(), pick(static_cast<int>(list.size()) + 1)),
                     MakeRef<QorRecommendation>(*original));
      } else {
         QorRecommendation& rec = **std::next(list.begin(), pick(static_cast<int>(list.size())));
         switch (kind) {
         case 5: rec.AddAction(randomAction()); break;
         case 6:
            if (!rec._action.empty()) {
               rec.RemoveAction(std::next(rec._action.begin(), pick(static_cast<int>(rec._action.size())))->GetPtr());
            }
            break;
         case 7: {
            QorActionList actions{randomAction(), randomAction()};
            rec.TransferActions(actions);
            break;
         }
         case 8: rec.PackActions(rec._action.begin(), rec._action.end(), *IndexTestRec({randomAction()}), pick(2) == 0);
            break;
         default:
            // An edit behind the recommendation's back, reported after.
            rec._action.push_front(randomAction());
            rec.ActionsChanged();
            break;
         }
      }
      ExpectSameAsWalk(list, when);
      if (HasFailure()) {
         return;
      }
   }
   list.clear();
   EXPECT_TRUE(list.empty());
   for (const auto& rec : made) {
      rec->AddAction(IndexTestMove(10, 1, 2)); // no list to report to any more
   }
}

TEST(QorIndexedRecList, FirstOfEqualIdsInListOrder)
{
   // The copy is inserted ahead of its original: a walk meets it first, so
   // the parent set and the search by id keep the copy.
   Ref<QorRecommendation> original = IndexTestRec({IndexTestMove(10, 1, 2)});
   Ref<QorRecommendation> copy = MakeRef<QorRecommendation>(*original);
   QorIndexedRecList list;
   list.push_back(IndexTestRec({IndexTestMove(11, 3, 1)}));
   list.push_back(original);
   list.insert(list.begin(), copy);
   QorRecommendation::PrereqSet parents;
   list.FindHostParents(list.end(), 1, true, parents);
   ASSERT_EQ(parents.size(), 1u);
   EXPECT_EQ(parents.begin()->GetPtr(), copy.GetPtr());
   EXPECT_EQ(list.FindById(original->GetId())->GetPtr(), copy.GetPtr());
   // Before the copy's position nothing is found.
   parents.clear();
   list.FindHostParents(list.begin(), 1, true, parents);
   EXPECT_TRUE(parents.empty());
}

TEST(QorIndexedRecList, ManyInsertsAtTheFrontKeepListOrder)
{
   // Halving the room ahead of the first element runs out after a few dozen
   // inserts: the list is numbered anew and keeps answering in order.
   QorIndexedRecList list;
   for (int i = 0; i < 100; ++i) {
      list.insert(list.begin(), IndexTestRec({IndexTestMove(10 + i % 3, 1, 2)}));
      list.insert(std::next(list.begin()), IndexTestRec({IndexTestPower(1, true)}));
   }
   ExpectSameAsWalk(list, "front inserts");
}

TEST(QorIndexedRecList, FallsBackToWalkingAndIndexesAgainWhenEmptied)
{
   // Cases: one recommendation twice, and an action class the index does not
   // know; either makes the list walk, with the same answers.
   struct Case {
      const char* name;
      bool twice;
   };
   for (const Case& c : {Case{"twice", true}, Case{"odd class", false}}) {
      QorIndexedRecList list;
      Ref<QorRecommendation> rec = IndexTestRec({IndexTestMove(10, 1, 2)});
      list.push_back(rec);
      list.push_back(IndexTestRec({IndexTestPower(1, false)}));
      if (c.twice) {
         list.push_back(rec);
      } else {
         list.push_back(IndexTestRec({MakeRef<IndexTestOddMigration>(11, 1, 3)}));
      }
      ExpectSameAsWalk(list, c.name);
      rec->AddAction(IndexTestMove(12, 1, 4));
      ExpectSameAsWalk(list, c.name);
      list.clear();
      list.push_back(rec);
      list.push_back(IndexTestRec({IndexTestMove(13, 2, 1)}));
      ExpectSameAsWalk(list, c.name);
   }
}

TEST(QorIndexedRecList, RecommendationInTwoListsAndCopiedLists)
{
   Ref<QorRecommendation> shared = IndexTestRec({IndexTestMove(10, 1, 2)});
   auto first = std::make_unique<QorIndexedRecList>();
   first->push_back(shared);
   QorIndexedRecList second;
   second.push_back(IndexTestRec({IndexTestPower(2, true)}));
   second.push_back(shared);
   QorIndexedRecList copied(second);
   // An edit reaches every list that holds the recommendation.
   shared->AddAction(IndexTestMove(11, 3, 4));
   ExpectSameAsWalk(*first, "first");
   ExpectSameAsWalk(second, "second");
   ExpectSameAsWalk(copied, "copied");
   // A list gone leaves nothing behind in the recommendation.
   first.reset();
   shared->RemoveAction(shared->_action.front().GetPtr());
   ExpectSameAsWalk(second, "second after");
   copied = QorRecList{shared};
   ExpectSameAsWalk(copied, "assigned");
   second.pop_back();
   ExpectSameAsWalk(second, "popped");
}

} // namespace
