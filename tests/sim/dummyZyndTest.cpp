// The server base: the resources file records and tree, the options file,
// the hosts file, lookups and the first refresh.
#include "simTestSupport.h"

#include "logCapture.h"
#include "wyx/algo/qorDomainStats.h"
#include "wyx/algo/qorGroup.h"
#include "wyx/algo/qorOptions.h"
#include "wyx/algo/sim/simInputReport.h"
#include "wyx/algo/sim/simInputScanner.h"
#include "wyx/algo/zynQorUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <iterator>
#include <sstream>

namespace {

using QorSimTest::ScratchDir;
using QorSimTest::SimFiles;
using QorSimTest::SimServer;

TEST(ResourceRecordTest, ConversionsOfOneRecord)
{
   struct Case {
      const char* text;
      int converted;
      const char* flag;
      const char* nextType; // type word of the following record, "" for none
   };
   const Case cases[] = {
      {"vm a user 1 2 3 4 5 6 [ x ]", 10, "x", ""},
      {"vm a user 1 2 unlimited 4 5 unlimited [x ]", 10, "x", ""},
      // No blank before the closing bracket: it becomes part of the word.
      {"group g user 1 2 3 4 5 6 [allExp] vm", 10, "allExp]", "vm"},
      // Without the bracketed flag the record has nine fields; the next
      // record starts at the token that was not consumed.
      {"vm a user 1 2 3 4 5 6 vm b", 9, "", "vm"},
      {"vm a user x 2 3 4 5 6 [ x ]", 3, "", "x"},
      {"vm a user -1 2 3 4 5 6 [ x ]", 10, "x", ""},
      {"vm a", 2, "", ""},
   };
   for (const Case& c : cases) {
      QorSimScanner in(c.text);
      QorZYNDummyImpl::ResourceRecord rec;
      EXPECT_EQ(QorZYNDummyImpl::ReadResourceRecord(in, rec), c.converted) << c.text;
      EXPECT_EQ(rec.flag, c.flag) << c.text;
      QorZYNDummyImpl::ResourceRecord next;
      int more = QorZYNDummyImpl::ReadResourceRecord(in, next);
      if (std::string(c.nextType).empty()) {
         EXPECT_EQ(more, -1) << c.text;
      } else {
         EXPECT_EQ(next.type, c.nextType) << c.text;
      }
   }
   QorSimScanner tooLong("vm " + std::string(100, 'n') + " user 1 2 3 4 5 6 [ x ]");
   QorZYNDummyImpl::ResourceRecord rec;
   QorZYNDummyImpl::ReadResourceRecord(tooLong, rec);
   EXPECT_TRUE(rec.tooLong);
}

// Line numbers asked forward (as the records of a file are), again, backward
// and past the end: each the count of line ends before the position.
TEST(ResourceRecordTest, LineAtCountsFromTheStartWhereverAskedBefore)
{
   const std::string text = "a\nbb\n\nccc\nd";
   QorSimScanner in(text);
   const size_t positions[] = {0, 2, 3, 5, 5, 6, 7, 1, 10, 11, 400, 4, 0};
   for (const size_t pos : positions) {
      const size_t end = std::min(pos, text.size());
      const int expected = 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<long>(end), '\n'));
      EXPECT_EQ(in.LineAt(pos), expected) << "position " << pos;
   }
}

class ServerFilesTest : public ::testing::Test {
protected:
   void Start()
   {
      files.WriteTo(dir);
      sim.Start();
   }
   QorGroup* Pool(const std::string& name) { return static_cast<QorGroup*>(sim.server->GetNodeByName(name)); }
   QorVm* Vm(const std::string& name) { return static_cast<QorVm*>(sim.server->GetNodeByName(name)); }

   ScratchDir dir;
   SimFiles files;
   SimServer sim;
};

