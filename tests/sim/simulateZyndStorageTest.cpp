// The storage server: its datastore and disk input, redo-log chains, dedupe,
// the datastores of each configuration, the execution of storage migrations
// and disk placements (success and failure), disk rules, removals and the
// end-of-run report.
#include "simTestSupport.h"

#include "logCapture.h"
#include "wyx/algo/engine/qorStorageIOModule.h"
#include "wyx/algo/qorAction.h"
#include "wyx/algo/qorDomainStats.h"
#include "wyx/algo/qorStorageStats.h"
#include "wyx/algo/qorVm.h"
#include "wyx/algo/base/qorShortcutCheck.h"
#include "wyx/algo/sim/simInputReport.h"
#include "wyx/algo/sim/simulateZyndStorage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace {

using QorSimTest::ScratchDir;
using QorSimTest::SimFiles;

// The tail of a disk record from the write load on: write 10 MB every 300 s,
// 4 outstanding I/Os every 600 s, modifiers, shares 1000, no reservation.
const char* const kDiskLoads = " constant 10 0 constant 300 0 constant 4 0 constant 600 0 1.2 1.4 1.6 2.0 1000 0";

std::string Disk(const std::string& vm, const std::string& name, int size, int committed, const std::string& ds,
                 const std::string& backing = "flat 0 0 0 0")
{
   return vm + " " + name + " " + std::to_string(size) + " " + std::to_string(committed) + kDiskLoads + " " + backing +
          " " + ds + " -\n";
}

class StorageServerTest : public ::testing::Test {
protected:
   StorageServerTest()
   {
      files.simhosts = "h1 2000 16384 4 100 1 60 60 2 1000 1 allDS\n"
                       "h2 2000 16384 4 100 1 60 60 2 1000 1 pair\n";
      rules = "datastoreSet pair dsA,dsB\n";
      datastores = "dsA 10000 0.5 2.0 1.0 30 0 1 constant 0 0 60\n"
                   "dsB 10000 0.5 2.0 1.0 30 0 1 constant 0 0 60\n"
                   "dsC 1000 0.5 2.0 1.0 30 0 1 constant 0 0 60\n";
      disks = Disk("vm1", "vm1-sys", 4000, 500, "dsA") + Disk("vm1", "vm1-data", 4000, 800, "dsA") +
              Disk("vm2", "vm2-sys", 4000, 300, "dsB") + Disk("vm3", "vm3-new", 4000, 200, "delayplace");
   }
   ~StorageServerTest() override
   {
      eventQueue.Clear();
      if (server && dummyGlobalSpiInstance == server.GetPtr()) {
         dummyGlobalSpiInstance = nullptr;
      }
   }

   void Start()
   {
      files.WriteTo(dir);
      dir.Write("rules.txt", rules);
      dir.Write("simdatastores.txt", datastores);
      dir.Write("simdisks.txt", disks);
      eventQueue.Clear();
      QorSimSeedRandom(1);
      server = Brakvel::MakeRef<QorStorageZYNDummyImpl>("hosts.txt", "resources.txt", "qoroptions.txt", "rules.txt",
                                                        3, 3);
      dummyGlobalSpiInstance = server.GetPtr();
      module = Brakvel::MakeRef<QorStorageIOModule>(server.GetPtr());
      module->GetOptions()->SetQorDumpDir(dir.Path());
      server->RegisterQORModule(module, true);
      server->Init();
   }

   QorVm* Vm(const std::string& name) { return static_cast<QorVm*>(server->GetNodeByName(name)); }
   // The input files, to put back between the runs of one test.
   struct Inputs {
      SimFiles files;
      std::string rules, datastores, disks;
   };
   Inputs Saved() const { return Inputs{files, rules, datastores, disks}; }
   void Restore(const Inputs& inputs)
   {
      files = inputs.files;
      rules = inputs.rules;
      datastores = inputs.datastores;
      disks = inputs.disks;
   }
   // Starts with `line` put first in `file` (a simulator input file of the
   // fixture) and answers what was told on standard error; the count of what
   // was left out starts from 0.
   std::string StartWithFirstLine(const std::string& file, const std::string& line)
   {
      std::string* text = file == "resources.txt"       ? &files.resources
                          : file == "simvms.txt"        ? &files.simvms
                          : file == "simnets.txt"       ? &files.simnets
                          : file == "simdatastores.txt" ? &datastores
                                                        : &disks;
      *text = line + "\n" + *text;
      QorSimInput::Reset();
      testing::internal::CaptureStderr();
      Start();
      return testing::internal::GetCapturedStderr();
   }
   QorSimDataStore* Ds(const std::string& name) { return server->FindSimDataStore(name); }
   QorSimVmDisk* DiskOf(const std::string& name) { return server->FindSimDisk(name); }

   Brakvel::Ref<QorRecommendation> Rec(const Brakvel::Ref<QorActionBase>& action)
   {
      Brakvel::Ref<QorRecommendation> rec = Brakvel::MakeRef<QorRecommendation>(3, antiAffin);
      rec->AddAction(action);
      return rec;
   }
   Brakvel::Ref<QorActionStorageZabrix> Move(const std::string& vm, const std::vector<std::string>& diskNames,
                                             const std::string& to)
   {
      std::vector<int> ids;
      for (const std::string& d : diskNames) {
         ids.push_back(DiskOf(d)->_diskId);
      }
      QorSimVmDisk* first = DiskOf(diskNames.front());
      return Brakvel::MakeRef<QorActionStorageZabrix>(first->_id, Vm(vm)->GetId(), first->_datastoreId,
                                                      Ds(to)->GetId(), ids, QOR_FULLY_AUTOMATIC);
   }
   // As the engine makes it: the target is the disk object.
   Brakvel::Ref<QorActionInitPlace> Place(const std::string& vm, const std::string& diskName, const std::string& to)
   {
      return Brakvel::MakeRef<QorActionInitPlace>(DiskOf(diskName)->_id, Ds(to)->GetId(), Vm(vm)->GetParentId(),
                                                  QOR_INVALID_ID, false, STORAGE_PLACEMENT);
   }
   // Advances the clock by `seconds` and refreshes (the event queue runs).
   void Advance(int seconds)
   {
      server->Sleep(seconds);
      server->RefreshDomain(true, 0);
   }

   ScratchDir dir;
   SimFiles files;
   std::string rules;
   std::string datastores;
   std::string disks;
   Brakvel::Ref<QorStorageZYNDummyImpl> server;
   Brakvel::Ref<QorStorageIOModule> module;
};

TEST_F(StorageServerTest, DatastoreLines)
{
   struct Case {
      const char* line;
      bool accepted;
   };
   const Case cases[] = {
      // Reservable IOPS percent at both ends of 30 to 100.
      {"dsa 1000 0.5 2 1 2 0 1 constant 0 0 30", true},
      {"dsb 2000 0.25 1.5 2 250 1 2 constant 0 0 100 4", true},
      {"# dsc 1000 0.5 2 1 30 0 1 constant 0 0 60", false},
      {"dsd/x 1000 0.5 2 1 30 0 1 constant 0 0 60", false},
      {"dse 1000 0.5 2 1 30 0 1 constant 0 0 60 9", false},
      {"dsf 1000 0.5 2 1 30 0 1 bogus 0 0 60", false},
      {"dsa 1000 0.5 2 1 30 0 1 constant 0 0 60", false},
      {"dsg -5 0.5 2 1 30 0 1 constant 0 0 60", false},
      {"dsh 1000 0.5 2 1 30 0 1 normal 50 10 60 x", false},
      // Just outside 30 to 100: refused, not replaced by 60.
      {"dsk 1000 0.5 2 1 30 0 1 constant 0 0 29", false},
      {"dsl 1000 0.5 2 1 30 0 1 constant 0 0 101", false},
      {"dsm 1000 0.5 2 1 30 0 1 constant 0 0 -2147483648", false},
   };
   datastores.clear();
   for (const Case& c : cases) {
      datastores += std::string(c.line) + "\n";
   }
   datastores += "dsi 1000 0.5 2 1 30 0 1 constant 0 0\ndsj 1000 0.5 2 1 30 0 1 constant 0 0 60\n";
   files.simhosts += "dsa 2000 16384 4 100 1 60 60 2 1000\n";
   rules.clear();
   disks.clear();
   QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
   Start();

   EXPECT_NE(Ds("dsa"), nullptr);
   EXPECT_NE(Ds("dsb"), nullptr);
   for (const char* missing : {"dsc", "dsd/x", "dse", "dsf", "dsg", "dsh", "dsk", "dsl", "dsm", "dsi", "dsj"}) {
      EXPECT_EQ(Ds(missing), nullptr) << missing;
   }
   QorSimDataStore* a = Ds("dsa");
   EXPECT_EQ(a->_capacityMB, 1000);
   EXPECT_EQ(a->_usedMB, 0);
   EXPECT_DOUBLE_EQ(a->_huzoCongestionThreshold, 5.0) << "raised to 5";
   EXPECT_EQ(a->GetHostState(), QOR_HOST_OK);
   EXPECT_EQ(a->_reservedIopsPercent, 30);
   QorSimDataStore* b = Ds("dsb");
   EXPECT_DOUBLE_EQ(b->_slope, 0.25);
   EXPECT_DOUBLE_EQ(b->_intercept, 1.5);
   EXPECT_DOUBLE_EQ(b->_fudgeFactor, 2.0);
   EXPECT_DOUBLE_EQ(b->_huzoCongestionThreshold, 100.0) << "lowered to 100";
   EXPECT_EQ(b->_useOnlyasSource, 1);
   EXPECT_EQ(b->_maxFileSize, 2LL * 1073741824);
   EXPECT_EQ(b->_reservedIopsPercent, 100);
   // Read as entering standby, and so it stays while the disks are read;
   // empty, it is in standby after the first pass's refresh.
   EXPECT_EQ(b->GetHostState(), QOR_HOST_ENTER_STANDBY);
   server->RefreshDomain(true, 0);
   EXPECT_EQ(b->GetHostState(), QOR_HOST_STANDBY);
   EXPECT_EQ(b->QorSimHost::_hostState, QOR_HOST_STANDBY);

   for (const char* refused :
        {"simdatastores.txt line 10: datastore dsk: reservable IOPS percent (field 12) 29 is outside 30 to 100, "
         "skipping",
         "simdatastores.txt line 11: datastore dsl: reservable IOPS percent (field 12) 101 is outside 30 to 100, "
         "skipping",
         "simdatastores.txt line 12: datastore dsm: reservable IOPS percent (field 12) -2147483648 is outside 30 to "
         "100, skipping"}) {
      EXPECT_TRUE(log.Contains(refused)) << refused;
   }
   EXPECT_TRUE(log.Contains("simdatastores.txt line 4: datastore name dsd/x contains '/', skipping"));
   EXPECT_TRUE(log.Contains("simdatastores.txt line 5: invalid datastore state 9, skipping"));
   EXPECT_TRUE(log.Contains("invalid dedupe distribution type bogus on line 6, skipping"));
   EXPECT_TRUE(log.Contains("simdatastores.txt line 7: datastore dsa is already defined, skipping"));
   EXPECT_TRUE(log.Contains("simdatastores.txt line 8: datastore dsg: field 2 (size MB) '-5' is not a whole number "
                            "from 0 to 2147483647, skipping"));
   EXPECT_TRUE(log.Contains("invalid line 13, only 11 fields converted, stopping"));
   EXPECT_TRUE(log.Contains("add DataStore dsb in state: 4"));
   EXPECT_TRUE(log.Contains("simhosts.txt line 3: host dsa has the name of a datastore, skipping"));
   EXPECT_EQ(server->FindSimHost("dsa"), nullptr);

   // Every datastore read is in "allDS", and the hosts are connected to it.
   std::set<QorId> all;
   server->GetDatastoreSet("allDS", all);
   EXPECT_EQ(all, (std::set<QorId>{a->GetId(), b->GetId()}));
   QorSimHost* h1 = server->FindSimHost("h1");
   EXPECT_EQ(h1->_connectedDatastores, all);
   EXPECT_EQ(a->_connectedHosts.count(h1->GetId()), 1u);
}

