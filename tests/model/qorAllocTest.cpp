// Tests of the allocation settings: defaults, conversions, share arithmetic,
// changes applied on a host, equality, text form and dump records.
#include "wyx/algo/qorAlloc.h"
#include "wyx/algo/base/qorException.h"

#include "dumpTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Runs Dump against a FILE* and returns the written text as a string. The record tests compare
// these strings, so they check the exact bytes of a record and not only the equality of two
// allocations.
std::string AllocText(const QorAlloc& alloc)
{
   return QorTest::WriteText([&](FILE* f) { alloc.Dump(f); });
}

// An allocation with every kind of field: unset and set optionals, an unset
// expandable flag, a custom level, -1 as an overhead limit.
QorAlloc RichAlloc()
{
   // Fields not assigned here keep their defaults, and the expected texts below depend on that.
   // The cpu entry, for example, still stores 4000 shares although its level is high.
   QorAlloc alloc;
   alloc._empty = true;
   // This id is 2147483649, above INT32_MAX, so it survives a dump and a load only if it is
   // written and read as an unsigned number.
   alloc._curParentId = 0x80000001;
   QorResourceAllocInfo& cpu = alloc._resAlloc[QOR_RESOURCE_CPU];
   // Unset differs from the default, which is a reservation set to 0. The two compare equal and
   // print alike in ToString, but the dump keeps them apart.
   cpu._reservation.reset();
   cpu._expandableReservation.reset();
   cpu._limit = 2500;
   cpu._sharesLevel = Kox::SharesInfo::high;
   QorResourceAllocInfo& mem = alloc._resAlloc[QOR_RESOURCE_MEM];
   mem._reservation = 1024;
   mem._expandableReservation = false;
   mem._overheadLimit = -1;
   mem._shares = 777;
   // Without the custom level the 777 would be ignored, because GetShares computes the shares of
   // the other levels from a multiplier.
   mem._sharesLevel = Kox::SharesInfo::custom;
   return alloc;
}

} // namespace

TEST(QorAlloc, Defaults)
{
   QorAlloc alloc;
   EXPECT_FALSE(alloc._empty);
   EXPECT_EQ(alloc._curParentId, QOR_INVALID_ID);
   // The second argument is the amount the level multiplier is applied to. Normal gives 1000 per
   // cpu unit and 10 per memory unit, so 4 x 1000 = 4000 and 16384 x 10 = 163840.
   EXPECT_EQ(alloc.GetShares(QOR_RESOURCE_CPU, 4), 4000);
   EXPECT_EQ(alloc.GetShares(QOR_RESOURCE_MEM, 16384), 163840);
   // The stored shares start at the values the normal level gives for 4 and 16384, so field and
   // computed result agree in a new allocation.
   EXPECT_EQ(alloc._resAlloc[QOR_RESOURCE_CPU]._shares, 4000);
   EXPECT_EQ(alloc._resAlloc[QOR_RESOURCE_MEM]._shares, 163840);
   for (const auto& info : alloc._resAlloc) {
      // A new allocation has its reservation set to 0 and its expandable flag set to true, while
      // both limits are unset. ToString prints the unset limit as 100000000.
      EXPECT_EQ(info._reservation, Brakvel::Optional<int32_t>(0));
      EXPECT_EQ(info._expandableReservation, Brakvel::Optional<bool>(true));
      EXPECT_FALSE(info._limit.has_value());
      EXPECT_FALSE(info._overheadLimit.has_value());
      EXPECT_EQ(info._sharesLevel, Kox::SharesInfo::normal);
   }
   EXPECT_EQ(alloc.ToString(), "rsc:cpu -- min:0, max:100000000, shares:normal, "
                               "rsc:mem -- min:0, max:100000000, shares:normal, ");
}

