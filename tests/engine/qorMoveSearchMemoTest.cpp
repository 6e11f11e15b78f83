// The best-move search that keeps what earlier passes found about candidate
// moves: on seeded clusters with rules, refusals and groups, every pass
// picks the move a full evaluation picks, with the same fault counts and the
// same move trace; and whole runs recommend, count and log the same with the
// memory on and off, with one work item and with four.

#include "scenarioTestSupport.h"
#include "logCapture.h"

#include "wyx/algo/engine/qorConsumer.h"
#include "wyx/algo/engine/qorMoveRules.h"
#include "wyx/algo/engine/qorMoveSearchMemo.h"
#include "wyx/algo/engine/qorProvider.h"
#include "wyx/algo/engine/qorRebalanceAlgorithm.h"
#include "wyx/algo/qorHostSet.h"
#include "wyx/algo/qorVm.h"
#include "wyx/ruxa/qorNetHost.h"
#include "wyx/ruxa/qorNetVm.h"
#include "wyx/algo/base/qorLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {
namespace searchMemoTest {

using QorTest::ClusterBuilder;
using QorTest::Cpu;
using QorTest::LogCapture;
using QorTest::Mem;
using QorTest::ScenarioCluster;

// A cluster drawn from the seed: hosts of differing sizes, the first ones
// crowded; VMs with reservations, limits, anti-affinity pairs, affine pairs
// (groups that move together), VMs kept off some hosts, manual VMs and a few
// large ones that fit on few hosts.
QorTest::Cluster MakeSeededCluster(unsigned seed)
{
   std::mt19937 rng(seed);
   auto draw = [&rng](int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng); };
   ClusterBuilder b;
   const int hosts = draw(5, 9);
   for (int h = 1; h <= hosts; ++h) {
      b.Host(h, static_cast<uint32_t>(draw(8, 24) * 1000), static_cast<uint32_t>(draw(16, 64) * 1024));
   }
   b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
   b.Pool(11, 10, Cpu().Reserve(2000).Expandable(), Mem().Reserve(4096).Expandable());
   b.Pool(12, 10, Cpu().Limit(30000), Mem());
   const int vms = draw(30, 60);
   const int crowded = std::max(1, hosts / 3);
   for (int i = 0; i < vms; ++i) {
      const QorId id = 100 + i;
      const QorId host = draw(0, 2) != 0 ? 1 + i % crowded : 1 + i % hosts;
      QorTest::ResourceSettings cpu = Cpu();
      QorTest::ResourceSettings mem = Mem();
      if (draw(0, 4) == 0) {
         cpu = cpu.Reserve(draw(1, 6) * 500);
         mem = mem.Reserve(draw(1, 8) * 1024);
      }
      if (draw(0, 9) == 0) {
         cpu = cpu.Limit(draw(1, 4) * 1000);
      }
      const int vcpus = 1 << draw(0, 2);
      const int memMB = draw(0, 12) == 0 ? 40960 : 1024 << draw(0, 3);
      b.Vm(id, 10 + draw(0, 2), host, cpu, mem, vcpus, memMB)
         .Demand(id, static_cast<float>(draw(2, 40) * 100), static_cast<float>(draw(1, memMB / 512) * 256));
   }
   QorTest::Cluster cluster = b.Build();
   cluster.MeasureAtFullCapacity();
   QorHostSet lowerHalf;
   for (int h = 1; h <= hosts / 2; ++h) {
      lowerHalf.AddHostId(h);
   }
   for (int i = 0; i < vms; ++i) {
      QorVm& vm = *cluster.Vm(100 + i);
      const int rule = draw(0, 9);
      if (rule == 0 && i + 1 < vms) {
         vm.AddIncompatibleVm(101 + i);
         cluster.Vm(101 + i)->AddIncompatibleVm(100 + i);
      } else if (rule == 1 && i + 1 < vms && vm._runningOn == cluster.Vm(101 + i)->_runningOn) {
         vm.AddAffineVm(101 + i);
         cluster.Vm(101 + i)->AddAffineVm(100 + i);
      } else if (rule == 2) {
         vm._compatSet = lowerHalf;
      } else if (rule == 3) {
         // A VM the automatic search leaves alone: its row stays unasked.
         vm._automationLevel = QOR_MANUAL;
      }
   }
   return cluster;
}

std::map<std::string, int> Histogram(const QorRebalanceAlgorithm& algo)
{
   std::map<std::string, int> counts;
   for (const auto& entry : algo._lbFaultsHistogram) {
      counts[entry.first] = entry.second._value.load();
   }
   return counts;
}

// The counts added since `before`.
std::map<std::string, int> Added(const std::map<std::string, int>& before, const std::map<std::string, int>& after)
{
   std::map<std::string, int> added;
   for (const auto& entry : after) {
      const auto found = before.find(entry.first);
      const int delta = entry.second - (found == before.end() ? 0 : found->second);
      if (delta != 0) {
         added[entry.first] = delta;
      }
   }
   return added;
}

// The lines written from the `from`th text on; in sorted order when several
// work items wrote them (each item's lines come in blocks of its own order,
// a block in pieces of several lines); without the worker pool's timings.
std::vector<std::string> TraceFrom(const LogCapture& log, size_t from, bool sorted)
{
   const std::vector<std::string> texts = log.Texts();
   std::vector<std::string> lines;
   for (size_t i = from; i < texts.size(); ++i) {
      size_t start = 0;
      while (start < texts[i].size()) {
         const size_t end = texts[i].find('\n', start);
         const size_t stop = end == std::string::npos ? texts[i].size() : end;
         // The worker pool's timings differ from run to run.
         if (texts[i].compare(start, 5, "Ctr: ") != 0) {
            lines.push_back(texts[i].substr(start, stop - start));
         }
         start = stop + 1;
      }
   }
   if (sorted) {
      std::sort(lines.begin(), lines.end());
   }
   return lines;
}