// A datastore line whose field does not convert, or holds a number outside
// its range, is refused alone, naming the field and what stood there; the
// lines after it are read. Only a line that ends before its twelfth field
// ends the reading.
TEST_F(StorageServerTest, DatastoreFieldsAreNamedWhenRefused)
{
   const struct {
      std::string line;
      const char* refusal; // on standard error, after "simdatastores.txt line 4: "
   } cases[] = {
      {"dsD 1000 0.5 2 1 30 0 x constant 0 0 60",
       "only 7 fields converted (12 or 13 needed): field 8 (largest file GB) 'x' is not a whole number from 0 to "
       "2147483647, skipping"},
      {"dsD 1000 abc 2 1 30 0 1 constant 0 0 60",
       "only 2 fields converted (12 or 13 needed): field 3 (slope) 'abc' is not a real number, skipping"},
      // Beyond the int range: no conversion, not a wrapped value.
      {"dsD 4294968296 0.5 2 1 30 0 1 constant 0 0 60",
       "only 1 fields converted (12 or 13 needed): field 2 (size MB) '4294968296' is not a whole number from 0 to "
       "2147483647, skipping"},
      {"dsD 1000 0.5 2 1 30 0 1 constant 0 0 many",
       "only 11 fields converted (12 or 13 needed): field 12 (reservable IOPS percent) 'many' is not a whole number "
       "from 30 to 100, skipping"},
      {"dsD 1000 0.5 2 1 30 0 -1 constant 0 0 60",
       "datastore dsD: field 8 (largest file GB) '-1' is not a whole number from 0 to 2147483647, skipping"},
      {"dsD -2147483648 0.5 2 1 30 0 1 constant 0 0 60",
       "datastore dsD: field 2 (size MB) '-2147483648' is not a whole number from 0 to 2147483647, skipping"},
      {"dsD 1000 0.5 2 1 30 0 1 constant 0 0 60 " + std::string(300, 's'),
       "field 13 (state) 'sss"},
      // A line that just ends early still ends the reading, naming the field
      // that is missing.
      {"dsD 1000 0.5 2 1 30 0 1 constant 0 0",
       "only 11 fields converted (12 or 13 needed, field 12 (reservable IOPS percent) is missing), reading stops "
       "here"},
   };
   const std::string goodDatastores = datastores;
   for (const auto& c : cases) {
      SCOPED_TRACE(c.line);
      datastores = goodDatastores + c.line + "\ndsE 1000 0.5 2 1 30 0 1 constant 0 0 60\n";
      QorSimInput::Reset();
      testing::internal::CaptureStderr();
      Start();
      const std::string err = testing::internal::GetCapturedStderr();
      EXPECT_NE(err.find(std::string("simdatastores.txt line 4: ") + c.refusal), std::string::npos) << err;
      EXPECT_EQ(Ds("dsD"), nullptr);
      const bool stops = std::string(c.refusal).find("reading stops") != std::string::npos;
      EXPECT_EQ(Ds("dsE") == nullptr, stops) << "the line after it";
      EXPECT_GE(QorSimInput::DroppedCount(), 1u);
      eventQueue.Clear();
   }
}

// A disk record whose field does not convert, or holds a number outside its
// range (negative sizes, shares or reserved IOPS), is refused, naming the
// field and what stood there; the records before it stay.
TEST_F(StorageServerTest, DiskFieldsAreNamedWhenRefused)
{
   const std::string tail = " constant 10 0 constant 300 0 constant 4 0 constant 600 0 1 1 1 1";
   const struct {
      std::string record; // record 5, on line 5
      const char* refusal;
   } cases[] = {
      {"vm2 vm2-n abc 10" + tail + " 1000 0 flat 0 0 0 0 dsA -",
       "record 5: only 2 of its 29 fields converted (field 3 (size MB) 'abc' is not a whole number from 0 to "
       "2147483647), skipping"},
      {"vm2 vm2-n 100 10 constant 10 0 constant 300 0 constant 4 0 constant 600 0 x 1 1 1 1000 0 flat 0 0 0 0 dsA -",
       "record 5: only 16 of its 29 fields converted (field 17 (I/O modifier 60th) 'x' is not a real number), "
       "skipping"},
      {"vm2 vm2-n 100 10" + tail + " 1000 2147483648 flat 0 0 0 0 dsA -",
       "record 5: only 21 of its 29 fields converted (field 22 (reserved IOPS) '2147483648' is not a whole number "
       "from 0 to 2147483647), skipping"},
      {"vm2 vm2-n 100", "record 5: only 3 of its 29 fields converted (field 4 (committed MB) is missing), skipping"},
      {"vm2 vm2-n -1 0" + tail + " 1000 0 flat 0 0 0 0 dsA -",
       "record 5: disk vm2-n: field 3 (size MB) '-1' is not a whole number from 0 to 2147483647, skipping"},
      {"vm2 vm2-n 100 10" + tail + " -2147483648 0 flat 0 0 0 0 dsA -",
       "record 5: disk vm2-n: field 21 (shares) '-2147483648' is not a whole number from 0 to 2147483647, skipping"},
      {"vm2 vm2-n 100 10" + tail + " 1000 -1 flat 0 0 0 0 dsA -",
       "record 5: disk vm2-n: field 22 (reserved IOPS) '-1' is not a whole number from 0 to 2147483647, skipping"},
   };
   const std::string goodDisks = disks;
   for (const auto& c : cases) {
      SCOPED_TRACE(c.record);
      disks = goodDisks + c.record + "\n";
      QorSimInput::Reset();
      testing::internal::CaptureStderr();
      Start();
      const std::string err = testing::internal::GetCapturedStderr();
      EXPECT_NE(err.find(std::string("simdisks.txt line 5: ") + c.refusal), std::string::npos) << err;
      EXPECT_EQ(DiskOf("vm2-n"), nullptr);
      EXPECT_NE(DiskOf("vm2-sys"), nullptr);
      EXPECT_GE(QorSimInput::DroppedCount(), 1u);
      eventQueue.Clear();
   }
}

// Every reader of the simulator's input, line by line or word by word: a bad
// value in the first of three records (out of its range, past 32 bits, of
// 20 digits, a word, digits followed by a word) refuses that record alone,
// told once with the value as it was written, and the records after it are
// read whole.
TEST_F(StorageServerTest, ABadValueCostsItsOwnRecordOnly)
{
   const std::string vmTail = std::string(QorSimTest::kVmTail) + " h2 allHosts\n";
   const std::string dsTail = " 0.5 2.0 1.0 30 0 1 constant 0 0 60\n";
   const std::string diskTail = std::string(kDiskLoads) + " flat 0 0 0 0 dsC -\n";
   struct Reader {
      const char* file;
      const char* outOfRange;
      // The first record, holding `value`, put before the others.
      std::function<void(const std::string& value)> put;
      // Whether the records after it were read.
      std::function<bool()> othersRead;
   };
   const Reader readers[] = {
      {"simhosts.txt", "2147483248",
       [this](const std::string& v) {
          files.simhosts = "hx " + v + " 16384 4 100 1 60 60 2 1000 1 allDS\n" + files.simhosts;
       },
       [this] {
          return server->FindSimHost("h1") != nullptr && server->FindSimHost("h2") != nullptr;
       }},
      {"resources.txt", "-1",
       [this](const std::string& v) {
          files.resources = "vm vx user " + v + " 0 unlimited 10240 0 unlimited [ - ]\n" + files.resources;
       },
       [this] { return Vm("vm1") != nullptr && Vm("vm3") != nullptr; }},
      {"simvms.txt", "65537",
       [this, vmTail](const std::string& v) {
          files.simvms = "vm3 " + v + " 1024" + vmTail + files.simvms;
       },
       [this] {
          return server->FindSimVm("vm1") != nullptr && server->FindSimVm("vm3") != nullptr;
       }},
      {"simnets.txt", "0",
       [this](const std::string& v) {
          files.simnets = "vm1 " + v + " 4000 all\nvm2 50 4001 all\nvm3 20 7 uplink1\n";
       },
       [this] { return Vm("vm2")->_netVm && Vm("vm3")->_netVm && !Vm("vm1")->_netVm; }},
      {"simdatastores.txt", "-1",
       [this, dsTail](const std::string& v) { datastores = "dsX " + v + dsTail + datastores; },
       [this] { return Ds("dsA") != nullptr && Ds("dsC") != nullptr; }},
      {"simdisks.txt", "-1",
       [this, diskTail](const std::string& v) {
          disks = "vm1 vm1-x " + v + " 10" + diskTail + disks;
       },
       [this] { return DiskOf("vm1-sys") != nullptr && DiskOf("vm3-new") != nullptr; }},
   };
   const Inputs good = Saved();
   for (const Reader& reader : readers) {
      for (const std::string& value :
           {std::string(reader.outOfRange), std::string("2147483648"), std::string("12345678901234567890"),
            std::string("lots"), std::string("100x")}) {
         SCOPED_TRACE(std::string(reader.file) + " " + value);
         Restore(good);
         reader.put(value);
         QorSimInput::Reset();
         testing::internal::CaptureStderr();
         Start();
         const std::string err = testing::internal::GetCapturedStderr();
         const size_t told = err.find(std::string(reader.file) + " line 1: ");
         ASSERT_NE(told, std::string::npos) << err;
         EXPECT_NE(err.find("'" + value + "'", told), std::string::npos) << err;
         EXPECT_EQ(QorSimInput::DroppedCount(), 1u) << err;
         EXPECT_TRUE(reader.othersRead()) << err;
         eventQueue.Clear();
      }
   }
}

