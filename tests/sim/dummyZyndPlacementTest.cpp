// Deferred initial placement: VMs named by "place" lines are powered on in
// their pass where the engine puts them; those it cannot place go back off.
#include "simTestSupport.h"

#include "logCapture.h"
#include "wyx/algo/qorGroup.h"
#include "wyx/algo/sim/simInputReport.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

using QorSimTest::ScratchDir;
using QorSimTest::SimFiles;
using QorSimTest::SimServer;
using QorSimTest::Has;
using QorSimTest::kVmTail;


class PlacementTest : public ::testing::Test {
protected:
   void Start(const std::string& rules)
   {
      files.WriteTo(dir);
      dir.Write("rules.txt", rules);
      sim.Start();
   }
   // The post-refresh step of a pass: its events, then its placements.
   void RunPass(int pass)
   {
      sim.server->_passNum = pass;
      sim.server->RefreshDomain(true, 0);
      sim.server->ProcessScheduledEvents(true);
   }
   QorVm* Vm(const std::string& name) { return static_cast<QorVm*>(sim.server->GetNodeByName(name)); }

   ScratchDir dir;
   SimFiles files;
   SimServer sim;
};

TEST_F(PlacementTest, RequestedVmIsPlacedInItsPass)
{
   files.resources += "vm late user 1000 0 unlimited 10240 0 unlimited [ - ]\n";
   files.simvms += std::string("late 1 1024") + kVmTail + " delayplace allHosts\n";
   Start("place late 2\n");
   QorVm* vm = Vm("late");
   ASSERT_NE(vm, nullptr);
   EXPECT_EQ(vm->_runningOn, QOR_INVALID_ID);

   QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
   RunPass(1);
   EXPECT_EQ(vm->_runningOn, QOR_INVALID_ID) << "not before its pass";
   RunPass(2);
   EXPECT_TRUE(Has(log, "Looking up: late to place"));
   EXPECT_TRUE(Has(log, "MapVm succeeded for all vms"));
   EXPECT_TRUE(Has(log, "Initial placement: vm late, host "));
   EXPECT_NE(vm->_runningOn, QOR_INVALID_ID);
   QorSimHost* host = sim.server->FindSimHost(vm->_runningOn);
   ASSERT_NE(host, nullptr);
   EXPECT_EQ(host->_hostVms.count("late"), 1u);

   // Its pass again (a run that never advances the counter): refused in
   // the log, and no drop: its placement has run.
   const size_t dropped = QorSimInput::DroppedCount();
   RunPass(2);
   EXPECT_TRUE(Has(log, "vm late already powered on, cannot place"));
   EXPECT_EQ(QorSimInput::DroppedCount(), dropped);
}

// A placement its pass drops (its VM is found powered on before it ran) is
// told with its line and counted, once, however often the pass comes again.
TEST_F(PlacementTest, DroppedPlacementIsToldOnce)
{
   files.resources += "vm late user 1000 0 unlimited 10240 0 unlimited [ - ]\n";
   files.simvms += std::string("late 1 1024") + kVmTail + " delayplace allHosts\n";
   Start("place late 2\n");
   Vm("late")->SetVmState(QOR_VM_POWERED_ON);
   const size_t before = QorSimInput::DroppedCount();
   testing::internal::CaptureStderr();
   RunPass(2);
   RunPass(2);
   EXPECT_EQ(testing::internal::GetCapturedStderr(),
             "rules.txt line 1: place late 2: vm late is already powered on, the placement is dropped\n");
   EXPECT_EQ(QorSimInput::DroppedCount() - before, 1u);
}