TEST_F(ServerFilesTest, ResourcesFileBuildsThePoolTree)
{
   files.resources = "group pool1 user 4000 100 unlimited 163840 50 2000 [ cpuExp ]\n"
                     "group pool2 pool1 3000 0 900 3000 0 unlimited [allExp ]\n"
                     "vm vm1 pool2 500 10 20 30 40 50 [ allExp ]\n"
                     "vm vm2 pool1 1000 0 unlimited 10240 0 unlimited [ - ]\n"
                     "vm vm3 user 1000 0 unlimited 10240 0 unlimited [ - ]\n"
                     "# comment vm 0 0 x 0 0 x [ x ]\n"
                     "# a pool left out for now, come later [ - ]\n"
                     "vm orphan nopool 1 1 1 1 1 1 [ x ]\n"
                     "vm vmFTVM1 user 1 0 unlimited 1 0 unlimited [ x ]\n";
   files.simvms = "";
   QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
   testing::internal::CaptureStderr();
   Start();
   const std::string err = testing::internal::GetCapturedStderr();
   // A record that starts with '#' is skipped as a whole record, unread,
   // whatever its words.
   EXPECT_EQ(err.find("resources.txt line 6:"), std::string::npos) << err;
   EXPECT_EQ(err.find("resources.txt line 7:"), std::string::npos) << err;
   EXPECT_NE(err.find("resources.txt line 8:"), std::string::npos) << err;
   QorGroup* pool1 = Pool("pool1");
   QorGroup* pool2 = Pool("pool2");
   ASSERT_NE(pool1, nullptr);
   ASSERT_NE(pool2, nullptr);
   EXPECT_EQ(pool1->GetParent(), sim.server->GetRootGroup());
   EXPECT_EQ(pool2->GetParent(), pool1);
   EXPECT_TRUE(pool1->_qorAlloc._resAlloc[QOR_RESOURCE_CPU].IsExpandable());
   EXPECT_FALSE(pool1->_qorAlloc._resAlloc[QOR_RESOURCE_MEM].IsExpandable());
   EXPECT_FALSE(pool1->_qorAlloc._resAlloc[QOR_RESOURCE_CPU]._limit.has_value());
   EXPECT_EQ(*pool1->_qorAlloc._resAlloc[QOR_RESOURCE_MEM]._limit, 2000);
   EXPECT_EQ(*pool1->_qorAlloc._resAlloc[QOR_RESOURCE_CPU]._reservation, 100);
   EXPECT_EQ(pool1->_qorAlloc._resAlloc[QOR_RESOURCE_CPU]._shares, 4000);
   EXPECT_EQ(pool1->_qorAlloc._resAlloc[QOR_RESOURCE_CPU]._sharesLevel, Kox::SharesInfo::custom);
   EXPECT_EQ(*pool1->_qorAlloc._resAlloc[QOR_RESOURCE_MEM]._overheadLimit, QOR_UNLIMITED);
   EXPECT_TRUE(pool2->_qorAlloc._resAlloc[QOR_RESOURCE_CPU].IsExpandable());
   EXPECT_TRUE(pool2->_qorAlloc._resAlloc[QOR_RESOURCE_MEM].IsExpandable());
   // Every new pool gets an allocation on every host.
   EXPECT_EQ(pool1->_curAllocOnHost.size(), 2u);

   QorVm* vm1 = Vm("vm1");
   ASSERT_NE(vm1, nullptr);
   EXPECT_EQ(vm1->GetParent(), pool2);
   EXPECT_FALSE(vm1->_qorAlloc._resAlloc[QOR_RESOURCE_CPU].IsExpandable()) << "flags are for pools only";
   EXPECT_EQ(*vm1->_qorAlloc._resAlloc[QOR_RESOURCE_CPU]._limit, 20);
   EXPECT_EQ(vm1->_numVcpus, 1);
   ASSERT_EQ(vm1->_networks.size(), 1u);
   EXPECT_EQ(vm1->_networks[0]._name, "dvswitch1");
   EXPECT_TRUE(sim.server->_domainStats->_vmStats.count(vm1->GetId()) != 0);
   EXPECT_EQ(vm1->_moRef->GetId(), "vm-" + std::to_string(vm1->GetId()));
   EXPECT_EQ(pool1->_moRef->GetId(), "resgroup-" + std::to_string(pool1->GetId()));

   EXPECT_EQ(Vm("orphan"), nullptr);
   EXPECT_TRUE(log.Contains("WARNING: failed to find parent group: (nopool), not adding node (orphan)"));
   EXPECT_EQ(sim.server->GetNodeByName("#"), nullptr);
   ASSERT_NE(Vm("vmFTVM1"), nullptr);
   ASSERT_TRUE(Vm("vmFTVM1")->_ftInfo);
   EXPECT_TRUE(Vm("vmFTVM1")->_ftInfo->_isPrimary);
   // Nodes are in the current configuration.
   EXPECT_TRUE(sim.server->_domainConfig->FindVmWithId(vm1->GetId()));
}

// Each record's admission check sees the tree as read so far, including
// the new allocations of nodes listed again: a pool limited to 600 whose
// children reserve 400 has 200 left; once a child shrinks, a new child fits
// that would not have fitted before; a child may not grow past what is left.
TEST_F(ServerFilesTest, AdmissionWhileReadingSeesEveryEarlierRecord)
{
   files.resources = "group top user 1000 1000 unlimited 1000 1000 unlimited [ - ]\n"
                     "group mid top 1000 0 600 1000 0 unlimited [ allExp ]\n"
                     "group a mid 1000 400 unlimited 1000 0 unlimited [ - ]\n"
                     "group b mid 1000 300 unlimited 1000 0 unlimited [ - ]\n"
                     "group a mid 1000 100 unlimited 1000 0 unlimited [ - ]\n"
                     "group c mid 1000 150 unlimited 1000 0 unlimited [ - ]\n"
                     "group a mid 1000 900 unlimited 1000 0 unlimited [ - ]\n";
   files.simvms = "";
   QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
   Start();
   EXPECT_TRUE(log.Contains("AllowNewNode: group min exceeded, group mid rsc cpu, capacity 0 (expandable), children "
                            "using 400, available 200, needed 300"));
   EXPECT_TRUE(log.Contains("Admission violation with new node b"));
   EXPECT_FALSE(log.Contains("Admission violation with new node c"));
   EXPECT_TRUE(log.Contains("failed to change alloc for node a"));
   ASSERT_NE(Pool("c"), nullptr);
   EXPECT_EQ(Pool("a")->_qorAlloc._resAlloc[QOR_RESOURCE_CPU].GetReservationOr0(), 100);
   EXPECT_EQ(Pool("mid")->GetChildrenUsedMin(QOR_RESOURCE_CPU), 550);
   EXPECT_EQ(Pool("mid")->GetAvailableMin(QOR_RESOURCE_CPU, false), 50);
}