// The lines of one trace that the other lacks (both sorted), for the
// failure message.
std::string TraceDifference(const std::vector<std::string>& a, const std::vector<std::string>& b)
{
   std::vector<std::string> onlyA;
   std::vector<std::string> onlyB;
   std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(onlyA));
   std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(onlyB));
   std::string text;
   for (size_t i = 0; i < onlyA.size() && i < 5; ++i) {
      text += "- " + onlyA[i] + "\n";
   }
   for (size_t i = 0; i < onlyB.size() && i < 5; ++i) {
      text += "+ " + onlyB[i] + "\n";
   }
   return text;
}

struct SearchCase {
   unsigned seed;
   int workItems;
   const char* options; // extra options, "key=value;..."
   bool plainChoice;    // the best move chosen without network awareness
   QorId hostGoingDown; // a host (0: none) going down: its VMs are still
                        // sources, read without its entitlements
};

void ApplyOptions(ScenarioCluster& s, const SearchCase& c)
{
   if (c.plainChoice) {
      s.module->_isNwyxEnabled = false;
   }
   if (c.hostGoingDown != 0) {
      s.cluster.Host(c.hostGoingDown)->_hostState = QOR_HOST_GOING_DOWN;
   }
   s.SetOption("MaxWyxCalcThreads", std::to_string(c.workItems));
   s.SetOption("WyxCalcPerThread", "8");
   std::string rest = c.options;
   while (!rest.empty()) {
      const size_t end = rest.find(';');
      const std::string pair = rest.substr(0, end);
      const size_t eq = pair.find('=');
      s.SetOption(pair.substr(0, eq), pair.substr(eq + 1));
      rest = end == std::string::npos ? std::string() : rest.substr(end + 1);
   }
}

// The full search's move and the memoized search's are one move with the
// same figures.
void ExpectSameMemoMove(const QorMoveProp& full, const QorMoveProp& reused)
{
   EXPECT_EQ(full._target, reused._target);
   EXPECT_EQ(full._dest, reused._dest);
   EXPECT_EQ(full._goodness, reused._goodness);
   EXPECT_EQ(full._rating, reused._rating);
   EXPECT_EQ(full._costbenefit, reused._costbenefit);
   EXPECT_EQ(full._reason, reused._reason);
}

// Two passes with one memory, the second reading what the first kept, each
// find the full search's move.
void ExpectMemoPassesFindTheFullMove(QorRebalanceAlgorithm& algo, const QorMoveProp& full)
{
   QorMoveSearchMemo memo;
   for (int pass = 0; pass < 2; ++pass) {
      SCOPED_TRACE(pass);
      QorMoveProp reused;
      algo.GetBestMove(true, reused, &memo);
      ExpectSameMemoMove(full, reused);
   }
}

class MoveSearchMemo : public ::testing::TestWithParam<SearchCase> {};

TEST_P(MoveSearchMemo, EveryPassPicksTheFullSearchsMoveWithItsCountsAndTrace)
{
   const SearchCase& c = GetParam();
   ScenarioCluster s(MakeSeededCluster(c.seed));
   s.cluster.config->_zabrixRate = 1;
   ApplyOptions(s, c);
   Brakvel::Ref<QorRebalanceAlgorithm> algo = s.Algorithm();
   QorMoveSearchMemo memo;
   LogCapture log(LogCapture::kAllLevels);
   int moves = 0;
   for (int pass = 0; pass < 40; ++pass) {
      SCOPED_TRACE("pass " + std::to_string(pass));
      const std::map<std::string, int> start = Histogram(*algo);
      const size_t fullFrom = log.Texts().size();
      QorMoveProp full;
      algo->GetBestMove(true, full);
      const std::vector<std::string> fullTrace = TraceFrom(log, fullFrom, c.workItems > 1);
      const std::map<std::string, int> middle = Histogram(*algo);

      const size_t reusedFrom = log.Texts().size();
      QorMoveProp reused;
      algo->GetBestMove(true, reused, &memo);
      const std::vector<std::string> reusedTrace = TraceFrom(log, reusedFrom, c.workItems > 1);

      ExpectSameMemoMove(full, reused);
      EXPECT_EQ(Added(start, middle), Added(middle, Histogram(*algo)));
      ASSERT_EQ(fullTrace, reusedTrace) << TraceDifference(fullTrace, reusedTrace);
      if (!full.IsValid() || !reused.IsValid()) {
         break;
      }
      memo.NoteMove(full);
      algo->AddRecommendation(full);
      ++moves;
   }
   // The searches went on after moves, and candidates were refused.
   EXPECT_GE(moves, 2);
   EXPECT_FALSE(Histogram(*algo).empty());
}

// What one search leaves besides its move: the filter flags and the hosts
// marked as having valid moves.
struct SearchMarks {
   bool minGoodnessFiltering = false;
   bool costBenefitFiltering = false;
   std::vector<QorId> validMoveHosts;

   bool operator==(const SearchMarks& other) const
   {
      return minGoodnessFiltering == other.minGoodnessFiltering &&
             costBenefitFiltering == other.costBenefitFiltering && validMoveHosts == other.validMoveHosts;
   }
};

void ClearMarks(QorRebalanceAlgorithm& algo)
{
   algo._MGfiltering.store(false);
   algo._CBfiltering.store(false);
   for (const auto& entry : algo._resourceProviders) {
      if (QorRebalHost* host = entry.second->AsRebalHost()) {
         host->_hasValidMoves.store(false);
      }
   }
}

SearchMarks MarksOf(const QorRebalanceAlgorithm& algo)
{
   SearchMarks marks;
   marks.minGoodnessFiltering = algo._MGfiltering.load();
   marks.costBenefitFiltering = algo._CBfiltering.load();
   for (const auto& entry : algo._resourceProviders) {
      const QorRebalHost* host = entry.second->AsRebalHost();
      if (host != nullptr && host->_hasValidMoves.load()) {
         marks.validMoveHosts.push_back(entry.first);
      }
   }
   return marks;
}

