// Reason codes and the fault collection: the code texts against the table of
// reason codes in data/reasonCodes.tsv, one fault per (reason, VM, host), merging,
// removal, counts, spare-VM repair, the affinity test and the printed lines.

#include "wyx/algo/qorFaults.h"

#include "wyx/algo/qorDomainConfig.h"
#include "wyx/algo/qorGroup.h"
#include "wyx/algo/qorHost.h"
#include "wyx/algo/base/qorLog.h"
#include "wyx/algo/qorVm.h"

#include "dumpTestSupport.h"
#include "logCapture.h"
#include "modelData.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using Brakvel::MakeRef;
using Brakvel::Ref;

namespace {

// One data line of the table, split at its first two tabs. ReadReasonTable fills it, and the
// reason code test compares it with the enum and with ReasonCodeToIdentifier.
struct ReasonRow {
   int code;
   std::string enumerator;
   std::string text;
};

// Rows keep the order of the file, which the caller relies on when it compares each code with its
// index. A file that cannot be opened gives an empty vector instead of an error, so the caller has
// to check the size.
std::vector<ReasonRow> ReadReasonTable()
{
   std::ifstream in(DataPath("reasonCodes.tsv"));
   std::vector<ReasonRow> rows;
   std::string line;
   while (std::getline(in, line)) {
      // Skipped before any parsing, because std::stoi below throws on a first field that is empty
      // or does not start with a number.
      if (line.empty() || line[0] == '#') {
         continue;
      }
      std::istringstream fields(line);
      ReasonRow row;
      std::string code;
      std::getline(fields, code, '\t');
      std::getline(fields, row.enumerator, '\t');
      // Read without a tab delimiter, so the text is the whole rest of the line, even if it
      // contains tabs itself.
      std::getline(fields, row.text);
      row.code = std::stoi(code);
      rows.push_back(row);
   }
   return rows;
}

// The enumerators by name, as the code declares them.
#define QOR_REASON(name) {#name, name}
// The macro makes both key and value from one token, so a name cannot be paired with another
// enumerator's value.
const std::map<std::string, int> kEnumerators = {
   QOR_REASON(shareSetup), QOR_REASON(reservationCpu), QOR_REASON(reservationMem),
   QOR_REASON(hostMaint), QOR_REASON(enterStandby), QOR_REASON(antiAffin),
   QOR_REASON(jointAffin), QOR_REASON(increaseCapacity), QOR_REASON(powerSaving),
   QOR_REASON(fairnessMemAvg), QOR_REASON(fairnessCpuAvg), QOR_REASON(powerOnVm),
   QOR_REASON(checkResource), QOR_REASON(unreservedCapacity), QOR_REASON(increaseAllocation),
   QOR_REASON(balanceDatastoreIOLoad), QOR_REASON(balanceDatastoreSpaceUsage),
   QOR_REASON(balanceDatastoreIOPSReservation), QOR_REASON(vmHostHardAffinity),
   QOR_REASON(vmHostSoftAffinity), QOR_REASON(storagePlacement), QOR_REASON(datastoreSpaceOutage),
   QOR_REASON(virtualDiskJointAffin), QOR_REASON(virtualDiskAntiAffin), QOR_REASON(vmDiskAntiAffin),
   QOR_REASON(datastoreMaint), QOR_REASON(iolbDisabledInternal), QOR_REASON(bookmarkReason),
   QOR_REASON(dedupeBackingCrossed), QOR_REASON(thinProvBackingShared), QOR_REASON(xzabrixPlacement),
   QOR_REASON(additionalStorageMigrationCost), QOR_REASON(storageProfileMismatch),
   QOR_REASON(networkBandwidthReservation), QOR_REASON(hostInDegradation),
   QOR_REASON(hostExitDegradation), QOR_REASON(maxVmsConstraint), QOR_REASON(ftConstraints),
   QOR_REASON(unspecifiedReason), QOR_REASON(QOR_REASON_INVALID),
};
#undef QOR_REASON

TEST(QorReasonCodes, EveryCodeHasTheTextOfTheTable)
{
   const std::vector<ReasonRow> rows = ReadReasonTable();
   ASSERT_EQ(rows.size(), 40u); // codes 0 to 39; the warning marker has no text
   for (size_t i = 0; i < rows.size(); i++) {
      const ReasonRow& row = rows[i];
      SCOPED_TRACE(row.enumerator);
      // Codes must be dense and start at 0: row i holds code i. A gap, a duplicate or a row out of
      // order fails here.
      EXPECT_EQ(row.code, static_cast<int>(i));
      EXPECT_EQ(ReasonCodeToIdentifier(static_cast<QorReasonCode>(row.code)), row.text);
      auto e = kEnumerators.find(row.enumerator);
      // An assertion rather than an expectation, since the iterator is dereferenced right after.
      ASSERT_NE(e, kEnumerators.end());
      EXPECT_EQ(e->second, row.code);
   }
   // The loop shows that each row has its enumerator. As the rows' codes differ, their names do
   // too, so equal sizes also show that no enumerator listed above lacks a row.
   EXPECT_EQ(kEnumerators.size(), rows.size());
   EXPECT_EQ(QOR_WARNING_INVALID, 40);
   // The marker lies one past the last row's code, 39, so the loop never reaches it and its text
   // is checked by hand.
   EXPECT_EQ(ReasonCodeToIdentifier(QOR_WARNING_INVALID), "INVALID");
}

TEST(QorLogLevels, ComponentLevelsMapToThePlatformsLevels)
{
   EXPECT_EQ(ConvertQorLogLevel(ZYNLOG_LEVEL_INFO), Brakvel::Service::Logger::info);
   EXPECT_EQ(ConvertQorLogLevel(ZYNLOG_LEVEL_WARNING), Brakvel::Service::Logger::warning);
   EXPECT_EQ(ConvertQorLogLevel(ZYNLOG_LEVEL_ERROR), Brakvel::Service::Logger::error);
   EXPECT_EQ(ConvertQorLogLevel(ZYNLOG_LEVEL_DEBUG), Brakvel::Service::Logger::verbose);
   EXPECT_EQ(ConvertQorLogLevel(ZYNLOG_LEVEL_TRIVIA), Brakvel::Service::Logger::trivia);
   // A death test runs the call in a child process, so the abort does not end this test program.
   // The pattern is matched against what the child writes to stderr.
   EXPECT_DEATH(ConvertQorLogLevel(16), "NOT_REACHED");
}

// ---------------------------------------------------------- collection

Ref<Kox::Fault::KoxFault> Fault()
{
   // A new object on each call, so that tests can tell by pointer which of two otherwise equal
   // faults a collection holds.
   return MakeRef<Kox::Fault::InsufficientResourcesFault>();
}

// Logs "TestArgument: <text>" at the converted level.
class TestArgument : public FaultArgument {
public:
   explicit TestArgument(std::string text) : _text(std::move(text)) {}
   void Print(int componentLevel) const override
   {
      // The level is converted here just as for the fault's own line, which lets the print test
      // demand one level for all captured lines.
      QOR_LOG(qorLogVar, ConvertQorLogLevel(componentLevel), "TestArgument: %1", _text);
   }

private:
   std::string _text;
};

TEST(QorFaultsCollection, OneFaultPerReasonVmAndHost)
{
   QorFaults faults;
   auto first = Fault();
   auto second = Fault();
   auto arg = MakeRef<TestArgument>("a");
   faults.AddFault(antiAffin, 7, 1, first, arg);
   // Same reason, VM and host as the line before, but no argument: the entry is replaced as a
   // whole, not merged field by field.
   faults.AddFault(antiAffin, 7, 1, second);
   // No fault here has the reason QOR_REASON_INVALID, so excluding it counts the whole collection.
   // The other tests use the same idiom.
   EXPECT_EQ(faults.CountAllExcept(QOR_REASON_INVALID), 1u);

   SingleFault got;
   ASSERT_TRUE(faults.GetFaultByReasonVmHost(antiAffin, 7, 1, got));
   EXPECT_EQ(got._fault.GetPtr(), second.GetPtr());
   EXPECT_FALSE(got._arg); // the argument was replaced too
   EXPECT_FALSE(faults.GetFaultByReasonVmHost(antiAffin, 7, 2, got));
   EXPECT_FALSE(faults.GetFaultByReasonVmHost(jointAffin, 7, 1, got));

   faults.AddFault(antiAffin, 7, QOR_INVALID_ID, first);
   faults.AddFault(powerOnVm, QOR_INVALID_ID, QOR_INVALID_ID, first);
   faults.AddFault(reservationCpu, 8, 2, first);
   // Hosts 1 and QOR_INVALID_ID are now both filed under (antiAffin, 7). A reason or VM without
   // faults gives a null pointer, hence the assertion before the use.
   const QorFaultsByHost* hosts = faults.GetFaultsByReasonVm(antiAffin, 7);
   ASSERT_NE(hosts, nullptr);
   EXPECT_EQ(hosts->size(), 2u);
   EXPECT_EQ(hosts->rbegin()->first, QOR_INVALID_ID); // -1 sorts last
   EXPECT_EQ(faults.GetFaultsByReasonVm(antiAffin, 8), nullptr);
   EXPECT_EQ(faults.GetFaultsByReasonVm(hostMaint, 7), nullptr);

   // Two faults under antiAffin, one under powerOnVm and one under reservationCpu: 4 in all, 2
   // without antiAffin, 1 without powerOnVm as well.
   EXPECT_EQ(faults.CountAllExcept(QOR_REASON_INVALID), 4u);
   EXPECT_EQ(faults.CountAllExcept(antiAffin), 2u);
   EXPECT_EQ(faults.CountAllExcept(antiAffin, powerOnVm), 1u);
}

TEST(QorFaultsCollection, AppendAndCopyOneFault)
{
   QorFaults mine;
   QorFaults other;
   auto old = Fault();
   auto newer = Fault();
   mine.AddFault(antiAffin, 7, 1, old);
   mine.AddFault(jointAffin, 7, 1, old);
   other.AddFault(antiAffin, 7, 1, newer);
   other.AddFault(powerOnVm, 8, QOR_INVALID_ID, newer);
   // Of the two faults in other, (antiAffin, 7, 1) replaces the one held here and the powerOnVm
   // fault is new: 2 + 1 = 3.
   mine.Append(other);
   EXPECT_EQ(mine.CountAllExcept(QOR_REASON_INVALID), 3u);
   SingleFault got;
   ASSERT_TRUE(mine.GetFaultByReasonVmHost(antiAffin, 7, 1, got));
   EXPECT_EQ(got._fault.GetPtr(), newer.GetPtr());
   // Appending a collection to itself must end and change nothing, although source and target are
   // the same maps.
   mine.Append(mine);
   EXPECT_EQ(mine.CountAllExcept(QOR_REASON_INVALID), 3u);

   QorFaults copy;
   copy.AddSpecifiedFaultFromList(other, powerOnVm, 8, QOR_INVALID_ID);
   EXPECT_EQ(copy.CountAllExcept(QOR_REASON_INVALID), 1u);
   // Capturing starts after the successful copy, so the one line counted below comes from the
   // failed lookup of VM 9.
   QorTest::LogCapture log;
   copy.AddSpecifiedFaultFromList(other, powerOnVm, 9, QOR_INVALID_ID);
   EXPECT_EQ(copy.CountAllExcept(QOR_REASON_INVALID), 1u);
   EXPECT_EQ(log.Count("getFault"), 1);
}

TEST(QorFaultsCollection, RemoveFaultsByFilters)
{
   // RemoveFaults changes the collection in place, so each case starts from five fresh faults.
   auto fill = [] {
      QorFaults faults;
      faults.AddFault(antiAffin, 7, 1, Fault());
      faults.AddFault(antiAffin, 7, 2, Fault());
      faults.AddFault(antiAffin, 8, 1, Fault());
      faults.AddFault(jointAffin, 7, 1, Fault());
      faults.AddFault(powerOnVm, 9, QOR_INVALID_ID, Fault());
      return faults;
   };
   // An empty optional leaves that part of the key unfiltered; the filters given must all match.
   // reasonsLeft is in key order, because it is compared with the order in which the map is
   // walked.
   struct Case {
      const char* name;
      std::optional<QorReasonCode> reason;
      std::optional<QorId> vm;
      std::optional<QorId> host;
      size_t left;
      std::vector<QorReasonCode> reasonsLeft;
   };
   // For example, VM 7 alone matches hosts 1 and 2 under antiAffin and host 1 under jointAffin: 5
   // - 3 = 2 faults stay, and jointAffin disappears.
   const Case cases[] = {
      {"VM only: every reason, reasons left empty dropped", {}, 7, {}, 2, {antiAffin, powerOnVm}},
      {"reason only", antiAffin, {}, {}, 2, {jointAffin, powerOnVm}},
      {"host only", {}, {}, 1, 2, {antiAffin, powerOnVm}},
      {"all three", antiAffin, 7, 2, 4, {antiAffin, jointAffin, powerOnVm}},
      {"no filter", {}, {}, {}, 0, {}},
      {"nothing matches", hostMaint, 7, {}, 5, {antiAffin, jointAffin, powerOnVm}},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      QorFaults faults = fill();
      faults.RemoveFaults(c.reason, c.vm, c.host);
      EXPECT_EQ(faults.CountAllExcept(QOR_REASON_INVALID), c.left);
      std::vector<QorReasonCode> reasons;
      // The maps are walked directly because the count cannot reveal an empty inner map left
      // behind.
      for (const auto& byReason : faults._faults) {
         reasons.push_back(byReason.first);
         EXPECT_FALSE(byReason.second.empty());
         for (const auto& byVm : byReason.second) {
            EXPECT_FALSE(byVm.second.empty());
         }
      }
      EXPECT_EQ(reasons, c.reasonsLeft);
   }
}

TEST(QorFaultsCollection, SpareVmFaultsBecomeOneFailoverFault)
{
   QorFaults faults;
   faults.AddFault(reservationCpu, 100, 1, Fault());
   faults.AddFault(reservationCpu, 100, 2, Fault());
   faults.AddFault(antiAffin, 100, 1, Fault());
   faults.AddFault(antiAffin, 7, 1, Fault());
   // VM 100 has three faults. The two under reservationCpu become one under unreservedCapacity,
   // the one under antiAffin keeps its reason, and both results carry neither VM nor host. With
   // the untouched fault of VM 7 that makes 3.
   faults.FixSpareFaults({100});

   // Checked before the next line, whose operator[] would insert a missing entry and so make the
   // test for emptiness pass regardless.
   ASSERT_EQ(faults._faults.count(reservationCpu), 1u);
   EXPECT_TRUE(faults._faults[reservationCpu].empty()); // the emptied entry stays
   SingleFault got;
   ASSERT_TRUE(faults.GetFaultByReasonVmHost(unreservedCapacity, QOR_INVALID_ID, QOR_INVALID_ID, got));
   EXPECT_TRUE(Nurvo::IsExactly<Kox::Fault::InsufficientFailoverResourcesFault>(*got._fault));
   EXPECT_FALSE(got._arg);
   ASSERT_TRUE(faults.GetFaultByReasonVmHost(antiAffin, QOR_INVALID_ID, QOR_INVALID_ID, got));
   EXPECT_TRUE(Nurvo::IsExactly<Kox::Fault::InsufficientFailoverResourcesFault>(*got._fault));
   EXPECT_EQ(faults.GetFaultsByReasonVm(antiAffin, 100), nullptr);
   EXPECT_NE(faults.GetFaultsByReasonVm(antiAffin, 7), nullptr);
   EXPECT_EQ(faults.CountAllExcept(QOR_REASON_INVALID), 3u);
}

TEST(QorFaultsCollection, OnlyAnExactRuleViolationIsAnAffinityFault)
{
   QorFaults faults;
   faults.AddFault(vmHostSoftAffinity, 7, 1, MakeRef<Kox::Fault::SoftRuleVioCorrectionDisallowed>());
   faults.AddFault(vmHostSoftAffinity, 7, 2, MakeRef<Kox::Fault::SoftRuleVioCorrectionImpact>());
   faults.AddFault(powerOnVm, 7, 3, Fault());
   // An affinity reason is not enough: the two soft-rule faults are filed under vmHostSoftAffinity
   // and still do not count.
   EXPECT_FALSE(faults.IsAffinityFaultPresent());
   faults.AddFault(antiAffin, 8, 1, MakeRef<Kox::Fault::RuleViolation>());
   EXPECT_TRUE(faults.IsAffinityFaultPresent());
}

TEST(QorFaultsCollection, PrintLogsEachFaultInKeyOrder)
{
   QorFaults faults;
   auto fault = MakeRef<Kox::Fault::RuleViolation>();
   // Added first but expected last in the output, which shows that printing follows the keys and
   // not the order of insertion.
   faults.AddFault(powerOnVm, QOR_INVALID_ID, 4, Fault());
   faults.AddFault(antiAffin, 7, QOR_INVALID_ID, fault, MakeRef<TestArgument>("x"));
   QorTest::LogCapture log;
   // Without a configuration no id can be resolved, so VM 7 and host 4 print the same placeholder
   // as an invalid id.
   faults.Print(ZYNLOG_LEVEL_ERROR, nullptr);
   std::vector<std::string> lines;
   for (const auto& line : log.Lines()) {
      EXPECT_EQ(line.level, Brakvel::Service::Logger::error);
      std::string text = line.text;
      if (!text.empty() && text.back() == '\n') {
         text.pop_back();
      }
      lines.push_back(text);
   }
   // Two lines per fault, its own and its argument's; a fault without an argument still gets a
   // line. The assertion guards the indexing below.
   ASSERT_EQ(lines.size(), 4u);
   EXPECT_EQ(lines[0], "QorFault: reason antiAffin, vm NotFoundObject, host NotFoundObject, fault " +
                          fault->ToString());
   EXPECT_EQ(lines[1], "TestArgument: x");
   // rfind from position 0 is a prefix test. This fault was created in the call that added it, so
   // its text is not at hand to compare.
   EXPECT_EQ(lines[2].rfind("QorFault: reason powerOnVm, vm NotFoundObject, host NotFoundObject, fault ", 0), 0u);
   EXPECT_EQ(lines[3], "FaultArgument: none");
}

TEST(QorFaultsCollection, PrintNamesObjectsFromTheConfiguration)
{
   QorIdSet<QorHost> hosts{MakeRef<QorHost>(1, nullptr, "h1")};
   QorIdSet<QorVm> vms{MakeRef<QorVm>(7, nullptr, "vm7", nullptr)};
   // Knows only host 1 and VM 7, so host 5 below has a valid id but no name.
   auto config = MakeRef<QorDomainConfig>(0, hosts, vms, QorResGroupMap(), 3, 3, nullptr);
   QorFaults faults;
   auto fault = MakeRef<Kox::Fault::InsufficientFailoverResourcesFault>();
   faults.AddFault(reservationMem, 7, 1, fault);
   faults.AddFault(reservationMem, 7, 5, fault);
   faults.AddFault(reservationMem, QOR_INVALID_ID, QOR_INVALID_ID, fault);

   QorTest::LogCapture log;
   faults.Print(ZYNLOG_LEVEL_WARNING, config.GetPtr());
   const std::string tail = ", fault " + fault->ToString();
   EXPECT_EQ(log.Count("QorFault: reason reservationMem, vm vm7, host h1" + tail), 1);
   EXPECT_EQ(log.Count("QorFault: reason reservationMem, vm vm7, host NotFoundObject" + tail), 1);
   EXPECT_EQ(log.Count("QorFault: reason reservationMem, vm NotFoundObject, host NotFoundObject" + tail), 1);
   EXPECT_EQ(log.Count("FaultArgument: none"), 3);
   for (const auto& line : log.Lines()) {
      EXPECT_EQ(line.level, Brakvel::Service::Logger::warning);
   }

   // Below the logger's level nothing is printed.
   WyxCreateLoggers();
   // Debug maps to verbose, which the info level filters out.
   qorLogVar->SetLevel(Brakvel::Service::Logger::info);
   QorTest::LogCapture quiet;
   faults.Print(ZYNLOG_LEVEL_DEBUG, config.GetPtr());
   EXPECT_TRUE(quiet.Lines().empty());
   // The logger is shared with other tests, so the level must be reset. The check before it is an
   // EXPECT, which does not return early and skip this.
   qorLogVar->ClearLevel();
}

} // namespace
