// Numbers read from a dump are ones the model can carry: an empty field is
// refused wherever it stands, every ranged field outside its range is refused
// naming the file, the line, the field, the value and the range, and the
// sums the model makes of legal values saturate instead of overflowing. The
// pool tree's check walks trees of any depth.

#include "clusterBuilder.h"
#include "dumpTestSupport.h"
#include "smallStack.h"

#include "wyx/algo/base/qorDumpIO.h"
#include "wyx/algo/base/qorException.h"
#include "wyx/algo/qorAction.h"
#include "wyx/algo/qorAlloc.h"
#include "wyx/algo/qorDatastore.h"
#include "wyx/algo/qorDisk.h"
#include "wyx/algo/qorDomainConfig.h"
#include "wyx/algo/qorDomainStats.h"
#include "wyx/algo/qorFaults.h"
#include "wyx/algo/qorGraphNode.h"
#include "wyx/algo/qorGroup.h"
#include "wyx/algo/qorHost.h"
#include "wyx/algo/qorHostSet.h"
#include "wyx/algo/qorIdLine.h"
#include "wyx/algo/qorOptions.h"
#include "wyx/algo/qorPlacementGroup.h"
#include "wyx/algo/qorRecommendation.h"
#include "wyx/algo/qorSampleBuffer.h"
#include "wyx/algo/qorStats.h"
#include "wyx/algo/qorStorageStats.h"
#include "wyx/algo/qorVm.h"
#include "wyx/ruxa/qorNetHost.h"
#include "wyx/ruxa/qorNetVm.h"

#include <gtest/gtest.h>


#include <climits>
#include <functional>
#include <string>
#include <vector>

using Brakvel::MakeRef;
using Brakvel::Ref;
using QorTest::MakeHost;
using QorTest::MakePool;
using QorTest::MakeVm;

namespace {

// The message of the QorException that reading `text` raises, or "" when
// it reads.
std::string ReadError(const std::string& text, const std::function<void(FILE*)>& read)
{
   // A new stream is made from the text on each call, so the same text can be read repeatedly.
   // Text left unread does not count as an error, and an exception of another type is not caught
   // here and fails the test.
   try {
      QorTest::ReadText(text, read);
   } catch (const QorException& e) {
      return e.what();
   }
   return "";
}

// `text` with field `index` (1 for the first after the label) of the first
// line that starts with `label` and a tab replaced by `value`.
std::string WithField(const std::string& text, const std::string& label, size_t index, const std::string& value)
{
   // The first place where the label is followed by a tab is taken, wherever it stands in a line.
   // A label must therefore not also be the end of an earlier word that is followed by a tab.
   const size_t line = text.find(label + "\t");
   // The check records a failure but does not leave the function, since the ASSERT forms of the
   // test library cannot be used in a function that returns a value. What is returned after a
   // missing label is of no use.
   EXPECT_NE(line, std::string::npos) << label;
   size_t start = line;
   // Each round moves past one more tab. For "Rec\t5\t-1\n" and index 2, start goes to the 5 and
   // then to the -1. A tab between fields is assumed, so text such as "wR:0" is one field, prefix
   // included.
   for (size_t i = 0; i < index; i++) {
      start = text.find('\t', start) + 1;
   }
   // The field ends at the next tab or at the line end, so the last field of a line can be
   // replaced too. An empty value leaves two separators side by side, which is how many cases
   // below make an empty field.
   const size_t end = text.find_first_of("\t\n", start);
   return text.substr(0, start) + value + text.substr(end);
}

} // namespace

// A field left empty (two tabs in a row, or a tab and the line end where a
// number is expected) is refused instead of being filled from the next one.
TEST(QorDumpFields, EmptyFieldsAreRefused)
{
   // Conversions of the scanf family skip white space, tabs and line ends included. Without a
   // check, an empty field would silently take the number of the next one and move the rest of the
   // record by one place.
   struct Case {
      const char* what;
      const char* text;
      std::function<void(FILE*)> read;
   };
   // The readers of the cases store into these shared variables. Their contents do not matter, as
   // only the refusal is checked.
   unsigned long time = 0;
   double value = 0.0;
   int a = 0;
   int b = 0;
   // The empty field stands in a different place in each case: inside one format, at the start of
   // a later call, before the line end, in a list, or where a word is expected. The reader has to
   // notice it from the stream position as well as from the format it was given.
   const Case cases[] = {
      {"empty time stamp", "QorStat\t\t8000.000000\n",
       [&](FILE* f) { QorDumpRead(f, "QorStat\t%lu\t%lf\n", &time, &value); }},
      {"empty value, read by a second call", "QorStat\t8000\t\t5.000000\n",
       [&](FILE* f) {
          // This call stops right before a tab. The next one consumes that tab through its own
          // format and must then see the second tab as an empty field instead of skipping on to
          // 5.000000.
          QorDumpRead(f, "QorStat\t%lu", &time);
          QorDumpRead(f, "\t%lf\n", &value);
       }},
      {"empty status at the line end", "Results\t\n0\t",
       [&](FILE* f) { QorDumpRead(f, "Results\t%d\t", &a); }},
      {"empty first field of a list", "QorCapacity\t\t7\t\n",
       [&](FILE* f) {
          // Only the label is read here, so the stream stands directly on the empty field when the
          // next call begins with a conversion.
          QorDumpRead(f, "QorCapacity\t");
          QorDumpRead(f, "%d\t", &a);
       }},
      {"empty element inside a list", "1\t\t2\t\n",
       [&](FILE* f) {
          QorDumpRead(f, "%d\t", &a);
          QorDumpRead(f, "%d\t", &b);
       }},
      {"blanks only between the tabs", "Rec\t1\t \t2\n",
       [&](FILE* f) { QorDumpRead(f, "Rec\t%d\t%d\n", &a, &b); }},
      {"empty token field", "Name\t\tvm1\n", [&](FILE* f) {
          // Words are read by a function of their own, which needs the same check: otherwise "vm1"
          // would be taken for the empty name.
          QorDumpRead(f, "Name\t");
          QorDumpReadToken(f, "name");
       }},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      EXPECT_NE(ReadError(c.text, c.read).find("empty field"), std::string::npos) << ReadError(c.text, c.read);
   }
}

