// Tests of host sets: set algebra and the dump record.
#include "wyx/algo/base/qorException.h"
#include "wyx/algo/qorHostSet.h"

#include "dumpTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>

namespace {

// Ids go in one at a time through AddHostId, so callers may list them in any order. The tests
// below also build their expected sets with this, so an equality check relies on AddHostId and
// operator== as well as on the operation under test.
QorHostSet Make(std::initializer_list<QorId> ids)
{
   QorHostSet set;
   for (QorId id : ids) {
      set.AddHostId(id);
   }
   return set;
}

} // namespace

TEST(QorHostSet, Membership)
{
   // Given out of order on purpose. Iteration must yield 1, 3, 0x80000001 and then QOR_INVALID_ID;
   // a signed 32-bit comparison would put 0x80000001 first.
   QorHostSet set = Make({3, 1, 0x80000001, QOR_INVALID_ID});
   EXPECT_TRUE(set.HasHostId(1));
   EXPECT_TRUE(set.HasHostId(QOR_INVALID_ID));
   EXPECT_FALSE(set.HasHostId(2));
   EXPECT_EQ(set.Size(), 4u);
   // Ascending as unsigned 64-bit numbers.
   std::vector<QorId> order(set.begin(), set.end());
   EXPECT_EQ(order, (std::vector<QorId>{1, 3, 0x80000001, QOR_INVALID_ID}));
}

TEST(QorHostSet, IntersectsAndIncludes)
{
   // The empty set intersects nothing, not even itself, yet is included in every set. {1, 5} and
   // {2, 3, 4} have overlapping ranges but no common id, and {1, 9} and {2, 9} meet only at their
   // last id.
   const struct {
      QorHostSet a, b;
      bool intersects, aIncludesB;
   } cases[] = {
      {Make({1, 2}), Make({1}), true, true},
      {Make({1}), Make({1, 2}), true, false},
      {Make({1, 2}), Make({1, 2}), true, true},
      {Make({1, 2}), Make({}), false, true},
      {Make({}), Make({}), false, true},
      {Make({1, 5}), Make({2, 3, 4}), false, false},
      {Make({1, 9}), Make({2, 9}), true, false},
   };
   for (const auto& c : cases) {
      EXPECT_EQ(c.a.Intersects(c.b), c.intersects);
      // Intersects must give the same answer both ways round. Includes is directional, so only
      // a.Includes(b) is tabulated.
      EXPECT_EQ(c.b.Intersects(c.a), c.intersects);
      EXPECT_EQ(c.a.Includes(c.b), c.aIncludesB);
   }
}

TEST(QorHostSet, AddIntersectionKeepsWhatItHad)
{
   // 100 is in neither operand, so it survives only if the result {2, 3} is merged into the target
   // rather than replacing it.
   QorHostSet target = Make({100});
   target.AddIntersection(Make({1, 2, 3}), Make({2, 3, 4}));
   EXPECT_EQ(target, Make({2, 3, 100}));

   QorHostSet plain = Make({7});
   // The second operand may also be a plain std::set. The common id is 2, which joins the 7
   // already held.
   plain.AddIntersection(Make({1, 2}), std::set<QorId>{2, 5});
   EXPECT_EQ(plain, Make({2, 7}));

   // Aliased: the target is one of the operands.
   QorHostSet self = Make({1, 2, 3});
   // The intersection is {2}, which the target already holds, so nothing may change. Clearing or
   // overwriting the target while it is still being read as an operand would lose 1 and 3.
   self.AddIntersection(self, Make({2}));
   EXPECT_EQ(self, Make({1, 2, 3}));
}

TEST(QorHostSet, AddDifference)
{
   QorHostSet target = Make({9});
   target.AddDifference(Make({1, 2, 3}), Make({2}));
   EXPECT_EQ(target, Make({1, 3, 9}));

   QorHostSet self = Make({5});
   // Here the target is the set being subtracted. {1, 5, 6} less {5} gives {1, 6}, and the
   // target's own 5 stays.
   self.AddDifference(Make({1, 5, 6}), self);
   EXPECT_EQ(self, Make({1, 5, 6}));
}

TEST(QorHostSet, FilterHosts)
{
   QorHostSet set = Make({1, 2, 3});
   // Only the keys matter to the filter. Id 4 is in the map but not in the set, and must not be
   // added.
   std::map<QorId, int> idMap = {{1, 0}, {3, 0}, {4, 0}};
   set.FilterHosts(idMap);
   EXPECT_EQ(set, Make({1, 3}));
   set.FilterHosts(std::map<QorId, int>());
   EXPECT_TRUE(set.IsEmpty());
}