TEST_P(MoveSearchMemo, QuietPassesPickTheFullSearchsMoveWithItsCountsAndMarks)
{
   // Without the trace the memory rates known candidates from what it
   // keeps and settles many without rating them at all: every pass still
   // picks the same move with the same counts, flags and marked hosts.
   const SearchCase& c = GetParam();
   ScenarioCluster s(MakeSeededCluster(c.seed));
   s.cluster.config->_zabrixRate = 1;
   ApplyOptions(s, c);
   Brakvel::Ref<QorRebalanceAlgorithm> algo = s.Algorithm();
   QorMoveSearchMemo memo;
   LogCapture log;
   ASSERT_FALSE(QorLogDetail::Get(qorLogVar)->IsEnabled(QorLevel::verbose));
   int moves = 0;
   for (int pass = 0; pass < 40; ++pass) {
      SCOPED_TRACE("pass " + std::to_string(pass));
      const std::map<std::string, int> start = Histogram(*algo);
      ClearMarks(*algo);
      QorMoveProp full;
      algo->GetBestMove(true, full);
      const SearchMarks fullMarks = MarksOf(*algo);
      const std::map<std::string, int> middle = Histogram(*algo);

      ClearMarks(*algo);
      QorMoveProp reused;
      algo->GetBestMove(true, reused, &memo);

      ExpectSameMemoMove(full, reused);
      EXPECT_EQ(Added(start, middle), Added(middle, Histogram(*algo)));
      EXPECT_TRUE(fullMarks == MarksOf(*algo));
      if (!full.IsValid() || !reused.IsValid()) {
         break;
      }
      memo.NoteMove(full);
      algo->AddRecommendation(full);
      ++moves;
   }
   EXPECT_GE(moves, 2);
}

TEST_P(MoveSearchMemo, RunsRecommendCountAndLogTheSameWithAndWithoutTheMemory)
{
   // Runs 0 and 1 trace every candidate, without and with the memory; run 2
   // keeps the memory without the trace, where candidates that cannot be
   // proposed are not rated.
   const SearchCase& c = GetParam();
   std::vector<QorTest::Move> moves[3];
   std::map<std::string, int> counts[3];
   std::vector<std::string> logs[3];
   bool filtering[3][2] = {};
   for (int run = 0; run < 3; ++run) {
      ScenarioCluster s(MakeSeededCluster(c.seed));
      s.cluster.config->_zabrixRate = 1;
      ApplyOptions(s, c);
      s.SetOption("LogWyxLbFaults", "2");
      Brakvel::Ref<QorRebalanceAlgorithm> algo = s.Algorithm();
      algo->_incrementalMoveSearch = run != 0;
      Brakvel::Service::Logger* logger = QorLogDetail::Get(qorLogVar);
      const int level = logger->GetLevel();
      LogCapture log(run < 2 ? LogCapture::kAllLevels : LogCapture::kLoggerLevels);
      logger->SetLevel(run < 2 ? QorLevel::verbose : QorLevel::info);
      algo->GetNewPlacement(false, false, true);
      logger->SetLevel(level);
      moves[run] = QorTest::Moves(algo->_recList);
      counts[run] = Histogram(*algo);
      logs[run] = TraceFrom(log, 0, c.workItems > 1);
      filtering[run][0] = algo->_MGfiltering.load();
      filtering[run][1] = algo->_CBfiltering.load();
   }
   EXPECT_FALSE(moves[0].empty());
   EXPECT_EQ(logs[0], logs[1]) << TraceDifference(logs[0], logs[1]);
   for (int run = 1; run < 3; ++run) {
      SCOPED_TRACE("run " + std::to_string(run));
      EXPECT_EQ(moves[0], moves[run]);
      EXPECT_EQ(counts[0], counts[run]);
      EXPECT_EQ(filtering[0][0], filtering[run][0]);
      EXPECT_EQ(filtering[0][1], filtering[run][1]);
   }
}

// Seeds with one and four work items; options that make the destinations'
// own limits refuse moves (VM counts, memory overcommit) or that change
// the filters and ratings (cost-benefit off, the balancing VM limit, the
// minimum goodness, the weights, the goodness metric); the best move chosen
// with and without network awareness.
const SearchCase kSearchCases[] = {
   {1, 1, "", false, 0},
   {2, 4, "", false, 0},
   {3, 1, "LimitVMsPerOZKHost=9", false, 0},
   {4, 4, "MaxHostMemOvercommitPct=20", false, 0},
   {5, 4, "TryBalanceVmsPerHost=1;SevereImbalanceDropCostBenefit=1", false, 0},
   {6, 1, "CostBenefit=0;MinGoodness=0", false, 0},
   {7, 4, "LimitVMsPerOZKHost=12;MaxHostMemOvercommitPct=50", false, 0},
   {8, 1, "", true, 0},
   {9, 4, "MinGoodness=0;CheckPairwiseImbalance=0", true, 0},
   {10, 1, "SevereImbalanceRelaxMinGoodness=0;SecondaryMetricWeight=30", false, 0},
   // A metric other than the deviation: known candidates rated through the
   // metric itself rather than from kept sums.
   {11, 1, "GoodnessMetric=JAIN", false, 0},
   // A source host going down.
   {1, 4, "", false, 1},
};

INSTANTIATE_TEST_SUITE_P(Seeds, MoveSearchMemo, ::testing::ValuesIn(kSearchCases),
                         [](const ::testing::TestParamInfo<SearchCase>& info) {
                            return "seed" + std::to_string(info.param.seed) + "_items" +
                                   std::to_string(info.param.workItems) +
                                   (info.param.hostGoingDown != 0
                                       ? "_host" + std::to_string(info.param.hostGoingDown) + "GoingDown"
                                       : "");
                         });