TEST(QorAlloc, SharesByLevel)
{
   // Each row holds a level and the shares expected for 4 cpu units, 16384 memory units and 2048
   // memory units. Low is half of normal and high is twice normal: 2048 x 5 = 10240, 2048 x 10 =
   // 20480, 2048 x 20 = 40960. Custom returns the stored number whatever the amount is.
   const struct {
      Kox::SharesInfo::Level level;
      int32_t cpu4;
      int32_t mem16384;
      int32_t memVm2048;
   } cases[] = {
      {Kox::SharesInfo::low, 2000, 81920, 10240},
      {Kox::SharesInfo::normal, 4000, 163840, 20480},
      {Kox::SharesInfo::high, 8000, 327680, 40960},
      {Kox::SharesInfo::custom, 55, 55, 55},
   };
   for (const auto& c : cases) {
      QorResourceAllocInfo info;
      info._sharesLevel = c.level;
      // Set for each level, so the first three rows also prove that the stored number has no
      // influence unless the level is custom.
      info._shares = 55;
      EXPECT_EQ(info.GetShares(QOR_RESOURCE_CPU, 4), c.cpu4);
      EXPECT_EQ(info.GetShares(QOR_RESOURCE_MEM, 16384), c.mem16384);
      EXPECT_EQ(info.GetShares(QOR_RESOURCE_MEM, 2048), c.memVm2048);
   }
}

TEST(QorAllocDeathTest, MultiplierOfCustomLevelPanics)
{
   // A custom level has no multiplier, since its shares are an absolute number, so callers must
   // handle it before asking for one. EXPECT_DEATH runs the call in a child process, which lets
   // the panic end that process while the test goes on and matches the message.
   EXPECT_DEATH(GetCpuShareLevelMultiplier(Kox::SharesInfo::custom), "NOT_REACHED");
   EXPECT_DEATH(GetMemShareLevelMultiplier(Kox::SharesInfo::custom), "NOT_REACHED");
}

TEST(QorAlloc, FromManagementApi)
{
   // The spec carries 64-bit optionals and the allocation 32-bit ones, so the conversion has to
   // narrow each value as well as map -1 to unset.
   Kox::ResourceConfigSpec spec;
   spec.cpuAllocation.reservation = 1200;
   spec.cpuAllocation.limit = -1;
   spec.cpuAllocation.overheadLimit = -1;
   spec.cpuAllocation.shares.level = Kox::SharesInfo::low;
   spec.memoryAllocation.reservation = 5000000000LL; // saturates, never wraps
   spec.memoryAllocation.expandableReservation = true;
   spec.memoryAllocation.limit = 4096;
   spec.memoryAllocation.overheadLimit = 80;
   spec.memoryAllocation.shares.shares = 99;
   spec.memoryAllocation.shares.level = Kox::SharesInfo::custom;

   QorAlloc alloc(spec, true, 17);
   EXPECT_TRUE(alloc._empty);
   EXPECT_EQ(alloc._curParentId, 17u);
   const QorResourceAllocInfo& cpu = alloc._resAlloc[QOR_RESOURCE_CPU];
   EXPECT_EQ(cpu._reservation, Brakvel::Optional<int32_t>(1200));
   // The spec never set this flag, and the conversion leaves it unset instead of falling back to
   // the default of true.
   EXPECT_FALSE(cpu._expandableReservation.has_value());
   EXPECT_FALSE(cpu._limit.has_value()); // -1 becomes unset
   EXPECT_FALSE(cpu._overheadLimit.has_value());
   EXPECT_EQ(cpu._sharesLevel, Kox::SharesInfo::low);
   const QorResourceAllocInfo& mem = alloc._resAlloc[QOR_RESOURCE_MEM];
   // 5000000000 does not fit in 32 bits. A plain cast would keep only the low 32 bits, 705032704,
   // which looks like a valid reservation.
   EXPECT_EQ(mem._reservation, Brakvel::Optional<int32_t>(INT32_MAX));
   EXPECT_EQ(mem._expandableReservation, Brakvel::Optional<bool>(true));
   EXPECT_EQ(mem._limit, Brakvel::Optional<int32_t>(4096));
   EXPECT_EQ(mem._overheadLimit, Brakvel::Optional<int32_t>(80));
   EXPECT_EQ(mem._shares, 99);

   // An allocation of a spec with nothing set has nothing set.
   QorAlloc bare(Kox::ResourceConfigSpec(), false, QOR_INVALID_ID);
   // This differs from a default-constructed allocation, whose reservation is set to 0. The shares
   // level cannot be unset, so it is normal here.
   EXPECT_FALSE(bare._resAlloc[QOR_RESOURCE_CPU]._reservation.has_value());
   EXPECT_EQ(bare._resAlloc[QOR_RESOURCE_CPU]._sharesLevel, Kox::SharesInfo::normal);
}