TEST_F(PlacementTest, VmTheEngineCannotPlaceGoesBackOff)
{
   // A reservation above any host's capacity.
   files.resources += "vm huge user 1000 99000 unlimited 10240 0 unlimited [ - ]\n";
   files.simvms += std::string("huge 1 1024") + kVmTail + " delayplace allHosts\n";
   Start("place huge 1 h2\n");
   ASSERT_NE(Vm("huge"), nullptr);
   Brakvel::Ref<QorVm> vm = Brakvel::RefToThis(Vm("huge"));
   QorTest::LogCapture log;
   RunPass(1);
   // The engine answers with an advisory fault for it.
   EXPECT_TRUE(Has(log, "QorFault: reason powerOnVm, vm huge"));
   EXPECT_TRUE(Has(log, "NO Recomendations returned by MapVm"));
   EXPECT_EQ(Vm("huge"), vm.GetPtr()) << "still in the pool tree";
   EXPECT_EQ(vm->GetVmState(), QOR_VM_POWERED_OFF);
   EXPECT_EQ(vm->_destHostId, QOR_INVALID_ID);
   ASSERT_TRUE(sim.server->_domainConfig);
   EXPECT_FALSE(sim.server->_domainConfig->FindVmWithId(vm->GetId()));
   EXPECT_EQ(sim.server->FindSimHost("h2")->_hostVms.count("huge"), 0u);
   // The VMs already running are left alone.
   EXPECT_EQ(Vm("vm1")->GetVmState(), QOR_VM_POWERED_ON);
}

// The cluster of the admission tests below, but for its rules: h1 (8192 MB)
// holds r4 (4000 MB reserved); p20 (8000 MB reserved, placed later) may run
// on h1 only; h2 is large.
void WriteOntoSourceCluster(ScratchDir& dir)
{
   SimFiles files;
   files.simhosts = "h1 2000 8192 4 100 1 60 60 2 1000\nh2 2000 65536 4 100 1 60 60 2 1000\n";
   files.resources = "vm r4 user 1000 0 unlimited 10240 4000 unlimited [ - ]\n"
                     "vm p20 user 1000 0 unlimited 10240 8000 unlimited [ - ]\n";
   files.simvms = std::string("r4 1 4096") + kVmTail + " h1 allHosts\n" + "p20 1 8192" + kVmTail +
                  " delayplace only1\n";
   files.WriteTo(dir);
}

