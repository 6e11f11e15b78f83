// The storage figures of a run (the datastores' lines and the totals of
// qorlab -o) for tiny clusters, every expected figure derived by hand beside
// it: space kept, I/O charged at the load that held where the disk was, and
// the per-pass latency.
#include "simTestSupport.h"

#include "logCapture.h"
#include "wyx/algo/engine/qorStorageIOModule.h"
#include "wyx/algo/qorAction.h"
#include "wyx/algo/qorVm.h"
#include "wyx/algo/sim/simulateZyndStorage.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <sys/stat.h>
#include <vector>

namespace {

using QorSimTest::ScratchDir;
using QorSimTest::SimFiles;

// A datastore's line at the end of the run.
struct DsLine {
   int64_t used = -1;
   int64_t writes = -1;
   int64_t overhead = -1;
   int64_t iops = -1;
   double latency = -1.0;
};

// What a run's summary and pass lines say.
struct Figures {
   std::map<std::string, DsLine> datastores;            // "Datastore: <name> usedSpace ..."
   double rate = -1.0;                                   // TotalPayload ... Iops
   double latency = -1.0;                                // TotalPayload ... avgLatency
   int64_t totalUsed = -1;                               // totalWrites ... totalUsed
   int64_t totalIops = -1;                               // totalWrites ... totalIops
   std::map<std::string, std::vector<double>> passLatency; // "Datastore P50: <name>, ... AvgLat"
   int copies = 0;                                       // "starting storage migration" lines
};

Figures Read(const QorTest::LogCapture& log)
{
   Figures figures;
   for (const std::string& line : log.Texts()) {
      char name[64];
      DsLine ds;
      double util = 0.0;
      int64_t capacity = 0;
      int64_t iops = 0;
      int64_t total = 0;
      double lat = 0.0;
      double payload = 0.0;
      double overhead = 0.0;
      double used = 0.0;
      if (std::sscanf(line.c_str(),
                      "Datastore: %63s usedSpace %" SCNd64 ", capacity %" SCNd64 " spaceUtil %lf writes %" SCNd64
                      ", overhead %" SCNd64 " Iops %" SCNd64 " avgLatency %lf",
                      name, &ds.used, &capacity, &util, &ds.writes, &ds.overhead, &ds.iops, &ds.latency) == 8) {
         figures.datastores[name] = ds;
      } else if (std::sscanf(line.c_str(), "Datastore P50: %63[^,], IOPS %" SCNd64 ", IOPST %" SCNd64 ", AvgLat %lf",
                             name, &iops, &total, &lat) == 4) {
         figures.passLatency[name].push_back(lat);
      } else if (std::sscanf(line.c_str(), "TotalPayload %lf TotalOverhead %lf UtilAtEnd %lf Iops %lf avgLatency %lf",
                             &payload, &overhead, &used, &figures.rate, &figures.latency) == 5) {
      } else if (std::sscanf(line.c_str(),
                             "totalWrites %" SCNd64 " totalOverhead %" SCNd64 " totalUsed %" SCNd64
                             " totalCapacity %" SCNd64 " totalIops %" SCNd64,
                             &total, &iops, &figures.totalUsed, &capacity, &figures.totalIops) == 5) {
      } else if (line.rfind("starting storage migration", 0) == 0) {
         figures.copies++;
      }
   }
   return figures;
}

// A datastore of 10000 MB that disks may leave but not arrive on, so that the
// engine moves none: only the copy a row starts runs. Latency (ms) = slope x
// outstanding I/Os + intercept.
// `dedupe` is the distribution of the percent kept.
std::string Datastore(const std::string& name, const std::string& slope, const std::string& intercept,
                      const std::string& dedupe = "constant 0 0")
{
   return name + " 10000 " + slope + " " + intercept + " 1.0 30 1 2048 " + dedupe + " 60\n";
}

// A disk of vm1 writing `writeMB` every 300 s, its outstanding I/O `io` (a
// distribution) drawn every 300 s.
std::string Disk(const std::string& name, int size, int committed, int writeMB, const std::string& io,
                 const std::string& ds, const std::string& vm = "vm1")
{
   return vm + " " + name + " " + std::to_string(size) + " " + std::to_string(committed) + " constant " +
          std::to_string(writeMB) + " 0 constant 300 0 " + io + " constant 300 0 1.2 1.4 1.6 2.0 1000 0 flat 0 0 0 0 " +
          ds + " -\n";
}

struct Row {
   const char* name;
   std::string datastores;
   std::string disks;
   std::string rules;
   std::map<std::string, std::string> series; // files of stats.d/ and what they hold
   // A copy of this disk to that datastore, started at 0 s before the first
   // pass (empty: none).
   std::string copyDisk, copyTo;
   int passes; // every 300 s
   std::map<std::string, DsLine> datastores_; // the lines expected, and no others
   double rate;
   double latency;
   int64_t totalUsed;
   int64_t totalIops;
   std::map<std::string, std::vector<double>> passLatency; // not checked when empty
   std::vector<std::string> lines;                         // lines the run must print
   std::vector<std::string> absent = {};                   // lines the run must not print
   // The seconds each VM named drew on its host: 500 MHz of CPU and 535 MB
   // of memory a second while it runs (its 75 MB overhead and the 460 of its
   // 512 active MB that are not zero pages).
   std::map<std::string, int64_t> drawSeconds = {};
   // The spans of seconds in which each VM named drew nothing: every
   // sample of its CPU and memory in them is 0 (ExpectSamplesOfStops).
   std::map<std::string, std::vector<std::pair<int, int>>> stopped = {};
};

class StorageFiguresTest : public ::testing::Test {
protected:
   ~StorageFiguresTest() override
   {
      eventQueue.Clear();
      if (server && dummyGlobalSpiInstance == server.GetPtr()) {
         dummyGlobalSpiInstance = nullptr;
      }
      server = nullptr;
   }