TEST(QorAlloc, ToManagementApiAndServerForm)
{
   QorAlloc alloc = RichAlloc();
   // The reference starts empty and GetResourceSettings fills it, hence the assertion before the
   // first dereference.
   Brakvel::Ref<Kox::ResourceConfigSpec> spec;
   alloc.GetResourceSettings(spec);
   ASSERT_TRUE(spec);
   EXPECT_FALSE(spec->cpuAllocation.reservation.has_value());
   EXPECT_FALSE(spec->cpuAllocation.expandableReservation.has_value());
   EXPECT_EQ(spec->cpuAllocation.limit, Brakvel::Optional<int64_t>(2500));
   EXPECT_EQ(spec->cpuAllocation.shares.level, Kox::SharesInfo::high);
   EXPECT_EQ(spec->memoryAllocation.reservation, Brakvel::Optional<int64_t>(1024));
   // On the way out the -1 is passed on as a set value. Only the conversion from a spec turns it
   // into unset, as the way back shows.
   EXPECT_EQ(spec->memoryAllocation.overheadLimit, Brakvel::Optional<int64_t>(-1));
   EXPECT_EQ(spec->memoryAllocation.shares.shares, 777);

   // Back again: the same allocation (ConvertUnlimitedSettings makes the -1
   // overhead limit unset, which compares equal).
   QorAlloc back(*spec, alloc._empty, alloc._curParentId);
   EXPECT_EQ(back, alloc);
   EXPECT_FALSE(back._resAlloc[QOR_RESOURCE_MEM]._overheadLimit.has_value());

   // Limit and overhead limit before and after the conversion. 100000000 is the first value
   // treated as unlimited and becomes -1, while 99999999 passes unchanged. An unset limit also
   // becomes -1, but an unset overhead limit stays unset.
   const struct {
      Brakvel::Optional<int64_t> limit;
      Brakvel::Optional<int64_t> overhead;
      Brakvel::Optional<int64_t> limitAfter;
      Brakvel::Optional<int64_t> overheadAfter;
   } cases[] = {
      {std::nullopt, std::nullopt, -1, std::nullopt},
      {100000000, 100000000, -1, -1},
      {99999999, 99999999, 99999999, 99999999},
      {0, 5, 0, 5},
   };
   for (const auto& c : cases) {
      Kox::ResourceConfigSpec s;
      s.cpuAllocation.limit = c.limit;
      // The cpu overhead limit gets the same input as the memory one, so the row with 100000000
      // shows the difference: memory ends at -1 and cpu keeps 100000000.
      s.cpuAllocation.overheadLimit = c.overhead;
      s.memoryAllocation.limit = c.limit;
      s.memoryAllocation.overheadLimit = c.overhead;
      // The spec is converted in place, so the expectations read the same object that was filled
      // above.
      ZynQor_ConvertToZynResCfgSpec(s);
      EXPECT_EQ(s.cpuAllocation.limit, c.limitAfter);
      EXPECT_EQ(s.memoryAllocation.limit, c.limitAfter);
      EXPECT_EQ(s.memoryAllocation.overheadLimit, c.overheadAfter);
      EXPECT_EQ(s.cpuAllocation.overheadLimit, c.overhead); // cpu overhead untouched
   }
}