TEST_F(ServerFilesTest, MalformedResourceRecordsAreSkippedAndReadingResumes)
{
   files.resources = "vm bad user 1 2 3 4 5 6\n"
                     "vm vm1 user 1000 0 unlimited 10240 0 unlimited [ - ]\n"
                     "vm vm2 user 1000 0 lots 10240 0 unlimited [ - ]\n"
                     "vm a/b user 1000 0 unlimited 10240 0 unlimited [ - ]\n"
                     "group user user 1 1 1 1 1 1 [ x ]\n"
                     "vm vm3 user 1000 0 unlimited 10240 0 unlimited [ - ]\n";
   files.simvms = "";
   QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
   Start();
   EXPECT_TRUE(log.Contains("invalid line 1, converted 9 fields, type=(vm)"));
   // The record after the short one starts at its unconsumed token "vm".
   EXPECT_NE(Vm("vm1"), nullptr);
   EXPECT_EQ(Vm("vm2"), nullptr);
   EXPECT_EQ(Vm("a/b"), nullptr);
   EXPECT_NE(Vm("vm3"), nullptr);
}

// The flag word needs a "]" of its own: "[allExp]" reads the word
// "allExp]", which names no flag. The record is kept as written (no
// expandable reservation) and told, with the form that was meant.
TEST_F(ServerFilesTest, FlagWithoutItsOwnClosingBracketIsTold)
{
   struct Case {
      const char* record;
      const char* name;
      const char* told; // after "resources.txt line <n>: record <n>: ", "" for nothing
      bool expandable;  // the pool's CPU reservation
   };
   const Case cases[] = {
      {"group g1 user 1 0 unlimited 1 0 unlimited [allExp]", "g1",
       "the flag word 'allExp]' of g1 is not followed by a ']' of its own (write '[ allExp ]'), so it names no "
       "flag: no reservation of the pool is expandable",
       false},
      {"group g2 user 1 0 unlimited 1 0 unlimited [allExp ]", "g2", "", true},
      {"group g3 user 1 0 unlimited 1 0 unlimited [ cpuExp ]", "g3", "", true},
      {"group g4 user 1 0 unlimited 1 0 unlimited [ cpuExp", "g4",
       "the flag word 'cpuExp' of g4 is not followed by a ']'", true},
      {"vm vm1 g1 1 0 unlimited 1 0 unlimited [-]", "vm1",
       "the flag word '-]' of vm1 is not followed by a ']' of its own (write '[ - ]'), so it names no flag", false},
   };
   files.resources.clear();
   for (const Case& c : cases) {
      files.resources += std::string(c.record) + "\n";
   }
   files.simvms = std::string("vm1 1 1024") + QorSimTest::kVmTail + " h1 allHosts\n";
   const size_t before = QorSimInput::DroppedCount();
   testing::internal::CaptureStderr();
   Start();
   const std::string err = testing::internal::GetCapturedStderr();
   size_t told = 0;
   int record = 0;
   for (const Case& c : cases) {
      record++;
      SCOPED_TRACE(c.record);
      const std::string where = "resources.txt line " + std::to_string(record) + ": record " + std::to_string(record);
      if (c.told[0] == '\0') {
         EXPECT_EQ(err.find(where + ":"), std::string::npos) << err;
      } else {
         told++;
         EXPECT_NE(err.find(where + ": " + c.told), std::string::npos) << err;
      }
      QorNode* node = sim.server->GetNodeByName(c.name);
      ASSERT_NE(node, nullptr) << "the record is kept";
      if (node->IsGroup()) {
         EXPECT_EQ(node->_qorAlloc._resAlloc[QOR_RESOURCE_CPU].IsExpandable(), c.expandable);
      }
   }
   EXPECT_EQ(QorSimInput::DroppedCount() - before, told);
}