// The layouts the writers do write still read: values on lines of their own
// that start with a tab, lists ending in a tab before the line end, and a
// record whose format has the line end between its fields.
TEST(QorDumpFields, WrittenLayoutsStillRead)
{
   unsigned long time = 0;
   double v1 = 0.0;
   double v2 = 0.0;
   // The tab that opens the second line follows a line end, not another tab, so no field is
   // missing. ReadText returns what was left unread, and "Next\n" shows that the calls consumed
   // their own lines and nothing beyond.
   EXPECT_EQ(QorTest::ReadText("QorStat\t7\t1.500000\n\t2.500000\nNext\n",
                               [&](FILE* f) {
                                  QorDumpRead(f, "QorStat\t%lu", &time);
                                  QorDumpRead(f, "\t%lf\n", &v1);
                                  QorDumpRead(f, "\t%lf\n", &v2);
                               }),
             "Next\n");
   EXPECT_EQ(time, 7u);
   EXPECT_EQ(v2, 2.5);
   int count = 0;
   int id = 0;
   // The tab before the line end closes the list line and is part of the format, so it does not
   // count as an empty field. The last conversion stops at the N, which leaves the following word
   // untouched.
   EXPECT_EQ(QorTest::ReadText("List\t1\t\n\t5Next\n",
                               [&](FILE* f) {
                                  QorDumpRead(f, "List\t%d\t\n", &count);
                                  QorDumpRead(f, "\t%d", &id);
                               }),
             "Next\n");
   EXPECT_EQ(id, 5);
   int a = 0;
   int b = 0;
   // Tab and line end stand between the two conversions of one format here. The second number must
   // still be found on the next line.
   EXPECT_EQ(QorTest::ReadText("Two\t1\t\n2\n", [&](FILE* f) { QorDumpRead(f, "Two\t%d\t\n%d\n", &a, &b); }), "");
   EXPECT_EQ(b, 2);
}

// A ranged field outside its range names the file, the line of the field,
// the field, the value and the range; the bounds themselves read.
TEST(QorDumpFields, OutOfRangeNamesFileLineFieldValueAndRange)
{
   QorTest::TextInput in("First\n"
                         "Rec\t5\t-1\n");
   // The name is tied to the stream while this object exists. The error text takes it from there,
   // since a FILE pointer alone does not tell its name.
   QorDumpFileName name(in.File(), "d/h1.dump");
   int a = 0;
   int b = 0;
   try {
      QorDumpReadFields(in.File(), {{"Rec::a", 0, 5}, QorDumpNonNegative("Rec::b")}, "First\nRec\t%d\t%d\n", &a,
                        &b);
      FAIL() << "read";
   } catch (const QorException& e) {
      const std::string message = e.what();
      // A match at position 0 means the message starts with the file name and the line number.
      EXPECT_EQ(message.rfind("d/h1.dump:2: ", 0), 0u) << message;
      EXPECT_NE(message.find("field Rec::b: value -1 outside 0..2147483647"), std::string::npos) << message;
   }
   // The field before the refused one has already been stored, and 5 is accepted as the upper
   // bound itself. A caller must expect its variables to be partly filled after a refusal.
   EXPECT_EQ(a, 5);

   struct Case {
      const char* text;
      bool reads;
   };
   // The range for real numbers excludes only infinities and values that are not numbers. A value
   // like 1e300 is still a finite double, and negative values are allowed.
   const Case reals[] = {{"1e300", true}, {"nan", false}, {"inf", false}, {"-5", true}};
   for (const Case& c : reals) {
      SCOPED_TRACE(c.text);
      double value = 0.0;
      const std::string error = ReadError(std::string("R\t") + c.text + "\n", [&](FILE* f) {
         QorDumpReadFields(f, {QorDumpFinite("R")}, "R\t%lf\n", &value);
      });
      EXPECT_EQ(error.empty(), c.reads) << error;
   }
   // The all-ones id reads as an id; a signed field refuses its minimum.
   unsigned long id = 0;
   EXPECT_EQ(ReadError("Id\t18446744073709551615\n",
                       [&](FILE* f) { QorDumpReadFields(f, {QorDumpAny("Id")}, "Id\t%lu\n", &id); }),
             "");
   EXPECT_EQ(id, ~0UL);
   // Signed fields begin at -2147483647. The int minimum is left out, as its negation does not fit
   // an int.
   int t = 0;
   EXPECT_NE(ReadError("T\t-2147483648\n",
                       [&](FILE* f) { QorDumpReadFields(f, {QorDumpSigned("T")}, "T\t%d\n", &t); }),
             "");
}

// The bounds of a range: the value just outside each bound is refused and
// the bound itself reads, for signed and unsigned conversions. An unsigned
// conversion's value above 2^63 - 1 has the bits of a negative number
// (18446744073709551615 those of -1, 18446744073709551611 those of -5,
// 9223372036854775808 those of -2^63): it lies within all of long long
// only, never within a range that holds some negative numbers.
TEST(QorDumpFields, BoundsOfARange)
{
   const QorDumpField small = {"R", -5, 10};
   // This range ends at -1, so a large unsigned value whose bits equal a negative number would
   // fall inside it if it were compared as signed. The last unsigned cases for it check that this
   // does not happen.
   const QorDumpField negatives = {"R", LLONG_MIN, -1};
   const QorDumpField upToLongMax = {"R", 0, LLONG_MAX};
   struct Case {
      const char* text;
      // The conversion decides how the 64 bits are understood. The same range is therefore tried
      // with both forms, and the text alone does not say whether a value is allowed.
      bool isSigned; // %lld, else %lu
      QorDumpField field;
      bool reads;
   };
   // For -5..10 the neighbours -6 and 11 are refused while -5 and 10 read. The unsigned cases add
   // 18446744073709551611, which would pass as -5 if its bits were compared as signed.
   const Case cases[] = {
      {"-6", true, small, false},
      {"-5", true, small, true},
      {"10", true, small, true},
      {"11", true, small, false},
      {"-9223372036854775808", true, QorDumpAny("R"), true},
      {"9223372036854775807", true, QorDumpAny("R"), true},
      {"-9223372036854775808", true, negatives, true},
      {"-1", true, negatives, true},
      {"0", true, negatives, false},
      {"0", false, small, true},
      {"10", false, small, true},
      {"11", false, small, false},
      {"18446744073709551615", false, small, false},
      {"18446744073709551611", false, small, false},
      {"-1", false, small, false}, // negated as strtoull does: 18446744073709551615
      {"18446744073709551615", false, negatives, false},
      {"9223372036854775808", false, negatives, false},
      {"18446744073709551615", false, QorDumpAny("R"), true},
      {"9223372036854775808", false, QorDumpAny("R"), true},
      {"9223372036854775808", false, QorDumpNonNegative("R"), false},
      {"9223372036854775807", false, upToLongMax, true},
      {"9223372036854775808", false, upToLongMax, false},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.text) + (c.isSigned ? " %lld " : " %lu ") + std::to_string(c.field.min) + ".." +
                   std::to_string(c.field.max));
      // Two variables are needed because the type of the pointer must match the conversion in the
      // format.
      long long sval = 0;
      unsigned long uval = 0;
      const std::string error = ReadError(std::string("R\t") + c.text + "\n", [&](FILE* f) {
         if (c.isSigned) {
            QorDumpReadFields(f, {c.field}, "R\t%lld\n", &sval);
         } else {
            QorDumpReadFields(f, {c.field}, "R\t%lu\n", &uval);
         }
      });
      if (c.reads) {
         EXPECT_EQ(error, "");
      } else {
         // The message shows the converted value, not the text. They differ only for a minus sign
         // read by the unsigned conversion, where "-1" is reported as 18446744073709551615.
         const std::string value = c.isSigned || c.text[0] != '-' ? c.text : "18446744073709551615";
         EXPECT_NE(error.find("field R: value " + value + " outside " + std::to_string(c.field.min) + ".." +
                              std::to_string(c.field.max)),
                   std::string::npos)
            << error;
      }
   }
}