TEST(QorAlloc, SetLimitInitAllocAndLimitsValid)
{
   QorAlloc alloc;
   alloc.SetLimit(QOR_RESOURCE_CPU, 300);
   EXPECT_EQ(alloc._resAlloc[QOR_RESOURCE_CPU]._limit, Brakvel::Optional<int32_t>(300));
   // The limit is 300 at this point, so the expectation that follows shows -1 clearing a set value
   // and not just leaving an unset one alone.
   alloc.SetLimit(QOR_RESOURCE_CPU, -1);
   EXPECT_FALSE(alloc._resAlloc[QOR_RESOURCE_CPU]._limit.has_value());
   // 1LL << 40 is 1099511627776. It saturates at INT32_MAX and stays a set value, unlike -1.
   alloc.SetLimit(QOR_RESOURCE_CPU, 1LL << 40);
   EXPECT_EQ(alloc._resAlloc[QOR_RESOURCE_CPU]._limit, Brakvel::Optional<int32_t>(INT32_MAX));
   alloc.SetLimit(QOR_RESOURCE_MEM, std::nullopt);
   EXPECT_FALSE(alloc._resAlloc[QOR_RESOURCE_MEM]._limit.has_value());

   QorAlloc init = RichAlloc();
   // The arguments are reservation, limit and shares for cpu, then the same three for memory.
   // Starting from RichAlloc makes the kept fields recognizable, as their values differ from the
   // defaults.
   init.InitAlloc(100, 200, 10, 300, std::nullopt, 20);
   EXPECT_EQ(init._resAlloc[QOR_RESOURCE_CPU]._reservation, Brakvel::Optional<int32_t>(100));
   EXPECT_EQ(init._resAlloc[QOR_RESOURCE_CPU]._limit, Brakvel::Optional<int32_t>(200));
   // The result is 10 and not 4 x 10 or the 8000 of the former high level, so InitAlloc must also
   // switch the level to custom.
   EXPECT_EQ(init.GetShares(QOR_RESOURCE_CPU, 4), 10);
   EXPECT_EQ(init._resAlloc[QOR_RESOURCE_MEM]._reservation, Brakvel::Optional<int32_t>(300));
   EXPECT_FALSE(init._resAlloc[QOR_RESOURCE_MEM]._limit.has_value());
   EXPECT_EQ(init.GetShares(QOR_RESOURCE_MEM, 16384), 20);
   // Flags, overhead limits, _empty and _curParentId stay.
   EXPECT_FALSE(init._resAlloc[QOR_RESOURCE_CPU]._expandableReservation.has_value());
   EXPECT_EQ(init._resAlloc[QOR_RESOURCE_MEM]._overheadLimit, Brakvel::Optional<int32_t>(-1));
   EXPECT_TRUE(init._empty);
   EXPECT_EQ(init._curParentId, 0x80000001u);

   // A reservation may equal its limit but not exceed it. An unset reservation counts as 0, and an
   // unset limit counts as 100000000, so 100000000 still passes and 100000001 fails.
   const struct {
      Brakvel::Optional<int32_t> reservation;
      Brakvel::Optional<int32_t> limit;
      bool valid;
   } cases[] = {
      {0, std::nullopt, true},         {std::nullopt, 0, true},     {100, 100, true},
      {101, 100, false},               {100000000, std::nullopt, true},
      {100000001, std::nullopt, false},
   };
   for (const auto& c : cases) {
      for (int r = 0; r < QOR_RESOURCE_HOST_NUM; r++) {
         // Only one resource is changed and the other keeps its valid defaults, so a single bad
         // resource is enough to make the whole allocation invalid.
         QorAlloc a;
         a._resAlloc[r]._reservation = c.reservation;
         a._resAlloc[r]._limit = c.limit;
         EXPECT_EQ(a.LimitsValid(), c.valid) << r;
      }
   }
}