// Shares and reservations are 0 to INT_MAX, a limit "unlimited" or 0 to
// INT_MAX and not below the reservation of its resource: the edges are
// taken, and a record with a value just past them (a negative one of any
// size too: -4294967295 must not wrap to 1) is refused, naming the record,
// the field, the value and the range.
TEST_F(ServerFilesTest, ResourceNumbersAtTheEdgesOfTheirRanges)
{
   struct Case {
      std::string numbers; // fields 4 to 9
      std::string refusal; // what follows "record <n> (vm <name>): "; "" when taken
   };
   const Case cases[] = {
      {"0 0 0 0 0 0", ""},
      {"0 0 unlimited 0 0 unlimited", ""},
      {"2147483647 2147483647 2147483647 2147483647 2147483647 2147483647", ""},
      {"1 500 500 1 1024 1024", ""},
      {"-1 0 unlimited 1 0 unlimited", "field 4 (CPU shares) '-1' is not a whole number from 0 to 2147483647"},
      {"-4294967295 0 unlimited 1 0 unlimited",
       "field 4 (CPU shares) '-4294967295' is not a whole number from 0 to 2147483647"},
      {"2147483648 0 unlimited 1 0 unlimited",
       "field 4 (CPU shares) '2147483648' is not a whole number from 0 to 2147483647"},
      {"1 -4294967000 unlimited 1 0 unlimited",
       "field 5 (CPU reservation) '-4294967000' is not a whole number from 0 to 2147483647"},
      {"1 0 -1 1 0 unlimited",
       "field 6 (CPU limit) '-1' is not unlimited or a whole number from 0 to 2147483647"},
      {"1 0 -2147483648 1 0 unlimited",
       "field 6 (CPU limit) '-2147483648' is not unlimited or a whole number from 0 to 2147483647"},
      {"1 0 2147483648 1 0 unlimited",
       "field 6 (CPU limit) '2147483648' is not unlimited or a whole number from 0 to 2147483647"},
      {"1 0 12abc 1 0 unlimited", "field 6 (CPU limit) '12abc' is not unlimited or a whole number"},
      {"1 0 unlimited 4294967296 0 unlimited",
       "field 7 (memory shares) '4294967296' is not a whole number from 0 to 2147483647"},
      {"1 0 unlimited 1 -2147483649 unlimited",
       "field 8 (memory reservation) '-2147483649' is not a whole number from 0 to 2147483647"},
      {"1 0 unlimited 1 0 99999999999999999999999",
       "field 9 (memory limit) '99999999999999999999999' is not unlimited or a whole number from 0 to 2147483647"},
      {"1 500 499 1 0 unlimited",
       "CPU limit 499 is below its reservation 500 (a limit is unlimited or from the reservation to 2147483647)"},
      {"1 0 unlimited 1 1024 1023", "memory limit 1023 is below its reservation 1024"},
   };
   std::string text;
   int n = 0;
   for (const Case& c : cases) {
      text += "vm v" + std::to_string(++n) + " user " + c.numbers + " [ - ]\n";
   }
   files.resources = text;
   files.simvms = "";
   QorTest::LogCapture log;
   Start();
   n = 0;
   for (const Case& c : cases) {
      const std::string name = "v" + std::to_string(++n);
      EXPECT_EQ(Vm(name) != nullptr, c.refusal.empty()) << c.numbers;
      if (!c.refusal.empty()) {
         EXPECT_TRUE(QorSimTest::Has(log, "resources.txt line " + std::to_string(n) + ": record " +
                                             std::to_string(n) + " (vm " + name + "): " + c.refusal))
            << c.refusal;
      }
   }
   const QorResourceAllocInfo& cpu = Vm("v3")->_qorAlloc._resAlloc[QOR_RESOURCE_CPU];
   EXPECT_EQ(cpu._shares, 2147483647);
   EXPECT_EQ(*cpu._limit, 2147483647);
   EXPECT_EQ(*Vm("v1")->_qorAlloc._resAlloc[QOR_RESOURCE_MEM]._limit, 0);
}

TEST_F(ServerFilesTest, ARepeatedNameOnlyChangesTheAllocation)
{
   files.resources = "group p user 4000 0 unlimited 163840 0 unlimited [ - ]\n"
                     "vm vm1 user 1000 0 unlimited 10240 0 unlimited [ - ]\n"
                     "group vm1 p 2000 0 500 10240 0 unlimited [ allExp ]\n";
   files.simvms = "";
   Start();
   QorVm* vm1 = Vm("vm1");
   ASSERT_NE(vm1, nullptr);
   EXPECT_TRUE(vm1->IsVm());
   EXPECT_EQ(vm1->GetParent(), sim.server->GetRootGroup());
   EXPECT_EQ(vm1->_qorAlloc._resAlloc[QOR_RESOURCE_CPU]._shares, 2000);
   EXPECT_EQ(*vm1->_qorAlloc._resAlloc[QOR_RESOURCE_CPU]._limit, 500);
}

// The root pool's settings follow the cluster's capacity: a record of it,
// whatever parent or type it names, is told and left out, and changes
// nothing of the root.
TEST_F(ServerFilesTest, RecordOfTheRootPoolIsRefused)
{
   files.resources += "group user user 7 1 unlimited 7 1 unlimited [ - ]\n"
                      "group user pool1 7 1 unlimited 7 1 unlimited [ - ]\n"
                      "vm user pool1 7 1 unlimited 7 1 unlimited [ - ]\n";
   const size_t before = QorSimInput::DroppedCount();
   testing::internal::CaptureStderr();
   Start();
   const std::string err = testing::internal::GetCapturedStderr();
   for (int record = 5; record <= 7; record++) {
      EXPECT_NE(err.find("resources.txt line " + std::to_string(record) + ": record " + std::to_string(record) +
                         ": cannot change root min (user is the root pool)\n"),
                std::string::npos)
         << err;
   }
   EXPECT_EQ(QorSimInput::DroppedCount() - before, 3u) << err;
   const QorGroup* root = sim.server->GetRootGroup();
   EXPECT_EQ(root->GetParent(), nullptr);
   // The shares the server gives the root, not the records' 7.
   EXPECT_EQ(root->_qorAlloc._resAlloc[QOR_RESOURCE_CPU]._shares, 1000);
   EXPECT_EQ(root->_qorAlloc._resAlloc[QOR_RESOURCE_MEM]._shares, 1000);
   EXPECT_EQ(root->_children.size(), 2u) << "pool1 and vm3";
}