// A placement the host does not admit does not start the VM. h1 (8192 MB)
// holds r4 (4000 MB reserved); p20 (8000 MB reserved) may run on h1 only.
// When r4 leaves h1 in pass 1 (its migration ends at 125 s), p20's placement
// in pass 2 (60 s) waits for that end and starts p20 then; when nothing
// leaves h1, the placement is refused with a fault and p20 stays off. No
// figure of h1 goes below zero meanwhile.
TEST(PlacementGroups, PlacementTheHostDoesNotAdmitDoesNotStartTheVm)
{
   for (const bool r4Leaves : {true, false}) {
      SCOPED_TRACE(r4Leaves ? "r4 leaves h1" : "nothing leaves h1");
      ScratchDir caseDir;
      SimServer caseSim;
      WriteOntoSourceCluster(caseDir);
      std::string rules = "hostset only1 h1\nhostset only2 h2\nplace p20 2\n";
      if (r4Leaves) {
         rules += "hostsetChange r4 1 only2\n";
      }
      caseDir.Write("rules.txt", rules);
      caseSim.Start();
      QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
      if (r4Leaves) {
         caseSim.server->PollUntil(60, 4);
      } else {
         // The engine would not put p20 where it does not fit: the
         // placement is handed to the server as it might come.
         caseSim.server->_passNum = 1;
         caseSim.server->RefreshDomain(true, 0);
         QorVm* p20 = static_cast<QorVm*>(caseSim.server->GetNodeByName("p20"));
         ASSERT_NE(p20, nullptr);
         Brakvel::Ref<QorRecommendation> rec = Brakvel::MakeRef<QorRecommendation>(5, powerOnVm);
         rec->AddAction(Brakvel::MakeRef<QorActionInitPlace>(p20->GetId(), caseSim.server->FindSimHost("h1")->GetId(),
                                                            QOR_INVALID_ID, QOR_INVALID_ID, true));
         caseSim.server->ExecuteRecommendation(rec, false, QorRecList{rec});
      }
      const QorVm* p20 = static_cast<QorVm*>(caseSim.server->GetNodeByName("p20"));
      ASSERT_NE(p20, nullptr);
      QorSimHost* h1 = caseSim.server->FindSimHost("h1");
      // A figure of h1 below zero: "available -1911", "0 MB left" is not.
      const std::regex negativeFigure("(: |available |, )-[0-9]");
      size_t waits = 0, finished = 0, launched = 0, faulted = 0, negative = 0;
      const std::vector<std::string> texts = log.Texts();
      for (size_t i = 0; i < texts.size(); i++) {
         const std::string& line = texts[i];
         if (line.find("placement of vm p20 on host h1 waits for a migration off the host") != std::string::npos) {
            waits = i + 1;
         } else if (line.find("finished migrating vm r4 from host h1 to h2") != std::string::npos) {
            finished = i + 1;
         } else if (line.find("launching vm p20 on host h1") != std::string::npos) {
            launched = i + 1;
         } else if (line.find("QorFault: reason powerOnVm, vm p20, host h1, fault "
                              "kox.fault.InsufficientResourcesFault") != std::string::npos) {
            faulted = i + 1;
         } else if (line.find("host h1") != std::string::npos && std::regex_search(line, negativeFigure)) {
            negative++;
         }
      }
      EXPECT_EQ(negative, 0u);
      if (r4Leaves) {
         EXPECT_NE(waits, 0u);
         EXPECT_GT(finished, waits);
         EXPECT_GT(launched, finished) << "started only once r4 has left";
         EXPECT_EQ(faulted, 0u);
         EXPECT_EQ(p20->GetVmState(), QOR_VM_POWERED_ON);
         EXPECT_EQ(h1->_hostVms.count("p20"), 1u);
      } else {
         EXPECT_EQ(launched, 0u);
         EXPECT_NE(faulted, 0u);
         EXPECT_EQ(p20->GetVmState(), QOR_VM_POWERED_OFF);
         EXPECT_EQ(h1->_hostVms.count("p20"), 0u);
         ASSERT_TRUE(caseSim.server->_domainConfig);
         EXPECT_FALSE(caseSim.server->_domainConfig->FindVmWithId(p20->GetId()));
      }
   }
}