// Hostile values in the records of VMs, allocations, hosts, datastores,
// disks and storage statistics: each is refused, naming its field.
TEST(QorDumpFields, HostileRecordValuesAreRefused)
{
   auto root = MakePool(1, "root", nullptr, 0, 0, true);
   auto vm = MakeVm(3, "vm1", root.GetPtr(), QOR_VM_POWERED_ON, 100, 100, 1);
   // The texts come from the objects' own Dump, so they follow the layout of the writers. A case
   // then spoils a single field, and because the unspoiled text is shown to read first, a refusal
   // can be put down to that field.
   const std::string vmText = QorTest::WriteText([&](FILE* f) { vm->Dump(f); });
   // Each read fills a new object, so nothing that a refused record left half loaded can reach the
   // next case.
   const auto readVm = [](FILE* f) { MakeRef<QorVm>()->Load(f); };
   auto host = MakeHost(1, "h1", 2000, 4096);
   const std::string hostText = QorTest::WriteText([&](FILE* f) { host->Dump(f); });
   const auto readHost = [](FILE* f) { MakeRef<QorHost>()->Load(f); };
   const std::string dsText = QorTest::WriteText([](FILE* f) { MakeRef<QorDatastore>()->Dump(f); });
   const auto readDs = [](FILE* f) { MakeRef<QorDatastore>()->Load(f); };
   const std::string diskText = QorTest::WriteText([](FILE* f) { MakeRef<QorDisk>()->Dump(f); });
   const auto readDisk = [](FILE* f) { MakeRef<QorDisk>()->Load(f); };
   const std::string tulkText = QorTest::WriteText([](FILE* f) { MakeRef<QorTulkStats>()->Dump(f); });
   const auto readTulk = [](FILE* f) { MakeRef<QorTulkStats>()->Load(f); };
   const std::string dsStatsText = QorTest::WriteText([](FILE* f) { MakeRef<QorDataStoreStats>()->Dump(f); });
   const auto readDsStats = [](FILE* f) { MakeRef<QorDataStoreStats>()->Load(f); };

   // Each good text reads.
   EXPECT_EQ(ReadError(vmText, readVm), "");
   EXPECT_EQ(ReadError(hostText, readHost), "");
   EXPECT_EQ(ReadError(dsText, readDs), "");
   EXPECT_EQ(ReadError(diskText, readDisk), "");
   EXPECT_EQ(ReadError(tulkText, readTulk), "");
   EXPECT_EQ(ReadError(dsStatsText, readDsStats), "");

   struct Case {
      const char* what;
      std::string text;
      std::function<void(FILE*)> read;
      // Checking the name as well as the refusal makes sure that the spoiled field was the reason,
      // and not a later one that the change had shifted.
      const char* field; // named in the message
   };
   // The numbers count fields after the label of the record's line. For statistics lines the
   // replacement repeats the prefix, as in "wR:-1", because prefix and number share one field. The
   // values lie next to a bound where that is telling: a limit of -2 is refused, so -1 is the
   // lowest one allowed. The first TULK line is percentile 0, hence "Percentile:3" there is out of
   // order.
   const Case cases[] = {
      {"VM memory below 0", WithField(vmText, "QorVm", 6, "-1"), readVm, "QorVm::_memMB"},
      {"VM overhead at the int minimum", WithField(vmText, "QorVm", 8, "-2147483648"), readVm, "QorVm::_ovhdRsvdMB"},
      {"VM state out of its enumeration", WithField(vmText, "QorVm", 4, "2147483647"), readVm, "QorVm::_vmState"},
      {"VM reservation below 0", WithField(vmText, "ResourceAllocationInfo", 2, "-5"), readVm, "reservation"},
      {"VM limit below -1", WithField(vmText, "ResourceAllocationInfo", 6, "-2"), readVm, "limit"},
      {"VM shares below 0", WithField(vmText, "SharesInfo", 1, "-1"), readVm, "SharesInfo shares"},
      {"host MHz at the int minimum", WithField(hostText, "QorHost", 5, "-2147483648"), readHost, "QorHost::_cpuMhz"},
      {"host raw cpu below 0", WithField(hostText, "QorHost", 10, "-1"), readHost, "QorHost raw cpu"},
      {"host capacity beyond an int", WithField(hostText, "QorCapacity", 1, "2147483648"), readHost,
       "QorCapacity cpu or memory total"},
      {"datastore reserved percent above 100", WithField(dsText, "QorDatastore", 12, "2147483647"), readDs,
       "QorDatastore::_reservedIopsPercent"},
      {"datastore state out of its enumeration", WithField(dsText, "QorDatastore", 5, "-1"), readDs,
       "QorDatastore::_dstate"},
      {"disk reserved IOPS below 0", WithField(diskText, "QorDisk", 14, "-1"), readDisk, "QorDisk::_reservedIops"},
      {"statistics wR below 0", WithField(tulkText, "TULK", 4, "wR:-1"), readTulk, "TULK wR"},
      {"statistics percentile out of order", WithField(tulkText, "TULK", 1, "Percentile:3"), readTulk,
       "TULK Percentile"},
      {"datastore statistics IOPS below 0", WithField(dsStatsText, "DS", 6, "iopR:-7"), readDsStats, "DS iopR"},
      {"datastore statistics slope not finite", QorTest::Replaced(dsStatsText, "slope:0.000000", "slope:inf"),
       readDsStats, "slope"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      const std::string error = ReadError(c.text, c.read);
      // The colon after the name ends the match, so a longer field name that begins with the same
      // words does not satisfy the check.
      EXPECT_NE(error.find(std::string("field ") + c.field + ":"), std::string::npos) << error;
   }
}

// Hostile values in the records of statistics, options, network
// reservations, the configuration, the statistics section, recommendation
// links, actions, allocations, placement VMs, predicted overheads and id
// lists: an empty field, a value out of range, the int's
// extremes, a negative value where none is allowed, a number beyond 64 bits,
// an enumeration out of its values. Each is refused, and the message names
// the field, the value and the range allowed (or the empty field).
TEST(QorDumpFields, HostileValuesOfStatsOptionsNetworkConfigGraphActionAndIdRecords)
{
   // The six fields are the ring size, the time-out in seconds, the same time-out in microseconds,
   // the time of the fake sample, the number of samples and the series type. One sample line
   // follows, as the count of 1 says. The fake-sample time is all ones, which reads, although 2^63
   // in the same field is refused.
   const std::string cacheText = "RecentStatsCache\t3\t3600\t3600000000\t18446744073709551615\t1\t1\n"
                                 "QorStat\t60000000\t1.500000\n";
   const auto readCache = [](FILE* f) { RecentStatsCache(1, 1, QOR_STAT_TYPE_TIMESTAMP, false).Load(f); };
   // The writer has id 7 and the full number of series, while the reader below starts with id 0
   // and no series. Load takes the id from the text, but the size and the series count must be
   // exactly 6 for a host.
   const std::string hostStatsText =
      QorTest::WriteText([](FILE* f) { MakeRef<QorHostStats>(7, QOR_NUM_HOST_STATS, 3600, 60)->Dump(f); });
   const auto readHostStats = [](FILE* f) { MakeRef<QorHostStats>(0, 0, 3600, 60)->Load(f); };
   const std::string vmStatsText =
      QorTest::WriteText([](FILE* f) { MakeRef<QorVmStats>(8, QOR_VM_NUM_BUFFERED_STATS, 3600, 60)->Dump(f); });
   const auto readVmStats = [](FILE* f) { MakeRef<QorVmStats>(0, 0, 3600, 60)->Load(f); };
   const std::string domainStatsText = QorTest::WriteText([](FILE* f) { MakeRef<QorDomainStats>(3600, 60)->Dump(f); });
   const auto readDomainStats = [](FILE* f) { MakeRef<QorDomainStats>(3600, 60)->Load(f); };
   const std::string optionsText = QorTest::WriteText([](FILE* f) { QorOptions().Dump(f); });
   const auto readOptions = [](FILE* f) { QorOptions().Load(f); };

   auto netVm = MakeRef<QorNetVm>("vm-1");
   // The reservation of 100 appears in the dump as "QorVnicResource:100", which is the text that
   // the cases further down replace.
   netVm->AddVnic(4000, 100, DVS, {"uplink1"}, "dvs1", "net1");
   const std::string netVmText = QorTest::WriteText([&](FILE* f) { netVm->Dump(f); });
   const auto readNetVm = [](FILE* f) { MakeRef<QorNetVm>()->Load(f); };
   auto netHost = MakeRef<QorNetHost>("h1", QorNetHost::PnicCapacityMap{{"pnic0", 1000}}, QorNetHost::VnicToPnicMap());
   const std::string netHostText = QorTest::WriteText([&](FILE* f) { netHost->Dump(f); });
   const auto readNetHost = [](FILE* f) { MakeRef<QorNetHost>()->Load(f); };

   auto host = MakeHost(1, "h1", 2000, 4096);
   // Without an entry the port table would be written empty, and there would be no port count to
   // spoil.
   host->_availPortsPerDvs["net1"] = 10;
   const std::string hostText = QorTest::WriteText([&](FILE* f) { host->Dump(f); });
   const auto readHost = [](FILE* f) { MakeRef<QorHost>()->Load(f); };
   auto root = MakePool(5, "root", nullptr, 0, 0, false);
   auto config = QorTest::MakeConfig({MakeHost(1, "h1", 2000, 4096)}, {root}, {});
   const std::string configText = QorTest::WriteText([&](FILE* f) { config->Dump(f, false); });
   // The text has been taken by now, so the configuration is no longer needed.
   config->Cleanup();
   const auto readConfig = [](FILE* f) {
      auto loaded = MakeRef<QorDomainConfig>(Nurvo::MakeMoRef(Nurvo::GetMoType<Kox::ComputeResource>(), "cluster"));
      // Cleanup has to run after a refused load as well, since a part of the configuration may
      // already have been built. The exception is passed on unchanged, because ReadError needs its
      // message.
      try {
         loaded->Load(f);
      } catch (...) {
         loaded->Cleanup();
         throw;
      }
      loaded->Cleanup();
   };
   auto pool = MakePool(6, "p1", nullptr, 0, 0, false);
   // One allocation for host 3 gives the dump a line that begins with a host id, which a case
   // below empties.
   pool->_curAllocOnHost[3] = QorAlloc();
   const std::string poolText = QorTest::WriteText([&](FILE* f) { pool->Dump(f); });
   const auto readPool = [](FILE* f) { MakeRef<QorGroup>(nullptr, std::string(), QOR_INVALID_ID)->Load(f); };

   // Two recommendations, of which the second sits at place 1 and requires the one at place 0. The
   // first has no prerequisites, and its list line holds just a tab before the line end, which is
   // legal because its count is 0.
   const std::string graphText = "2\n"
                                 "QorRecommendation\t1\t10\t0\t38\t40\t0\nGraphNode\t0\t0\nGraphNode::_prereqPos\t\n"
                                 "QorRecommendation\t1\t11\t0\t38\t40\t0\nGraphNode\t1\t1\nGraphNode::_prereqPos\t0\t\n";
   const auto readGraph = [](FILE* f) {
      QorRecList list;
      LoadGraph(list, f);
   };
   // Actions, each followed by the base record and an unnumbered node.
   const std::string node = "GraphNode\t-1\t0\nGraphNode::_prereqPos\t\n";
   // The type picks the class whose Load reads the text. It has to fit the text it is used with:
   // the numbers 1 to 5 and 16 used below are also the first field of each text's QorActionBase
   // line.
   const auto readAction = [](int type) {
      return [type](FILE* f) { CreateQorAction(type)->Load(f); };
   };
   const std::string zabrixText =
      "QorActionZabrix\t7\t1\t2\tNULL_MOREF\tNULL_MOREF\tNULL_MOREF\nQorActionBase\t1\t0\t1\n" + node;
   // The record is nested. The storage part comes first, with a disk count of 2 and then the two
   // ids, followed by the plain migration record, the base record and the node. A wrong disk count
   // would make the reader take later text for ids, which is why its range is checked before the
   // list is read.
   const std::string storageText = "QorActionStorageZabrix\t1\t7\t2\n2000\t2001\t\n"
                                   "QorActionStorageZabrix::_collectionId\tcoll-1\n"
                                   "QorActionStorageZabrix::_guxDiskIds\tg1 g2 \n"
                                   "QorActionZabrix\t100\t20\t21\tNULL_MOREF\tNULL_MOREF\tNULL_MOREF\n"
                                   "QorActionBase\t2\t0\t1\n" +
                                   node;
   // Field 4 is the parent id and field 5 the change type, 2 being the highest one allowed. The
   // all-ones id in field 3 reads, since ids may be any 64-bit number. Two allocation records
   // follow, each with its own shares line.
   const std::string settingsText = "QorActionChangeResourceSettings\t0\t30\t18446744073709551615\t31\t2\t"
                                    "NULL_MOREF\tNULL_MOREF\tNULL_MOREF\n"
                                    "QorActionChangeResourceSettings::_targetName\tpool A\n"
                                    "ResourceConfigSpec\n"
                                    "ResourceAllocationInfo\t1\t0\t1\t1\t1\t-1\t0\t0\n"
                                    "SharesInfo\t4000\t1\n"
                                    "ResourceAllocationInfo\t1\t0\t1\t1\t1\t-1\t0\t0\n"
                                    "SharesInfo\t163840\t1\n"
                                    "QorActionBase\t3\t0\t1\n" +
                                    node;
   const std::string powerText = "QorActionPower\t1\t5\tNULL_MOREF\nQorActionBase\t4\t0\t1\n" + node;
   const std::string placeText =
      "QorActionInitPlace\t7\t2\t30\t3\tNULL_MOREF\tNULL_MOREF\tNULL_MOREF\tNULL_MOREF\nQorActionBase\t5\t0\t1\n" +
      node;
   const std::string haText = "QorActionInfraUpdateHa\t0\t9\tNULL_MOREF\nQorActionBase\t16\t0\t1\n" + node;
   // The last field of the recommendation line is its number of actions, here 1, where the graph
   // text above has 0. The action's type stands before its record, and the recommendation's own
   // node comes after it. The text therefore has two nodes: the action's at place -1 and the
   // recommendation's at place 0.
   const std::string recText = "1\nQorRecommendation\t1\t10\t0\t38\t40\t1\n4\t" + powerText +
                               "GraphNode\t0\t0\nGraphNode::_prereqPos\t\n";
   const std::string allocText = QorTest::WriteText([](FILE* f) { QorAlloc().Dump(f); });
   const auto readAlloc = [](FILE* f) { QorAlloc().Load(f); };
   const std::string placeVmText = "QorInitPlaceVm\t7\n" + node;
   const auto readPlaceVm = [](FILE* f) { MakeRef<QorInitPlaceVm>()->Load(f); };
   auto overheadVm = MakeVm(3, "vm1", root.GetPtr(), QOR_VM_POWERED_ON, 100, 100, 1);
   // The figure is in bytes and equals 75 MB (75 x 1048576). It is written on a line before the
   // host name, and the cases replace that whole line.
   overheadVm->_predictedOverheadMap.SetOverhead("h1", 78643200);
   const std::string overheadVmText = QorTest::WriteText([&](FILE* f) { overheadVm->Dump(f); });
   const auto readVm = [](FILE* f) { MakeRef<QorVm>()->Load(f); };

   // The first number is the count and the ids follow, each ended by a tab. Emptying the second id
   // leaves the count at 2, so the reader has to report the gap instead of running into the next
   // line.
   const std::string hostSetText = "2\t1\t2\t\n";
   const auto readHostSet = [](FILE* f) { QorHostSet().Load(f); };
   const std::string idLineText = "QorVm::_affineVMs\t2\t20\t21\t\n";
   const auto readIdLine = [](FILE* f) {
      std::set<QorId> ids;
      // The label passed in is also the format for the count, so it must contain exactly one
      // conversion, for a size.
      QorLoadIdLine(f, "QorVm::_affineVMs\t%zu\t", ids);
   };

   // Each good text reads.
   const std::pair<const std::string*, std::function<void(FILE*)>> good[] = {
      {&cacheText, readCache},     {&hostStatsText, readHostStats}, {&vmStatsText, readVmStats},
      {&domainStatsText, readDomainStats}, {&optionsText, readOptions}, {&netVmText, readNetVm},
      {&netHostText, readNetHost}, {&hostText, readHost},           {&configText, readConfig},
      {&poolText, readPool},       {&graphText, readGraph},         {&hostSetText, readHostSet},
      {&idLineText, readIdLine},   {&zabrixText, readAction(1)},    {&storageText, readAction(2)},
      {&settingsText, readAction(3)}, {&powerText, readAction(4)},  {&placeText, readAction(5)},
      {&haText, readAction(16)},   {&recText, readGraph},           {&allocText, readAlloc},
      {&placeVmText, readPlaceVm}, {&overheadVmText, readVm}};
   // The second member is the reader for the text the first one points to. Reading the unspoiled
   // texts first shows that a refusal further down is due to the spoiled field. On a failure the
   // whole text is printed, as these records have no short name.
   for (const auto& g : good) {
      EXPECT_EQ(ReadError(*g.first, g.second), "") << *g.first;
   }

   struct Case {
      const char* what;
      std::string text;
      std::function<void(FILE*)> read;
      // Most of these hold the value and the range as well as the field. Where no range is
      // reached, because the field is empty, holds no number or exceeds its type, the message says
      // so in other words, such as "empty field" or "number out of range".
      const char* refusal; // the message holds it
   };
   // Fields are spoiled by index where the line has a label and by replacing text where it has
   // none. The sample count is held to two limits: a fixed one of 65536, and then the ring size,
   // so 4 samples in a ring of 3 are refused with 0..3. Its -2147483648 is reported as
   // 18446744071562067968, which is 2^64 - 2^31, because the count is read as unsigned. The sample
   // value 1e39 fits a double but not the float it is kept in.
   const Case cases[] = {
      // Samples and their series.
      {"sample time empty", QorTest::Replaced(cacheText, "QorStat\t60000000", "QorStat\t"), readCache, "empty field"},
      {"sample time 2^63", QorTest::Replaced(cacheText, "QorStat\t60000000", "QorStat\t9223372036854775808"), readCache,
       "field QorStat time stamp: value 9223372036854775808 outside 0..9223372036854775807"},
      {"sample time beyond 64 bits", QorTest::Replaced(cacheText, "QorStat\t60000000", "QorStat\t18446744073709551616"),
       readCache, "number out of range: 18446744073709551616"},
      {"sample value beyond a float", QorTest::Replaced(cacheText, "1.500000", "1e39"), readCache,
       "field QorStat value: value 1e+39 outside the finite floats"},
      {"sample value not a number", QorTest::Replaced(cacheText, "1.500000", "nan"), readCache,
       "field QorStat value: value nan outside the finite floats"},
      {"ring size 0", WithField(cacheText, "RecentStatsCache", 1, "0"), readCache,
       "field RecentStatsCache size: value 0 outside 1..65536"},
      {"ring size at the int maximum", WithField(cacheText, "RecentStatsCache", 1, "2147483647"), readCache,
       "field RecentStatsCache size: value 2147483647 outside 1..65536"},
      {"series time-out negative", WithField(cacheText, "RecentStatsCache", 2, "-1"), readCache,
       "field RecentStatsCache time-out seconds: value -1 outside 0..2147483647"},
      {"series time-out at the int minimum", WithField(cacheText, "RecentStatsCache", 2, "-2147483648"), readCache,
       "field RecentStatsCache time-out seconds: value -2147483648 outside 0..2147483647"},
      {"series time-out 2^63 microseconds", WithField(cacheText, "RecentStatsCache", 3, "9223372036854775808"),
       readCache, "field RecentStatsCache time-out: value 9223372036854775808 outside 0..9223372036854775807"},
      {"fake-sample time 2^63", WithField(cacheText, "RecentStatsCache", 4, "9223372036854775808"), readCache,
       "field RecentStatsCache fake-sample time: value 9223372036854775808 outside 0..9223372036854775807"},
      {"sample count above the ring", WithField(cacheText, "RecentStatsCache", 5, "4"), readCache,
       "value 4 outside 0..3"},
      {"sample count at the int minimum", WithField(cacheText, "RecentStatsCache", 5, "-2147483648"), readCache,
       "field RecentStatsCache sample count: value 18446744071562067968 outside 0..65536"},
      {"series type out of its enumeration", WithField(cacheText, "RecentStatsCache", 6, "2"), readCache,
       "field RecentStatsCache type: value 2 outside 0..1"},
      {"series type empty", WithField(cacheText, "RecentStatsCache", 6, ""), readCache, "empty field"},
      {"object statistics size negative", WithField(hostStatsText, "QorObjectStats:", 2, "-1"), readHostStats,
       "field QorObjectStats size: value -1 outside 6..6"},
      {"object statistics series count at the int maximum", WithField(hostStatsText, "QorObjectStats:", 4, "2147483647"),
       readHostStats, "field QorObjectStats series count: value 2147483647 outside 6..6"},
      {"object statistics time-out negative", WithField(hostStatsText, "QorObjectStats:", 5, "-1"), readHostStats,
       "field QorObjectStats time-out seconds: value -1 outside 0..2147483647"},
      {"object statistics id empty", WithField(hostStatsText, "QorObjectStats:", 1, ""), readHostStats,
       "empty field"},
      {"VM single value infinite", QorTest::Replaced(vmStatsText, "\t0.000000\n", "\t-inf\n"), readVmStats,
       "field QorVmStats value: value -inf outside the finite floats"},
      {"statistics time-out at the int minimum", WithField(domainStatsText, "QorDomainStats", 1, "-2147483648"),
       readDomainStats, "field QorDomainStats time-out: value -2147483648 outside 0..2147483647"},
      {"statistics history size 0", WithField(domainStatsText, "QorDomainStats", 2, "0"), readDomainStats,
       "field QorDomainStats history size: value 0 outside 1..65536"},
      // Options: any int is carried (each entry is checked against its
      // table after the read); beyond an int, or empty, is refused.
      {"integer option value beyond an int", QorTest::Replaced(optionsText, "\n0\t100\n", "\n0\t2147483648\n"),
       readOptions, "field QorOptions integer option value: value 2147483648 outside -2147483648..2147483647"},
      {"integer option value empty", QorTest::Replaced(optionsText, "\n0\t100\n", "\n0\t\t\n"), readOptions,
       "empty field"},
      {"boolean option id below an int", QorTest::Replaced(optionsText, "QorOptions::_boolOpts\t39\n0\t",
                                                           "QorOptions::_boolOpts\t39\n-2147483649\t"),
       readOptions, "field QorOptions boolean option id: value -2147483649 outside -2147483648..2147483647"},
      // Network reservations.
      {"vNIC reservation negative", QorTest::Replaced(netVmText, "QorVnicResource:100", "QorVnicResource:-1"),
       readNetVm, "field QorVnicResource reservation: value -1 outside 0..2147483647"},
      {"vNIC reservation beyond an int", QorTest::Replaced(netVmText, "QorVnicResource:100", "QorVnicResource:2147483648"),
       readNetVm, "field QorVnicResource reservation: value 2147483648 outside 0..2147483647"},
      {"vNIC reservation at the 64-bit minimum",
       QorTest::Replaced(netVmText, "QorVnicResource:100", "QorVnicResource:-9223372036854775808"), readNetVm,
       "outside 0..2147483647"},
      {"vNIC reservation empty", QorTest::Replaced(netVmText, "QorVnicResource:100", "QorVnicResource:"), readNetVm,
       "expected a number"},
      {"net VM flag empty", QorTest::Replaced(netVmText, "QorNetVm:0\t0\t", "QorNetVm:0\t\t"), readNetVm,
       "empty field"},
      {"pNIC capacity negative", QorTest::Replaced(netHostText, "pnic0\n1000\n", "pnic0\n-1\n"), readNetHost,
       "field QorNetHost pNIC capacity: value -1 outside 0..2147483647"},
      {"pNIC capacity at the 64-bit maximum",
       QorTest::Replaced(netHostText, "pnic0\n1000\n", "pnic0\n9223372036854775807\n"), readNetHost,
       "field QorNetHost pNIC capacity: value 9223372036854775807 outside 0..2147483647"},
      {"pNIC capacity empty", QorTest::Replaced(netHostText, "pnic0\n1000\n", "pnic0\n\n"), readNetHost,
       "\"QorNetHost pNIC capacity\" at offset 36: empty field: the line holds no number"},
      {"pNIC capacity followed by text", QorTest::Replaced(netHostText, "pnic0\n1000\n", "pnic0\n1000 Mbps\n"),
       readNetHost, "QorNetHost pNIC capacity"},
      {"free ports at the int minimum", QorTest::Replaced(hostText, "_availPortsPerDvs\t1\n10\t", "_availPortsPerDvs\t1\n-2147483648\t"),
       readHost, "field QorHost::_availPortsPerDvs ports: value -2147483648 outside -2147483647..2147483647"},
      // The configuration's header.
      {"migration rate at the int minimum", WithField(configText, "QorDomainConfig", 1, "-2147483648"), readConfig,
       "field QorDomainConfig migration rate: value -2147483648 outside 1..5"},
      {"host power action rate 6", WithField(configText, "QorDomainConfig", 2, "6"), readConfig,
       "field QorDomainConfig host power action rate: value 6 outside 1..5"},
      {"root pool id empty", WithField(configText, "QorDomainConfig", 3, ""), readConfig, "empty field"},
      {"time stamp beyond 64 bits", WithField(configText, "QorDomainConfig", 4, "18446744073709551616"), readConfig,
       "number out of range"},
      // Recommendation links.
      {"graph place below -1", QorTest::Replaced(graphText, "GraphNode\t1\t1", "GraphNode\t-2\t1"), readGraph,
       "field GraphNode::_pos: value -2 outside -1..2147483647"},
      {"graph place at the int minimum", QorTest::Replaced(graphText, "GraphNode\t1\t1", "GraphNode\t-2147483648\t1"),
       readGraph, "field GraphNode::_pos: value -2147483648 outside -1..2147483647"},
      {"prerequisite count negative", QorTest::Replaced(graphText, "GraphNode\t1\t1", "GraphNode\t1\t-1"), readGraph,
       "field GraphNode::_prereqPos count: value -1 outside 0..16777216"},
      {"prerequisite place at the int minimum", QorTest::Replaced(graphText, "_prereqPos\t0\t", "_prereqPos\t-2147483648\t"),
       readGraph, "field GraphNode::_prereqPos: value -2147483648 outside -1..2147483647"},
      {"prerequisite place empty", QorTest::Replaced(graphText, "_prereqPos\t0\t\n", "_prereqPos\t\t\n"), readGraph,
       "empty field"},
      // Id lists.
      {"host set id empty", "2\t1\t\t\n", readHostSet, "empty field"},
      {"host set id beyond 64 bits", "2\t1\t18446744073709551616\t\n", readHostSet, "number out of range"},
      {"id line id empty", "QorVm::_affineVMs\t2\t20\t\t\n", readIdLine, "empty field"},
      {"id line id not a number", "QorVm::_affineVMs\t2\t20\tvm-21\t\n", readIdLine, "expected a number"},
      {"pool host id empty", QorTest::Replaced(poolText, "_curAllocOnHost\t1\n3\t", "_curAllocOnHost\t1\n\t"), readPool,
       "expected a number"},
      // Actions: flags are 0 or 1, enumerations within their values, the
      // disk id count bounded, ids any 64-bit number.
      {"migration VM id empty", WithField(zabrixText, "QorActionZabrix", 1, ""), readAction(1), "empty field"},
      {"migration source id beyond 64 bits", WithField(zabrixText, "QorActionZabrix", 2, "18446744073709551616"),
       readAction(1), "number out of range: 18446744073709551616"},
      {"storage migration flag 2", WithField(storageText, "QorActionStorageZabrix", 1, "2"), readAction(2),
       "field QorActionStorageZabrix::_isPylAction: value 2 outside 0..1"},
      {"storage migration disk count at the int maximum",
       WithField(storageText, "QorActionStorageZabrix", 3, "2147483647"), readAction(2), "field QorActionStorageZabrix disk id count: value 2147483647 outside 0..16777216"},
      {"storage migration disk count negative", WithField(storageText, "QorActionStorageZabrix", 3, "-3"),
       readAction(2), "field QorActionStorageZabrix disk id count: value -3 outside 0..16777216"},
      {"storage migration disk id empty", QorTest::Replaced(storageText, "2000\t2001\t\n", "2000\t\t\n"),
       readAction(2), "empty field"},
      {"storage migration disk id beyond an int",
       QorTest::Replaced(storageText, "2000\t2001\t\n", "2000\t2147483648\t\n"), readAction(2),
       "number out of range: 2147483648"},
      {"resource settings VM flag 2", WithField(settingsText, "QorActionChangeResourceSettings", 1, "2"), readAction(3),
       "field QorActionChangeResourceSettings::_isVm: value 2 outside 0..1"},
      {"resource settings change type 7", WithField(settingsText, "QorActionChangeResourceSettings", 5, "7"),
       readAction(3), "field QorActionChangeResourceSettings change type: value 7 outside 0..2"},
      {"resource settings parent id empty", WithField(settingsText, "QorActionChangeResourceSettings", 4, ""),
       readAction(3), "empty field"},
      {"power flag 2", WithField(powerText, "QorActionPower", 1, "2"), readAction(4),
       "field QorActionPower::_on: value 2 outside 0..1"},
      {"power flag at the int minimum", WithField(powerText, "QorActionPower", 1, "-2147483648"), readAction(4),
       "field QorActionPower::_on: value -2147483648 outside 0..1"},
      {"placement pool id empty", WithField(placeText, "QorActionInitPlace", 3, ""), readAction(5), "empty field"},
      {"placement host id beyond 64 bits", WithField(placeText, "QorActionInitPlace", 2, "18446744073709551616"),
       readAction(5), "number out of range: 18446744073709551616"},
      {"maintenance-mode operation 3", WithField(haText, "QorActionInfraUpdateHa", 1, "3"), readAction(16),
       "field QorActionInfraUpdateHa operation: value 3 outside 0..2"},
      {"maintenance-mode operation negative", WithField(haText, "QorActionInfraUpdateHa", 1, "-1"), readAction(16),
       "field QorActionInfraUpdateHa operation: value -1 outside 0..2"},
      {"recommendation action type 44", QorTest::Replaced(recText, "\n4\tQorActionPower", "\n44\tQorActionPower"),
       readGraph, "field QorRecommendation action type: value 44 outside 0..17"},
      {"recommendation action type negative", QorTest::Replaced(recText, "\n4\tQorActionPower", "\n-1\tQorActionPower"),
       readGraph, "field QorRecommendation action type: value -1 outside 0..17"},
      // Allocations, placement VMs, predicted overheads and object ids.
      {"allocation empty flag 2", WithField(allocText, "empty", 1, "2"), readAlloc,
       "field QorAlloc empty: value 2 outside 0..1"},
      {"allocation empty flag empty", WithField(allocText, "empty", 1, ""), readAlloc, "empty field"},
      {"allocation parent id beyond 64 bits", WithField(allocText, "empty", 2, "18446744073709551616"), readAlloc,
       "number out of range: 18446744073709551616"},
      {"placement VM id empty", WithField(placeVmText, "QorInitPlaceVm", 1, ""), readPlaceVm, "empty field"},
      {"placement VM id not a number", WithField(placeVmText, "QorInitPlaceVm", 1, "vm-7"), readPlaceVm,
       "expected a number"},
      {"predicted overhead above the no-prediction marker",
       QorTest::Replaced(overheadVmText, "\n78643200\th1\n", "\n1125899906318337\th1\n"), readVm,
       "field QorVm::_predictedOverheadMap bytes: value 1125899906318337 outside 0..1125899906318336"},
      {"predicted overhead at the 64-bit maximum",
       QorTest::Replaced(overheadVmText, "\n78643200\th1\n", "\n18446744073709551615\th1\n"), readVm,
       "field QorVm::_predictedOverheadMap bytes: value 18446744073709551615 outside 0..1125899906318336"},
      {"predicted overhead empty", QorTest::Replaced(overheadVmText, "\n78643200\th1\n", "\n\th1\n"), readVm,
       "expected a number"},
      {"object id empty", WithField(overheadVmText, "QorObject", 1, ""), readVm, "empty field"},
      {"node parent id beyond 64 bits", WithField(overheadVmText, "QorNode", 1, "18446744073709551616"), readVm,
       "number out of range: 18446744073709551616"},
   };
   for (const Case& c : cases) {
      // Many cases share a message such as "empty field", so the description is needed to tell
      // which of them failed.
      SCOPED_TRACE(c.what);
      const std::string error = ReadError(c.text, c.read);
      // The full message is printed on a mismatch. When it is empty, the spoiled text was read
      // without an exception.
      EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
   }
}

// A VM's memory reservation and overhead limit may each be as large as an
// int holds: their sum saturates.
TEST(QorDumpFields, VmMemoryMinimumSaturates)
{
   auto root = MakePool(1, "root", nullptr, 0, 0, true);
   auto vm = MakeVm(3, "vm1", root.GetPtr(), QOR_VM_POWERED_ON, 0, INT_MAX, 1);
   // Reservation and overhead limit are now 2147483647 and 2147483646. Added as ints they would
   // wrap to a negative number, and the VM would seem to need no memory.
   vm->_curAlloc._resAlloc[QOR_RESOURCE_MEM]._overheadLimit = INT_MAX - 1;
   EXPECT_EQ(vm->GetUsedMinOn(QOR_RESOURCE_MEM), INT_MAX);
   vm->_ovhdRsvdMB = 5;
   // With no overhead limit set, the reserved overhead of 5 MB takes its place. The reservation
   // comes from _qorAlloc, so the result is 100 + 5 = 105, and the limit of _curAlloc no longer
   // has a part in it.
   vm->_curAlloc._resAlloc[QOR_RESOURCE_MEM]._overheadLimit = std::nullopt;
   vm->_qorAlloc._resAlloc[QOR_RESOURCE_MEM]._reservation = 100;
   EXPECT_EQ(vm->GetUsedMinOn(QOR_RESOURCE_MEM), 105);
}

// A VM's vNIC reservations may each be as large as an int holds: their
// total saturates instead of wrapping to a negative reservation.
TEST(QorDumpFields, NetReservationTotalSaturates)
{
   QorNetVm vm("vm-1");
   vm.AddVnic(4000, INT_MAX, DVS, {}, "dvs1", "net1");
   // One more Mbps is the smallest amount that would take the total past the largest int.
   vm.AddVnic(4001, 1, DVS, {}, "dvs1", "net1");
   EXPECT_EQ(vm.GetTotalReservationMbps(), INT_MAX);
}

// Statistics summed over disks saturate at the largest int.
TEST(QorDumpFields, StorageStatisticsSumsSaturate)
{
   QorTulkStats sum;
   QorTulkStats big;
   for (int p = 0; p < NUM_PERCENTILES; p++) {
      // Slots of both kinds are set up: two of the largest ints for the read weights, and plain
      // small numbers elsewhere. The second kind shows that saturating does not disturb ordinary
      // sums.
      sum.wRead[p] = INT_MAX;
      big.wRead[p] = INT_MAX;
      big.wWrite[p] = 3;
      big.readKbps[p] = INT_MAX;
      big.writeKbps[p] = 1;
   }
   // Only slot 0 starts at 1, so the read rate there is 1 + 2147483647, just one too many for an
   // int.
   sum.readKbps[0] = 1;
   sum.AddStats(big);
   EXPECT_EQ(sum.wRead[0], INT_MAX);
   // The target's write weight starts at 0, so the sum is simply 3.
   EXPECT_EQ(sum.wWrite[0], 3);
   EXPECT_EQ(sum.readKbps[0], INT_MAX);
   EXPECT_EQ(sum.writeKbps[4], 1);
}

// A chain of 1000 pools is checked on a thread whose 64 KB stack holds far
// fewer frames than that: the walk keeps its own stack. The VM at the bottom counts
// in the root's sums and in every pool's required minimum.
TEST(QorDumpFields, DeepPoolChainIsCheckedWithoutRecursion)
{
   // On a 64 KB stack a thousand levels leave about 65 bytes for each, too little for a recursive
   // call that keeps even a few variables.
   constexpr int kDepth = 1000;
   std::vector<Ref<QorGroup>> pools;
   pools.push_back(MakePool(1, "root", nullptr, 0, 0, true));
   for (int i = 1; i < kDepth; i++) {
      // The last pool made becomes the parent of the next, which gives a chain and not a wide
      // tree. Ids run from 1 for the root to 1000 for the lowest pool.
      pools.push_back(MakePool(1 + i, "p" + std::to_string(i), pools.back().GetPtr(), 0, 0, true));
   }
   // The id lies far above those of the pools, so it cannot clash with one. This VM is the only
   // source of demand, since the pools themselves are made with reservations of 0.
   MakeVm(100000, "vm1", pools.back().GetPtr(), QOR_VM_POWERED_ON, 300, 200, 1);

   // The result and the context live outside the function that runs on the small stack, so they
   // can still be examined after that thread has finished.
   bool ok = false;
   QorSanityContext context;
   QorTest::RunOnSmallStack(64 * 1024, [&] {
      QorFaults faults;
      ok = pools.front()->CheckAndFix(context, faults);
   });

   EXPECT_TRUE(ok);
   // The values checked are the VM's own 300 and 200. They must travel up through the whole chain,
   // so a walk that ended early or counted a level twice would show here.
   EXPECT_EQ(context.usedMin[QOR_RESOURCE_CPU], 300);
   EXPECT_EQ(context.usedMin[QOR_RESOURCE_MEM], 200);
   EXPECT_EQ(pools.front()->GetNodeReqMin(100000, QOR_RESOURCE_CPU), 300u);
   // The id is that of the lowest pool. Its own reservation is 0, so the 200 it needs comes from
   // the VM below it. Both questions are put to the root, which answers for nodes at any depth
   // under it.
   EXPECT_EQ(pools.front()->GetNodeReqMin(kDepth, QOR_RESOURCE_MEM), 200u);
}