TEST_F(ServerFilesTest, MissingInputFilesStopTheRunWithTheirName)
{
   struct Case {
      const char* file;
      const char* message;
   };
   const Case cases[] = {{"hosts.txt", "can't open hosts file hosts.txt"},
                         {"resources.txt", "can't open resource file resources.txt"},
                         {"simhosts.txt", "can't open simhosts.txt"},
                         {"simvms.txt", "can't open simvms.txt"},
                         {"simnets.txt", "can't open simnets.txt"}};
   for (const Case& c : cases) {
      files.WriteTo(dir);
      ASSERT_EQ(std::remove(c.file), 0);
      SimServer fresh;
      try {
         fresh.Start();
         ADD_FAILURE() << c.file;
      } catch (const QorSimInputError& e) {
         EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      }
   }
}

TEST_F(ServerFilesTest, HostsFileNamesOnlySimulatedHosts)
{
   files.hosts = "h1 rest of the line\n\n   \nh3\n";
   files.simvms = "";
   try {
      Start();
      ADD_FAILURE();
   } catch (const QorSimInputError& e) {
      EXPECT_EQ(std::string(e.what()), "hosts.txt line 4: host h3 is not a simulated host (it has no line in simhosts.txt)");
   }
}

// Look-ups by name inside a name-index scope answer what the walk of the
// tree answers (the first node of the name in pre-order), also for nodes
// added while the scope is open; the resources file reads through one.
TEST_F(ServerFilesTest, NameIndexAnswersAsTheWalkOfTheTree)
{
   std::string resources = "group pool0 user 4000 0 unlimited 163840 0 unlimited [ allExp ]\n";
   for (int p = 1; p < 20; p++) {
      resources += "group pool" + std::to_string(p) + " pool" + std::to_string(p / 3) +
                   " 100 0 unlimited 1000 0 unlimited [ allExp ]\n";
   }
   for (int v = 0; v < 2000; v++) {
      resources += "vm vm" + std::to_string(v) + " pool" + std::to_string(v % 20) +
                   " 1000 0 unlimited 10240 0 unlimited [ - ]\n";
   }
   files.resources = resources;
   files.simvms = "";
   Start();
   QorGroup* root = sim.server->_qorRootGroup;
   std::vector<std::string> names = {"user", "nosuch", ""};
   for (int p = 0; p < 20; p++) {
      names.push_back("pool" + std::to_string(p));
   }
   for (int v = 0; v < 2000; v += 7) {
      names.push_back("vm" + std::to_string(v));
   }
   ASSERT_NE(QorFindObjectDFS(root, "vm1999"), nullptr);
   EXPECT_EQ(QorFindObjectDFS(root, "vm1999")->GetParent()->GetName(), "pool19");
   QorZYNDummyImpl::NameIndexScope scope(*sim.server);
   for (const std::string& name : names) {
      EXPECT_EQ(sim.server->GetNodeByName(name), QorFindObjectDFS(root, name)) << name;
   }
   QorAlloc alloc;
   alloc.InitAlloc(0, Brakvel::Optional<int64_t>(), 1000, 0, Brakvel::Optional<int64_t>(), 1000);
   sim.server->AddNewNode("late", static_cast<QorGroup*>(sim.server->GetNodeByName("pool4")), alloc, true);
   ASSERT_NE(sim.server->GetNodeByName("late"), nullptr);
   EXPECT_EQ(sim.server->GetNodeByName("late"), QorFindObjectDFS(root, "late"));
}