// Hosts of one size and VMs of one size and demand, all on the first host:
// every candidate of a VM ties with its others, and each VM's with every
// other VM's. With `nics`, each host but the last has one physical NIC and
// each VM a network reservation, so that the last host refuses every VM in
// its network check.
QorTest::Cluster MakeTiedCluster(int hosts, int vms, bool nics)
{
   ClusterBuilder b;
   for (int h = 1; h <= hosts; ++h) {
      b.Host(h, 20000, 65536);
   }
   b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
   for (int i = 0; i < vms; ++i) {
      b.Vm(100 + i, 10, 1, Cpu(), Mem(), 2, 4096).Demand(100 + i, 2000.0f, 2048.0f);
   }
   QorTest::Cluster cluster = b.Build();
   if (nics) {
      for (int h = 1; h <= hosts; ++h) {
         const std::string name = "h" + std::to_string(h);
         cluster.Host(h)->_netHost =
            h < hosts ? Brakvel::MakeRef<QorNetHost>(name, QorNetHost::PnicCapacityMap{{"nic0", 100000}},
                                                     std::map<std::string, std::string>{})
                      : Brakvel::MakeRef<QorNetHost>(name, QorNetHost::PnicCapacityMap{},
                                                     std::map<std::string, std::string>{});
      }
      for (int i = 0; i < vms; ++i) {
         Brakvel::Ref<QorNetVm> netVm = Brakvel::MakeRef<QorNetVm>("vm" + std::to_string(100 + i));
         netVm->AddVnic(0, 100, DVS, {}, "sw", "net");
         cluster.Vm(100 + i)->_netVm = netVm;
      }
   }
   return cluster;
}

struct TieCase {
   const char* name;
   int hosts;
   int vms;
   bool networkAware;
   bool nics;
   int workItems;
};

// Whole runs over the tied cluster with the memory off and on, the trace on
// and off.
struct TiedRun {
   std::vector<QorTest::Move> moves;
   std::map<std::string, int> counts;
   std::vector<std::string> log;
};

TiedRun RunTied(const TieCase& c, bool memory, bool trace)
{
   ScenarioCluster s(MakeTiedCluster(c.hosts, c.vms, c.nics));
   s.cluster.config->_zabrixRate = 1;
   s.module->_isNwyxEnabled = c.networkAware;
   s.SetOption("MaxWyxCalcThreads", std::to_string(c.workItems));
   s.SetOption("WyxCalcPerThread", "8");
   Brakvel::Ref<QorRebalanceAlgorithm> algo = s.Algorithm();
   algo->_incrementalMoveSearch = memory;
   Brakvel::Service::Logger* logger = QorLogDetail::Get(qorLogVar);
   const int level = logger->GetLevel();
   LogCapture log(trace ? LogCapture::kAllLevels : LogCapture::kLoggerLevels);
   logger->SetLevel(trace ? QorLevel::verbose : QorLevel::info);
   algo->GetNewPlacement(false, false, true);
   logger->SetLevel(level);
   TiedRun run;
   run.moves = QorTest::Moves(algo->_recList);
   run.counts = Histogram(*algo);
   run.log = TraceFrom(log, 0, c.workItems > 1);
   return run;
}

class TiedSearch : public ::testing::TestWithParam<TieCase> {};

TEST_P(TiedSearch, EqualCandidatesLeaveTheFirstAsTheBestOnEveryPath)
{
   // Every candidate ties: the first one found (the lowest VM to the
   // lowest host) stays the best, whether it is rated in full, from the
   // memory with the trace or from the memory without it.
   const TieCase& c = GetParam();
   const TiedRun full = RunTied(c, false, false);
   ASSERT_FALSE(full.moves.empty());
   EXPECT_EQ(full.moves.front().vm, 100);
   EXPECT_EQ(full.moves.front().dst, 2);
   const bool variants[3][2] = {{true, false}, {false, true}, {true, true}};
   for (const auto& variant : variants) {
      SCOPED_TRACE(std::string("memory ") + (variant[0] ? "on" : "off") + ", trace " + (variant[1] ? "on" : "off"));
      const TiedRun run = RunTied(c, variant[0], variant[1]);
      EXPECT_EQ(full.moves, run.moves);
      EXPECT_EQ(full.counts, run.counts);
   }
}

TEST_P(TiedSearch, TheTraceIsTheSameWithAndWithoutTheMemory)
{
   // With NICs, the refusals of the host without them are traced with the
   // network check's lines in every pass, as the full evaluation writes
   // them.
   const TieCase& c = GetParam();
   const TiedRun full = RunTied(c, false, true);
   const TiedRun reused = RunTied(c, true, true);
   EXPECT_EQ(full.log, reused.log) << TraceDifference(full.log, reused.log);
   const auto count = [](const std::vector<std::string>& lines, const std::string& text) {
      return std::count_if(lines.begin(), lines.end(),
                           [&text](const std::string& line) { return line.find(text) != std::string::npos; });
   };
   if (c.nics) {
      const auto refusals = count(full.log, " doesn't have enough capacity");
      EXPECT_GT(refusals, 0);
      EXPECT_EQ(count(reused.log, "QorNetHost::PlacementAlgo: no candidate pnics"), refusals);
      EXPECT_EQ(count(reused.log, "QorNetHost::CheckVm Unable to place Vm due to insufficient host networking capacity"),
                refusals);
   }
}

// Plain and network-aware choices, one and several work items, and NICs
// whose absence makes one host refuse every VM.
const TieCase kTieCases[] = {
   {"plain", 4, 12, false, false, 1},
   {"plainItems", 5, 16, false, false, 4},
   {"network", 4, 12, true, false, 1},
   {"networkItems", 5, 16, true, false, 4},
   {"nics", 5, 12, true, true, 1},
   {"nicsItems", 5, 12, true, true, 3},
};