// The set algebra on the flat representation against std::set, over random
// sets of a few ids (so that operands overlap), with the target aliased to
// an operand in a share of the steps. Ids mix small values, ids with bit 31
// set and the invalid id, which must sort last.
TEST(QorHostSet, AlgebraMatchesAnOrderedSetReference)
{
   typedef std::set<QorId> RefSet;
   const QorId pool[] = {0, 1, 2, 3, 5, 8, 13, 0x80000001, 0x80000002, QOR_INVALID_ID};
   // The fixed seed makes every run draw the same sequence, so the step number in a failure
   // message is enough to reproduce it.
   std::mt19937 rng(20261215);
   const auto randomIds = [&]() {
      RefSet ids;
      // Up to seven draws, but repeated draws collapse in the std::set, so a set may be smaller
      // than n or empty.
      const size_t n = rng() % 8;
      for (size_t i = 0; i < n; ++i) {
         ids.insert(pool[rng() % (sizeof pool / sizeof pool[0])]);
      }
      return ids;
   };
   const auto fromRef = [](const RefSet& ids) {
      QorHostSet set;
      // Inserted in descending order: every insertion goes before the others.
      for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
         set.AddHostId(*it);
      }
      return set;
   };
   const auto asRef = [](const QorHostSet& set) { return RefSet(set.begin(), set.end()); };

   for (int step = 0; step < 3000; ++step) {
      RefSet target = randomIds();
      const RefSet a = randomIds();
      const RefSet b = randomIds();
      QorHostSet set = fromRef(target);
      const QorHostSet sa = fromRef(a);
      const QorHostSet sb = fromRef(b);
      // Only cases 0 and 2 use this. As 4 and 7 have no common factor, each of them meets an
      // aliased step once in every 28: case 0 at steps 0, 28 and so on, case 2 at 16, 44 and so
      // on.
      const bool aliased = step % 4 == 0;
      RefSet both;
      std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::inserter(both, both.end()));
      RefSet onlyA;
      std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(onlyA, onlyA.end()));
      switch (step % 7) {
      case 0:
         set.AddIntersection(aliased ? set : sa, sb);
         // The operand was the target itself, so the expected ids are worked out again from the
         // reference target, before it is changed below.
         if (aliased) {
            both.clear();
            std::set_intersection(target.begin(), target.end(), b.begin(), b.end(), std::inserter(both, both.end()));
         }
         target.insert(both.begin(), both.end());
         break;
      case 1:
         set.AddIntersection(sa, b);
         target.insert(both.begin(), both.end());
         break;
      case 2:
         set.AddDifference(sa, aliased ? set : sb);
         // The reference must subtract the target as it was before this step, so the difference is
         // taken before the insert below.
         if (aliased) {
            onlyA.clear();
            std::set_difference(a.begin(), a.end(), target.begin(), target.end(),
                                std::inserter(onlyA, onlyA.end()));
         }
         target.insert(onlyA.begin(), onlyA.end());
         break;
      case 3: {
         const QorId id = pool[rng() % (sizeof pool / sizeof pool[0])];
         // RemoveHostId reports whether the id was held, matching the 0 or 1 that std::set::erase
         // returns. Both sides are changed inside this one expression.
         EXPECT_EQ(set.RemoveHostId(id), target.erase(id) == 1);
         break;
      }
      case 4: {
         std::map<QorId, int> idMap;
         for (QorId id : a) {
            idMap[id] = 0;
         }
         set.FilterHosts(idMap);
         for (auto it = target.begin(); it != target.end();) {
            it = idMap.count(*it) != 0 ? std::next(it) : target.erase(it);
         }
         break;
      }
      // Each id is written twice, hence the doubled count: {1, 3} becomes the ids 3, 3, 1, 1 with
      // count 4. Load must sort them, drop the repeats and merge them with what the set holds.
      case 5: {
         // Loaded from a record whose ids are out of order and repeated.
         std::string text = std::to_string(a.size() * 2) + "\t";
         for (auto it = a.rbegin(); it != a.rend(); ++it) {
            text += std::to_string(*it) + "\t" + std::to_string(*it) + "\t";
         }
         QorTest::TextInput in(text + "\n");
         set.Load(in.File());
         target.insert(a.begin(), a.end());
         break;
      }
      default:
         for (QorId id : a) {
            set.AddHostId(id);
            target.insert(id);
         }
      }
      ASSERT_EQ(asRef(set), target) << "step " << step;
      // asRef goes through a std::set, which sorts and removes duplicates, so the comparison above
      // cannot see a badly ordered set. This check reads the raw order, and the size check below
      // catches repeated ids.
      ASSERT_TRUE(std::is_sorted(set.begin(), set.end())) << "step " << step;
      EXPECT_EQ(set.Size(), target.size());
      EXPECT_EQ(set.Intersects(sb), !std::none_of(b.begin(), b.end(), [&](QorId id) { return target.count(id); }));
      EXPECT_EQ(set.Includes(sb), std::includes(target.begin(), target.end(), b.begin(), b.end()));
      for (QorId id : pool) {
         EXPECT_EQ(set.HasHostId(id), target.count(id) == 1);
      }
      // The same ids reached by another route must compare equal, whatever operations built the
      // set.
      EXPECT_TRUE(set == fromRef(target));
   }
}