// The id index answers as the walk of the tree after every kind of change
// to the tree, including a node that left it and came back, a node moved to
// a pool made after the index, and a pool removed with its VMs; ids of hosts
// go on to the host set, unknown ids find nothing.
TEST_F(ServerFilesTest, IdIndexAnswersAsTheWalkOfTheTreeThroughChanges)
{
   files.resources = "group pool1 user 4000 0 unlimited 163840 0 unlimited [ allExp ]\n"
                     "group pool2 user 4000 0 unlimited 163840 0 unlimited [ allExp ]\n"
                     "group pool3 pool2 100 0 unlimited 1000 0 unlimited [ allExp ]\n"
                     "vm vm1 pool1 1000 0 unlimited 10240 0 unlimited [ - ]\n"
                     "vm vm2 pool1 1000 0 unlimited 10240 0 unlimited [ - ]\n"
                     "vm vm3 pool3 1000 0 unlimited 10240 0 unlimited [ - ]\n"
                     "vm vm4 user 1000 0 unlimited 10240 0 unlimited [ - ]\n";
   files.simvms = "";
   Start();
   QorZYNDummyImpl& server = *sim.server;
   QorGroup* root = server._qorRootGroup;
   QorAlloc alloc;
   alloc.InitAlloc(0, Brakvel::Optional<int64_t>(), 1000, 0, Brakvel::Optional<int64_t>(), 1000);
   // Every node ever in the tree stays alive here, so that its id can be
   // asked for after it left.
   std::vector<Brakvel::Ref<QorNode>> known;
   std::vector<QorId> ids = {QOR_INVALID_ID, 0};
   const auto remember = [&](const std::string& name) {
      QorNode* node = QorFindObjectDFS(root, name);
      ASSERT_NE(node, nullptr) << name;
      known.push_back(Brakvel::RefToThis(node));
      ids.push_back(node->GetId());
   };
   for (const char* name : {"user", "pool1", "pool2", "pool3", "vm1", "vm2", "vm3", "vm4"}) {
      remember(name);
   }
   for (const Brakvel::Ref<QorDirectHost>& host : server._hostSet) {
      ids.push_back(host->GetId());
   }
   ASSERT_EQ(ids.size(), 12u);
   const auto node = [&](const std::string& name) { return QorFindObjectDFS(root, name); };
   const auto pool = [&](const std::string& name) { return static_cast<QorGroup*>(node(name)); };
   const auto move = [&](const std::string& name, const std::string& to) {
      Brakvel::Ref<QorNode> hold = Brakvel::RefToThis(node(name));
      hold->GetParent()->RemoveChild(hold->GetId());
      pool(to)->AddChild(hold);
   };
   struct Step {
      const char* what;
      std::function<void()> change;
   };
   const Step steps[] = {
      {"as read", [] {}},
      {"vm1 removed", [&] { pool("pool1")->RemoveChild(node("vm1")->GetId()); }},
      {"vm1 back in pool2", [&] { pool("pool2")->AddChild(known[4]); }},
      {"vm2 moved into pool3", [&] { move("vm2", "pool3"); }},
      {"pool4 added, vm4 moved into it",
       [&] {
          server.AddNewNode("pool4", pool("pool1"), alloc, false);
          remember("pool4");
          move("vm4", "pool4");
          // The id the next node will draw, asked for before it exists.
          ids.push_back(ZynQorUtil::GetNewUniqueId() + 1);
       }},
      {"vm5 added to pool4",
       [&] {
          server.AddNewNode("vm5", pool("pool4"), alloc, true);
          ASSERT_EQ(node("vm5")->GetId(), ids.back());
          remember("vm5");
       }},
      {"pool2 removed with pool3, vm1, vm2 and vm3", [&] { root->RemoveChild(node("pool2")->GetId()); }},
      {"index forgotten", [&] { server.ClearNodeIdIndex(); }},
      {"pool3 back under pool1", [&] { pool("pool1")->AddChild(known[3]); }},
   };
   for (const Step& step : steps) {
      step.change();
      for (const QorId id : ids) {
         QorNode* walked = QorFindObjectDFS(root, id);
         EXPECT_EQ(server.FindNodeById(id), walked) << step.what << ", id " << id;
         const Brakvel::Ref<QorObject> object = server.GetObject(id);
         const QorObject* expected = walked;
         if (walked == nullptr) {
            expected = QorZYNDummyImpl::FindHost(server._hostSet, id).GetPtr();
         }
         EXPECT_EQ(object.GetPtr(), expected) << step.what << ", id " << id;
      }
   }
   // vm1 went with pool2; vm2 and vm3 came back with pool3.
   EXPECT_EQ(server.FindNodeById(known[4]->GetId()), nullptr);
   EXPECT_EQ(server.FindNodeById(known[5]->GetId()), known[5].GetPtr());
   EXPECT_EQ(server.FindNodeById(known[6]->GetId()), known[6].GetPtr());
}

TEST_F(ServerFilesTest, HostsFileAddsEachHostOnce)
{
   files.hosts = "h1\nh2 extra words\nh1\n";
   Start();
   EXPECT_EQ(sim.server->_hostSet.size(), 2u);
   EXPECT_TRUE(QorZYNDummyImpl::FindHost(sim.server->_hostSet, "h2"));
   QorId h2 = sim.server->GetHostQORId("h2", false);
   EXPECT_EQ(QorZYNDummyImpl::FindHost(sim.server->_hostSet, h2)->_hostname, "h2");
   EXPECT_EQ(sim.server->GetHostQORId("nohost", false), QOR_INVALID_ID);
   EXPECT_EQ(sim.server->GetObject(h2).GetPtr(), QorZYNDummyImpl::FindHost(sim.server->_hostSet, h2).GetPtr());
}

TEST_F(ServerFilesTest, OptionsEntriesSetSimulatorAndEngineOptions)
{
   files.options = "Power = 1\nPowerStarThreshold 5\nMemActiveWritePct = 40\nDumpSpace = 50\n"
                   "CapZabrixTimeInPasses = -1 NumAtomicGroups = 3 AffineAllDisksDefault = 0\n";
   QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
   Start();
   QorOptions* options = sim.module->GetOptions();
   EXPECT_TRUE(options->GetBoolOption(QOR_OPT_POWER));
   EXPECT_EQ(sim.server->_hostPowerActionRate, 5);
   EXPECT_EQ(sim.server->_memWritePct, 40);
   EXPECT_EQ(options->GetIntOption(QOR_OPT_DUMP_SPACE), 50);
   EXPECT_EQ(sim.server->_capZabrixTime, -1);
   EXPECT_EQ(sim.server->_numAtomicGroups, 3);
   EXPECT_FALSE(sim.server->_affineAllDisksDefault);
   EXPECT_TRUE(log.Contains("set option DumpSpace = 50"));
   EXPECT_TRUE(log.Contains("reloading option file qoroptions.txt"));
}