// A placement that waits for a migration off its host is handed on however
// that migration ends. As above, r4 leaves h1 in pass 1 (its migration would
// end at 125 s) and p20's placement on h1 waits from pass 2 (60 s); in pass 3
// (120 s) something cuts the migration off, or ends the wait otherwise, and
// the placement is tried again at once: started when the host admits p20 now,
// refused with a fault when it does not, dropped and told when it can no
// longer be carried out. p20 is never started twice, nor after its removal.
TEST(PlacementGroups, AWaitingPlacementIsHandedOnWhenItsMigrationIsCutOff)
{
   enum Outcome { kStarted, kRefused, kDropped };
   struct Case {
      const char* rule;  // of pass 3; "" when p20 is started by hand then
      Outcome outcome;
      const char* told;  // a line that says why, for a drop
   };
   const Case cases[] = {
      // r4 leaves h1 with its removal: p20 fits now.
      {"remVm r4 3", kStarted, ""},
      // The destination crashes: r4 stays on h1, which still cannot take p20.
      {"hostcrash h2 3", kRefused, ""},
      // The source crashes: h1 takes no VM.
      {"hostcrash h1 3", kDropped, "host h1 is disconnected (state 3)"},
      // p20 itself is removed while it waits: not started when r4 has left.
      {"remVm p20 3", kDropped, "vm p20 is removed"},
      // p20 is started elsewhere while it waits: not started a second time.
      {"", kDropped, "vm p20 is already powered on"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(*c.rule != '\0' ? c.rule : "p20 started on h2 by hand");
      ScratchDir caseDir;
      SimServer caseSim;
      WriteOntoSourceCluster(caseDir);
      caseDir.Write("rules.txt", std::string("hostset only1 h1\nhostset only2 h2\nplace p20 2\n"
                                             "hostsetChange r4 1 only2\n") + c.rule + "\n");
      caseSim.Start();
      QorSimZynd* server = caseSim.server.GetPtr();
      QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
      // The passes as the simulator runs them, 60 s apart.
      const auto pass = [server](int num) {
         server->_passNum = num;
         server->ClearNodeIdIndex();
         server->ProcessScheduledEvents(false);
         server->RefreshDomain(true, 0);
         server->ProcessScheduledEvents(true);
         server->ProposeAndLogActions(false);
         server->Sleep(60);
      };
      server->RefreshDomain(true, 0);
      server->ProposeAndLogActions(true);
      pass(1);
      pass(2);
      ASSERT_TRUE((log.Count("placement of vm p20 on host h1 waits for a migration off the host") != 0u));
      if (*c.rule == '\0') {
         QorVm* p20 = static_cast<QorVm*>(server->GetNodeByName("p20"));
         ASSERT_NE(p20, nullptr);
         ASSERT_TRUE(server->DoLaunch(server->FindSimHost("h2"), p20));
         p20->SetVmState(QOR_VM_POWERED_ON);
      }
      for (int num = 3; num <= 5; num++) {
         pass(num);
      }
      const size_t launchedOnH1 = log.Count("launching vm p20 on host h1");
      const bool faulted =
         (log.Count("QorFault: reason powerOnVm, vm p20, host h1, fault kox.fault.InsufficientResourcesFault") != 0u);
      const QorSimHost* h1 = server->FindSimHost("h1");
      switch (c.outcome) {
      case kStarted:
         EXPECT_EQ(launchedOnH1, 1u);
         EXPECT_FALSE(faulted);
         EXPECT_EQ(h1->_hostVms.count("p20"), 1u);
         break;
      case kRefused:
         EXPECT_EQ(launchedOnH1, 0u);
         EXPECT_TRUE(faulted);
         EXPECT_EQ(h1->_hostVms.count("p20"), 0u);
         EXPECT_EQ(static_cast<QorVm*>(server->GetNodeByName("p20"))->GetVmState(), QOR_VM_POWERED_OFF);
         break;
      case kDropped:
         EXPECT_EQ(launchedOnH1, 0u);
         EXPECT_FALSE(faulted);
         EXPECT_EQ(h1->_hostVms.count("p20"), 0u);
         EXPECT_TRUE((log.Count("placement of vm p20 on host h1, which waited for a move, is dropped in pass ") != 0u));
         EXPECT_TRUE((log.Count(c.told) != 0u));
         break;
      }
   }
}

// A VM started again on its host by a vmStateChange is admitted there as a
// placed VM is. h1 (8192 MB) holds r1 (4000 MB reserved), which a rule
// powers off or suspends in pass 1 (or which stops with h1's crash, h1 back
// in pass 2); p2 is placed on h1 in pass 3, and r1 is powered on again in
// pass 4. When p2's reservation (6000 MB) took the room
// r1 needs, r1 stays as it was, named in a fault; when p2's (2000 MB) leaves
// room, r1 starts. No figure of h1 goes below zero either way.
TEST(PlacementGroups, VmStartedAgainWhereItsRoomWasTakenStaysOff)
{
   struct Row {
      const char* name;
      const char* stop; // the rules that stop r1 in pass 1
      const char* stays; // the state r1 keeps when refused
      int p2Reserved; // MB
      bool r1Starts;
   };
   const Row rows[] = {
      {"powered off, room taken", "vmStateChange r1 1 2\n", "powered off", 6000, false},
      {"suspended, room taken", "vmStateChange r1 1 3\n", "suspended", 6000, false},
      {"stopped by h1's crash, room taken", "hostcrash h1 1\nhostStateChange h1 2 1\n", "powered off", 6000, false},
      {"powered off, room left", "vmStateChange r1 1 2\n", "powered off", 2000, true},
   };
   for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      ScratchDir caseDir;
      SimFiles caseFiles;
      SimServer caseSim;
      caseFiles.simhosts = "h1 2000 8192 4 100 1 60 60 2 1000\nh2 2000 65536 4 100 1 60 60 2 1000\n";
      caseFiles.resources = "vm r1 user 1000 0 unlimited 10240 4000 unlimited [ - ]\n"
                            "vm p2 user 1000 0 unlimited 10240 " +
                            std::to_string(row.p2Reserved) + " unlimited [ - ]\n";
      caseFiles.simvms = std::string("r1 1 4096") + kVmTail + " h1 only1\n" + "p2 1 8192" + kVmTail +
                         " delayplace only1\n";
      caseFiles.WriteTo(caseDir);
      caseDir.Write("rules.txt", std::string("hostset only1 h1\n") + row.stop + "place p2 3\nvmStateChange r1 4 1\n");
      caseSim.Start();
      QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
      caseSim.server->PollUntil(60, 5);
      const QorVm* r1 = static_cast<QorVm*>(caseSim.server->GetNodeByName("r1"));
      const QorVm* p2 = static_cast<QorVm*>(caseSim.server->GetNodeByName("p2"));
      ASSERT_NE(r1, nullptr);
      ASSERT_NE(p2, nullptr);
      EXPECT_EQ(p2->GetVmState(), QOR_VM_POWERED_ON) << "p2 took its room while r1 was off";
      const std::regex negativeFigure("(: |available |, )-[0-9]");
      size_t faulted = 0, refused = 0, negative = 0;
      for (const std::string& line : log.Texts()) {
         if (line.find("QorFault: reason powerOnVm, vm r1, host h1, fault kox.fault.InsufficientResourcesFault") !=
             std::string::npos) {
            faulted++;
         } else if (line.find(std::string("power-on of vm r1 on host h1 is refused: the host cannot admit its "
                                          "reservation; the vm stays ") +
                              row.stays) != std::string::npos) {
            refused++;
         } else if (line.find("host h1") != std::string::npos && std::regex_search(line, negativeFigure)) {
            negative++;
         }
      }
      EXPECT_EQ(negative, 0u);
      if (row.r1Starts) {
         EXPECT_EQ(r1->GetVmState(), QOR_VM_POWERED_ON);
         EXPECT_EQ(faulted, 0u);
         EXPECT_EQ(refused, 0u);
      } else {
         EXPECT_NE(r1->GetVmState(), QOR_VM_POWERED_ON);
         EXPECT_EQ(faulted, 1u);
         EXPECT_EQ(refused, 1u);
      }
   }
}