TEST(QorAlloc, ApplyDelta)
{
   // Current and change values, the direction, and the expected result. Results stay within 0 and
   // 100000000: 300 - 500 stops at 0, and 1000 plus an unset change, which counts as 100000000,
   // stops at the top. An unlimited current limit stays unlimited in both directions.
   const struct {
      const char* name;
      Brakvel::Optional<int32_t> curRes, curLimit, chgRes, chgLimit;
      bool add;
      int32_t res, limit;
   } cases[] = {
      {"subtracting 500 from 300 stops at 0", 300, std::nullopt, 500, std::nullopt, false, 0, 100000000},
      {"adding to an unlimited limit keeps it unlimited", 0, std::nullopt, 0, 200, true, 0, 100000000},
      {"subtracting 300 from a limit of 200 gives 0", 0, 200, 0, 300, false, 0, 0},
      {"a limit of exactly 100000000 counts unlimited", 0, 100000000, 0, 5, false, 0, 100000000},
      {"adding to a limited limit", 100, 1000, 50, 500, true, 150, 1500},
      {"adding an unset limit change clamps at the top", 0, 1000, std::nullopt, std::nullopt, true, 0,
       100000000},
      {"unset reservations count 0", std::nullopt, 1000, std::nullopt, 10, false, 0, 990},
   };
   for (const auto& c : cases) {
      QorAlloc cur;
      QorAlloc change;
      // The current allocation keeps the defaults for these two fields, so the checks at the end
      // tell that the result takes them from the change.
      change._empty = true;
      change._curParentId = 42;
      for (int r = 0; r < QOR_RESOURCE_HOST_NUM; r++) {
         cur._resAlloc[r]._reservation = c.curRes;
         cur._resAlloc[r]._limit = c.curLimit;
         change._resAlloc[r]._reservation = c.chgRes;
         change._resAlloc[r]._limit = c.chgLimit;
      }
      // The current allocation has true for both resources. The expected false for cpu therefore
      // comes from the unset flag of the change, which counts as false.
      change._resAlloc[QOR_RESOURCE_CPU]._expandableReservation.reset();
      change._resAlloc[QOR_RESOURCE_MEM]._expandableReservation = true;
      QorAlloc result;
      result.ApplyDelta(cur, change, c.add);
      for (int r = 0; r < QOR_RESOURCE_HOST_NUM; r++) {
         EXPECT_EQ(result._resAlloc[r]._reservation, Brakvel::Optional<int32_t>(c.res)) << c.name;
         // An unlimited result is written as the number 100000000 and not left unset. Code that
         // reads a result cannot rely on has_value to detect it.
         EXPECT_EQ(result._resAlloc[r]._limit, Brakvel::Optional<int32_t>(c.limit)) << c.name;
         // The level is custom in each case, because a sum or difference of shares in general
         // matches none of the predefined levels.
         EXPECT_EQ(result._resAlloc[r]._sharesLevel, Kox::SharesInfo::custom) << c.name;
      }
      EXPECT_EQ(result._resAlloc[QOR_RESOURCE_CPU]._expandableReservation, Brakvel::Optional<bool>(false));
      EXPECT_EQ(result._resAlloc[QOR_RESOURCE_MEM]._expandableReservation, Brakvel::Optional<bool>(true));
      EXPECT_TRUE(result._empty);
      EXPECT_EQ(result._curParentId, 42u);
   }
}

TEST(QorAlloc, ApplyDeltaShares)
{
   QorAlloc cur; // normal: 4000 cpu, 163840 mem at the pool scale
   QorAlloc change;
   change._resAlloc[QOR_RESOURCE_CPU]._sharesLevel = Kox::SharesInfo::custom;
   change._resAlloc[QOR_RESOURCE_CPU]._shares = 1000;
   // The stored shares of this entry are still 163840. The expected sum, 163840 + 327680 = 491520,
   // holds only if ApplyDelta derives the shares from the level and does not read the field.
   change._resAlloc[QOR_RESOURCE_MEM]._sharesLevel = Kox::SharesInfo::high; // 327680
   QorAlloc added;
   added.ApplyDelta(cur, change, true);
   EXPECT_EQ(added._resAlloc[QOR_RESOURCE_CPU]._shares, 5000);
   EXPECT_EQ(added._resAlloc[QOR_RESOURCE_MEM]._shares, 491520);
   QorAlloc subtracted;
   subtracted.ApplyDelta(cur, change, false);
   // 4000 - 1000 = 3000 for cpu. For memory, 163840 - 327680 would be negative, so it stops at 0.
   EXPECT_EQ(subtracted._resAlloc[QOR_RESOURCE_CPU]._shares, 3000);
   EXPECT_EQ(subtracted._resAlloc[QOR_RESOURCE_MEM]._shares, 0); // never below 0

   // In place: the current allocation may be the target itself.
   QorAlloc inPlace;
   inPlace._resAlloc[QOR_RESOURCE_CPU]._reservation = 100;
   QorAlloc delta;
   delta._resAlloc[QOR_RESOURCE_CPU]._reservation = 40;
   // Target and current allocation are one object, so ApplyDelta must read a current value before
   // it overwrites it: 100 + 40 = 140.
   inPlace.ApplyDelta(inPlace, delta, true);
   EXPECT_EQ(inPlace._resAlloc[QOR_RESOURCE_CPU]._reservation, Brakvel::Optional<int32_t>(140));
}