TEST_F(ServerFilesTest, BadOptionsEntriesStopTheRun)
{
   struct Case {
      const char* text;
      const char* message;
   };
   // The message names the file, the line of the entry and the reason.
   const Case cases[] = {
      {"Power= 1\n", "qoroptions.txt line 1: couldn't set option Power= = 1: there is no option of that name"},
      {"NoSuchOption = 3\n", "qoroptions.txt line 1: couldn't set option NoSuchOption = 3: there is no option of "
                             "that name"},
      {"\n\nDumpSpace = lots\n", "qoroptions.txt line 3: couldn't set option DumpSpace = lots: value lots is not "
                                    "an integer from -1 to 2147483647"},
      {"Power = 1\nDumpSpace =\n", "qoroptions.txt line 2: option DumpSpace has no value"},
      {"CostBenefit = yes\n", "line 1: couldn't set option CostBenefit = yes: value yes is not an integer"},
      {"GoodnessMetric = free\n", "line 1: couldn't set option GoodnessMetric = free: value free is not one of "
                                  "JAIN, STDEV, FREE"},
      // The simulator's own keys: whole integers within their ranges (the
      // star thresholds are ratings of 1 to 5).
      {"Power = 1\n\nMigrationThreshold = -2147483648\n",
       "qoroptions.txt line 3: couldn't set option MigrationThreshold = -2147483648: value -2147483648 is not an "
       "integer from 1 to 5"},
      {"MigrationThreshold = 0\n", "couldn't set option MigrationThreshold = 0: value 0 is not an integer from 1 to 5"},
      {"MigrationThreshold = -1\n", "couldn't set option MigrationThreshold = -1"},
      {"MigrationThreshold = 6\n", "couldn't set option MigrationThreshold = 6"},
      {"MigrationThreshold = 2147483647\n", "couldn't set option MigrationThreshold = 2147483647"},
      {"MigrationThreshold = 3x\n", "couldn't set option MigrationThreshold = 3x"},
      {"PowerStarThreshold = 0\n", "couldn't set option PowerStarThreshold = 0: value 0 is not an integer from 1 to 5"},
      {"MemActiveWritePct = 101\n", "couldn't set option MemActiveWritePct = 101: value 101 is not an integer from 0 "
                                    "to 100"},
      {"MemActiveWritePct = 2147483647\n", "couldn't set option MemActiveWritePct = 2147483647"},
      {"OverheadGrowth = -2147483648\n", "couldn't set option OverheadGrowth = -2147483648"},
      {"OverheadGrowth = abc\n", "couldn't set option OverheadGrowth = abc"},
      {"NumAtomicGroups = -1\n", "couldn't set option NumAtomicGroups = -1"},
      {"CapZabrixTimeInPasses = -2\n", "couldn't set option CapZabrixTimeInPasses = -2"},
      {"AvailPortsPerSwitch = 99999999999\n", "couldn't set option AvailPortsPerSwitch = 99999999999"},
      // The switches read as booleans: whole numbers of the int range only.
      {"Power = yes\n", "qoroptions.txt line 1: couldn't set option Power = yes: value yes is not an integer (0 for "
                        "off, any other for on)"},
      {"Power = 2147483648\n", "couldn't set option Power = 2147483648: value 2147483648 is not an integer"},
      {"PendingActions = on\n", "couldn't set option PendingActions = on: value on is not an integer"},
      {"PendingActions = 1.0\n", "couldn't set option PendingActions = 1.0"},
      {"AffineAllDisksDefault = true\n", "couldn't set option AffineAllDisksDefault = true"},
      {"RequireMinCapOnStrictHaAdmit = -2147483649\n", "couldn't set option RequireMinCapOnStrictHaAdmit"},
   };
   for (const Case& c : cases) {
      files.options = c.text;
      files.WriteTo(dir);
      SimServer fresh;
      try {
         fresh.Start();
         ADD_FAILURE() << c.text;
      } catch (const QorSimInputError& e) {
         EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      }
   }
}

// The switches of the simulator read as the engine's boolean options: a
// whole number (0x hexadecimal, 0 octal), on when not 0; any other word is
// refused (BadOptionsEntriesStopTheRun).
TEST_F(ServerFilesTest, SimulatorSwitchesAreOnWhenNotZero)
{
   struct Case {
      const char* value;
      bool on;
   };
   const Case cases[] = {{"1", true}, {"2", true}, {"-1", true}, {"2147483647", true}, {"0x10", true},
                         {"010", true}, {"0", false}, {"00", false}, {"0x0", false}, {"-0", false}};
   for (const Case& c : cases) {
      const std::string v = c.value;
      files.options = "Power = " + v + "\nPendingActions = " + v + "\nAffineAllDisksDefault = " + v +
                      "\nRequireMinCapOnStrictHaAdmit = " + v + "\n";
      files.WriteTo(dir);
      SimServer fresh;
      fresh.Start();
      SCOPED_TRACE(c.value);
      EXPECT_EQ(fresh.module->GetOptions()->GetBoolOption(QOR_OPT_POWER), c.on);
      EXPECT_EQ(fresh.server->_pendingActions, c.on);
      EXPECT_EQ(fresh.server->_affineAllDisksDefault, c.on);
      EXPECT_EQ(fresh.server->_requireMinCapOnStrictHA, c.on);
   }
}