TEST(QorHostSetRecord, GoldenText)
{
   // A record is an optional label, the count, then the ids, each field followed by a tab, and a
   // newline at the end. An empty set still writes its count.
   EXPECT_EQ(QorTest::WriteText([](FILE* f) { QorHostSet().Dump(f); }), "0\t\n");
   EXPECT_EQ(QorTest::WriteText([](FILE* f) { QorHostSet().Dump(f, "label"); }), "label\t0\t\n");
   EXPECT_EQ(QorTest::WriteText(
                [](FILE* f) { Make({5, 0x80000001, 2, QOR_INVALID_ID}).Dump(f, "QorVm::_compatibleHosts"); }),
             "QorVm::_compatibleHosts\t4\t2\t5\t2147483649\t18446744073709551615\t\n");
}

TEST(QorHostSetRecord, RoundTrips)
{
   for (const QorHostSet& set : {Make({}), Make({0}), Make({1, 2, 0x80000001, QOR_INVALID_ID})}) {
      // Two records back to back, one without a label and one with, so the loads below must run in
      // this same order.
      std::string text = QorTest::WriteText([&](FILE* f) {
         set.Dump(f);
         set.Dump(f, "QorDomainConfig::_inQuarantine");
      });
      QorHostSet unlabelled;
      QorHostSet labelled;
      std::string rest;
      std::string again = QorTest::ReadWrite(
         text + "Next\n",
         [&](FILE* f) {
            unlabelled.Load(f);
            labelled.Load(f, "QorDomainConfig::_inQuarantine");
         },
         [&](FILE* f) {
            unlabelled.Dump(f);
            labelled.Dump(f, "QorDomainConfig::_inQuarantine");
         },
         &rest);
      EXPECT_EQ(again, text);
      EXPECT_EQ(rest, "Next\n"); // the next record starts where it should
      EXPECT_EQ(unlabelled, set);
      EXPECT_EQ(labelled, set);
   }
}

TEST(QorHostSetRecord, LoadAddsToWhatTheSetHolds)
{
   // Load does not clear the set first. A caller that wants exactly the record's ids must start
   // from an empty set.
   QorHostSet set = Make({7});
   QorTest::TextInput in("2\t1\t2\t\n");
   set.Load(in.File());
   EXPECT_EQ(set, Make({1, 2, 7}));
}

TEST(QorHostSetRecord, DamagedInputRaises)
{
   const char* damaged[] = {
      "",                                   // nothing
      "3\t1\t2\t",                          // truncated: fewer ids than counted
      "2000000000\t1\t",                    // count beyond the bound
      "16000000\t1\t",                      // large count, stopped by the end of the file
      "18446744073709551615\t",             // count beyond 64 bits' signed range
      "-1\t",                               // negative count
      "2\t1\tx\t\n",                        // not a number
      "2\t1\t18446744073709551616\t\n",     // id beyond 64 bits
      "lable\t0\t\n",                       // another label
   };
   for (const char* d : damaged) {
      QorHostSet set;
      QorTest::TextInput in(d);
      // Entries starting with "lable" are loaded with an expected label, the others without one. A
      // new wrong-label entry needs the same prefix to reach this branch.
      if (std::string(d).rfind("lable", 0) == 0) {
         EXPECT_THROW(set.Load(in.File(), "label"), QorException) << d;
      } else {
         EXPECT_THROW(set.Load(in.File()), QorException) << d;
      }
   }
}