   Figures Run(const Row& row, QorTest::LogCapture& log)
   {
      // Each row in a directory of its own.
      if (server && dummyGlobalSpiInstance == server.GetPtr()) {
         dummyGlobalSpiInstance = nullptr;
      }
      server = nullptr;
      dir.reset();
      dir.emplace();
      SimFiles files;
      files.simhosts = "h1 2000 16384 4 100 1 60 60 2 1000 1 allDS\n"
                       "h2 2000 16384 4 100 1 60 60 2 1000 1 allDS\n";
      files.WriteTo(*dir);
      dir->Write("rules.txt", row.rules);
      dir->Write("simdatastores.txt", row.datastores);
      dir->Write("simdisks.txt", row.disks);
      mkdir("stats.d", 0755);
      for (const auto& [file, text] : row.series) {
         dir->Write("stats.d/" + file, text);
      }
      eventQueue.Clear();
      QorSimSeedRandom(1);
      server = Brakvel::MakeRef<QorStorageZYNDummyImpl>("hosts.txt", "resources.txt", "qoroptions.txt",
                                                        "rules.txt", row.passes, 3);
      dummyGlobalSpiInstance = server.GetPtr();
      module = Brakvel::MakeRef<QorStorageIOModule>(server.GetPtr());
      module->GetOptions()->SetQorDumpDir(dir->Path());
      server->RegisterQORModule(module, true);
      server->Init();
      if (!row.copyDisk.empty()) {
         // The loads of 0 s are drawn, then the copy starts.
         server->RefreshDomain(true, 0);
         QorSimVmDisk* disk = server->FindSimDisk(row.copyDisk);
         QorVm* vm = disk->_qorVm;
         Brakvel::Ref<QorActionStorageZabrix> move = Brakvel::MakeRef<QorActionStorageZabrix>(
            disk->_id, vm->GetId(), disk->_datastoreId, server->FindSimDataStore(row.copyTo)->GetId(),
            std::vector<int>{disk->_diskId}, QOR_FULLY_AUTOMATIC);
         Brakvel::Ref<QorRecommendation> rec = Brakvel::MakeRef<QorRecommendation>(3, antiAffin);
         rec->AddAction(move);
         server->ExecuteRecommendation(rec, false, QorRecList{rec});
      }
      server->PollUntil(300, row.passes);
      return Read(log);
   }