// The word-stream readers: a stray word at the end of the first record's
// line, a word missing from that record (so that it would take the next
// line's first word), a record written over two lines with a bad word, or
// a record that starts with '#' (these files have no comments) costs only
// the records it touches. It is told once, naming line 1, and the next
// line's valid record is read as written.
TEST_F(StorageServerTest, AStrayOrMissingWordCostsOnlyTheRecordsItTouches)
{
   const std::string pool = "group gx user 1000 0 unlimited 10240 0 unlimited";
   const std::string nic = "vm1 100 4000";
   const std::string disk = "vm1 vm1-x 100 10" + std::string(kDiskLoads) + " flat 0 0 0 0 dsC";
   struct Case {
      const char* file;
      std::string first; // put on line 1, before the file's own records
      const char* told;  // on standard error after "<file> line 1: "
      bool kept;         // whether the first record was read
   };
   const Case cases[] = {
      {"resources.txt", pool + " [ - ] extra",
       "record 2 (extra) converted only 1 of its 10 fields (field 2 (name) is missing), skipping (the record ran on "
       "into line 2: only 'extra' of line 1 is left out, and line 2 starts the next record)",
       true},
      {"resources.txt", pool,
       "record 1 (group gx) converted only 9 of its 10 fields (field 10 (flag [ word ]) is missing), skipping",
       false},
      {"simnets.txt", nic + " all extra",
       "record 2: only 1 of its 4 fields converted (field 2 (reservation Mbps) is missing), skipping",
       true},
      {"simnets.txt", nic,
       "record 1: vm vm1: it ends inside line 2, where the next record starts: a word is missing from it, skipping "
       "(the record ran on into line 2: only 'vm1 100 4000' of line 1 is left out, and line 2 starts the next "
       "record)",
       false},
      {"simnets.txt", "# " + nic + " all",
       "record 1 starts with '#', but simnets.txt has no comments: '# vm1 100 4000 all' is left out", false},
      {"simdisks.txt", disk + " - extra",
       "record 2: only 1 of its 29 fields converted (field 2 (disk) is missing), skipping (the record ran on into "
       "line 2: only 'extra' of line 1 is left out, and line 2 starts the next record)",
       true},
      {"simdisks.txt", disk,
       "record 1: disk vm1-x: it ends inside line 2, where the next record starts: a word is missing from it, "
       "skipping (the record ran on into line 2: only 'vm1 vm1-x 100 10 constant",
       false},
      {"simdisks.txt", "# " + disk + " -", "record 1 starts with '#', but simdisks.txt has no comments: '# vm1 vm1-x",
       false},
      // A record written whole over two lines is one record: refused whole,
      // with the word that stood where it stopped, at the start of its
      // second line too.
      {"resources.txt", "group gx user 1000 0 unlimited\n10240x 0 unlimited [ - ]",
       "record 1 (group gx) converted only 6 of its 10 fields (field 7 (memory shares) '10240x' is not a whole "
       "number from 0 to 2147483647), skipping\n",
       false},
      {"simnets.txt", "vm1 100\n0x10 all",
       "record 1: only 2 of its 4 fields converted (field 3 (NIC key) '0x10' is not a whole number from 0 to "
       "2147483647), skipping\n",
       false},
      {"simdisks.txt", "vm1 vm1-x\nabc 10" + std::string(kDiskLoads) + " flat 0 0 0 0 dsC -",
       "record 1: only 2 of its 29 fields converted (field 3 (size MB) 'abc' is not a whole number from 0 to "
       "2147483647), skipping\n",
       false},
      // A line that ends before a field of a record that does not end
      // there lacks that field, whatever word the next line starts with
      // (a limit or a type word takes any word).
      {"resources.txt", "group gx user 1000 0",
       "record 1 (group gx) converted only 5 of its 10 fields (field 6 (CPU limit) is missing), skipping (the "
       "record ran on into line 2: only 'group gx user 1000 0' of line 1 is left out, and line 2 starts the next "
       "record)\n",
       false},
      {"simdisks.txt", "vm1 vm1-x 100 10",
       "record 1: only 4 of its 29 fields converted (field 5 (write load type) is missing), skipping (the record "
       "ran on into line 2: only 'vm1 vm1-x 100 10' of line 1 is left out, and line 2 starts the next record)\n",
       false},
      // resources.txt has no comments either: a record that starts with
      // '#' and is not a whole record is told with its line.
      {"resources.txt", "# the pools of the cluster",
       "record 1 starts with '#', but resources.txt has no comments: '# the pools of the cluster' is left out\n",
       false},
   };
   const Inputs good = Saved();
   for (const Case& c : cases) {
      SCOPED_TRACE(c.first);
      Restore(good);
      const std::string file = c.file;
      std::function<bool()> kept = [this] { return server->GetNodeByName("gx") != nullptr; };
      std::function<bool()> othersRead = [this] {
         return server->GetNodeByName("pool1") != nullptr && Vm("vm3") != nullptr;
      };
      if (file == "simnets.txt") {
         files.simnets = "vm2 50 4001 all\nvm3 20 7 uplink1\n";
         kept = [this] { return bool(Vm("vm1")->_netVm); };
         othersRead = [this] { return Vm("vm2")->_netVm && Vm("vm3")->_netVm; };
      } else if (file == "simdisks.txt") {
         kept = [this] { return DiskOf("vm1-x") != nullptr; };
         othersRead = [this] { return DiskOf("vm1-sys") != nullptr && DiskOf("vm3-new") != nullptr; };
      }
      const std::string err = StartWithFirstLine(file, c.first);
      EXPECT_EQ(err.rfind(file + " line 1: " + c.told, 0), 0u) << err;
      EXPECT_EQ(QorSimInput::DroppedCount(), 1u) << err;
      EXPECT_EQ(kept(), c.kept);
      EXPECT_TRUE(othersRead()) << err;
      eventQueue.Clear();
   }
}

// A line file's line holds its fields and no more: a word after the last
// field (a list written with spaces, a word of the next line joined to it)
// refuses the line alone, told with the first such word, and the next
// line is read as written (simhosts.txt has its own case among
// SimulatedHostNumbersAtTheEdgesOfTheirRanges).
TEST_F(StorageServerTest, WordsAfterTheLastFieldRefuseTheirLine)
{
   const std::string net = " constant 10 0 constant 60 0";
   const std::string ds = "dsX 1000 0.5 2.0 1.0 30 0 1 constant 0 0 60";
   const struct {
      const char* file;
      std::string line;
      const char* told; // after "<file> line 1: "
   } cases[] = {
      {"simvms.txt", "vm1 1 1024" + std::string(QorSimTest::kVmTail) + " h1 allHosts" + net + " extra",
       "vm vm1: words after field 26, from 'extra', skipping"},
      {"simdatastores.txt", ds + " 1 extra more", "datastore dsX: words after field 13, from 'extra', skipping"},
      // The last field and white space after it are a whole line.
      {"simvms.txt", "vm1 1 1024" + std::string(QorSimTest::kVmTail) + " h1 allHosts" + net + " \t ", ""},
      {"simdatastores.txt", ds + " 1  ", ""},
   };
   const Inputs good = Saved();
   for (const auto& c : cases) {
      SCOPED_TRACE(c.line);
      Restore(good);
      const std::string err = StartWithFirstLine(c.file, c.line);
      EXPECT_EQ(err, c.told[0] == '\0' ? "" : std::string(c.file) + " line 1: " + c.told + "\n");
      // The lines after it: vm1's own line is a second phase of the line
      // taken, or its first.
      ASSERT_NE(server->FindSimVm("vm1"), nullptr);
      EXPECT_EQ(server->FindSimVm("vm1")->NumPhases(),
                std::string(c.file) == "simvms.txt" && c.told[0] == '\0' ? 2u : 1u);
      EXPECT_EQ(Ds("dsX") != nullptr, std::string(c.file) == "simdatastores.txt" && c.told[0] == '\0');
      EXPECT_NE(Ds("dsA"), nullptr);
      eventQueue.Clear();
   }
}

// A real number is a whole word: "0.82.0" is not a slope and an intercept,
// nor "1.5x" a real and a word of the next field. The field is refused with
// the word as written, and the record after it is read as written.
TEST_F(StorageServerTest, RealsAreWholeWords)
{
   const std::string loads = " constant 10 0 constant 300 0 constant 4 0 constant 600 0";
   const struct {
      const char* file;
      std::string line;
      const char* told; // after "<file> line 1: "
   } cases[] = {
      {"simdatastores.txt", "dsX 1000 0.82.0 1.0 30 0 1 constant 0 0 60",
       "only 2 fields converted (12 or 13 needed): field 3 (slope) '0.82.0' is not a real number, skipping"},
      {"simdatastores.txt", "dsX 1000 0.5 2.0 1.5x 30 0 1 constant 0 0 60",
       "only 4 fields converted (12 or 13 needed): field 5 (fudge factor) '1.5x' is not a real number, skipping"},
      {"simdisks.txt", "vm1 vm1-x 100 10" + loads + " 1.2 1.4x 1.6 2.0 1000 0 flat 0 0 0 0 dsC -",
       "record 1: only 17 of its 29 fields converted (field 18 (I/O modifier 70th) '1.4x' is not a real number), "
       "skipping"},
      {"simdisks.txt", "vm1 vm1-x 100 10" + loads + " 1 1 1 1 1000 0 redo 1 2 0.5 1.5x dsC -",
       "record 1: only 26 of its 29 fields converted (field 27 (bloat) '1.5x' is not a real number), skipping"},
   };
   const Inputs good = Saved();
   for (const auto& c : cases) {
      SCOPED_TRACE(c.line);
      Restore(good);
      const std::string err = StartWithFirstLine(c.file, c.line);
      EXPECT_EQ(err, std::string(c.file) + " line 1: " + c.told + "\n");
      EXPECT_EQ(Ds("dsX"), nullptr);
      EXPECT_EQ(DiskOf("vm1-x"), nullptr);
      EXPECT_NE(Ds("dsA"), nullptr);
      EXPECT_NE(DiskOf("vm1-sys"), nullptr);
      eventQueue.Clear();
   }
}

// NaN or infinity in a latency model or a disk's reals stop the run with the
// file and the line or record.
TEST_F(StorageServerTest, HostileModelValuesStopTheRun)
{
   const std::string goodDatastores = datastores;
   const std::string goodDisks = disks;
   const struct {
      const char* datastore; // replaces dsC's line (line 3)
      const char* disk;      // appended as record 5
      const char* message;
   } cases[] = {
      {"dsC 1000 nan 2.0 1.0 30 0 1 constant 0 0 60", "",
       "simdatastores.txt line 3: datastore dsC has a latency model that is not a finite number"},
      {"dsC 1000 0.5 inf 1.0 30 0 1 constant 0 0 60", "", "simdatastores.txt line 3: datastore dsC"},
      {"dsC 1000 0.5 2.0 -inf 30 0 1 constant 0 0 60", "", "simdatastores.txt line 3: datastore dsC"},
      {"dsC 1000 0.5 2.0 1.0 nan 0 1 constant 0 0 60", "", "simdatastores.txt line 3: datastore dsC"},
      {"dsC 1000 0.5 2.0 1.0 30 0 1 constant 0 0 60",
       "vm2 vm2-n 100 10 constant 10 0 constant 300 0 constant 4 0 constant 600 0 nan 1 1 1 1000 0 flat 0 0 0 0 dsA -",
       "simdisks.txt record 5: disk vm2-n has an I/O modifier, sharing or bloat that is not a finite number"},
      {"dsC 1000 0.5 2.0 1.0 30 0 1 constant 0 0 60",
       "vm2 vm2-n 100 10 constant 10 0 constant 300 0 constant 4 0 constant 600 0 1 1 1 1 1000 0 redo 0 1 inf 0 dsA -",
       "simdisks.txt record 5: disk vm2-n has an I/O modifier"},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.message);
      datastores = goodDatastores.substr(0, goodDatastores.rfind("dsC")) + c.datastore + "\n";
      disks = goodDisks + c.disk + "\n";
      try {
         Start();
         ADD_FAILURE() << "accepted";
      } catch (const QorSimInputError& e) {
         EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      }
      eventQueue.Clear();
   }
}