TEST(QorAlloc, Equality)
{
   // Each case changes one aspect of a default allocation and states whether it still equals an
   // untouched one. Values with the same meaning count as equal: unset and 0 for a reservation,
   // unset, -1 and 100000000 for an overhead limit. The lambdas capture nothing, so they convert
   // to the plain function pointer.
   const struct {
      const char* name;
      void (*change)(QorAlloc&);
      bool equal;
   } cases[] = {
      {"identical", [](QorAlloc&) {}, true},
      {"unset vs 0 reservation", [](QorAlloc& a) { a._resAlloc[0]._reservation.reset(); }, true},
      {"unset vs -1 overhead limit", [](QorAlloc& a) { a._resAlloc[1]._overheadLimit = -1; }, true},
      {"unset vs 100000000 overhead limit",
       [](QorAlloc& a) { a._resAlloc[1]._overheadLimit = 100000000; }, true},
      {"unset vs 100000000 limit", [](QorAlloc& a) { a._resAlloc[0]._limit = 100000000; }, true},
      {"true vs false expandable",
       [](QorAlloc& a) {
          a._resAlloc[0]._expandableReservation = false;
       },
       false}, // the default is true
      {"normal vs custom 1000 (cpu, factor 1)",
       [](QorAlloc& a) {
          // Shares are compared as computed with an amount of 1: normal gives 1 x 1000, the same
          // as a custom 1000. The high level gives 2000 and so differs in the case named level.
          a._resAlloc[0]._sharesLevel = Kox::SharesInfo::custom;
          a._resAlloc[0]._shares = 1000;
       },
       true},
      {"0 vs 1 overhead limit", [](QorAlloc& a) { a._resAlloc[1]._overheadLimit = 1; }, false},
      {"limit", [](QorAlloc& a) { a._resAlloc[1]._limit = 10; }, false},
      {"reservation", [](QorAlloc& a) { a._resAlloc[1]._reservation = 10; }, false},
      {"level", [](QorAlloc& a) { a._resAlloc[0]._sharesLevel = Kox::SharesInfo::high; }, false},
      {"empty", [](QorAlloc& a) { a._empty = true; }, false},
      {"parent", [](QorAlloc& a) { a._curParentId = 3; }, false},
   };
   for (const auto& c : cases) {
      QorAlloc a;
      QorAlloc b;
      c.change(b);
      EXPECT_EQ(a == b, c.equal) << c.name;
      // The inequality operator is checked on its own, so the two operators cannot drift apart.
      EXPECT_EQ(a != b, !c.equal) << c.name;
   }
   // The table compares with the default of true. This pair adds that unset and false are the same
   // to operator==.
   QorAlloc unsetExp;
   unsetExp._resAlloc[0]._expandableReservation.reset();
   QorAlloc falseExp;
   falseExp._resAlloc[0]._expandableReservation = false;
   EXPECT_EQ(unsetExp, falseExp);
}

TEST(QorAlloc, ToStringOfCustomAndLimited)
{
   QorAlloc alloc = RichAlloc();
   // A predefined level is printed by name and a custom one as its number. An unset reservation
   // appears as 0, so this text cannot tell unset from 0, and it does not show overhead limits or
   // expandable flags at all.
   EXPECT_EQ(alloc.ToString(), "rsc:cpu -- min:0, max:2500, shares:high, "
                               "rsc:mem -- min:1024, max:100000000, shares:777, ");
}

TEST(QorAllocRecord, GoldenText)
{
   EXPECT_EQ(AllocText(QorAlloc()), QorTest::kDefaultAllocText);
   // Each optional is a pair of a set flag and a value, in the order reservation, expandable,
   // limit, overhead limit. "0 0" is unset, "1 0" is set to false and "1 -1" is a set -1.
   // SharesInfo holds the stored shares and the level, so high appears with the stored 4000 and
   // not a computed 8000.
   EXPECT_EQ(AllocText(RichAlloc()),
             "QorAlloc\n"
             "ResourceConfigSpec\n"
             "ResourceAllocationInfo\t0\t0\t0\t0\t1\t2500\t0\t0\n"
             "SharesInfo\t4000\t2\n"
             "ResourceAllocationInfo\t1\t1024\t1\t0\t0\t0\t1\t-1\n"
             "SharesInfo\t777\t3\n"
             "empty\t1\t2147483649\n");
}