INSTANTIATE_TEST_SUITE_P(Ties, TiedSearch, ::testing::ValuesIn(kTieCases),
                         [](const ::testing::TestParamInfo<TieCase>& info) { return std::string(info.param.name); });

TEST(MoveSearchMemoHosts, AHostWhoseFiguresChangeWithoutAMoveIsRatedAgain)
{
   // After a pass has filled the memory, a figure of one end of the best
   // move changes by no move (measured again): the next pass rates the
   // candidates from and to that host again, and picks the move the full
   // search picks, with its figures.
   struct Case {
      const char* name;
      bool source; // the best move's source host, else its destination
      void (*change)(QorRebalHost& host);
   };
   const Case cases[] = {
      {"destination's cpu capacity", false,
       [](QorRebalHost& host) { host._avgUserAvail[QOR_RESOURCE_CPU] += host._avgUserAvail[QOR_RESOURCE_CPU] / 2; }},
      {"destination's memory capacity", false,
       [](QorRebalHost& host) { host._avgUserAvail[QOR_RESOURCE_MEM] += host._avgUserAvail[QOR_RESOURCE_MEM] / 2; }},
      // The stable time of the CPU: beyond the poll interval (300 s) it
      // becomes the horizon of a move's cost-benefit (VMs of a known
      // migration time, destinations without a stable time).
      {"source's cpu stable time", true, [](QorRebalHost& host) { host._minStableDur[QOR_RESOURCE_CPU] = 3000.0f; }},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      ScenarioCluster s(MakeSeededCluster(3));
      s.cluster.config->_zabrixRate = 1;
      Brakvel::Ref<QorRebalanceAlgorithm> algo = s.Algorithm();
      for (QorId id = 100; algo->FindRebalVm(id) != nullptr; ++id) {
         algo->FindRebalVm(id)->_migrationTime = 20;
      }
      // No CPU stable time anywhere to begin with: a source's then counts.
      for (const auto& entry : algo->_resourceProviders) {
         entry.second->AsRebalHost()->_minStableDur[QOR_RESOURCE_CPU] = 0.0f;
      }
      QorMoveSearchMemo memo;
      QorMoveProp first;
      algo->GetBestMove(true, first, &memo);
      ASSERT_TRUE(first.IsValid());
      const QorId hostId = c.source ? first._target->GetHostId() : first._dest->GetId();
      QorRebalHost* host = algo->FindResourceProvider(hostId)->AsRebalHost();
      ASSERT_NE(host, nullptr);
      c.change(*host);
      QorMoveProp full;
      algo->GetBestMove(true, full);
      ASSERT_TRUE(full.IsValid());
      // The change shows in the full search's move: kept figures would not
      // do.
      EXPECT_TRUE(full._target != first._target || full._dest != first._dest || full._goodness != first._goodness ||
                  full._costbenefit != first._costbenefit);
      QorMoveProp reused;
      algo->GetBestMove(true, reused, &memo);
      ExpectSameMemoMove(full, reused);
   }
}

TEST(MoveSearchMemoHosts, APassOverAnUnchangedClusterKeepsWhatTheLastFound)
{
   // Nothing changed since the pass that filled the memory (no move noted,
   // no host measured again, the same VM list): each VM's row comes back
   // with the cells that pass kept, and a noted move forgets the rows of
   // its VM.
   ScenarioCluster s(MakeTiedCluster(4, 8, false));
   Brakvel::Ref<QorRebalanceAlgorithm> algo = s.Algorithm();
   QorMoveSearchMemo memo;
   QorMoveProp first;
   algo->GetBestMove(true, first, &memo);
   ASSERT_TRUE(first.IsValid());
   std::vector<std::pair<QorId, QorRebalVm*>> vms;
   for (const auto& entry : algo->_rebalVms) {
      vms.emplace_back(entry.first, entry.second.GetPtr());
   }
   // The kept cells of each VM's row in a pass that starts now.
   auto keptCells = [&memo, &vms]() {
      std::vector<int> counts;
      for (size_t i = 0; i < vms.size(); ++i) {
         int hostIndex = -1;
         const QorCandidateMemo* row = memo.Row(i, vms[i].second, vms[i].second, hostIndex);
         counts.push_back(static_cast<int>(
            std::count_if(row, row + memo.NumHosts(), [](const QorCandidateMemo& cell) { return cell.kept; })));
      }
      return counts;
   };
   memo.BeginPass(*algo, vms);
   const std::vector<int> kept = keptCells();
   ASSERT_EQ(kept.size(), 8u);
   for (size_t i = 0; i < kept.size(); ++i) {
      EXPECT_GT(kept[i], 0) << "VM " << vms[i].first;
   }
   memo.BeginPass(*algo, vms);
   EXPECT_EQ(keptCells(), kept);
   memo.NoteMove(first);
   memo.BeginPass(*algo, vms);
   const std::vector<int> afterMove = keptCells();
   for (size_t i = 0; i < vms.size(); ++i) {
      if (vms[i].second == first._target) {
         EXPECT_EQ(afterMove[i], 0);
      }
   }
}

TEST(MoveSearchMemoHosts, VmsOnAHostOutsideTheSearchStayWhereTheFullSearchLeavesThem)
{
   // Host 1, which holds every VM, has no statistics: it is none of the
   // search's hosts, so its VMs have no source and neither search moves
   // them.
   ScenarioCluster s(MakeTiedCluster(4, 8, false));
   s.cluster.config->_hostsWithStats.erase(s.cluster.Host(1));
   LogCapture log; // the snapshot's errors about the VMs without a host
   Brakvel::Ref<QorRebalanceAlgorithm> algo = s.Algorithm();
   ASSERT_EQ(algo->FindResourceProvider(1), nullptr);
   ASSERT_NE(algo->FindRebalVm(100), nullptr);
   QorMoveProp full;
   algo->GetBestMove(true, full);
   EXPECT_FALSE(full.IsValid());
   ExpectMemoPassesFindTheFullMove(*algo, full);
}