TEST_F(StorageServerTest, DiskRecords)
{
   disks += Disk("ghost", "g-sys", 100, 10, "dsA");           // record 5: unknown VM
   disks += Disk("vm2", "vm2-x", 100, 10, "nowhere");         // 6: unknown datastore
   disks += Disk("vm2", "vm1-sys", 100, 10, "dsA");           // 7: a disk of that name exists
   disks += Disk("vm2", "vm2-y", 100, 200, "dsA");            // 8: more committed than its size
   disks += "vm2 vm2-z 100 10 sometimes 1 2 constant 300 0 constant 4 0 constant 600 0 1 1 1 1 1000 0 flat 0 0 0 0 "
            "dsA -\n";                                        // 9: unknown load type
   disks += "vm2 vm2-w 100 10 constant 1 0 constant 300 0 constant 4 0 whenever 600 0 1 1 1 1 1000 0 flat 0 0 0 0 "
            "dsA -\n";                                        // 10: unknown period type
   disks += "vm2 vm2-short 100\n";                             // 11: three fields, then the end
   QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
   Start();

   QorSimVmDisk* sys = DiskOf("vm1-sys");
   QorSimVmDisk* data = DiskOf("vm1-data");
   ASSERT_NE(sys, nullptr);
   ASSERT_NE(data, nullptr);
   QorVm* vm1 = Vm("vm1");
   EXPECT_EQ(sys->_diskId, 1000000);
   EXPECT_EQ(data->_diskId, 1);
   EXPECT_EQ(sys->_qorVm, vm1);
   EXPECT_EQ(sys->_vmId, vm1->GetId());
   EXPECT_NE(sys->_id, data->_id);
   EXPECT_EQ(server->_vmDisk2QorIdMap.at({vm1->GetId(), 1}), data->_id);
   EXPECT_EQ(server->_qor2VmDiskIdMap.at(sys->_id), (QorDomainConfig::VmDiskKey{vm1->GetId(), 1000000}));
   EXPECT_FLOAT_EQ(sys->_modifier[0], 0.0f);
   EXPECT_FLOAT_EQ(sys->_modifier[4], 2.0f);
   EXPECT_EQ(sys->_shares, 1000);
   EXPECT_EQ(vm1->GetVmState(), QOR_VM_POWERED_ON);
   ASSERT_EQ(vm1->_disks.size(), 2u);
   EXPECT_EQ(vm1->GetDisk(1).GetPtr(), data);
   QorSimDataStore* a = Ds("dsA");
   EXPECT_EQ(a->_usedMB, 1300);
   EXPECT_EQ(a->_hostTulks.size(), 2u);
   EXPECT_EQ(a->_vmIds, std::set<QorId>{vm1->GetId()});
   EXPECT_EQ(a->_hostVms.count("vm1"), 1u);
   Brakvel::Ref<QorTulkStats> stats = server->_domainStats->GetTulkStats(sys->_id);
   ASSERT_TRUE(stats);
   EXPECT_TRUE(log.Contains("add vm vm1 disk " + std::to_string(sys->_id) + " on datastore dsA"));

   QorSimVmDisk* waiting = DiskOf("vm3-new");
   ASSERT_NE(waiting, nullptr);
   EXPECT_EQ(waiting->_diskState, QOR_VM_POWERED_OFF);
   EXPECT_EQ(waiting->_loadChangeTime, -1);
   EXPECT_EQ(waiting->_ioLoadChangeTime, -1);
   EXPECT_EQ(waiting->_dataStore, nullptr);
   EXPECT_TRUE(Vm("vm3")->_disks.empty());
   EXPECT_TRUE(log.Contains("not placing disk vm3 yet"));

   for (const char* missing : {"g-sys", "vm2-x", "vm2-y", "vm2-z", "vm2-w", "vm2-short"}) {
      EXPECT_EQ(DiskOf(missing), nullptr) << missing;
   }
   EXPECT_EQ(Vm("vm2")->_disks.size(), 1u) << "the duplicate name added nothing";
   EXPECT_TRUE(log.Contains("simdisks.txt record 5: vm ghost is not a simulated vm, skipping"));
   EXPECT_TRUE(log.Contains("simdisks.txt record 6: datastore nowhere of disk vm2-x not found, skipping"));
   EXPECT_TRUE(log.Contains("simdisks.txt record 7: disk vm1-sys is already defined, skipping"));
   EXPECT_TRUE(log.Count("simdisks.txt record 8: disk vm2-y has size 100 and committed 200") == 1);
   EXPECT_TRUE(log.Contains("invalid load type sometimes on line 9, skipping"));
   EXPECT_TRUE(log.Contains("invalid period type whenever on line 10, skipping"));
   EXPECT_TRUE(log.Contains("invalid line 11, only 3 fields converted, skipping"));
}

TEST_F(StorageServerTest, RedoChainsShareWhatTheDatastoreOffers)
{
   disks = Disk("vm1", "r1", 100, 0, "dsA", "redo 4 4 0 0.5") + Disk("vm2", "r2", 100, 0, "dsA", "redo 1 1 0 0.5") +
           Disk("vm3", "r3", 100, 0, "dsA", "redo 1 1 1 0.5");
   Start();
   // A new chain: a root of 100 MB, then 50 / 3, 34 / 3 and 23 / 3.
   QorSimVmDisk* r1 = DiskOf("r1");
   EXPECT_EQ(r1->_backingType, BACKING_REDO);
   EXPECT_EQ(r1->_backingDepth, 4);
   EXPECT_EQ(r1->_committedMB, 134);
   std::vector<int> sizes;
   for (const QorDiskBacking* b = r1->_backing.GetPtr(); b != nullptr; b = b->_parent.GetPtr()) {
      sizes.push_back(b->_sizeMB);
   }
   EXPECT_EQ(sizes, (std::vector<int>{7, 11, 16, 100}));
   EXPECT_EQ(r1->_backing->_depth, 3);
   // Sharing 0 finds that root (nothing counted) and hangs one file of 150 MB
   // below it.
   QorSimVmDisk* r2 = DiskOf("r2");
   EXPECT_EQ(r2->_committedMB, 150);
   EXPECT_EQ(r2->_backing->_depth, 1);
   EXPECT_EQ(r2->_backing->_parent, r1->_backing->_parent->_parent->_parent);
   // Sharing 1 at depth 1 takes the first file there as it is.
   QorSimVmDisk* r3 = DiskOf("r3");
   EXPECT_EQ(r3->_committedMB, 0);
   EXPECT_EQ(r3->_backing->_sizeMB, 16);
   EXPECT_EQ(server->_contentId, 5);
   EXPECT_EQ(Ds("dsA")->_usedMB, 0) << "chains add to the committed sizes only";
}

// A redo chain the model cannot hold leaves its disk out, told: deeper than
// 10000 files, or (1 + bloat) x the size, with what is committed, at 2^31 MB
// or more. The edges themselves are accepted.
TEST_F(StorageServerTest, RedoChainsTooLargeToHoldAreSkipped)
{
   const struct {
      const char* backing;
      int size, committed;
      bool kept;
   } cases[] = {
      {"redo 1 10000 0 0.5", 100, 0, true},
      {"redo 1 10001 0 0.5", 100, 0, false},
      // 1e30 x 100 MB does not fit an int at all (infinite in single
      // precision from about 3.4e38).
      {"redo 1 1 0 1e30", 100, 0, false},
      {"redo 1 1 0 3e38", 100, 0, false},
      // (1 + 1) x 1073741760 = 2147483520 MB, the largest single-precision
      // value below 2^31: fits with 127 MB committed (2^31 - 1), not with
      // 128.
      {"redo 1 1 0 1", 1073741760, 127, true},
      {"redo 1 1 0 1", 1073741760, 128, false},
      // 1073741823 doubles to 2147483646, which single precision rounds to
      // 2^31.
      {"redo 1 1 0 1", 1073741823, 0, false},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.backing);
      disks = Disk("vm1", "r1", c.size, c.committed, "dsA", c.backing);
      QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
      Start();
      EXPECT_EQ(DiskOf("r1") != nullptr, c.kept);
      EXPECT_EQ(log.Count("simdisks.txt record 1: disk r1 has redo depth up to"), c.kept ? 0u : 1u);
      eventQueue.Clear();
   }
}

TEST_F(StorageServerTest, DedupeRecomputesTheUsedSpaceFromCommittedData)
{
   datastores = "dsA 10000 0.5 2.0 1.0 30 0 1 constant 60 0 60\n"
                "dsB 10000 0.5 2.0 1.0 30 0 1 constant 0 0 60\n";
   disks = Disk("vm1", "a1", 1000, 100, "dsA") + Disk("vm1", "a2", 1000, 55, "dsA") +
           Disk("vm2", "b1", 1000, 100, "dsB");
   Start();
   EXPECT_EQ(Ds("dsA")->_usedMB, 155);
   eventQueue.Clear(); // no writes: only the dedupe changes the space
   QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
   server->RefreshDomain(true, 0);
   EXPECT_EQ(Ds("dsA")->_usedMB, 93) << "60 + 33";
   EXPECT_EQ(Ds("dsB")->_usedMB, 100) << "a draw of 0 leaves it";
   EXPECT_TRUE(log.Contains("Datastore dsA dedupe before:155 after:93"));
}

// The checking build recomputes at each storage refresh what each datastore
// holds from its disks and the copies onto it, and stops on a difference.
TEST_F(StorageServerTest, CheckingBuildStopsWhereADatastoreHoldsOtherThanItsDisks)
{
   if constexpr (!QOR_CHECKING_BUILD) {
      GTEST_SKIP() << "the checking build only";
   }
   Start();
   eventQueue.Clear();
   server->RefreshDomain(true, 0);
   Ds("dsB")->_usedMB += 1;
   EXPECT_DEATH(server->RefreshDomain(true, 0), "space held on datastore dsB: kept 301, long way 300");
}