TEST(QorAllocRecord, RoundTrips)
{
   for (const QorAlloc& alloc : {QorAlloc(), RichAlloc()}) {
      std::string text = AllocText(alloc);
      QorAlloc back;
      // Receives the input left over after Load. It must be empty, so a record reads up to its own
      // end and not less.
      std::string rest;
      EXPECT_EQ(QorTest::ReadWrite(text, [&](FILE* f) { back.Load(f); }, [&](FILE* f) { back.Dump(f); },
                                   &rest),
                text);
      EXPECT_EQ(rest, "");
      // Optionals come back exactly (not merely equal by operator==).
      for (int r = 0; r < QOR_RESOURCE_HOST_NUM; r++) {
         EXPECT_EQ(back._resAlloc[r]._reservation, alloc._resAlloc[r]._reservation);
         EXPECT_EQ(back._resAlloc[r]._expandableReservation, alloc._resAlloc[r]._expandableReservation);
         EXPECT_EQ(back._resAlloc[r]._limit, alloc._resAlloc[r]._limit);
         EXPECT_EQ(back._resAlloc[r]._overheadLimit, alloc._resAlloc[r]._overheadLimit);
      }
   }
}

TEST(QorAllocRecord, CrLfDumpReads)
{
   std::string text = AllocText(RichAlloc());
   std::string crlf;
   // Puts a carriage return before each line feed. Dumping the loaded allocation must give the
   // original text, so no carriage return may end up in a name or a value.
   for (char c : text) {
      if (c == '\n') {
         crlf += '\r';
      }
      crlf += c;
   }
   QorAlloc back;
   QorTest::TextInput in(crlf);
   back.Load(in.File());
   EXPECT_EQ(AllocText(back), text);
}

TEST(QorAllocRecord, EmptyFlagZeroKeepsValue)
{
   QorAlloc alloc;
   // GoldenText shows that this input is the dump of a default allocation, whose flag is false.
   // Load can turn _empty on but does not turn it off, so an object that is loaded again keeps an
   // earlier true.
   alloc._empty = true;
   QorTest::TextInput in(QorTest::kDefaultAllocText);
   alloc.Load(in.File());
   EXPECT_TRUE(alloc._empty);
}

TEST(QorAllocRecord, DamagedInputRaises)
{
   std::string text = AllocText(RichAlloc());
   // Every cut up to the last field (a cut inside the last number still
   // reads, as a shorter number).
   for (size_t len = 0; len <= text.rfind('\t'); len++) {
      QorTest::TextInput in(text.substr(0, len));
      QorAlloc back;
      EXPECT_THROW(back.Load(in.File()), QorException) << "truncated at " << len;
   }
   // Replacements that each break one rule: exact, case-sensitive names, a level within its range
   // (4 and -1 are outside), a number that fits 32 bits, and digits where a number is expected.
   // The tabs around a number make the pattern match a whole field.
   const struct {
      const char* from;
      const char* to;
   } mutations[] = {
      {"QorAlloc\n", "QorAllocX\n"},
      {"ResourceConfigSpec", "ResourceConfigSpeck"},
      {"SharesInfo\t777\t3", "SharesInfo\t777\t4"},
      {"SharesInfo\t4000\t2", "SharesInfo\t4000\t-1"},
      {"empty\t1", "Empty\t1"},
      {"\t2500\t", "\t99999999999\t"},
      {"\t1024\t", "\tabc\t"},
   };
   for (const auto& m : mutations) {
      std::string damaged = text;
      size_t at = damaged.find(m.from);
      // Stops the test when the dump format no longer contains the pattern. Otherwise nothing
      // would be damaged, and replace would throw an unrelated exception.
      ASSERT_NE(at, std::string::npos) << m.from;
      damaged.replace(at, strlen(m.from), m.to);
      QorTest::TextInput in(damaged);
      QorAlloc back;
      EXPECT_THROW(back.Load(in.File()), QorException) << m.to;
   }
}