// The most eager migration rate and no least imbalance: a balancing run
// searches whatever the imbalance; moves below `minGoodness` (in
// thousandths) are refused unless their cost-benefit makes up for it.
void SearchOnAnyImbalance(ScenarioCluster& s, const char* minGoodness)
{
   s.cluster.config->_zabrixRate = 1;
   s.SetOption("MinImbalance", "0");
   s.SetOption("MinGoodness", minGoodness);
}

TEST(MoveSearchMemoHosts, AMoveOntoTheOnlyOkHostIsFoundByEveryPass)
{
   // Host 1 is the only host in state ok, so each deviation counts one
   // value, and host 2 (going down, its side of a move counts 0) holds VM
   // 101. A deviation of one value is the rounding of its square, kept in
   // single precision:
   //   CPU load v = fl(1000 / 20000) = 13421773 * 2^-28 (0.05 rounded up),
   //   s = fl(v^2) = 10737419 * 2^-32, above v^2 by 1.0245e-10: a
   //   deviation of sqrt(1.0245e-10) = 1.01215355e-05 before the move.
   // VM 101 (500 MHz) onto host 1: a = fl(1500 / 20000) = 5033165 * 2^-26,
   // d = a - v = 6710887 * 2^-28 (exact), sum = v + d = a, the squares
   // fl(fl(v + a) * d) = fl(0.125 * d) = 6710887 * 2^-31, and sqrsum =
   // fl(s + 6710887 * 2^-31) = 3019899 * 2^-29, below a^2: deviation 0 after.
   // Memory: 3294 / 65536 before and 6588 / 65536 after, exact squares,
   // deviation 0 on both sides. Both ratios are within capacity (weights
   // 0.5 each): goodness 0.5 * 1.01215355e-05 = 5.06076776e-06, above 0 and
   // below the one-star threshold: rating 1 with MinGoodness 0. The
   // cluster's imbalance is that same figure, above MinImbalance 0: a
   // balancing run with migration rate 1 searches. Every pass, the quiet
   // ones that rate the kept candidate from its row included, finds it.
   ClusterBuilder b;
   b.Host(1, 20000, 65536).Host(2, 4000, 16384);
   b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
   b.Vm(100, 10, 1, Cpu(), Mem(), 2, 4096).Demand(100, 1000.0f, 3000.0f);
   b.Vm(101, 10, 2, Cpu(), Mem(), 2, 4096).Demand(101, 500.0f, 3000.0f);
   QorTest::Cluster built = b.Build();
   built.AllowEveryHost();
   ScenarioCluster s(std::move(built));
   SearchOnAnyImbalance(s, "0");
   s.cluster.Host(2)->_hostState = QOR_HOST_GOING_DOWN;
   Brakvel::Ref<QorRebalanceAlgorithm> algo = s.Algorithm();
   const QorResourceProvider* host1 = algo->FindResourceProvider(1);
   ASSERT_NE(host1, nullptr);
   ASSERT_EQ(host1->_entitledSum[QOR_RESOURCE_CPU], 1000);
   ASSERT_EQ(host1->_entitledSum[QOR_RESOURCE_MEM], 3294);
   ASSERT_EQ(algo->FindRebalVm(101)->GetEntitledResource(QOR_RESOURCE_CPU), 500);
   ASSERT_EQ(algo->FindRebalVm(101)->GetEntitledResource(QOR_RESOURCE_MEM), 3294);
   int stars = 0;
   int threshold = 0;
   bool imbalanced = false;
   EXPECT_TRUE(algo->ShouldPerformLoadBalancing(false, stars, threshold, imbalanced));
   EXPECT_EQ(algo->GetOverallImbalance(), 5.06076776e-06f);

   QorMoveProp full;
   algo->GetBestMove(true, full);
   ASSERT_TRUE(full.IsValid());
   EXPECT_EQ(full._target, algo->FindRebalVm(101));
   EXPECT_EQ(full._dest, host1);
   EXPECT_EQ(full._goodness, 5.06076776e-06f);
   EXPECT_EQ(full._rating, 1);
   ExpectMemoPassesFindTheFullMove(*algo, full);
}

TEST(MoveSearchMemoHosts, AMoveOfTheLowestAcceptedGoodnessRatingIsFoundByEveryPass)
{
   // Host 1's CPU demand (5 x 4000 + 4 x 100 MHz) is above its 20000 MHz,
   // host 2's (4 x 4500 + 2 x 500) below; memory is even (12000 MB each,
   // the small VMs demand none). Moving a 100 MHz VM to host 2 relieves
   // host 1: a small positive cost-benefit, rating 1. MinGoodness 1000
   // raises the bound of goodness rating 0 above the move's goodness:
   // rating 0, accepted only because 0 + 1 reaches 1.
   // With the secondary weight 0 the bound of each small VM's row rates 0
   // as well, and no filter of a cost-benefit rating below 1 sets a flag
   // or counts (the severe imbalance relaxes nothing): a quiet pass that
   // reads the row from the memory must still rate its candidates.
   ClusterBuilder b;
   b.Host(1, 20000, 65536).Host(2, 20000, 65536);
   b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
   for (int i = 0; i < 5; ++i) {
      b.Vm(100 + i, 10, 1, Cpu(), Mem(), 4, 4096).Demand(100 + i, 4000.0f, 2400.0f);
   }
   for (int i = 0; i < 4; ++i) {
      b.Vm(110 + i, 10, 1, Cpu(), Mem(), 4, 4096).Demand(110 + i, 100.0f, 0.0f);
   }
   for (int i = 0; i < 4; ++i) {
      b.Vm(120 + i, 10, 2, Cpu(), Mem(), 4, 4096).Demand(120 + i, 4500.0f, 3000.0f);
   }
   for (int i = 0; i < 2; ++i) {
      b.Vm(130 + i, 10, 2, Cpu(), Mem(), 4, 4096).Demand(130 + i, 500.0f, 0.0f);
   }
   QorTest::Cluster built = b.Build();
   built.AllowEveryHost();
   ScenarioCluster s(std::move(built));
   SearchOnAnyImbalance(s, "1000");
   s.SetOption("SecondaryMetricWeight", "0");
   s.SetOption("SevereImbalanceRelaxMinGoodness", "0");
   s.SetOption("SevereImbalanceRelaxCostBenefit", "DISABLE");
   Brakvel::Ref<QorRebalanceAlgorithm> algo = s.Algorithm();
   LogCapture log;
   const QorMoveRules rules(*algo);
   QorMoveProp full;
   algo->GetBestMove(true, full);
   ASSERT_TRUE(full.IsValid());
   EXPECT_EQ(full._target->GetId(), 110);
   EXPECT_EQ(full._dest, algo->FindResourceProvider(2));
   EXPECT_EQ(rules.RateGoodness(full._goodness), 0);
   EXPECT_EQ(QorRebalanceAlgorithm::RateMoveCostBenefit(full._costbenefit), 1);
   ExpectMemoPassesFindTheFullMove(*algo, full);
}