TEST_F(StorageServerTest, ConfigurationsHoldTheConnectedDatastores)
{
   Start();
   QorDomainConfig* config = server->_domainConfig.GetPtr();
   std::vector<std::string> names;
   for (const Brakvel::Ref<QorDatastore>& ds : config->_datastores) {
      names.push_back(ds->GetName());
   }
   EXPECT_EQ(names, (std::vector<std::string>{"dsA", "dsB", "dsC"}));
   EXPECT_EQ(config->_vmDisk2QorIdMap, server->_vmDisk2QorIdMap);
   // h2 reaches the pair only.
   QorSimHost* h2 = server->FindSimHost("h2");
   EXPECT_EQ(h2->_connectedDatastores, (std::set<QorId>{Ds("dsA")->GetId(), Ds("dsB")->GetId()}));

   Ds("dsC")->SetHostState(QOR_HOST_GOING_DOWN);
   server->RefreshDomain(true, 0);
   config = server->_domainConfig.GetPtr();
   EXPECT_EQ(Ds("dsC")->GetHostState(), QOR_HOST_NOT_CONNECTED) << "dsC, empty, is not connected any more";
   ASSERT_EQ(config->_datastores.size(), 3u) << "and stays in the configuration in that state";
   EXPECT_EQ((*config->_datastores.rbegin())->_dstate, QOR_HOST_NOT_CONNECTED);
}

// A datastore written in any state is in every configuration in that state,
// with the disks written on it unless it holds none (standby, not connected);
// the storage engine then evacuates one going down.
TEST_F(StorageServerTest, ADatastoreWrittenInEachStateIsInEveryConfiguration)
{
   struct Row {
      int written;
      ZynQorHostState inConfig; // after the first pass's refresh
      size_t disksOnDsA;
      bool evacuated;
   };
   const Row rows[] = {
      {1, QOR_HOST_OK, 2, false},
      {2, QOR_HOST_GOING_DOWN, 2, true},
      {3, QOR_HOST_NOT_CONNECTED, 0, false},
      {4, QOR_HOST_ENTER_STANDBY, 2, false},
      {5, QOR_HOST_STANDBY, 0, false},
      {6, QOR_HOST_OK, 2, false},
   };
   const Inputs saved = Saved();
   for (const Row& row : rows) {
      SCOPED_TRACE("dsA written in state " + std::to_string(row.written));
      Restore(saved);
      // Files up to 8 GB: the disks (4000 MB) may move.
      datastores = "dsA 10000 0.5 2.0 1.0 30 0 8 constant 0 0 60 " + std::to_string(row.written) + "\n" +
                   "dsB 10000 0.5 2.0 1.0 30 0 8 constant 0 0 60\n"
                   "dsC 1000 0.5 2.0 1.0 30 0 1 constant 0 0 60\n";
      QorSimInput::Reset();
      testing::internal::CaptureStderr();
      Start();
      const std::string told = testing::internal::GetCapturedStderr();
      server->RefreshDomain(true, 0);
      QorDomainConfig* config = server->_domainConfig.GetPtr();
      ASSERT_EQ(config->_datastores.size(), 3u);
      EXPECT_EQ((*config->_datastores.begin())->GetName(), "dsA");
      EXPECT_EQ((*config->_datastores.begin())->_dstate, row.inConfig);
      EXPECT_EQ(Ds("dsA")->_hostTulks.size(), row.disksOnDsA);
      if (row.disksOnDsA == 0) {
         const std::string why = row.written == 3 ? "is not connected" : "is in standby";
         EXPECT_NE(told.find("datastore dsA of disk vm1-sys " + why + " and holds no disk, skipping"),
                   std::string::npos)
            << told;
      }
      // No disk of the configuration names a datastore it lacks.
      std::set<QorId> held;
      for (const Brakvel::Ref<QorDatastore>& ds : config->_datastores) {
         held.insert(ds->GetId());
      }
      for (const std::string name : {"vm1-sys", "vm1-data", "vm2-sys"}) {
         if (DiskOf(name) != nullptr && DiskOf(name)->_dataStore != nullptr) {
            EXPECT_EQ(held.count(DiskOf(name)->_datastoreId), 1u) << name;
         }
      }
      QorRecList recs;
      QorFaults faults;
      QorSimStorageProposeEvacuations(module.GetPtr(), config, server->_domainStats.GetPtr(), recs, faults);
      std::set<std::string> moved;
      for (const Brakvel::Ref<QorRecommendation>& rec : recs) {
         EXPECT_EQ(rec->_reason, datastoreMaint);
         for (const Brakvel::Ref<QorActionBase>& action : rec->_action) {
            const auto* mig = dynamic_cast<const QorActionStorageZabrix*>(action.GetPtr());
            ASSERT_NE(mig, nullptr);
            EXPECT_NE(mig->_dstId, Ds("dsA")->GetId());
            for (const std::string name : {"vm1-sys", "vm1-data", "vm2-sys"}) {
               const std::vector<int>& ids = mig->_diskIds;
               if (DiskOf(name) != nullptr && DiskOf(name)->_qorVm->GetId() == mig->_realVmId &&
                   std::find(ids.begin(), ids.end(), DiskOf(name)->_diskId) != ids.end()) {
                  moved.insert(name);
               }
            }
         }
      }
      EXPECT_EQ(moved, row.evacuated ? (std::set<std::string>{"vm1-sys", "vm1-data"}) : std::set<std::string>{});
   }
}

TEST_F(StorageServerTest, StorageMigrationCopiesThenMovesTheDisk)
{
   Start();
   QorSimVmDisk* disk = DiskOf("vm1-sys");
   Brakvel::Ref<QorActionStorageZabrix> move = Move("vm1", {"vm1-sys"}, "dsB");
   Brakvel::Ref<QorRecommendation> rec = Rec(move);
   QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
   server->_simulatedTime = 1000;
   server->ExecuteRecommendation(rec, false, QorRecList{rec});
   EXPECT_EQ(disk->_diskState, QOR_VM_HOT_MIGRATING);
   EXPECT_EQ(disk->_dstDataStore, Ds("dsB"));
   EXPECT_EQ(Ds("dsB")->_usedMB, 300 + 500);
   EXPECT_EQ(Ds("dsB")->_totalOverheadMB, 500);
   EXPECT_EQ(Ds("dsB")->_vmIds.count(Vm("vm1")->GetId()), 1u);
   ASSERT_FALSE(eventQueue.empty());
   // One MB per second: due at 1000 + 500.
   bool found = false;
   for (const Brakvel::Ref<EventQueueObject>& e : eventQueue.Storage()) {
      if (e->_type == STORAGE_MIGRATION_END) {
         found = true;
         EXPECT_EQ(e->_time, 1500000000u);
         EXPECT_EQ(e->_diskId, 1000000u);
         EXPECT_EQ(e->_host, static_cast<QorSimHost*>(Ds("dsA")));
      }
   }
   EXPECT_TRUE(found);
   EXPECT_FALSE(server->HasExecuted(move.GetPtr()));
   EXPECT_NE(move->GetState(), QOR_ACTION_EXECUTED);
   EXPECT_TRUE(log.Contains("starting storage migration of vm vm1 tulk vm1-sys from DS dsA to DS dsB in pass 0"));

   Advance(1500);
   EXPECT_EQ(disk->_diskState, QOR_VM_POWERED_ON);
   EXPECT_EQ(disk->_dataStore, Ds("dsB"));
   EXPECT_EQ(disk->_datastoreId, Ds("dsB")->GetId());
   EXPECT_EQ(disk->_dstDataStore, nullptr);
   EXPECT_EQ(Ds("dsA")->_hostTulks.count("vm1-sys"), 0u);
   EXPECT_EQ(Ds("dsB")->_hostTulks.count("vm1-sys"), 1u);
   EXPECT_EQ(Ds("dsA")->_vmIds.count(Vm("vm1")->GetId()), 1u) << "vm1-data still lives on dsA";
   EXPECT_TRUE(server->HasExecuted(move.GetPtr()));
   EXPECT_EQ(move->GetState(), QOR_ACTION_EXECUTED);
   EXPECT_TRUE(log.Contains("storage migration COMPLETED vm vm1 tulk vm1-sys from DS dsA to DS dsB in pass 0"));
}

TEST_F(StorageServerTest, StorageMigrationsThatCannotStart)
{
   Start();
   QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
   // A suspended disk does not move.
   DiskOf("vm1-sys")->_waitingOnIO = true;
   Brakvel::Ref<QorActionStorageZabrix> suspended = Move("vm1", {"vm1-sys", "vm1-data"}, "dsB");
   server->ExecuteRecommendation(Rec(suspended), false, QorRecList{});
   EXPECT_TRUE(log.Contains(
      "FAILED storage migration of vm vm1 tulk vm1-sys from DS dsA to DS dsB in pass 0. The disk is SUSPENDED."));
   EXPECT_EQ(suspended->GetState(), QOR_ACTION_PENDING);
   EXPECT_EQ(DiskOf("vm1-sys")->_diskState, QOR_VM_POWERED_ON);
   // The second disk of the action was still tried.
   EXPECT_EQ(DiskOf("vm1-data")->_diskState, QOR_VM_HOT_MIGRATING);

   // A copy that does not fit.
   Brakvel::Ref<QorActionStorageZabrix> tooBig = Move("vm2", {"vm2-sys"}, "dsC");
   Ds("dsC")->_usedMB = 900;
   server->ExecuteRecommendation(Rec(tooBig), false, QorRecList{});
   EXPECT_TRUE(log.Contains("FAILED storage migration of vm vm2 tulk vm2-sys from DS dsB to DS dsC in pass 0. "
                            "Copying to the destination failed."));
   EXPECT_EQ(DiskOf("vm2-sys")->_diskState, QOR_VM_POWERED_ON);
   EXPECT_EQ(Ds("dsC")->_usedMB, 900) << "the partial copy is taken off";
   EXPECT_EQ(Ds("dsC")->_totalOverheadMB, 100) << "but it was written";
   EXPECT_EQ(Ds("dsC")->_vmIds.count(Vm("vm2")->GetId()), 0u);
   // No copy of it began: it is over, as a copy that failed later is.
   EXPECT_EQ(tooBig->GetState(), QOR_ACTION_EXECUTED);

   // A VM that is not fully automatic does not move either.
   Vm("vm2")->_automationLevel = QOR_MANUAL;
   EXPECT_FALSE(server->DoMigrate(Vm("vm2")->GetId(), Ds("dsA")->GetId(), Move("vm2", {"vm2-sys"}, "dsA"),
                                  QorRecList{}, -1));
}