// A VM started again on its host gets room there as a placed VM does: its
// pool's allocation on the host grows by its reservation and overhead. h1
// (8192 MB) is all given out to b1's demand; r1 (1000 MB reserved) sits in
// a pool that does not expand, whose allocation on h1 the engine takes back
// while r1 is stopped. Started again, r1's reservation is held in its
// pool's allocation, not on top of what h1 gave the others: no figure of h1
// goes below zero.
TEST(PlacementGroups, VmStartedAgainGetsRoomInItsPoolOnItsHost)
{
   struct Row {
      const char* name;
      const char* rules; // r1 stopped in pass 1, started again in pass 3
   };
   const Row rows[] = {
      {"suspended, resumed", "vmStateChange r1 1 3\nvmStateChange r1 3 1\n"},
      {"powered off, powered on", "vmStateChange r1 1 2\nvmStateChange r1 3 1\n"},
   };
   for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      ScratchDir caseDir;
      SimFiles caseFiles;
      SimServer caseSim;
      caseFiles.simhosts = "h1 2000 8192 4 100 1 60 60 2 1000\nh2 2000 65536 4 100 1 60 60 2 1000\n";
      caseFiles.resources = "group fixed user 4000 0 unlimited 40960 1500 unlimited [ - ]\n"
                            "vm r1 fixed 1000 0 unlimited 10240 1000 unlimited [ - ]\n"
                            "vm b1 user 1000 0 unlimited 10240 0 unlimited [ - ]\n"
                            "vm p2 user 1000 0 unlimited 10240 0 unlimited [ - ]\n";
      caseFiles.simvms = std::string("r1 1 2048") + kVmTail + " h1 only1\n" +
                         "b1 1 16384 constant 500 0 constant 300 0 10 20 constant 16384 0 constant 300 0 0 h1 only1\n" +
                         "p2 1 1024" + kVmTail + " delayplace only2\n";
      caseFiles.WriteTo(caseDir);
      // p2's placement on h2 right after r1 starts again has every host
      // divide what it holds, before the pass's engine call sets h1 anew.
      caseDir.Write("rules.txt", std::string("hostset only1 h1\nhostset only2 h2\nplace p2 3\n") + row.rules);
      caseSim.Start();
      QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
      caseSim.server->PollUntil(60, 4);
      const QorVm* r1 = static_cast<QorVm*>(caseSim.server->GetNodeByName("r1"));
      ASSERT_NE(r1, nullptr);
      EXPECT_EQ(r1->GetVmState(), QOR_VM_POWERED_ON);
      const std::regex allGivenOut("host h1 to vms, [0-9]+ mhz left, 0 MB left");
      const std::regex negativeFigure("(: |available |, )-[0-9]");
      size_t givenOut = 0;
      for (const std::string& line : log.Texts()) {
         givenOut += std::regex_search(line, allGivenOut) ? 1 : 0;
         if (line.find("host h1") != std::string::npos && std::regex_search(line, negativeFigure)) {
            ADD_FAILURE() << "a figure of h1 below zero: " << line;
         }
      }
      EXPECT_NE(givenOut, 0u) << "h1's memory is all given out";
   }
}

