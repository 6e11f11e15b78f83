// The comparisons the regression records rest on: the work-item options set
// in a dump's option record, and the canonical form of qorlab's output
// (which must ignore measured times and the order of the parallel search's
// lines, and nothing else).

#include "regressionRecords.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Option 70 stands in both sections on purpose: a rewrite that ran past the four counted integer
// entries would also change the boolean one.
const char* const kRecordsDumpHead = "QorModule\tx\n"
                                     "QorOptions::_intOpts\t4\n"
                                     "69\t25\n"
                                     "71\t4000\n"
                                     "70\t4\n"
                                     "72\t-1\n"
                                     "QorOptions::_boolOpts\t1\n"
                                     "70\t1\n";

TEST(RegressionRecords, SetWorkItemsRewritesOnlyTheFirstIntegerOptionSection)
{
   // A copy, because SetWorkItems edits its argument in place and the last check needs the
   // untouched text.
   std::string dump = kRecordsDumpHead;
   // The pair {8, 1} goes to options 70 and 71 by id, not by position: 71 comes first in the
   // section, yet it gets the 1 and 70 the 8. Entries 69 and 72 keep their values.
   ASSERT_TRUE(QorRegression::SetWorkItems(dump, {8, 1}));
   EXPECT_EQ("QorModule\tx\n"
             "QorOptions::_intOpts\t4\n"
             "69\t25\n"
             "71\t1\n"
             "70\t8\n"
             "72\t-1\n"
             "QorOptions::_boolOpts\t1\n"
             "70\t1\n",
             dump);
   // Both work-item values become "*" while 72 keeps its -1, so dumps that differ only in 70 and
   // 71 compare equal.
   const std::string canonical = QorRegression::DumpWithoutWorkItems(dump);
   EXPECT_NE(std::string::npos, canonical.find("\n71\t*\n70\t*\n72\t-1\n"));
   EXPECT_EQ(canonical, QorRegression::DumpWithoutWorkItems(kRecordsDumpHead));
}

TEST(RegressionRecords, SetWorkItemsFailsWithoutTheOptions)
{
   // The number after a section's name bounds the search: in the last text the count of 1 ends the
   // section after option 70, so the 71 below it is not found.
   const char* const kBroken[] = {
      "QorModule\tx\n",                                         // no option section
      "QorOptions::_intOpts\t1\n70\t4\nQorOptions::_boolOpts\t0\n", // no 71
      "QorOptions::_intOpts\t1\n70\t4\n71\t4000\n",             // 71 past the count
   };
   for (const char* text : kBroken) {
      std::string dump = text;
      EXPECT_FALSE(QorRegression::SetWorkItems(dump, {2, 1})) << text;
   }
}

std::string RecordsCanonicalHash(const std::vector<std::string>& lines)
{
   // The hash is declared outside the block because the canonicalizer writes to it; the digest is
   // read only after Finish and after the canonicalizer is gone.
   QorTest::Sha256 hash;
   {
      QorRegression::OutputCanonicalizer canonical(hash);
      for (const std::string& line : lines) {
         canonical.Line(line);
      }
      canonical.Finish();
   }
   return hash.HexDigest();
}

TEST(RegressionRecords, CanonicalOutputIgnoresTimesAndTheSearchLinesOrderOnly)
{
   // The variants below address these lines by index, so adding or removing one here means
   // renumbering them. The search's lines start at index 2; the pass header, the option line and
   // the closing statistics lie outside them.
   const std::vector<std::string> base = {
      "*************** pass 1 (time 0) ***************",
      "set option MaxWyxCalcThreads = 1",
      "Balance move: move-norec, move vm1 from host1 to host2",
      "cpu: 1 0.5 0.2 0.7 0.01",
      "mem: 1 0.5 0.2 0.7 0.02",
      "balanceImprove: 0.0100, costBenefit: 0.0000,stars: 0, reason: fairnessCpuAvg ",
      "host3 doesn't have enough capacity",
      "Balance move: move-rec, move vm2 from host1 to host3",
      "cpu: 1 0.4 0.2 0.8 0.03",
      "balanceImprove: 0.0300, costBenefit: 0.0000,stars: 1, reason: fairnessCpuAvg ",
      "Balance move: algo-rec, move vm2 from host1 to host3",
      "got 1 action proposals in 0.002 seconds (ProposeActions)",
      "implementing proposals took 4e-05 seconds",
      "avgPropTime:   0.002",
   };
   const std::string recorded = RecordsCanonicalHash(base);

   struct Variant {
      const char* what;
      std::vector<std::string> lines;
      bool same;
   };
   std::vector<std::string> reordered = base;
   // Swaps the two cpu lines across moves, then a move line with the capacity message.
   std::swap(reordered[3], reordered[8]);
   std::swap(reordered[2], reordered[6]);
   std::vector<std::string> otherTimes = base;
   // Only the seconds change; the proposal count stays 1.
   otherTimes[11] = "got 1 action proposals in 0.31 seconds (ProposeActions)";
   otherTimes[12] = "implementing proposals took 0 seconds";
   otherTimes[13] = "avgPropTime:   1e-06";
   otherTimes[1] = "set option MaxWyxCalcThreads = 8";
   // Inserted last, since it shifts each later line by one and the indices above would then hit
   // the wrong lines.
   otherTimes.insert(otherTimes.begin() + 1, "ZynQor [GetNewPlacement] took 1200 ms");
   std::vector<std::string> slowItem = base;
   // Lands between the mem and balanceImprove lines, so the warning must neither count nor break
   // the run in two.
   slowItem.insert(slowItem.begin() + 5, "BestMove [TotalTime] took 2300 ms");
   std::vector<std::string> otherValue = base;
   otherValue[4] = "mem: 1 0.5 0.2 0.7 0.03";
   std::vector<std::string> otherCount = base;
   // The reverse of the timing case: same seconds, other count.
   otherCount[11] = "got 2 action proposals in 0.002 seconds (ProposeActions)";
   std::vector<std::string> lineMissing = base;
   lineMissing.erase(lineMissing.begin() + 6);
   std::vector<std::string> outsideRunMoved = base;
   std::swap(outsideRunMoved[0], outsideRunMoved[11]);
   std::vector<std::string> split = base;
   // Unlike the timing warning, this line counts as output and parts the search lines before it
   // from those after.
   split.insert(split.begin() + 6, "Dropping soft VM/host rules");

   const Variant kVariants[] = {
      {"the search lines in another order", reordered, true},
      {"other measured times and work items", otherTimes, true},
      {"a slow work item's warning amid the search lines", slowItem, true},
      {"a value of a move trace", otherValue, false},
      {"the number of proposals", otherCount, false},
      {"a search line fewer", lineMissing, false},
      {"lines outside the search in another order", outsideRunMoved, false},
      {"a run of search lines split in two", split, false},
   };
   for (const Variant& variant : kVariants) {
      // Comparing against the flag lets one check cover both the variants that must match and
      // those that must differ.
      EXPECT_EQ(variant.same, RecordsCanonicalHash(variant.lines) == recorded) << variant.what;
   }
}

} // namespace