// A move of vm1-sys (dsA to dsB) waits for the move of vm2-sys (300 MB,
// dsB to dsC), as a move counting on the room another frees does. It runs
// when that copy ends; when that move was refused, its copy could not begin
// or stopped before it ended, the waiting move is dropped, with a line
// saying why, and is over: no copy starts onto a datastore that never got
// its room. The same whether its recommendation waits for the other's or
// its action for the other's within one recommendation.
TEST_F(StorageServerTest, AMoveWaitingForAStorageMoveThatDidNotEndIsDropped)
{
   enum class Fault { none, notAutomatic, suspended, noRoom, stopped };
   const struct {
      const char* name;
      Fault fault;
      const char* why; // "" when the waiting move runs
   } cases[] = {
      {"the copy ends", Fault::none, ""},
      {"vm2 is not fully automatic", Fault::notAutomatic,
       "the storage move of vm vm2 tulk vm2-sys from DS dsB to DS dsC was refused (the disk is SUSPENDED)"},
      {"vm2-sys is suspended", Fault::suspended,
       "the storage move of vm vm2 tulk vm2-sys from DS dsB to DS dsC was refused (the disk is SUSPENDED)"},
      {"no room on dsC", Fault::noRoom,
       "the storage move of vm vm2 tulk vm2-sys from DS dsB to DS dsC failed copying to the destination"},
      {"the copy stops", Fault::stopped, "the storage move of vm vm2 to DS dsC stopped before its copy ended"},
   };
   for (const auto& c : cases) {
      for (const bool sameRec : {false, true}) {
         SCOPED_TRACE(std::string(c.name) + (sameRec ? ", one recommendation" : ", two recommendations"));
         Start();
         server->RefreshDomain(true, 0);
         switch (c.fault) {
         case Fault::notAutomatic:
            Vm("vm2")->_automationLevel = QOR_PARTIALLY_AUTOMATIC;
            break;
         case Fault::suspended:
            DiskOf("vm2-sys")->_waitingOnIO = true;
            break;
         case Fault::noRoom:
            // 100 MB free, as when other disks fill it: less than vm2-sys holds.
            Ds("dsC")->_capacityMB = 100;
            break;
         default:
            break;
         }
         Brakvel::Ref<QorRecommendation> first = Rec(Move("vm2", {"vm2-sys"}, "dsC"));
         Brakvel::Ref<QorRecommendation> second = Rec(Move("vm1", {"vm1-sys"}, "dsB"));
         QorRecList proposal{first, second};
         if (sameRec) {
            // vm1's move waits for vm2's within one recommendation.
            const Brakvel::Ref<QorActionBase> waiting = second->_action.front();
            ASSERT_TRUE(waiting->AddPrerequisite(first->_action.front().GetPtr()));
            first->AddAction(waiting);
            second = first;
            proposal = QorRecList{first};
         } else {
            ASSERT_TRUE(second->AddPrerequisite(first.GetPtr()));
         }
         QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
         for (const Brakvel::Ref<QorRecommendation>& rec : proposal) {
            server->ExecuteRecommendation(rec, false, proposal);
         }
         EXPECT_EQ(DiskOf("vm1-sys")->_diskState, QOR_VM_POWERED_ON) << "it waits, or is dropped";
         if (c.fault == Fault::stopped) {
            DiskOf("vm2-sys")->GiveUpCopy(Vm("vm2"));
         }
         Advance(400);
         const bool runs = std::string(c.why).empty();
         EXPECT_EQ(DiskOf("vm1-sys")->_diskState, runs ? QOR_VM_HOT_MIGRATING : QOR_VM_POWERED_ON);
         EXPECT_EQ(Ds("dsB")->_totalOverheadMB > 0, runs) << "what was copied onto dsB";
         const std::string waited =
            sameRec ? "action StorageMigrationV1" : "recommendation antiAffin (3 stars)";
         EXPECT_EQ(log.Contains(waited + ", which waited for another, is dropped in pass 0: " + c.why), !runs);
         if (!runs) {
            EXPECT_EQ(second->_state, QOR_ACTION_EXECUTED) << "over, not pending";
            QorRecList pending;
            server->GetPendingActions(pending);
            EXPECT_TRUE(std::find(pending.begin(), pending.end(), second) == pending.end());
         }
         eventQueue.Clear();
      }
   }
}

TEST_F(StorageServerTest, AStoppedMigrationsEndEventChangesNothing)
{
   Start();
   QorSimVmDisk* disk = DiskOf("vm2-sys");
   Brakvel::Ref<QorActionStorageZabrix> move = Move("vm2", {"vm2-sys"}, "dsA");
   server->ExecuteRecommendation(Rec(move), false, QorRecList{});
   ASSERT_EQ(disk->_diskState, QOR_VM_HOT_MIGRATING);
   // The migration stops (as when the source fills up).
   disk->GiveUpCopy(Vm("vm2"));
   Advance(600);
   EXPECT_EQ(disk->_diskState, QOR_VM_POWERED_ON);
   EXPECT_EQ(disk->_dataStore, Ds("dsB"));
   EXPECT_EQ(disk->_datastoreId, Ds("dsB")->GetId());
   EXPECT_EQ(Ds("dsB")->_hostTulks.count("vm2-sys"), 1u);
   EXPECT_EQ(Ds("dsA")->_hostTulks.count("vm2-sys"), 0u);
}

// Two copies started by one proposal, both to dsB: vm1-sys (510 MB after the
// writes of 0 s, due at 510 s) off dsA, which it writes to every 300 s, and
// vm2-sys (2010 MB, due at 2010 s) off dsC, which writes only at 0 s and so
// is not touched by a datastore that fills meanwhile.
class CopyThatEndsEarlyTest : public StorageServerTest {
protected:
   CopyThatEndsEarlyTest()
   {
      datastores = "dsA 10000 0.5 2.0 1.0 30 0 1 constant 0 0 60\n"
                   "dsB 10000 0.5 2.0 1.0 30 0 1 constant 0 0 60\n"
                   "dsC 10000 0.5 2.0 1.0 30 0 1 constant 0 0 60\n";
      disks = Disk("vm1", "vm1-sys", 4000, 500, "dsA") +
              "vm2 vm2-sys 4000 2000 constant 10 0 constant 100000 0 constant 4 0 constant 100000 0 1.2 1.4 1.6 2.0 "
              "1000 0 flat 0 0 0 0 dsC -\n";
   }

   void StartCopies()
   {
      Start();
      server->RefreshDomain(true, 0);
      early = Rec(Move("vm1", {"vm1-sys"}, "dsB"));
      running = Rec(Move("vm2", {"vm2-sys"}, "dsB"));
      const QorRecList proposal{early, running};
      for (const Brakvel::Ref<QorRecommendation>& rec : proposal) {
         server->ExecuteRecommendation(rec, false, proposal);
      }
   }

   // The recommendations the engine is handed as pending, in no order.
   typedef std::set<const QorRecommendation*> RecSet;
   RecSet Pending()
   {
      QorRecList pending;
      server->GetPendingActions(pending);
      RecSet recs;
      for (const Brakvel::Ref<QorRecommendation>& rec : pending) {
         recs.insert(rec.GetPtr());
      }
      return recs;
   }

   Brakvel::Ref<QorRecommendation> early;
   Brakvel::Ref<QorRecommendation> running;
};

// A copy whose source fills (the VM is suspended) or whose mirrored write
// does not fit on its destination is no longer pending: the engine is handed
// only the copy still running, and sees the disk where it stayed.
TEST_F(CopyThatEndsEarlyTest, OnlyTheCopiesStillRunningArePending)
{
   const struct {
      const char* full; // the datastore that fills before the write at 300 s
      const char* message;
      bool suspended;
   } cases[] = {
      {"dsA", "storage migration of vm vm1 tulk vm1-sys from DS dsA to DS dsB Stopped. Writing to the source failed.",
       true},
      {"dsB",
       "FAILED storage migration of vm vm1 tulk vm1-sys from DS dsA to DS dsB. Writing to the destination failed.",
       false},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.full);
      StartCopies();
      EXPECT_EQ(Pending(), (RecSet{early.GetPtr(), running.GetPtr()}));

      Ds(c.full)->_capacityMB = Ds(c.full)->_usedMB + 5;
      QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
      Advance(300);
      EXPECT_TRUE(log.Contains(c.message));
      EXPECT_EQ(DiskOf("vm1-sys")->_diskState, QOR_VM_POWERED_ON);
      EXPECT_EQ(Vm("vm1")->_automationLevel == QOR_DISABLED, c.suspended);
      EXPECT_EQ(Pending(), RecSet{running.GetPtr()});

      // The end the stopped copy had planned (510 s) moves nothing.
      Advance(300);
      EXPECT_EQ(DiskOf("vm1-sys")->_dataStore, Ds("dsA"));
      EXPECT_EQ(Pending(), RecSet{running.GetPtr()});
      eventQueue.Clear();
   }
}

// A disk whose copy failed may be copied again at once; the failed copy's
// planned end, which comes first, does not end the new copy, which ends at
// its own time on its own destination.
TEST_F(CopyThatEndsEarlyTest, ACopyBegunAgainEndsAtItsOwnTime)
{
   StartCopies();
   Ds("dsB")->_capacityMB = Ds("dsB")->_usedMB + 5;
   Advance(300);
   QorSimVmDisk* disk = DiskOf("vm1-sys");
   ASSERT_EQ(disk->_diskState, QOR_VM_POWERED_ON);
   ASSERT_EQ(disk->_committedMB, 520);

   // Begun at 300 s: due at 820 s.
   Brakvel::Ref<QorRecommendation> again = Rec(Move("vm1", {"vm1-sys"}, "dsC"));
   server->ExecuteRecommendation(again, false, QorRecList{again});
   Advance(300);
   EXPECT_EQ(disk->_diskState, QOR_VM_HOT_MIGRATING) << "the failed copy's end at 510 s ended nothing";
   EXPECT_EQ(disk->_dataStore, Ds("dsA"));
   EXPECT_EQ(disk->_dstDataStore, Ds("dsC"));
   EXPECT_EQ(Pending(), (RecSet{running.GetPtr(), again.GetPtr()}));

   QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
   Advance(300);
   EXPECT_EQ(disk->_dataStore, Ds("dsC"));
   EXPECT_EQ(Ds("dsC")->_hostTulks.count("vm1-sys"), 1u);
   EXPECT_EQ(Ds("dsB")->_hostTulks.count("vm1-sys"), 0u);
   EXPECT_EQ(Ds("dsA")->_hostTulks.count("vm1-sys"), 0u);
   EXPECT_TRUE(log.Contains("storage migration COMPLETED vm vm1 tulk vm1-sys from DS dsA to DS dsC in pass 0"));
   EXPECT_EQ(Pending(), RecSet{running.GetPtr()});
}