// A request naming a VM or a host that is not there is refused before any
// pass: the VM stays off, not started on a host of the engine's choice.
TEST_F(PlacementTest, UnknownVmOrHostInARequest)
{
   files.resources += "vm late user 1000 0 unlimited 10240 0 unlimited [ - ]\n";
   files.simvms += std::string("late 1 1024") + kVmTail + " delayplace allHosts\n";
   QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
   Start("place nosuch 1\nplace late 1 h9\n");
   EXPECT_TRUE(Has(log, "rules.txt line 1: place nosuch 1: nosuch is not a vm of simvms.txt, skipping"));
   EXPECT_TRUE(Has(log, "rules.txt line 2: place late 1: host h9 is not a host of the cluster, skipping"));
   EXPECT_TRUE(sim.server->_placementsTodo.empty());
   RunPass(1);
   EXPECT_EQ(Vm("late")->GetVmState(), QOR_VM_POWERED_OFF);
   EXPECT_FALSE(Has(log, "Initial placement: vm late, host "));
}

// A VM of two workload phases placed after its first phase would have ended
// starts that phase at its launch: no load change of it is queued before the
// launch (the clock would run back to it, and the hosts' overhead growth with
// it), and the phase ends its length after the launch.
TEST_F(PlacementTest, VmPlacedLateStartsItsWorkloadAtItsLaunch)
{
   files.resources += "vm late user 1000 0 unlimited 10240 0 unlimited [ - ]\n";
   files.simvms += "late 1 1024 constant 500 0 constant 300 0 10 20 constant 512 0 constant 300 0 600 delayplace "
                   "allHosts\n"
                   "late 1 1024 constant 900 0 constant 300 0 10 20 constant 512 0 constant 300 0 0 delayplace "
                   "allHosts\n";
   Start("place late 5\n");
   for (int pass = 1; pass < 5; pass++) {
      RunPass(pass);
      sim.server->Sleep(300);
   }
   RunPass(5);
   QorSimVm* simVm = sim.server->FindSimVm("late");
   ASSERT_NE(simVm, nullptr);
   ASSERT_NE(simVm->host, nullptr) << "launched in pass 5";
   const QorTime launch = QorTime{1200} * 1000000;
   for (const Brakvel::Ref<EventQueueObject>& queued : eventQueue.Storage()) {
      if (queued->_vm == simVm) {
         EXPECT_GE(queued->_time, launch) << "an event of the VM at " << queued->_time / 1000000 << " s";
      }
   }
   EXPECT_EQ(simVm->_curWorkloadChange, 1800);
}