// Every integer of the options file is read one way, the engine's options
// and the simulator's own keys alike (PowerStarThreshold is both): decimal,
// 0x hexadecimal or 0 octal. Each takes its largest value written in
// hexadecimal, and the simulator's keys also in octal.
TEST_F(ServerFilesTest, EveryIntegerOptionTakesHexadecimalAndOctal)
{
   struct Key {
      const char* name;
      int max;
      int QorZYNDummyImpl::*value; // the simulator's field it sets
   };
   const Key simKeys[] = {
      {"OverheadGrowth", 1048576, &QorZYNDummyImpl::_overheadGrowth},
      {"CapZabrixTimeInPasses", INT_MAX, &QorZYNDummyImpl::_capZabrixTime},
      {"MemActiveWritePct", 100, &QorZYNDummyImpl::_memWritePct},
      {"MigrationThreshold", 5, &QorZYNDummyImpl::_migrationThreshold},
      {"PowerStarThreshold", 5, &QorZYNDummyImpl::_hostPowerActionRate},
      {"NumAtomicGroups", INT_MAX, &QorZYNDummyImpl::_numAtomicGroups},
      {"FtAtomicGroups", INT_MAX, &QorZYNDummyImpl::_ftAtomicGroups},
      {"AvailPortsPerSwitch", INT_MAX, &QorZYNDummyImpl::_availPortsPerSwitch},
      {"PollIntervalWyx", INT_MAX, &QorZYNDummyImpl::_pollIntervalWyx},
   };
   for (const char* base : {"0x", "0"}) {
      SCOPED_TRACE(base);
      std::ostringstream text;
      for (const Key& key : simKeys) {
         text << key.name << " = " << base << (base[1] == 'x' ? std::hex : std::oct) << key.max << std::dec << "\n";
      }
      // The engine's integer options but those the simulator's keys read.
      for (size_t id = 0; id < QorIntOption::_keys.size(); id++) {
         const std::string name = QorIntOption::_keys[id];
         if (std::none_of(std::begin(simKeys), std::end(simKeys), [&](const Key& k) { return name == k.name; })) {
            text << name << " = " << base << (base[1] == 'x' ? std::hex : std::oct) << QorIntOption::_maxes[id]
                 << std::dec << "\n";
         }
      }
      files.options = text.str();
      files.WriteTo(dir);
      SimServer probe;
      probe.Start();
      QorZYNDummyImpl& server = *probe.server;
      for (const Key& key : simKeys) {
         EXPECT_EQ(server.*key.value, key.max) << key.name;
      }
      for (size_t id = 0; id < QorIntOption::_keys.size(); id++) {
         const std::string name = QorIntOption::_keys[id];
         if (std::none_of(std::begin(simKeys), std::end(simKeys), [&](const Key& k) { return name == k.name; })) {
            EXPECT_EQ(probe.module->GetOptions()->GetIntOption(static_cast<QorIntOptionId>(id)),
                      QorIntOption::_maxes[id])
               << name;
         }
      }
   }
   // Past the largest value, or not a number of its base, it is refused.
   for (const char* text : {"PowerStarThreshold = 0x6\n", "PowerStarThreshold = 08\n", "MigrationThreshold = 0x\n"}) {
      files.options = text;
      files.WriteTo(dir);
      SimServer fresh;
      EXPECT_THROW(fresh.Start(), QorSimInputError) << text;
   }
}

// Like every input file, the options file must exist (it may be empty): a
// missing one, or a link to itself, stops the run instead of running with
// no options.
TEST_F(ServerFilesTest, MissingOrSelfLinkedOptionsFileStopsTheRun)
{
   struct Case {
      const char* what;
      bool selfLink;
      const char* message;
   };
   const Case cases[] = {{"missing", false, "can't open qoroptions.txt: No such file or directory"},
                         {"a link to itself", true, "can't open qoroptions.txt: Too many levels of symbolic links"}};
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      files.writeOptions = false;
      files.WriteTo(dir);
      std::remove("qoroptions.txt");
      if (c.selfLink) {
         ASSERT_EQ(symlink("qoroptions.txt", "qoroptions.txt"), 0);
      }
      SimServer fresh;
      try {
         fresh.Start();
         ADD_FAILURE() << c.what;
      } catch (const QorSimInputError& e) {
         EXPECT_EQ(std::string(e.what()), c.message);
      }
   }
}

TEST_F(ServerFilesTest, FirstRefreshHoldsTheConnectedHostsAndRunningVms)
{
   files.simhosts = "h1 2000 16384 4 100 1 60 60 2 1000\n"
                    "h2 2000 16384 4 100 1 60 60 2 1000 3\n";
   Start();
   sim.server->RefreshDomain(true, 0);
   const QorDomainConfig& config = *sim.server->_domainConfig;
   EXPECT_EQ(config._hosts.size(), 1u) << "a host that is not connected stays out";
   EXPECT_EQ(config._vms.size(), 2u) << "vm3 is on h2";
   EXPECT_EQ(*sim.server->GetRootGroup()->_qorAlloc._resAlloc[QOR_RESOURCE_CPU]._reservation, 8000);
   EXPECT_EQ(*sim.server->GetRootGroup()->_qorAlloc._resAlloc[QOR_RESOURCE_MEM]._limit, 16384);
   EXPECT_EQ(config._resourceRoot.GetPtr(), sim.server->GetRootGroup());
   EXPECT_EQ(config._zabrixRate, 3);
   EXPECT_EQ(config._domainMoRef->GetId(), "cluster");
}

TEST_F(ServerFilesTest, ConfigFileChangeIsSeenOnce)
{
   Start();
   EXPECT_FALSE(sim.server->ConfigFileChanged());
   sim.server->_resFileChanged = 0;
   EXPECT_TRUE(sim.server->ConfigFileChanged());
   EXPECT_FALSE(sim.server->ConfigFileChanged());
}

} // namespace