// Three hosts of 20000 MHz: host 1 with VMs 100, 101 and the manual 102 at
// the CPU demands given, host 2 empty, host 3 with the manual VM 110 at
// 13000 MHz. Host 3's cores are of 100000 MHz: a migration costs it 30000
// MHz, more than it has, so while one runs it counts as giving up its whole
// load; host 1's cost (600 MHz) still fits. Migrations take 400 s, longer
// than the 300 s poll interval: a move's gain is its migration's. A severe
// imbalance drops the cost-benefit filter's minimum.
std::unique_ptr<ScenarioCluster> MakeRelaxedFilterCluster(float vm100, float vm101, float vm102)
{
   ClusterBuilder b;
   b.Host(1, 20000, 65536).Host(2, 20000, 65536).Host(3, 20000, 65536);
   b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
   b.Vm(100, 10, 1, Cpu(), Mem(), 4, 4096).Demand(100, vm100, 0.0f);
   b.Vm(101, 10, 1, Cpu(), Mem(), 4, 4096).Demand(101, vm101, 0.0f);
   b.Vm(102, 10, 1, Cpu(), Mem(), 4, 4096).Demand(102, vm102, 0.0f);
   b.Vm(110, 10, 3, Cpu(), Mem(), 4, 4096).Demand(110, 13000.0f, 0.0f);
   QorTest::Cluster built = b.Build();
   built.MeasureAtFullCapacity();
   built.Vm(102)->_automationLevel = QOR_MANUAL;
   built.Vm(110)->_automationLevel = QOR_MANUAL;
   built.Host(3)->_cpuMhz = 100000;
   auto s = std::make_unique<ScenarioCluster>(std::move(built));
   SearchOnAnyImbalance(*s, "0");
   s->SetOption("DefaultMigrationTime", "400");
   s->SetOption("SevereImbalanceDropCostBenefit", "1");
   s->SetOption("SevereImbalanceRelaxMinGoodness", "0");
   s->SetOption("CheckPairwiseImbalance", "0");
   return s;
}

// The full search of such a cluster moves VM 100 to host 2 (rating 2) and
// sets the cost-benefit filtering flag; two passes with one memory find the
// same move and leave the same marks, the flag included.
void ExpectFlagSetOnEveryPass(QorRebalanceAlgorithm& algo)
{
   ClearMarks(algo);
   QorMoveProp full;
   algo.GetBestMove(true, full);
   const SearchMarks fullMarks = MarksOf(algo);
   ASSERT_TRUE(full.IsValid());
   EXPECT_EQ(full._target->GetId(), 100);
   EXPECT_EQ(full._dest, algo.FindResourceProvider(2));
   EXPECT_EQ(full._rating, 2);
   EXPECT_TRUE(fullMarks.costBenefitFiltering);
   QorMoveSearchMemo memo;
   for (int pass = 0; pass < 2; ++pass) {
      SCOPED_TRACE(pass);
      ClearMarks(algo);
      QorMoveProp reused;
      algo.GetBestMove(true, reused, &memo);
      ExpectSameMemoMove(full, reused);
      EXPECT_TRUE(fullMarks == MarksOf(algo));
   }
}

TEST(MoveSearchMemoHosts, ACandidateTheRelaxedCostBenefitFilterAcceptsSetsItsFlagOnEveryPass)
{
   // Host 1 at 18000 MHz (VM 100 at 6000, 101 at 1000, the manual 102 at
   // 11000), host 3 at 13000 MHz:
   //   VM 100 to host 2: loads 0.6, 0.3, 0.65 from 0.9, 0, 0.65: goodness
   //   above the one-star threshold (rating 2), cost-benefit 0: the best.
   //   VM 100 to host 3: 0.6, 0, 0.95, squares summing higher: refused by
   //   its negative goodness, without a filter.
   //   VM 101 to host 3: 0.85, 0, 0.7, squares summing lower: rating 1;
   //   cost-benefit -13000 over 40000 MHz for CPU, 0 for memory (no
   //   demand), weighted 0.5 each: -0.1625, rating -2.
   // 1 - 2 is below 1: the filter of rating -2 decides, relaxed (dropped
   // in a severe imbalance, the filter relaxed) to accept the move and set
   // the cost-benefit filtering flag. VM 101's row cannot beat VM 100's
   // move: a quiet pass that reads the row from the memory still sets the
   // flag the full search sets.
   const std::unique_ptr<ScenarioCluster> s = MakeRelaxedFilterCluster(6000.0f, 1000.0f, 11000.0f);
   Brakvel::Ref<QorRebalanceAlgorithm> algo = s->Algorithm();
   algo->_relaxCostBenefitFilter = true;
   LogCapture log;
   const QorMoveRules rules(*algo);
   QorMoveProp relaxed;
   relaxed._target = algo->FindRebalVm(101);
   relaxed._dest = algo->FindResourceProvider(3);
   EXPECT_EQ(rules.RateGoodness(algo->ComputeMoveGoodness(relaxed)), 1);
   EXPECT_EQ(algo->ComputeCostBenefit(relaxed), -0.1625f);

   ExpectFlagSetOnEveryPass(*algo);
}