   std::optional<ScratchDir> dir;
   Brakvel::Ref<QorStorageZYNDummyImpl> server;
   Brakvel::Ref<QorStorageIOModule> module;
};

// The device models of the rows: ds1 at 1 ms per outstanding I/O plus 2 ms,
// ds2 at 0.5 ms plus 1 ms. A disk's I/O load of o is o outstanding reads and
// o / 4 writes; IOPS = reads x 1000 / latency + writes x 1000 / latency, each
// truncated:
//   o = 4 on ds1: 5 x 1 + 2 = 7 ms, 4000 / 7 = 571 + 1000 / 7 = 142: 713;
//   o = 10 on ds1: 12 x 1 + 2 = 14 ms, 10000 / 14 = 714 + 2000 / 14 = 142: 856;
//   o = 4 on ds2: 5 x 0.5 + 1 = 3.5 ms, 4000 / 3.5 = 1142 + 1000 / 3.5 = 285: 1427;
//   o = 0: 2 ms or 1 ms, 0 IOPS.
// Passes run every 300 s from 0 s; a run of n passes covers (n - 1) x 300 s,
// and a datastore's line prints its IOPS x seconds over those seconds
// (truncated) and its latency weighted by IOPS x seconds.
TEST_F(StorageFiguresTest, TinyStorageClusters)
{
   const Row rows[] = {
      // d1 (1000 MB) on ds1, which draws no dedupe at the refresh as the run
      // starts, keeps 50 % at that of pass 1 (500 MB) and then draws none. remVm in pass 2 (300 s) takes those 500
      // away: 0 MB is left. d1 ran 4 outstanding I/Os up to 300 s: 300 x 713
      // = 213900 over 600 s, 356 IOPS (356.5) at 7 ms.
      {"a disk removed from a deduplicating datastore", Datastore("ds1", "1.0", "2.0", "precomputed 0 0"),
       Disk("d1", 2000, 1000, 0, "constant 4 0", "ds1"), "remVm d1 2\n", {{"ds1_dedupe.txt", "0 50 0 0\n"}}, "", "",
       3, {{"ds1", {0, 0, 0, 356, 7.0}}}, 356.5, 7.0, 0, 213900, {},
       {"Datastore ds1 dedupe before:1000 after:500", "Deleted TULK: d1 from cluster"}},
      // 10, 0, 10 and 0 outstanding I/Os drawn at 0, 300, 600 and 900 s:
      // [0, 300) and [600, 900) at 856 IOPS and 14 ms, the rest at none:
      // 2 x 300 x 856 = 513600 over 900 s, 570 IOPS (570.67).
      {"a load that steps", Datastore("ds1", "1.0", "2.0"), Disk("d1", 2000, 100, 0, "precomputed 0 0", "ds1"), "",
       {{"vm1_ioload.txt", "10 0 10 0\n"}}, "", "", 4, {{"ds1", {100, 0, 0, 570, 14.0}}}, 513600.0 / 900, 14.0, 100, 513600, {}, {}},
      // d1 (210 MB, 4 outstanding I/Os) copied from ds2 to ds1 from 0 s, at
      // 1 MB a second: it ends at 210 s. ds2: 210 x 1427 = 299670 over 600 s,
      // 499 IOPS at 3.5 ms. ds1: (600 - 210) x 713 = 278070, 463 IOPS at
      // 7 ms; the copy of 210 MB is its overhead and its space. Together
      // 577740 over 600 s: 962.9 IOPS at (299670 x 3.5 + 278070 x 7) /
      // 577740 = 5.18 ms.
      {"a copy between two datastores", Datastore("ds1", "1.0", "2.0") + Datastore("ds2", "0.5", "1.0"),
       Disk("d1", 2000, 210, 0, "constant 4 0", "ds2"), "", {}, "d1", "ds1", 3,
       {{"ds1", {210, 0, 210, 463, 7.0}}, {"ds2", {0, 0, 0, 499, 3.5}}}, 962.9, 2995335.0 / 577740, 210, 577740,
       {}, {}},
      // d1 (500 MB on ds2) copied to ds1, which holds d2 (100 MB) and keeps
      // 50 %: 50 MB after the refresh at 0 s, then 550 with the copy. The
      // copy counts there as data of ds1: the refresh of pass 1 keeps 50 +
      // 250. It ends at 500 s (refreshes before and after the end), ds2
      // gives its 500 MB back, and ds1 keeps 300 to the end. No I/O.
      {"a copy onto a deduplicating datastore", Datastore("ds1", "1.0", "2.0", "constant 50 0") + Datastore("ds2", "1.0", "2.0"),
       Disk("d1", 2000, 500, 0, "constant 0 0", "ds2") + Disk("d2", 2000, 100, 0, "constant 0 0", "ds1", "vm2"), "",
       {}, "d1", "ds1", 3, {}, 0.0, 0.0, 300, 0, {},
       {"Datastore ds1 dedupe before:100 after:50", "Datastore ds1 dedupe before:550 after:300",
        "Datastore ds1 dedupe before:300 after:300"}},
      // d1 (990 of 1000 MB) writes 10 MB at 0 s and is full at 300 s: it
      // writes no more, but its I/O goes on: 4, 10, 4 and 10 outstanding
      // I/Os at 0, 300, 600 and 900 s: 300 x (713 + 856 + 713) = 684600
      // over 900 s, 760 IOPS (760.67), at (2 x 213900 x 7 + 256800 x 14) /
      // 684600 = 9.63 ms.
      {"a disk that fills", Datastore("ds1", "1.0", "2.0"), Disk("d1", 1000, 990, 10, "precomputed 0 0", "ds1"), "",
       {{"vm1_ioload.txt", "4 10\n"}}, "", "", 4, {{"ds1", {1000, 10, 0, 760, 6589800.0 / 684600}}}, 684600.0 / 900,
       6589800.0 / 684600, 1000, 684600, {}, {"TULKFULL: VM vm1 tulk d1 TULK is FULL. No more Writes time 300"}},
      // vm2 (d2, 200 MB, 4 outstanding I/Os) and vm1 (d1, 100 MB, 4) on ds1;
      // vm2 is removed in pass 2 (300 s) and its disk with it. [0, 300):
      // 8 reads and 2 writes, 10 x 1 + 2 = 12 ms, 8000 / 12 = 666 + 2000 /
      // 12 = 166: 832 IOPS, 249600; [300, 600): d1 alone, 713, 213900.
      // 463500 over 600 s: 772 IOPS (772.5) at (249600 x 12 + 213900 x 7) /
      // 463500 = 9.69 ms. d2's 200 MB are given back: 100 MB used.
      {"a removed VM's disk at rest", Datastore("ds1", "1.0", "2.0"),
       Disk("d1", 2000, 100, 0, "constant 4 0", "ds1") + Disk("d2", 2000, 200, 0, "constant 4 0", "ds1", "vm2"),
       "remVm vm2 2\n", {}, "", "", 3, {{"ds1", {100, 0, 0, 772, 4492500.0 / 463500}}}, 772.5, 4492500.0 / 463500,
       100, 463500, {}, {}},
      // The same with vm1's disk removed on its own first, in the same pass
      // as vm1: d1 counts on ds1 up to the pass's refresh, as a disk
      // removed does; the figures are the same, and 200 MB are left.
      {"a VM removed in the pass its disk was", Datastore("ds1", "1.0", "2.0"),
       Disk("d1", 2000, 100, 0, "constant 4 0", "ds1") + Disk("d2", 2000, 200, 0, "constant 4 0", "ds1", "vm2"),
       "remVm d1 2\nremVm vm1 2\n", {}, "", "", 3, {{"ds1", {200, 0, 0, 772, 4492500.0 / 463500}}}, 772.5,
       4492500.0 / 463500, 200, 463500, {}, {"Deleted TULK: d1 from cluster"}},
      // d2 of vm2 (500 MB on ds2, no I/O) copied to ds1 from 0 s, to end at
      // 500 s; vm2 is removed in pass 2 (300 s): the copy ends there, ds1
      // gives back its 500 MB (still written to it: overhead 500) and ds2
      // d2's 500. What stays is d1 (100 MB, 4 outstanding I/Os) on ds1:
      // 600 x 713 = 427800, 713 IOPS at 7 ms. The copy's planned end finds
      // nothing to end.
      {"a removed VM's disk while copied", Datastore("ds1", "1.0", "2.0") + Datastore("ds2", "1.0", "2.0"),
       Disk("d1", 2000, 100, 0, "constant 4 0", "ds1") + Disk("d2", 2000, 500, 0, "constant 0 0", "ds2", "vm2"),
       "remVm vm2 2\n", {}, "d2", "ds1", 3, {{"ds1", {100, 0, 500, 713, 7.0}}}, 713.0, 7.0, 100, 427800, {},
       {"storage migration of vm vm2 tulk d2 from DS ds2 to DS ds1 ends with its removal"},
       {"end of storage migration", "storage migration COMPLETED"}},
      // d1 of vm1 waits for its placement in pass 2, but vm1 is removed in
      // pass 1: the placement is told and left out. d2 of vm2 (200 MB, 4
      // outstanding I/Os) on ds1: 600 x 713 = 427800, 713 IOPS at 7 ms.
      {"a removed VM's disk placed later", Datastore("ds1", "1.0", "2.0"),
       Disk("d1", 2000, 100, 0, "constant 4 0", "delayplace") + Disk("d2", 2000, 200, 0, "constant 4 0", "ds1", "vm2"),
       "remVm vm1 1\nplace d1 2\n", {}, "", "", 3, {{"ds1", {200, 0, 0, 713, 7.0}}}, 713.0, 7.0, 200, 427800, {},
       {"rules.txt: placement of disk d1: its vm vm1 was removed, skipping"}, {"Launching vm vm1"}},
      // d1 (100 MB, 10 MB written every 300 s, 4 outstanding I/Os) of vm1,
      // powered off in pass 2 (300 s, after the changes due then: the write
      // of 300 s is made) and on again in pass 4 (900 s, after that pass's
      // refresh: the write of 900 s is not). Writes at 0, 300 and 1200 s:
      // 30 MB, 130 used. I/O in [0, 300) and [900, 1200): 600 x 713 =
      // 427800 over 1200 s, 356 IOPS (356.5) at 7 ms.
      {"a VM powered off and on again with its disk", Datastore("ds1", "1.0", "2.0"),
       Disk("d1", 2000, 100, 10, "constant 4 0", "ds1"), "vmStateChange vm1 2 2\nvmStateChange vm1 4 1\n", {}, "",
       "", 5, {{"ds1", {130, 30, 0, 356, 7.0}}}, 356.5, 7.0, 130, 427800, {}, {}},
      // d1 of vm1 (500 MB on ds2, 10 MB every 300 s, 4 outstanding I/Os)
      // writes 10 MB at 0 s, then its copy of 510 MB to ds1 starts, to end at
      // 510 s. At 300 s it writes 10 MB (mirrored to ds1) and vm1 is powered
      // off: no write at 600 s, and its I/O counts nowhere. The copy goes on
      // and ends: ds1 keeps 520 MB, all of it overhead; ds2 wrote 20 MB and
      // gave them back with the disk. I/O: [0, 300) on ds2, 300 x 713 =
      // 213900 over 600 s, 356 IOPS (356.5) at 7 ms; ds1 had none (no line).
      {"a VM powered off while its disk is copied", Datastore("ds1", "1.0", "2.0") + Datastore("ds2", "1.0", "2.0"),
       Disk("d1", 2000, 500, 10, "constant 4 0", "ds2"), "vmStateChange vm1 2 2\n", {}, "d1", "ds1", 3,
       {{"ds2", {0, 20, 0, 356, 7.0}}}, 356.5, 7.0, 520, 213900, {},
       {"storage migration COMPLETED vm vm1 tulk d1 from DS ds2 to DS ds1"}, {}, {}, {{"vm1", {{300, 600}}}}},
      // d1 of vm1 (8800 MB on ds1, 600 MB written every 300 s, no I/O),
      // d2 of vm1 (100 MB on ds2, 10 MB every 300 s, 4 outstanding I/Os)
      // and d3 of vm2 (500 MB on ds1): ds1 holds 9300 of its 10000 MB. d1
      // and d2 write at 0 s (9900 on ds1); at 300 s only 100 of d1's 600
      // fit: ds1 is full and the whole of vm1 is suspended, d2 writes
      // nothing and its I/O counts no more, vm1 uses no CPU or memory. remVm d3 in
      // pass 3 (600 s) frees 500 MB and releases vm1 (its writes due at
      // 600 s, made first, wait with it); at 900 s d1 writes 500 of its 600
      // and vm1 is suspended again before d2 writes. ds2: 110 MB, 10 written;
      // I/O [0, 300) and [600, 900) at 713, 427800 over 900 s: 475 IOPS
      // (475.33) at 7 ms. ds1 draws no I/O (no line) and ends full: 10110
      // MB used. vm1 drew 600 of the 900 s, vm2 all of them: vm1's samples
      // say it drew nothing from 300 s (the refresh's, taken after the
      // write) to 540 s and at 900 s, and its load from 600 s.
      {"a VM suspended for lack of space, and released", Datastore("ds1", "1.0", "2.0") + Datastore("ds2", "1.0", "2.0"),
       Disk("d1", 20000, 8800, 600, "constant 0 0", "ds1") + Disk("d2", 2000, 100, 10, "constant 4 0", "ds2") +
          Disk("d3", 2000, 500, 0, "constant 0 0", "ds1", "vm2"),
       "remVm d3 3\n", {}, "", "", 4, {{"ds2", {110, 10, 0, 475, 7.0}}}, 427800.0 / 900, 7.0, 10110, 427800, {},
       {"VM vm1 SUSPENDED due to lack of disk space on ds1 at time 300",
        "VM vm1 SUSPENDED due to lack of disk space on ds1 at time 900"},
       {"VM vm1 SUSPENDED due to lack of disk space on ds1 at time 600"}, {{"vm1", 600}, {"vm2", 900}},
       {{"vm1", {{300, 540}, {900, 900}}}, {"vm2", {}}}},
      // d1 (4 outstanding I/Os) of vm1, suspended in pass 2 (300 s, after
      // that pass's refresh): [0, 300) at 713, 213900 over 600 s, 356 IOPS
      // (356.5) at 7 ms.
      {"a VM suspended with its disk", Datastore("ds1", "1.0", "2.0"), Disk("d1", 2000, 100, 0, "constant 4 0", "ds1"),
       "vmStateChange vm1 2 3\n", {}, "", "", 3, {{"ds1", {100, 0, 0, 356, 7.0}}}, 356.5, 7.0, 100, 213900, {}, {}, {},
       {{"vm1", 300}, {"vm2", 600}}, {{"vm1", {{360, 600}}}}},
      // The same with h1, which runs vm1 and vm2, crashing in pass 2 (300 s,
      // before that pass's refresh): vm1 stops with it.
      {"a VM whose host crashes, with its disk", Datastore("ds1", "1.0", "2.0"),
       Disk("d1", 2000, 100, 0, "constant 4 0", "ds1"), "hostcrash h1 2\n", {}, "", "", 3,
       {{"ds1", {100, 0, 0, 356, 7.0}}}, 356.5, 7.0, 100, 213900, {}, {}, {}, {{"vm1", 300}, {"vm2", 300}},
       {{"vm1", {{300, 600}}}, {"vm2", {{300, 600}}}}},
      // d1 (1000 MB, 985 committed) writes 10, 20, 5 MB ... at 0, 300, 600 s:
      // 995 at 0 s; the 20 of 300 s would pass its size: it is full, writes
      // nothing more (not the 5 MB a second load change of vm1 in that
      // second would draw) and is told so once. 4 outstanding I/Os: 600 x
      // 713 = 427800, 713 IOPS at 7 ms.
      {"a full disk writes nothing more", Datastore("ds1", "1.0", "2.0"),
       "vm1 d1 1000 985 precomputed 0 0 constant 300 0 constant 4 0 constant 300 0 1.2 1.4 1.6 2.0 1000 0 flat 0 0 0 "
       "0 ds1 -\n",
       "", {{"vm1_wload.txt", "10 20 5\n"}}, "", "", 3, {{"ds1", {995, 10, 0, 713, 7.0}}}, 713.0, 7.0, 995, 427800,
       {}, {"TULKFULL: VM vm1 tulk d1 TULK is FULL. No more Writes time 300"},
       {"TULKFULL: VM vm1 tulk d1 TULK is FULL. No more Writes time 600"}},
      // 4, 4 and 10 outstanding I/Os in the three stretches of 300 s on a
      // datastore of 0.5 ms per I/O plus 1 ms: 1427, 1427 and 1713 IOPS
      // (12 x 0.5 + 1 = 7 ms: 10000 / 7 = 1428 + 2000 / 7 = 285), 1370100
      // over 900 s: the totals' Iops is 1522.3333 (1522.33337 in single
      // precision would print 1522.3334), the line's 1522, at (428100 x 3.5 x
      // 2 + 513900 x 7) / 1370100 = 4.81 ms.
      {"the totals' digits", Datastore("ds1", "0.5", "1.0"), Disk("d1", 2000, 100, 0, "precomputed 0 0", "ds1"), "",
       {{"vm1_ioload.txt", "4 4 10\n"}}, "", "", 4, {{"ds1", {100, 0, 0, 1522, 6594000.0 / 1370100}}},
       1370100.0 / 900, 6594000.0 / 1370100, 100, 1370100, {},
       {"TotalPayload 0.0000 TotalOverhead 0.0000 UtilAtEnd 0.0100 Iops 1522.3333 avgLatency 4.81"}},
      // 4 outstanding I/Os throughout: each pass's line (300, 600 and 900 s)
      // gives the latency of its own 300 s, 7 ms.
      {"the per-pass latency over three passes", Datastore("ds1", "1.0", "2.0"),
       Disk("d1", 2000, 100, 0, "constant 4 0", "ds1"), "", {}, "", "", 4, {{"ds1", {100, 0, 0, 713, 7.0}}}, 713.0,
       7.0, 100, 641700, {{"ds1", {7.0, 7.0, 7.0}}}, {}},
   };
   for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
      const Figures figures = Run(row, log);
      EXPECT_EQ(figures.copies, row.copyDisk.empty() ? 0 : 1) << "the engine moved no disk";
      EXPECT_EQ(figures.datastores.size(), row.datastores_.size());
      for (const auto& [name, expected] : row.datastores_) {
         SCOPED_TRACE(name);
         const auto found = figures.datastores.find(name);
         if (found == figures.datastores.end()) {
            ADD_FAILURE() << "no line";
            continue;
         }
         EXPECT_EQ(found->second.used, expected.used);
         EXPECT_EQ(found->second.writes, expected.writes);
         EXPECT_EQ(found->second.overhead, expected.overhead);
         EXPECT_EQ(found->second.iops, expected.iops);
         EXPECT_NEAR(found->second.latency, expected.latency, 1e-4);
      }
      EXPECT_NEAR(figures.rate, row.rate, 1e-4);
      EXPECT_NEAR(figures.latency, row.latency, 0.005);
      EXPECT_EQ(figures.totalUsed, row.totalUsed);
      EXPECT_EQ(figures.totalIops, row.totalIops);
      for (const auto& [name, latencies] : row.passLatency) {
         EXPECT_EQ(figures.passLatency.count(name) != 0 ? figures.passLatency.at(name) : std::vector<double>{},
                   latencies)
            << name;
      }
      for (const std::string& line : row.lines) {
         EXPECT_TRUE(QorSimTest::Has(log, line)) << line;
      }
      for (const std::string& line : row.absent) {
         EXPECT_FALSE(QorSimTest::Has(log, line)) << line;
      }
      for (const auto& [name, seconds] : row.drawSeconds) {
         EXPECT_EQ(server->FindSimVm(name)->_totalCpuPayload, 500 * seconds) << name;
         EXPECT_EQ(server->FindSimVm(name)->_totalMemPayload, 535 * seconds) << name;
      }
      for (const auto& [name, spans] : row.stopped) {
         SCOPED_TRACE(name);
         QorSimTest::ExpectSamplesOfStops(*server->_domainStats, server->GetNodeByName(name)->GetId(), spans,
                                          false);
      }
      eventQueue.Clear();
   }
}

} // namespace