// Every VM of a pass is placed whatever grouping the options ask for: with
// fault-tolerance groups, a VM that is not one of a pair is a group of its
// own, or one of the atomic groups, which hold no VM of a pair (each VM is in
// one group only). p1 and p2 are plain VMs, aFTVM and aFTSVM a pair.
TEST(PlacementGroups, EveryVmOfThePassIsPlacedWhateverTheGrouping)
{
   struct Case {
      const char* options;
   };
   const Case cases[] = {
      {""},
      {"NumAtomicGroups = 1\n"},
      {"FtAtomicGroups = 1\n"},
      {"NumAtomicGroups = 1\nFtAtomicGroups = 1\n"},
      {"NumAtomicGroups = 3\nFtAtomicGroups = 1\n"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.options);
      ScratchDir dir;
      SimFiles files;
      SimServer sim;
      files.options = c.options;
      files.resources += "vm p1 user 1000 0 unlimited 10240 0 unlimited [ - ]\n"
                         "vm p2 user 1000 0 unlimited 10240 0 unlimited [ - ]\n"
                         "vm aFTVM user 1000 0 unlimited 10240 0 unlimited [ - ]\n"
                         "vm aFTSVM user 1000 0 unlimited 10240 0 unlimited [ - ]\n";
      for (const char* name : {"p1", "p2", "aFTVM", "aFTSVM"}) {
         files.simvms += std::string(name) + " 1 2048" + kVmTail + " delayplace allHosts\n";
      }
      files.WriteTo(dir);
      dir.Write("rules.txt", "place p1 2\nplace p2 2\nplace aFTVM 2\nplace aFTSVM 2\n");
      QorTest::LogCapture log;
      sim.Start();
      sim.server->_passNum = 2;
      sim.server->RefreshDomain(true, 0);
      sim.server->ProcessScheduledEvents(true);
      EXPECT_FALSE(Has(log, "QorFault: reason powerOnVm"));
      for (const char* name : {"p1", "p2", "aFTVM", "aFTSVM"}) {
         const QorVm* vm = static_cast<QorVm*>(sim.server->GetNodeByName(name));
         ASSERT_NE(vm, nullptr);
         EXPECT_EQ(vm->GetVmState(), QOR_VM_POWERED_ON) << name;
         EXPECT_NE(vm->_runningOn, QOR_INVALID_ID) << name;
      }
   }
}

TEST(PlacementGroups, VmsAreSplitIntoEvenRuns)
{
   struct Case {
      size_t n, k;
      std::vector<size_t> groups;
   };
   const Case cases[] = {
      {10, 3, {0, 0, 0, 0, 1, 1, 1, 2, 2, 2}},
      {2, 2, {0, 1}},
      {4, 1, {0, 0, 0, 0}},
      {6, 4, {0, 0, 1, 2, 2, 3}},
   };
   for (const Case& c : cases) {
      for (size_t j = 0; j < c.n; j++) {
         EXPECT_EQ(QorZYNDummyImpl::AtomicGroupIndex(j, c.n, c.k), c.groups[j]) << c.n << "/" << c.k << " vm " << j;
      }
   }
}

} // namespace