// Which moves of a proposal are pending while another copy of it runs (vm2-sys
// to dsB, 2000 MB, until 2010 s): a move none of whose copies began is not
// (its VM not fully automatic, or its destination without room from the
// start), and is not tried again when that copy ends; a move that waits for
// its prerequisite's copy, or one copy of whose several disks runs, is.
TEST_F(CopyThatEndsEarlyTest, AMoveThatNeverBeganIsNotPending)
{
   const struct {
      const char* what;
      std::function<void()> prepare;
      std::vector<std::string> disks;
      const char* to;
      bool afterRunning; // a prerequisite: the running copy
      bool pending;
   } cases[] = {
      {"its VM is not fully automatic",
       [this] { Vm("vm1")->_automationLevel = QOR_PARTIALLY_AUTOMATIC; }, {"vm1-sys"}, "dsB", false, false},
      {"its destination has no room", [this] { Ds("dsD")->_capacityMB = 100; }, {"vm1-sys"}, "dsD", false, false},
      {"it waits for its prerequisite's copy", [] {}, {"vm1-sys"}, "dsB", true, true},
      {"one copy of two runs", [this] { DiskOf("vm1-data")->_waitingOnIO = true; }, {"vm1-sys", "vm1-data"}, "dsB",
       false, true},
   };
   const Inputs original = Saved();
   for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      Restore(original);
      datastores += "dsD 1000 0.5 2.0 1.0 30 0 1 constant 0 0 60\n";
      disks += Disk("vm1", "vm1-data", 4000, 300, "dsA");
      Start();
      server->RefreshDomain(true, 0);
      c.prepare();
      running = Rec(Move("vm2", {"vm2-sys"}, "dsB"));
      Brakvel::Ref<QorRecommendation> subject = Rec(Move("vm1", c.disks, c.to));
      if (c.afterRunning) {
         subject->AddPrerequisite(running.GetPtr());
      }
      const QorRecList proposal{running, subject};
      for (const Brakvel::Ref<QorRecommendation>& rec : proposal) {
         server->ExecuteRecommendation(rec, false, proposal);
      }
      EXPECT_EQ(Pending(), (c.pending ? RecSet{running.GetPtr(), subject.GetPtr()} : RecSet{running.GetPtr()}));
      EXPECT_EQ(subject->_state == QOR_ACTION_EXECUTED, !c.pending);

      // The running copy's end: a move that never began is not tried again;
      // one that waited for it begins now.
      QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
      Advance(2100);
      EXPECT_EQ(log.Count("storage migration of vm vm1 tulk vm1-sys") > 0, c.afterRunning);
      eventQueue.Clear();
   }
}

TEST_F(StorageServerTest, PlacingAWaitingDisk)
{
   Start();
   server->RefreshDomain(true, 0);
   QorVm* vm3 = Vm("vm3");
   QorSimVmDisk* disk = DiskOf("vm3-new");
   vm3->_disks.push_back(Brakvel::Ref<QorDisk>(disk));
   QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);

   // It does not fit on dsC once that is nearly full; a move that waits
   // for its placement (in its recommendation) is dropped with it, and told.
   Ds("dsC")->_usedMB = 900;
   Brakvel::Ref<QorActionInitPlace> tooSmall = Place("vm3", "vm3-new", "dsC");
   Brakvel::Ref<QorRecommendation> placing = Rec(tooSmall);
   Brakvel::Ref<QorActionStorageZabrix> waiting = Move("vm1", {"vm1-sys"}, "dsB");
   ASSERT_TRUE(waiting->AddPrerequisite(tooSmall.GetPtr()));
   placing->AddAction(waiting);
   server->ExecuteRecommendation(placing, false, QorRecList{placing});
   EXPECT_TRUE(log.Contains("Failed to create vm vm3 disk vm3-new (diskId 1000000, QorId " + std::to_string(disk->_id) +
                            ") on datastore dsC"));
   EXPECT_EQ(disk->_dataStore, nullptr);
   EXPECT_EQ(Ds("dsC")->_usedMB, 900);
   EXPECT_TRUE(log.Contains("action StorageMigrationV1, which waited for another, is dropped in pass 0: the storage "
                            "placement of disk 1000000 of vm vm3 on datastore dsC was not carried out"));
   EXPECT_EQ(waiting->GetState(), QOR_ACTION_EXECUTED);
   EXPECT_EQ(DiskOf("vm1-sys")->_diskState, QOR_VM_POWERED_ON) << "not moving";
   Ds("dsC")->_usedMB = 0; // none of its disks held the 900 MB

   Brakvel::Ref<QorActionInitPlace> place = Place("vm3", "vm3-new", "dsB");
   server->Sleep(300);
   server->ExecuteRecommendation(Rec(place), false, QorRecList{});
   EXPECT_EQ(place->GetState(), QOR_ACTION_EXECUTED);
   EXPECT_EQ(disk->_diskState, QOR_VM_POWERED_ON);
   EXPECT_EQ(disk->_dataStore, Ds("dsB"));
   EXPECT_EQ(disk->_loadChangeTime, 300);
   EXPECT_EQ(disk->_ioLoadChangeTime, 300);
   EXPECT_EQ(Ds("dsB")->_usedMB, 310 + 200) << "vm2-sys wrote 10 MB at the first refresh";
   EXPECT_EQ(Ds("dsB")->_vmIds.count(vm3->GetId()), 1u);
   EXPECT_EQ(Ds("dsB")->_hostTulks.count("vm3-new"), 1u);
   EXPECT_TRUE(log.Contains("Launching vm vm3 disk vm3-new diskId 1000000 QorId " + std::to_string(disk->_id) +
                            " on datastore dsB"));
   // Its first write comes at the next refresh.
   Advance(0);
   EXPECT_EQ(disk->_committedMB, 210);
}

TEST_F(StorageServerTest, DeferredPlacementSkipsWhatItCannotPlace)
{
   // vm3 waits for its disk and may run on no host at all.
   files.simvms = "vm1 1 1024 constant 500 0 constant 300 0 10 20 constant 512 0 constant 300 0 0 h1 allHosts\n"
                  "vm2 1 1024 constant 500 0 constant 300 0 10 20 constant 512 0 constant 300 0 0 h1 allHosts\n"
                  "vm3 1 1024 constant 500 0 constant 300 0 10 20 constant 512 0 constant 300 0 0 delayplace none\n";
   rules += "place nodisk 1\nplace vm3-new 1\n";
   Start();
   server->_passNum = 1;
   server->RefreshDomain(true, 0);
   QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
   const size_t before = QorSimInput::DroppedCount();
   testing::internal::CaptureStderr();
   server->ProcessInitialPlacementStorage();
   // The dropped placement is told with its line and counted.
   EXPECT_EQ(testing::internal::GetCapturedStderr(),
             "rules.txt line " + std::to_string(std::count(rules.begin(), rules.end(), '\n') - 1) +
                ": place nodisk 1: disk nodisk not found, the placement is dropped\n");
   EXPECT_EQ(QorSimInput::DroppedCount() - before, 1u);
   EXPECT_TRUE(log.Contains("rules.txt: placement of disk nodisk: disk not found, skipping"));
   // vm3 may run on no host, so no datastore is reachable from a host of
   // its own: the engine proposes no place for its disk, and the simulator
   // never reaches its own check of the chosen datastore's hosts.
   EXPECT_TRUE(log.Contains("MapVm returned no recomendations."));
   EXPECT_EQ(log.Count("placement of vm vm3: no compatible host is connected to datastore"), 0);
   EXPECT_EQ(Vm("vm3")->_runningOn, QOR_INVALID_ID);
   EXPECT_EQ(DiskOf("vm3-new")->_dataStore, nullptr);
   // Not placed: back to waiting, as before the call.
   EXPECT_EQ(DiskOf("vm3-new")->_diskState, QOR_VM_POWERED_OFF);
   EXPECT_TRUE(log.Contains("placement of vm vm3: disk vm3-new not placed, skipping"));
}

// vm1 stops with its host h1, which crashes; its disk vm1-sys still sits on
// dsA, so it is in the storage engine's input, stopped: its disk holds its
// space and keeps its rules (vm3's new disk, which vm3 would keep beside its
// vm3-sys on dsA, goes nowhere beside vm1-sys), and does no I/O.
TEST_F(StorageServerTest, AVmStoppedWithItsCrashedHostKeepsItsDisksInTheStorageInput)
{
   disks = Disk("vm1", "vm1-sys", 4000, 500, "dsA") + Disk("vm2", "vm2-sys", 4000, 300, "dsB") +
           Disk("vm3", "vm3-sys", 4000, 200, "dsA") + Disk("vm3", "vm3-new", 1000, 200, "delayplace");
   rules += "place vm3-new 1\n";
   Start();
   ASSERT_TRUE(server->AffinSetupInt("vm1-sys", "vm3-new", true));
   server->_passNum = 1;
   DummyQorHostStateEvent crash(1, "h1", QOR_HOST_NOT_CONNECTED);
   server->HostStateEventHandler(crash);
   server->RefreshDomain(true, 0);
   ASSERT_EQ(Vm("vm1")->GetVmState(), QOR_VM_POWERED_OFF);
   const Brakvel::Ref<QorVm> inInput = server->_domainConfig->FindVmWithId(Vm("vm1")->GetId());
   ASSERT_TRUE(inInput);
   EXPECT_EQ(inInput->GetVmState(), QOR_VM_POWERED_OFF);

   QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
   server->ProcessInitialPlacementStorage();
   // It takes no place on any host, and nothing is amiss in that.
   EXPECT_EQ(log.Count("PopulateRebalHosts: VM vm1"), 0);
   QorSimVmDisk* placed = DiskOf("vm3-new");
   if (placed->_dataStore != nullptr) {
      EXPECT_NE(placed->_dataStore, DiskOf("vm1-sys")->_dataStore) << "placed beside vm1-sys";
   } else {
      EXPECT_TRUE(log.Contains("placement of vm vm3: disk vm3-new not placed, skipping")) << "not placed, and told";
   }
}

// A placement the engine finds no place for is told and leaves its disk
// unplaced; the placements after it in the pass are still made. vm2's new
// disk is larger than any datastore takes, vm3's fits.
TEST_F(StorageServerTest, APlacementThatFailsLetsTheNextOnesOfThePassRun)
{
   disks += Disk("vm2", "vm2-huge", 40000, 20000, "delayplace");
   rules += "place vm2-huge 1\nplace vm3-new 1\n";
   // Small enough for the datastores' largest file.
   disks.replace(disks.find("vm3-new 4000"), 12, "vm3-new 1000");
   Start();
   server->_passNum = 1;
   server->RefreshDomain(true, 0);
   QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
   server->ProcessInitialPlacementStorage();
   EXPECT_TRUE(log.Contains("placement of vm vm2: disk vm2-huge not placed, skipping"));
   EXPECT_EQ(DiskOf("vm2-huge")->_dataStore, nullptr);
   EXPECT_EQ(DiskOf("vm2-huge")->_diskState, QOR_VM_POWERED_OFF);
   EXPECT_NE(DiskOf("vm3-new")->_dataStore, nullptr) << "the next placement of the pass was not made";
}