TEST(MoveSearchMemoHosts, AFilteredCandidateOfARowBoundAtTheTopRatingSetsItsFlagOnEveryPass)
{
   // The cluster of the test above with VM 100 at 9000 MHz, VM 101 at 4000
   // and the manual VM 102 at 5000 (host 1 still at 18000 MHz):
   //   VM 100 to host 2: loads 0.45, 0.45, 0.65 from 0.9, 0, 0.65: the
   //   best, rating 2.
   //   VM 101 to host 2: 0.7, 0.2, 0.65: rating 2 as well (just above the
   //   one-star threshold), with little more than half the best's
   //   goodness, so that the row's bound, which weighs it by the largest
   //   weight (0.75, not the even 0.5), rates 2 and still cannot beat the
   //   best: the row is beyond reach.
   //   VM 101 to host 3: 0.7, 0, 0.85, squares summing lower than before:
   //   rating 1; cost-benefit -0.1625 (as above), rating -2. 1 - 2 is below
   //   1: the relaxed filter of rating -2 accepts it and sets the
   //   cost-benefit filtering flag.
   // A quiet pass may skip a candidate of a row beyond reach only where
   // every goodness rating up to the row's bound's, here the top one, is
   // refused quietly or accepted without a filter at the candidate's
   // cost-benefit rating; at -2 the filter decides, so the candidate is
   // rated and its flag set as the full search sets it.
   const std::unique_ptr<ScenarioCluster> s = MakeRelaxedFilterCluster(9000.0f, 4000.0f, 5000.0f);
   Brakvel::Ref<QorRebalanceAlgorithm> algo = s->Algorithm();
   algo->_relaxCostBenefitFilter = true;
   LogCapture log;
   const QorMoveRules rules(*algo);
   const auto move = [&algo](QorId vm, QorId host) {
      QorMoveProp prop;
      prop._target = algo->FindRebalVm(vm);
      prop._dest = algo->FindResourceProvider(host);
      algo->ComputeMoveGoodness(prop);
      algo->ComputeCostBenefit(prop);
      return prop;
   };
   const QorMoveProp best = move(100, 2);
   const QorMoveProp second = move(101, 2);
   const QorMoveProp filtered = move(101, 3);
   EXPECT_EQ(rules.RateGoodness(best._goodness), 2);
   EXPECT_EQ(rules.RateGoodness(second._goodness), 2);
   EXPECT_LT(second._goodness * 1.5f, best._goodness);
   EXPECT_EQ(rules.RateGoodness(filtered._goodness), 1);
   EXPECT_EQ(filtered._costbenefit, -0.1625f);
   EXPECT_EQ(QorRebalanceAlgorithm::RateMoveCostBenefit(filtered._costbenefit), -2);

   ExpectFlagSetOnEveryPass(*algo);
}

TEST(MoveSearchMemoStorage, TheCellsOfAMemoryThatGoesServeTheNext)
{
   // A memory's cells (one per VM and host, its rows' first cell at the
   // start) outlive it as the spare block, when larger than the spare, and
   // the next memory that needs no more takes them instead of allocating.
   // The VM lists are as long as no other test's, so that the spare block
   // is this test's.
   ScenarioCluster s(MakeTiedCluster(4, 2, false));
   Brakvel::Ref<QorRebalanceAlgorithm> algo = s.Algorithm();
   QorRebalVm* vm = algo->FindRebalVm(100);
   ASSERT_NE(vm, nullptr);
   auto vmList = [vm](size_t count) {
      std::vector<std::pair<QorId, QorRebalVm*>> vms(count, {QOR_INVALID_ID, nullptr});
      vms[0] = {vm->GetId(), vm};
      return vms;
   };
   const QorCandidateMemo* first = nullptr;
   int hostIndex = -1;
   {
      QorMoveSearchMemo memo;
      memo.BeginPass(*algo, vmList(50000));
      first = memo.Row(0, vm, vm, hostIndex);
      ASSERT_NE(first, nullptr);
   }
   QorMoveSearchMemo next;
   next.BeginPass(*algo, vmList(25000));
   EXPECT_EQ(next.Row(0, vm, vm, hostIndex), first);
}

TEST(MoveSearchMemoStorage, TheSmallestMemoryHoldsItsOneCell)
{
   // One host and one VM: the first pass takes a storage of one cell (a
   // memory starts with none), and the VM's row is that cell, on the VM's
   // own host, still to be evaluated.
   ScenarioCluster s(MakeTiedCluster(1, 1, false));
   Brakvel::Ref<QorRebalanceAlgorithm> algo = s.Algorithm();
   QorRebalVm* vm = algo->FindRebalVm(100);
   ASSERT_NE(vm, nullptr);
   QorMoveSearchMemo memo;
   memo.BeginPass(*algo, {{vm->GetId(), vm}});
   ASSERT_EQ(memo.NumHosts(), 1u);
   int hostIndex = -1;
   const QorCandidateMemo* row = memo.Row(0, vm, vm, hostIndex);
   ASSERT_NE(row, nullptr);
   EXPECT_EQ(hostIndex, 0);
   EXPECT_EQ(row[0].kind, QorCandidateMemo::UNKNOWN);
}

} // namespace searchMemoTest
} // namespace