// A VM placed with its disk starts only where the host's admission control
// takes its reservation: vm1 on h1 and vm2 on h2 hold so much of a resource
// that vm3 fits on neither. The placement is refused with a fault, vm3 stays
// off and on no host, and its disk is not placed.
TEST_F(StorageServerTest, DeferredPlacementTheHostDoesNotAdmitIsRefused)
{
   struct Case {
      const char* what;
      const char* running;  // the cpu and memory reservations of vm1 and vm2
      const char* placed;   // those of vm3
   };
   const Case cases[] = {
      {"memory", "1000 0 unlimited 10240 8000 unlimited", "1000 0 unlimited 10240 12000 unlimited"},
      {"cpu", "1000 7000 unlimited 10240 0 unlimited", "1000 1500 unlimited 10240 0 unlimited"},
   };
   const Inputs inputs = Saved();
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      Restore(inputs);
      files.resources = std::string("vm vm1 user ") + c.running + " [ - ]\nvm vm2 user " + c.running +
                        " [ - ]\nvm vm3 user " + c.placed + " [ - ]\n";
      files.simvms = "vm1 1 1024 constant 500 0 constant 300 0 10 20 constant 512 0 constant 300 0 0 h1 allHosts\n"
                     "vm2 1 1024 constant 500 0 constant 300 0 10 20 constant 512 0 constant 300 0 0 h2 allHosts\n"
                     "vm3 1 1024 constant 500 0 constant 300 0 10 20 constant 512 0 constant 300 0 0 delayplace "
                     "allHosts\n";
      rules += "place vm3-new 1\n";
      // Small enough for the datastores' largest file.
      disks.replace(disks.find("vm3-new 4000"), 12, "vm3-new 1000");
      Start();
      server->_passNum = 1;
      server->RefreshDomain(true, 0);
      QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
      server->ProcessInitialPlacementStorage();
      EXPECT_TRUE((log.Count("placement of vm vm3 on host h") != 0u)) << "refused, and told";
      EXPECT_TRUE((log.Count("QorFault: reason powerOnVm, vm vm3, host h") != 0u));
      EXPECT_TRUE((log.Count("fault kox.fault.InsufficientResourcesFault") != 0u));
      EXPECT_EQ(log.Count("launching vm vm3"), 0);
      EXPECT_EQ(server->FindSimVm("vm3")->host, nullptr);
      EXPECT_EQ(Vm("vm3")->GetVmState(), QOR_VM_POWERED_OFF);
      EXPECT_FALSE(server->_domainConfig->FindVmWithId(Vm("vm3")->GetId()));
      EXPECT_EQ(DiskOf("vm3-new")->_dataStore, nullptr);
      eventQueue.Clear();
      dummyGlobalSpiInstance = nullptr;
      server = nullptr;
   }
}

// A VM a vmStateChange powers on again with its disks is admitted by its
// host as a placed VM is: vm1's reservation (10000 MB) leaves h1 (16384 MB)
// no room for vm2's (8000 MB) once vm2 is off, so vm2 stays off, named in a
// fault.
TEST_F(StorageServerTest, VmStartedAgainTheHostDoesNotAdmitStaysOff)
{
   files.resources = "vm vm1 user 1000 0 unlimited 10240 10000 unlimited [ - ]\n"
                     "vm vm2 user 1000 0 unlimited 10240 8000 unlimited [ - ]\n"
                     "vm vm3 user 1000 0 unlimited 10240 0 unlimited [ - ]\n";
   files.simvms = "vm1 1 1024 constant 500 0 constant 300 0 10 20 constant 512 0 constant 300 0 0 h1 allHosts\n"
                  "vm2 1 1024 constant 500 0 constant 300 0 10 20 constant 512 0 constant 300 0 0 h1 allHosts\n"
                  "vm3 1 1024 constant 500 0 constant 300 0 10 20 constant 512 0 constant 300 0 0 delayplace "
                  "allHosts\n";
   rules += "vmStateChange vm2 1 2\nvmStateChange vm2 2 1\n";
   Start();
   QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
   server->PollUntil(60, 3);
   EXPECT_EQ(log.Count("power-on of vm vm2 on host h1 is refused: the host cannot admit its reservation; the vm "
                       "stays powered off"),
             1u);
   EXPECT_EQ(log.Count("QorFault: reason powerOnVm, vm vm2, host h1, fault kox.fault.InsufficientResourcesFault"), 1u);
   EXPECT_EQ(Vm("vm2")->GetVmState(), QOR_VM_POWERED_OFF);
   EXPECT_EQ(Vm("vm1")->GetVmState(), QOR_VM_POWERED_ON);
}

TEST_F(StorageServerTest, DiskRulesAndRemovals)
{
   disks += Disk("vm2", "vm2-data", 4000, 100, "dsB");
   Start();
   QorSimVmDisk* a = DiskOf("vm1-sys");
   QorSimVmDisk* b = DiskOf("vm1-data");
   QorSimVmDisk* c = DiskOf("vm2-sys");
   EXPECT_TRUE(server->AffinSetupInt("vm1-sys", "vm1-data", false));
   EXPECT_TRUE(server->AffinSetupInt("vm1-data", "vm2-sys", false));
   EXPECT_EQ(a->_affineDisks, (std::set<QorId>{b->_id, c->_id}));
   EXPECT_EQ(b->_affineDisks, (std::set<QorId>{a->_id, c->_id}));
   EXPECT_EQ(c->_affineDisks, (std::set<QorId>{a->_id, b->_id}));
   EXPECT_TRUE(server->AffinSetupInt("vm1-sys", "vm2-data", true));
   EXPECT_EQ(a->_incompatibleDisks, std::set<QorId>{DiskOf("vm2-data")->_id});
   EXPECT_EQ(DiskOf("vm2-data")->_incompatibleDisks, std::set<QorId>{a->_id});
   // Two disks of one VM that keeps its disks together cannot be kept apart:
   // told and counted as input left out, and set all the same.
   const size_t dropped = QorSimInput::DroppedCount();
   testing::internal::CaptureStderr();
   EXPECT_TRUE(server->AffinSetupInt("vm2-sys", "vm2-data", true));
   EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "antiAffineDisk vm2-sys vm2-data: both disks are of vm vm2, which keeps its disks together: the rule "
                "is not kept"),
             std::string::npos);
   EXPECT_EQ(QorSimInput::DroppedCount() - dropped, 1u);
   EXPECT_EQ(c->_incompatibleDisks.count(DiskOf("vm2-data")->_id), 1u);

   QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
   a->_waitingOnIO = true;
   Vm("vm1")->_automationLevel = QOR_DISABLED;
   server->RemVmEventHandler("vm1-data");
   EXPECT_TRUE(log.Contains("Deleted TULK: vm1-data from cluster"));
   EXPECT_EQ(DiskOf("vm1-data")->_diskState, QOR_VM_POWERED_OFF);
   EXPECT_EQ(Ds("dsA")->_usedMB, 500);
   EXPECT_EQ(Ds("dsA")->_hostTulks.count("vm1-data"), 0u);
   EXPECT_FALSE(Vm("vm1")->GetDisk(1));
   EXPECT_FALSE(a->_waitingOnIO) << "the datastore unfroze its VMs";
   EXPECT_EQ(Vm("vm1")->_automationLevel, QOR_FULLY_AUTOMATIC);

   c->_diskState = QOR_VM_HOT_MIGRATING;
   server->RemVmEventHandler("vm2-sys");
   EXPECT_TRUE(log.Contains("Couldn't delete TULK: vm2-sys as it is migrating"));
   server->RemVmEventHandler("nothing");
   EXPECT_TRUE(log.Contains("Couldn't find VM: nothing to power down"));
}

// A disk rule of a pass that finds one of its names names only the other,
// and a disk as a disk: a rule takes two disks or two VMs. vm1-sys is a
// disk, vm2 a VM; ghostB and ghost are nothing.
TEST_F(StorageServerTest, ADiskRuleOfAPassNamesOnlyWhatItCannotFind)
{
   const struct {
      const char* line;
      const char* told; // after "rules.txt line <n>: <keyword> rule refused: "
   } cases[] = {
      {"affineDisk vm1-sys 1 ghostB", "can't find disk ghostB for affin with disk vm1-sys"},
      {"antiAffineDisk ghostB 1 vm1-sys", "can't find disk ghostB for antiaffin with disk vm1-sys"},
      {"antiAffineDisk vm1-sys 1 vm2", "disk vm1-sys and vm vm2 for antiaffin: a rule names two vms or two disks"},
      {"antiAffineVm vm2 1 ghost", "can't find vm ghost for antiaffin"},
   };
   // The fixture's own rules come first.
   int line = static_cast<int>(std::count(rules.begin(), rules.end(), '\n'));
   for (const auto& c : cases) {
      rules += std::string(c.line) + "\n";
   }
   Start();
   testing::internal::CaptureStderr();
   server->_passNum = 1;
   server->ProcessScheduledEvents(false);
   const std::string err = testing::internal::GetCapturedStderr();
   std::string told;
   for (const auto& c : cases) {
      const std::string keyword = std::string(c.line).substr(0, std::string(c.line).find(' '));
      told += "rules.txt line " + std::to_string(++line) + ": " + keyword + " rule refused: " + c.told + "\n";
   }
   EXPECT_EQ(err, told);
}

TEST_F(StorageServerTest, DatastoreEvents)
{
   rules += "datastoreSet fast dsA\n"
            "hostStateChange dsC 1 4\n"
            "setDatastoreModel dsB 1 3.5 7.5 x\n"
            "setDatastoreModel nowhere 1 3.5 7.5 x\n"
            "datastoreSetChange h1 1 fast\n"
            "storageMoveCostChange pair 1 fast 2\n";
   Start();
   QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
   server->_passNum = 1;
   server->ProcessScheduledEvents(false);
   server->ProcessScheduledEvents(true);
   EXPECT_EQ(Ds("dsC")->GetHostState(), QOR_HOST_ENTER_STANDBY);
   EXPECT_TRUE(log.Contains("EVENT: HostStateChange: dsC oldstate 1, newstate 4"));
   EXPECT_TRUE(Ds("dsB")->_passComputedDeviceModel);
   EXPECT_DOUBLE_EQ(Ds("dsB")->_computedSlope, 3.5);
   EXPECT_DOUBLE_EQ(Ds("dsB")->_computedIntercept, 7.5);
   EXPECT_TRUE(log.Count("setDatastoreModel: datastore nowhere not found, skipping") == 1);
   EXPECT_EQ(server->FindSimHost("h1")->_connectedDatastores, std::set<QorId>{Ds("dsA")->GetId()});
   // Set 1 is "fast" (dsA), set 2 "pair" (dsA, dsB), both ways.
   EXPECT_EQ(Ds("dsA")->_szabrixCostTable[COST_MEDIUM], (std::set<QorId>{Ds("dsA")->GetId(), Ds("dsB")->GetId()}));
   EXPECT_EQ(Ds("dsB")->_szabrixCostTable[COST_MEDIUM], std::set<QorId>{Ds("dsA")->GetId()});
}

TEST_F(StorageServerTest, OnePassReportsTotalsOnly)
{
   Start();
   QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
   server->PollUntil(300, 1);
   EXPECT_EQ(log.Count("Datastore: "), 0u) << "no per-datastore line after one pass";
   EXPECT_EQ(log.Count("TotalPayload "), 1u);
   EXPECT_EQ(log.Count(" Iops 0.0000 avgLatency "), 1u) << "rate 0 after one pass";
   EXPECT_EQ(log.Count("totalCapacity 21000 totalIops "), 1u);
}

} // namespace
